// Terminal records on the hot path: encode, decode and count a full-screen
// snapshot (200x60, 64 distinct attributes) and a 300-operation patch, with
// msgpack-cxx's generic object unpack of the same bytes as the anchor
// (goal: our typed decode at least 1.5x its throughput).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nimbolux/protocol/terminal_records.hpp"

#ifdef NIMBOLUX_HAVE_MSGPACK_CXX
#include <msgpack.hpp>
#endif

namespace {

using namespace nimbolux::protocol;

constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;

// All 64 entries differ: bg carries i unless i is a multiple of 5, and there fg tells them apart.
// For i = 15, fg is indexed 60, bg is the default, and bold, italic, underline and inverse are set
// but dim is not.
std::vector<CellAttr> attr_table() {
  std::vector<CellAttr> attrs;
  for (int i = 0; i < 64; ++i) {
    CellAttr a;
    a.fg = i % 3 == 0 ? TerminalColor::indexed(static_cast<std::uint16_t>(i * 4))
                      : TerminalColor::rgb(static_cast<std::uint8_t>(i * 4), 200, static_cast<std::uint8_t>(255 - i));
    a.bg = i % 5 == 0 ? TerminalColor::default_color() : TerminalColor::indexed(static_cast<std::uint16_t>(i));
    a.bold = (i & 1) != 0;
    a.italic = (i & 2) != 0;
    a.underline = (i & 4) != 0;
    a.inverse = (i & 8) != 0;
    a.dim = (i & 16) != 0;
    attrs.push_back(a);
  }
  return attrs;
}

// A row of `width` cells in runs of 4 to 19 cells over the 64 attributes,
// with a wide character now and then.
TerminalRow text_row(std::uint64_t line_id, std::uint16_t width) {
  TerminalRow row{line_id, line_id % 7 == 0, {}};
  // Seeding from the line id makes a row reproducible: the same id and width give the same cells.
  // The product is cut to its low 32 bits.
  std::uint32_t seed = static_cast<std::uint32_t>(line_id * 2654435761u);
  std::uint16_t col = 0;
  while (col < width) {
    seed = seed * 1664525u + 1013904223u;
    // The index comes from bit 8 upwards because the lowest bits of such a generator repeat after
    // a few steps. It stays in 0 to 63, inside attr_table.
    CellRun run{(seed >> 8) % 64, {}};
    // The last run is cut to the columns left: at column 195 of 200 a draw of 12 becomes 5. Since
    // col is below width, n is at least 1 and the loop advances.
    const std::uint16_t n = std::min<std::uint16_t>(static_cast<std::uint16_t>(4 + (seed >> 20) % 16), width - col);
    for (std::uint16_t k = 0; k < n; ++k) {
      // A wide character needs a second column inside the run, so it appears at k = 10 when n is
      // at least 12, and at most once per run.
      if (k % 11 == 10 && k + 1 < n) {
        run.cells.push_back({"\xe5\xad\x97", 2});
        // The empty cell of width 0 stands for the second column; with the extra step of k the run
        // still holds exactly n cells.
        run.cells.push_back({"", 0});
        ++k;
      } else {
        // The range is '!' to 'z', so these cells are printable ASCII and not blank.
        run.cells.push_back({std::string(1, static_cast<char>('!' + (col + k) % 90)), 1});
      }
    }
    col = static_cast<std::uint16_t>(col + n);
    row.cells.push_back(std::move(run));
  }
  return row;
}

// The full screen comes to 60 rows of 200 cells, 12000 in all. The rows refer to attributes by
// index, so attrs has to hold the whole 64-entry table.
TerminalSnapshotV2 make_snapshot() {
  TerminalSnapshotV2 s;
  s.terminal_run_id = "run-2f9b1b0";
  s.snapshot_id = 12;
  s.state_seq = 4096;
  s.cols = kCols;
  s.rows = kRows;
  s.title = "nimbolux: build";
  s.cursor = {59, 17, true, CursorStyle::block};
  for (int i = 0; i < 16; ++i)
    s.palette.ansi.push_back(TerminalColor::rgb(static_cast<std::uint8_t>(i * 16), 128, static_cast<std::uint8_t>(i)));
  s.attrs = attr_table();
  s.reset_app_cache = true;
  for (std::uint64_t r = 0; r < kRows; ++r) s.screen_rows.push_back(text_row(1000 + r, kCols));
  return s;
}

// One append, 293 row replacements and six closing operations make the 300.
TerminalPatchV2 make_patch() {
  TerminalPatchV2 p;
  p.terminal_run_id = "run-2f9b1b0";
  p.base_snapshot_id = 12;
  p.from_state_seq = p.to_state_seq = 4097;
  p.attrs = {attr_table()[3], attr_table()[9]};
  // Equals the size of the snapshot's table, and the indices text_row picks, 0 to 63, lie below
  // it.
  p.attrs_base_len = 64;
  PatchOp::AppendScrollback scrolled;
  for (std::uint64_t r = 0; r < 8; ++r) scrolled.rows.push_back(nimbolux::protocol::pack_row(text_row(900 + r, 80)));
  p.ops.push_back(std::move(scrolled));
  while (p.ops.size() < 294) {
    // Starts at 1, because the append is already in the list, and ends at 293. The target row
    // wraps at 60, so n = 61 replaces row 1 again with a new line id.
    const auto n = static_cast<std::uint16_t>(p.ops.size());
    p.ops.emplace_back().value = PatchOp::ReplaceRow{static_cast<std::uint16_t>(n % kRows), text_row(2000 + n, 80)};
  }
  p.ops.push_back(PatchOp::SetCursor{{12, 40, true, CursorStyle::block}});
  p.ops.push_back(PatchOp::SetTitle{"vim src/main.cpp"});
  p.ops.push_back(PatchOp::SwitchAltScreen{true});
  p.ops.push_back(PatchOp::SetMode{TerminalMode::bracketed_paste, true});
  p.ops.push_back(PatchOp::SetMode{TerminalMode::application_cursor, true});
  p.ops.push_back(PatchOp::Bell{});
  return p;
}

template <class T>
std::vector<std::uint8_t> body_bytes(const T& v) {
  return encode([&](BufferWriter& w) { T::serialize(w, v); });
}

template <class T>
void encode_bench(benchmark::State& state, const T& v) {
  // An untimed encode finds the size, which serves both the reservation below and the byte rate.
  const std::size_t n = body_bytes(v).size();
  BufferWriter w;
  for (auto _ : state) {
    w.sink.clear();
    // With the full size reserved up front, growing the buffer while serializing does not enter
    // the figure.
    w.sink.reserve(n);
    T::serialize(w, v);
    benchmark::DoNotOptimize(w.sink.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

template <class T>
void decode_bench(benchmark::State& state, const T& v) {
  const std::vector<std::uint8_t> bytes = body_bytes(v);
  for (auto _ : state) {
    Reader r(bytes);
    auto back = T::deserialize(r);
    // Reports the decoder's own error text, so a mismatch between writer and reader shows in the
    // results.
    if (!back.ok()) state.SkipWithError(back.error().text.c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The counting functions are free functions with a name per record type, so the caller passes the
// one to run.
template <class T, class Count>
void count_bench(benchmark::State& state, const T& v, Count count) {
  const std::size_t n = body_bytes(v).size();
  for (auto _ : state) {
    CountingWriter c;
    count(c, v);
    benchmark::DoNotOptimize(c.sink.total);
  }
  // Counting stores no bytes; using the encoded size puts its rate on the same scale as encode and
  // decode.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Built on the first call, which happens while the benchmark's arguments are evaluated and so
// before its timed loop. Later benchmarks share the same object.
const TerminalSnapshotV2& snapshot() {
  static const TerminalSnapshotV2 s = make_snapshot();
  return s;
}
const TerminalPatchV2& patch() {
  static const TerminalPatchV2 p = make_patch();
  return p;
}

void BM_TerminalSnapshotEncode(benchmark::State& state) { encode_bench(state, snapshot()); }
void BM_TerminalSnapshotDecode(benchmark::State& state) { decode_bench(state, snapshot()); }
void BM_TerminalSnapshotCount(benchmark::State& state) {
  count_bench(state, snapshot(), [](CountingWriter& c, const TerminalSnapshotV2& s) {
    terminal_snapshot_v2_body_encoded_len(c, s);
  });
}
void BM_TerminalPatchEncode(benchmark::State& state) { encode_bench(state, patch()); }
void BM_TerminalPatchDecode(benchmark::State& state) { decode_bench(state, patch()); }
void BM_TerminalPatchCount(benchmark::State& state) {
  count_bench(state, patch(),
              [](CountingWriter& c, const TerminalPatchV2& p) { terminal_patch_v2_body_encoded_len(c, p); });
}

BENCHMARK(BM_TerminalSnapshotEncode);
BENCHMARK(BM_TerminalSnapshotDecode);
BENCHMARK(BM_TerminalSnapshotCount);
BENCHMARK(BM_TerminalPatchEncode);
BENCHMARK(BM_TerminalPatchDecode);
BENCHMARK(BM_TerminalPatchCount);

#ifdef NIMBOLUX_HAVE_MSGPACK_CXX
// The anchor: the same bytes into msgpack-cxx's generic object tree.
template <class T>
void msgpack_unpack_bench(benchmark::State& state, const T& v) {
  // Produced by the same body_bytes as in decode_bench, so the two rates compare directly.
  const std::vector<std::uint8_t> bytes = body_bytes(v);
  const char* data = reinterpret_cast<const char*>(bytes.data());
  for (auto _ : state) {
    // The handle owns the memory of the object tree and frees it at the end of the pass, so
    // release is timed, as it is for the typed decode. Malformed input would throw here instead of
    // returning an error.
    msgpack::object_handle h = msgpack::unpack(data, bytes.size());
    benchmark::DoNotOptimize(h.get().type);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
void BM_TerminalSnapshotMsgpackCxxUnpack(benchmark::State& state) { msgpack_unpack_bench(state, snapshot()); }
void BM_TerminalPatchMsgpackCxxUnpack(benchmark::State& state) { msgpack_unpack_bench(state, patch()); }
BENCHMARK(BM_TerminalSnapshotMsgpackCxxUnpack);
BENCHMARK(BM_TerminalPatchMsgpackCxxUnpack);
#endif

}  // namespace
