// The size counters run on the terminal core's hot path: they must not
// allocate. A replacement global operator new counts the allocations of the
// current thread while a probe is armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "terminal_test_support.hpp"

namespace {
// Both are per thread, so allocations made by other threads while a probe is armed are not
// counted.
thread_local bool g_armed = false;
thread_local std::size_t g_allocations = 0;

void* counted_alloc(std::size_t n) {
  if (g_armed) ++g_allocations;
  // malloc(0) may return null without having failed. Asking for at least one byte makes null mean
  // failure, which operator new must report by throwing.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// This form must return null on failure and may not throw, so it counts for itself and does not go
// through counted_alloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_armed) ++g_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (g_armed) ++g_allocations;
  return std::malloc(n ? n : 1);
}
// The memory comes from malloc, so each replaced delete has to hand it to free; the library's own
// delete need not match.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nimbolux::protocol::terminal_test {
namespace {

// The allocations fn makes.
template <class F>
std::size_t allocations_of(F&& fn) {
  // The count starts from zero for each probe, and disarming before the return keeps later
  // allocations, such as those of the test macros, out of it.
  g_allocations = 0;
  g_armed = true;
  fn();
  g_armed = false;
  return g_allocations;
}

TerminalRow wide_row(std::uint64_t id) {
  TerminalRow r{id, true, {}};
  for (std::uint32_t a = 0; a < 20; ++a) r.cells.push_back(run(a * 1000, std::vector<TerminalCell>(10, cell(std::string(40, 'w'), 2))));
  return r;
}

TEST(TerminalCounters, AllocateNothing) {
  TerminalSnapshotV2 snap;
  // 300 bytes need a 16-bit string length and the 70000 of the title a 32-bit one, so the counters
  // also pass through their long-header cases.
  snap.terminal_run_id = std::string(300, 'r');
  snap.title = std::string(70000, 't');
  for (int i = 0; i < 20; ++i) snap.palette.ansi.push_back(TerminalColor::rgb(200, 1, 2));
  for (int i = 0; i < 64; ++i) {
    CellAttr a;
    a.fg = TerminalColor::indexed(static_cast<std::uint16_t>(i * 300));
    snap.attrs.push_back(a);
  }
  // The cast comes before the shift so that it is done in 64 bits; from i = 1 on, the ids no
  // longer fit in 32.
  for (int i = 0; i < 30; ++i) snap.screen_rows.push_back(wide_row(static_cast<std::uint64_t>(i) << 33));
  snap.scrollback_window = snap.screen_rows;

  TerminalPatchV2 patch;
  patch.terminal_run_id = "run";
  patch.attrs = snap.attrs;
  patch.attrs_base_len = 70000;
  patch.ops = {PatchOp::AppendScrollback{snap.screen_rows}, PatchOp::ReplaceRow{3, wide_row(9)},
               PatchOp::PutCells{1, 2, wide_row(1).cells}, PatchOp::ClearRange{1, 2, 3, 4},
               PatchOp::ScrollRegion{0, 9, -300}, PatchOp::SetCursor{}, PatchOp::SetTitle{std::string(300, 't')},
               PatchOp::SetPalette{snap.palette}, PatchOp::SetMode{}, PatchOp::SwitchAltScreen{true},
               PatchOp::Bell{}};
  // With the eleven above this makes 31 operations, past the 15 that a one-byte list header can
  // hold.
  for (int i = 0; i < 20; ++i) patch.ops.push_back(PatchOp::Bell{});

  TerminalTranscriptEntryV2 entry{1, "run", 2, TerminalTranscriptEntryKind::screen_frame, 80, snap.screen_rows, 3,
                                  TerminalTranscriptFrameFragmentV2{1, 0, 2}};
  TranscriptChunkV2 chunk{"run", 5, {entry, entry}, snap.attrs, true};
  TerminalStreamV2 stream{"workspace_shell", patch};

  std::uint64_t total = 0;
  // Snapshot, patch, entry, chunk and stream are built before the probe is armed, since building
  // them allocates. The lambda captures by reference for the same reason: copying them would
  // allocate.
  EXPECT_EQ(allocations_of([&] {
              CountingWriter c;
              terminal_snapshot_v2_body_encoded_len(c, snap);
              terminal_patch_v2_body_encoded_len(c, patch);
              for (const PatchOp& op : patch.ops) patch_op_element_encoded_len(c, op);
              terminal_rows_encoded_len(c, snap.screen_rows);
              cell_runs_encoded_len(c, snap.screen_rows[0].cells);
              attrs_field_encoded_len(c, snap.attrs);
              palette_state_encoded_len(c, snap.palette);
              terminal_transcript_entry_v2_element_encoded_len(c, entry);
              transcript_chunk_v2_body_encoded_len(c, chunk);
              terminal_stream_v2_body_encoded_len(c, stream);
              total = c.sink.total + terminal_row_v2_encoded_len(snap.screen_rows[1]);
            }),
            0u);
  // Shows that the counters did add something up, so the zero above is not the result of doing no
  // work.
  EXPECT_GT(total, 0u);

  // The probe itself sees allocations.
  EXPECT_GT(allocations_of([&] { EXPECT_FALSE(bytes_of(snap).empty()); }), 0u);
}

}  // namespace
}  // namespace nimbolux::protocol::terminal_test
