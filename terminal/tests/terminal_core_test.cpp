/*
 * Checks the terminal core one piece at a time: size clamping, the state a new core starts in,
 * title decoding, retained patches, and the transcript store with its limits. The core tests build
 * a core through make_core and read its accessors. The store tests push hand-made entries, then
 * compare the store's running totals with a recount of what it still holds. Limits are approached
 * from both sides, so a changed constant or comparison shows up as an entry or row too many or too
 * few.
 */
#include "nimbolux/terminal/terminal_core.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_phone.hpp"

namespace nimbolux::terminal {
namespace {

using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;

using testing::bytes_of;
using testing::make_core;

// Columns are clamped first, to 1 through 4096, and rows are then cut so that the product stays
// within 262,144 cells. At 80 columns that leaves 3276 rows, since 80 x 3276 is 262,080 and one
// more row would make 262,160. Zero in either direction becomes one.
TEST(TerminalCore, SizeClamps) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  const Case cases[] = {
      {0, 0, 1, 1},          {5000, 5000, 4096, 64}, {80, 5000, 80, 3276}, {4, 4096, 4, 4096},
      {100, 4000, 100, 2621}, {65535, 1, 4096, 1},   {1, 0, 1, 1},         {512, 512, 512, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_terminal_size(c.cols, c.rows), (TerminalSize{c.want_cols, c.want_rows}))
        << c.cols << "x" << c.rows;
    // The core gets the raw size, not the clamped one, so this shows that construction clamps by
    // the same rule and that the parser's screen and the row list follow it.
    TerminalCore core = make_core(c.cols, c.rows);
    EXPECT_EQ(core.cols(), c.want_cols);
    EXPECT_EQ(core.rows(), c.want_rows);
    EXPECT_EQ(core.screen().size(), (terminal::Size{c.want_rows, c.want_cols}));
    EXPECT_EQ(core.screen_rows().size(), c.want_rows);
    // One factor is widened to 32 bits before multiplying, so the product is computed unsigned.
    EXPECT_LE(std::uint32_t{core.cols()} * core.rows(), kMaxTerminalCells);
  }
}

TEST(TerminalCore, FreshCoreState) {
  TerminalCore core = make_core(80, 24);
  ASSERT_EQ(core.screen_rows().size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    // Blank rows already own line ids: 1 through 24 from the top, which is why the next free id
    // below is 25.
    EXPECT_EQ(core.screen_rows()[i]->line_id, i + 1);
    EXPECT_TRUE(core.screen_rows()[i]->runs.empty());
    EXPECT_FALSE(core.screen_rows()[i]->wrapped);
  }
  EXPECT_EQ(core.next_line_id(), 25u);
  ASSERT_EQ(core.attrs().size(), 1u);
  EXPECT_EQ(core.attrs()[0], protocol::CellAttr{});
  EXPECT_EQ(core.attrs_sent_len(), 1u);
  EXPECT_EQ(core.snapshot_id(), 1u);
  EXPECT_EQ(core.next_snapshot_id(), 2u);
  EXPECT_FALSE(core.snapshot_sent());
  EXPECT_EQ(core.state_seq(), 0u);
  // The history limit depends on the width. It is 2048 rows at 80 columns, while 200 columns leave
  // only 1310, the whole part of 262,144 / 200. The parser's own scrollback has the same limit.
  EXPECT_EQ(core.history_limit(), 2048u);
  EXPECT_EQ(core.retained_patch_limit(), kDefaultRetainedPatchLimit);
  EXPECT_EQ(core.cursor(), (protocol::CursorState{0, 0, true, protocol::CursorStyle::block}));
  EXPECT_EQ(core.modes(), protocol::TerminalModes{});
  EXPECT_TRUE(core.title().empty());
  EXPECT_FALSE(core.frozen());
  EXPECT_FALSE(core.primary_screen_frames());
  ASSERT_TRUE(core.incremental_attrs());
  EXPECT_FALSE(core.incremental_attrs()->load());
  EXPECT_EQ(core.palette(), builtin_palette());
  EXPECT_EQ(core.palette().ansi.size(), 16u);
  EXPECT_TRUE(core.screen().grid.capture_scrollback);
  EXPECT_EQ(core.screen().grid.scrollback_limit, 2048u);
  // The alternate grid keeps no scrollback, so full-screen programs leave nothing in the history
  // through it.
  EXPECT_FALSE(core.screen().alternate_grid.capture_scrollback);
  EXPECT_EQ(core.screen().alternate_grid.scrollback_limit, 0u);

  TerminalCore wide = make_core(200, 24);
  EXPECT_EQ(wide.history_limit(), 1310u);
  EXPECT_EQ(wide.screen().grid.scrollback_limit, 1310u);
}

TEST(TerminalCore, OwnPaletteAndSharedFlag) {
  protocol::PaletteState p;
  p.default_fg = protocol::TerminalColor::indexed(7);
  TerminalCore core(TerminalCoreConfig{"r", 0, 10, 2}, p);
  EXPECT_EQ(core.palette(), p);
  // The flag is stored only after it was handed over. The core must therefore share the object,
  // not copy its value, for the last check to hold.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  core.set_incremental_attrs(flag);
  flag->store(true);
  EXPECT_TRUE(core.incremental_attrs()->load());
}

// The limit is 4096 bytes of valid UTF-8, and a cut never splits a character. After 4094 letters a
// three-byte character would end at 4097, so it is dropped whole together with what follows it;
// after 4093 letters it just fits.
TEST(TerminalCore, WindowTitleIsUtf8AndBounded) {
  terminal::Screen scr(1, 1, 0);
  TerminalCallbacks cb;
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::string four_k(4096, 'x');
  // An invalid byte becomes the three-byte replacement character before the limit is applied, so
  // 4095 letters and one bad byte would need 4098 bytes and the replacement is dropped. The split
  // literals stop the letter b from being read as another digit of the hex escape.
  const Case cases[] = {
      {"long ascii", std::string(5000, 'a'), std::string(4096, 'a')},
      {"exactly 4096", four_k, four_k},
      {"cut before a character", std::string(4094, 'a') + "\xe4\xb8\xad" + "b", std::string(4094, 'a')},
      {"character ends at 4096", std::string(4093, 'a') + "\xe4\xb8\xad" + "b", std::string(4093, 'a') + "\xe4\xb8\xad"},
      {"invalid bytes", "a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"replacement counts toward the limit", std::string(4095, 'a') + "\xff", std::string(4095, 'a')},
      {"empty clears", "", ""},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty title makes the empty case prove that the old title is
    // overwritten.
    cb.title = "old";
    cb.set_window_title(scr, bytes_of(c.input));
    EXPECT_EQ(cb.title, c.want) << c.name;
  }
}

TEST(TerminalCore, DebugSnapshotReadsTheGridOnDisplay) {
  TerminalCore core = make_core(10, 3);
  core.set_frozen(true);
  // Five lines on three rows push two off the top. They stay in the parser's scrollback here, and
  // the core's own history remains empty.
  core.parse_output(bytes_of("1\r\n2\r\n3\r\n4\r\n5"));
  TerminalDebugSnapshot d = core.debug_snapshot();
  EXPECT_EQ(d.vt_scrollback, 2u);
  EXPECT_EQ(d.core_history, 0u);
  EXPECT_EQ(d.cols, 10u);
  EXPECT_EQ(d.rows, 3u);
  EXPECT_TRUE(d.frozen);
  EXPECT_FALSE(d.alt);
  // Switching to the alternate screen changes which grid is counted, so the count falls to zero
  // although the main grid had two rows.
  core.parse_output(bytes_of("\x1b[?1049h"));
  EXPECT_EQ(core.debug_snapshot().vt_scrollback, 0u);
}

protocol::TerminalPatchV2 patch_seq(std::uint64_t seq) {
  protocol::TerminalPatchV2 p;
  p.terminal_run_id = "run-1";
  p.base_snapshot_id = 1;
  // Both ends of the range get the same number, so a patch can be recognised later by its
  // from_state_seq alone.
  p.from_state_seq = p.to_state_seq = seq;
  return p;
}

TEST(TerminalCore, RetainPatchKeepsTheNewest) {
  TerminalCore three = make_core(10, 2, 3);
  // With room for three, pushing 1 through 5 drops 1 and 2 from the front. A limit of zero, tested
  // below, retains nothing.
  for (std::uint64_t s = 1; s <= 5; ++s) three.retain_patch(patch_seq(s));
  ASSERT_EQ(three.retained_patches().size(), 3u);
  EXPECT_EQ(three.retained_patches().front().from_state_seq, 3u);
  EXPECT_EQ(three.retained_patches().back().from_state_seq, 5u);

  TerminalCore none = make_core(10, 2, 0);
  none.retain_patch(patch_seq(1));
  EXPECT_TRUE(none.retained_patches().empty());
}

TEST(TerminalCore, WireErrorDisplaysItsMessage) {
  std::ostringstream os;
  os << TerminalWireError{"single terminal patch operation exceeds relay budget"};
  EXPECT_EQ(os.str(), "single terminal patch operation exceeds relay budget");
}

// ---- Transcript store --------------------------------------------------------------------------

TerminalRow text_row(std::uint64_t line_id, std::size_t cells) {
  // The row always has one run with attribute 0, even when cells is 0, so callers may fill
  // r.cells[0] themselves.
  TerminalRow r{line_id, false, {protocol::CellRun{0, {}}}};
  for (std::size_t i = 0; i < cells; ++i) r.cells[0].cells.push_back({"x", 1});
  return r;
}

// Builds a wire entry whose kind follows from the fragment: with one it is a screen frame, without
// one normal scrollback. Line ids restart at 1 in each entry, so only entry_id tells entries
// apart.
TerminalTranscriptEntryV2 entry(std::uint64_t id, std::size_t rows, std::size_t cells_per_row,
                                std::optional<protocol::TerminalTranscriptFrameFragmentV2> fragment = std::nullopt) {
  TerminalTranscriptEntryV2 e;
  e.entry_id = id;
  e.terminal_run_id = "run-1";
  e.state_seq = 3;
  e.kind = fragment ? TerminalTranscriptEntryKind::screen_frame : TerminalTranscriptEntryKind::normal_scrollback;
  e.cols = 80;
  for (std::size_t i = 0; i < rows; ++i) e.rows.push_back(text_row(i + 1, cells_per_row));
  e.captured_at_unix_ms = 1700000000000;
  e.frame_fragment = fragment;
  return e;
}

std::uint64_t encoded(const TerminalTranscriptEntryV2& e) {
  return protocol::terminal_transcript_entry_v2_parts_encoded_len(e.entry_id, e.terminal_run_id, e.state_seq, e.kind,
                                                                  e.cols, e.rows, e.captured_at_unix_ms,
                                                                  e.frame_fragment);
}

// Totals must always equal a recount of what is stored.
void expect_totals(const TranscriptStore& s) {
  // Encoded size is recounted from the wire form and memory from the rows as stored. The two can
  // differ, which is why the store keeps separate totals for them.
  std::uint64_t bytes = 0, cells = 0;
  for (const auto& e : s.entries) {
    bytes += encoded(e.to_wire());
    cells += core::cell_count(e.rows);
  }
  EXPECT_EQ(s.encoded_bytes, bytes);
  EXPECT_EQ(s.cell_count, cells);
  std::uint64_t memory = 0;
  for (const auto& e : s.entries) memory += core::stored_memory(e.rows);
  EXPECT_EQ(s.memory_bytes, memory);
}

TEST(TranscriptStore, PushCountsAndAdvancesIds) {
  TranscriptStore s;
  EXPECT_EQ(s.next_entry_id, 1u);
  s.push(entry(1, 2, 5));
  s.push(entry(2, 1, 3));
  EXPECT_EQ(s.next_entry_id, 3u);
  EXPECT_EQ(s.entries.size(), 2u);
  // 2 rows of 5 cells and 1 row of 3 make 13.
  EXPECT_EQ(s.cell_count, 13u);
  expect_totals(s);
  s.pop_front();
  EXPECT_EQ(s.entries.front().entry_id, 2u);
  expect_totals(s);
  s.pop_front();
  // The totals are unsigned, so subtracting for an entry that is not there would wrap them around
  // instead of leaving zero.
  s.pop_front();  // empty: nothing happens
  EXPECT_EQ(s.encoded_bytes, 0u);
  EXPECT_EQ(s.cell_count, 0u);
}

TEST(TranscriptStore, EvictsOldestBeyondTheEntryLimit) {
  TranscriptStore s;
  // Five pushes beyond the limit evict ids 1 to 5. The next id keeps counting from the newest
  // entry and is unaffected by evictions.
  for (std::uint64_t id = 1; id <= kTranscriptStoreMaxEntries + 5; ++id) s.push(entry(id, 1, 1));
  EXPECT_EQ(s.entries.size(), kTranscriptStoreMaxEntries);
  EXPECT_EQ(s.entries.front().entry_id, 6u);
  EXPECT_EQ(s.next_entry_id, kTranscriptStoreMaxEntries + 6);
  expect_totals(s);
}

TEST(TranscriptStore, EvictsByCellsAndBytes) {
  TranscriptStore cells;
  // 4 rows x 65,536 cells = 262,144 cells per entry; the fifth entry crosses 1,048,576.
  for (std::uint64_t id = 1; id <= 5; ++id) cells.push(entry(id, 4, 65536));
  EXPECT_EQ(cells.entries.size(), 4u);
  EXPECT_EQ(cells.entries.front().entry_id, 2u);
  // Four entries meet the cell limit exactly and are kept, so only going above it evicts.
  EXPECT_EQ(cells.cell_count, kTranscriptStoreMaxCells);
  expect_totals(cells);

  TranscriptStore bytes;
  // Long texts make bytes, not cells, the limit that bites: what they take in memory, which is
  // never less than their encoded size, so the memory bound comes first.
  auto fat = [](std::uint64_t id) {
    TerminalTranscriptEntryV2 e = entry(id, 1, 0);
    e.rows[0].cells[0].cells.assign(20000, protocol::TerminalCell{std::string(22, 'x'), 1});
    return e;
  };
  // While nothing has been evicted the store holds id - 1 entries before each push. The loop
  // therefore ends right after the first push that evicts.
  std::uint64_t id = 1;
  while (bytes.entries.size() == id - 1) bytes.push(fat(id++));
  EXPECT_EQ(bytes.entries.front().entry_id, 2u);
  EXPECT_LE(bytes.memory_bytes, kTranscriptStoreMaxMemory);
  // The entries all have the same shape, so adding the newest one's size again stands for the
  // evicted entry: keeping it would have passed the limit.
  EXPECT_GT(bytes.memory_bytes + core::stored_memory(bytes.entries.back().rows), kTranscriptStoreMaxMemory);
  EXPECT_LE(bytes.encoded_bytes, kTranscriptStoreMaxBytes);
  EXPECT_LT(bytes.cell_count, kTranscriptStoreMaxCells);
  expect_totals(bytes);
}

TEST(TranscriptStore, SplitFrameLeavesWhole) {
  TranscriptStore s;
  using Frag = protocol::TerminalTranscriptFrameFragmentV2;
  s.push(entry(1, 1, 1, Frag{1, 0, 3}));
  s.push(entry(2, 1, 1, Frag{1, 1, 3}));
  s.push(entry(3, 1, 1, Frag{1, 2, 3}));
  // The record covers entries 1 to 3, so it has to go when they do.
  s.last_screen_frame = ScreenFrameRecord{1, 3, 0xabc, 3, 80, TerminalTranscriptEntryKind::screen_frame};
  for (std::uint64_t id = 4; id <= kTranscriptStoreMaxEntries; ++id) s.push(entry(id, 1, 1));
  ASSERT_EQ(s.entries.size(), kTranscriptStoreMaxEntries);
  EXPECT_EQ(s.entries.front().entry_id, 1u);
  // One more: the oldest is a fragment, so all three fragments of frame 1 leave together.
  s.push(entry(kTranscriptStoreMaxEntries + 1, 1, 1));
  // The push makes one entry too many, and three leave, so the store ends two below its limit.
  EXPECT_EQ(s.entries.size(), kTranscriptStoreMaxEntries - 2);
  EXPECT_EQ(s.entries.front().entry_id, 4u);
  EXPECT_FALSE(s.last_screen_frame.has_value());
  expect_totals(s);
}

TEST(TranscriptStore, PopForgetsTheLastFrameOnlyForItsOwnEntries) {
  TranscriptStore s;
  s.push(entry(1, 1, 1));
  s.push(entry(2, 1, 1));
  // The record belongs to entry 2. Removing entry 1 must keep it, and removing entry 2 must clear
  // it.
  s.last_screen_frame = ScreenFrameRecord{2, 1, 7, 1, 80, TerminalTranscriptEntryKind::alt_screen_frame};
  s.pop_front();
  EXPECT_TRUE(s.last_screen_frame.has_value());
  s.pop_front();
  EXPECT_FALSE(s.last_screen_frame.has_value());
}

TEST(TranscriptStore, AnEntryAboveTheLimitsAloneIsNotKept) {
  TranscriptStore s;
  s.push(entry(1, 1, 1));
  // The second entry exceeds 1,048,576 cells by itself. Eviction from the front removes entry 1
  // and then the new entry too, yet its id counts as used and the next one is 3.
  s.push(entry(2, 17, 65536));  // 1,114,112 cells
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.cell_count, 0u);
  EXPECT_EQ(s.encoded_bytes, 0u);
  EXPECT_EQ(s.next_entry_id, 3u);
}

TEST(TerminalCore, SaturatingCounters) {
  // Each helper stops at the end of the 64-bit range where plain unsigned arithmetic would wrap.
  EXPECT_EQ(saturating_inc(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
}

}  // namespace
}  // namespace nimbolux::terminal
