// Throughput of the MessagePack core: writing and counting a record-heavy
// message, reading it back through the field tables, skipping it, holding it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "nimbolux/protocol/codec.hpp"

namespace {

using namespace nimbolux::protocol;

// Shaped like a terminal row: ids, a flag, a list of small records.
struct Run {
  std::uint16_t attr = 0;
  std::string text;
  bool operator==(const Run&) const = default;
};
// The name given to field stands apart from the member: attr goes by attr_id, so renaming the
// member leaves the name as it is.
inline constexpr FieldOps kRunFields[] = {field<&Run::attr, U16>("attr_id"), field<&Run::text, Text>("text")};
inline constexpr RecordDesc<Run> kRun{"struct Run", kRunFields};

struct Row {
  std::uint64_t line_id = 0;
  bool wrapped = false;
  std::vector<Run> cells;
  // make_screen leaves this empty in all 50 rows, so the benchmarks here measure the absent case
  // of the optional field.
  std::optional<std::uint64_t> stamp;
};
// The cells entry takes kRun as a template argument, so the tables have to be declared from the
// innermost record outwards.
inline constexpr FieldOps kRowFields[] = {
    field<&Row::line_id, U64>("line_id"),
    field<&Row::wrapped, Bool>("wrapped"),
    field<&Row::cells, List<Record<kRun>>>("cells"),
    optional_field<&Row::stamp, U64>("stamp"),
};
inline constexpr RecordDesc<Row> kRow{"struct Row", kRowFields};

struct Screen {
  std::vector<Row> rows;
  std::vector<std::uint8_t> blob;
};
inline constexpr FieldOps kScreenFields[] = {
    field<&Screen::rows, List<Record<kRow>>>("rows"),
    field<&Screen::blob, ByteString>("blob"),
};
inline constexpr RecordDesc<Screen> kScreen{"struct Screen", kScreenFields};

// Fixed content, so runs compare: 50 rows of 8 runs with 10 letters each give 4000 bytes of text,
// beside a blob of 4096.
Screen make_screen() {
  Screen s;
  for (int r = 0; r < 50; ++r) {
    Row row{static_cast<std::uint64_t>(1000000 + r), r % 3 == 0, {}, std::nullopt};
    // The attr values run from 0 to 280, which spans MessagePack's one-byte integers (up to 127),
    // its 8-bit form and, for 280, its 16-bit form.
    for (int c = 0; c < 8; ++c) row.cells.push_back({static_cast<std::uint16_t>(c * 40), std::string(10, 'a' + c)});
    s.rows.push_back(std::move(row));
  }
  s.blob.assign(4096, 0x5a);
  return s;
}

const Screen kSample = make_screen();
// Must stay below kSample: globals of one source file are initialised in order of definition, and
// this one encodes the sample. Its size is also the byte count behind the write and count rates.
const std::vector<std::uint8_t> kBytes = encode([](BufferWriter& w) { write_record(w, kScreen, kSample); });

void BM_Write(benchmark::State& state) {
  BufferWriter w;
  for (auto _ : state) {
    // The writer outlives the pass, so without this the next message would be appended to the
    // last.
    w.sink.clear();
    write_record(w, kScreen, kSample);
    benchmark::DoNotOptimize(w.sink.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes.size()));
}
BENCHMARK(BM_Write);

void BM_Count(benchmark::State& state) {
  for (auto _ : state) {
    // A new counter per pass starts the total from zero. The same write_record call as in BM_Write
    // drives it.
    CountingWriter c;
    write_record(c, kScreen, kSample);
    benchmark::DoNotOptimize(c.sink.total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes.size()));
}
BENCHMARK(BM_Count);

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    auto v = decode_record(kBytes, kScreen);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes.size()));
}
BENCHMARK(BM_Read);

void BM_Skip(benchmark::State& state) {
  for (auto _ : state) {
    Reader r(kBytes);
    auto ok = skip_value(r);
    benchmark::DoNotOptimize(ok.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes.size()));
}
BENCHMARK(BM_Skip);

void BM_HoldAndRead(benchmark::State& state) {
  for (auto _ : state) {
    Reader r(kBytes);
    // Made inside the loop, so setting up and releasing the arena is part of the measured time.
    // Declared before h, it is destroyed after it.
    HeldArena arena;
    auto h = read_held_value(r, arena);
    auto v = read_record(**h, kScreen);
    benchmark::DoNotOptimize(v.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes.size()));
}
BENCHMARK(BM_HoldAndRead);

void BM_Utf8Check(benchmark::State& state) {
  // The repeated piece is 19 bytes with one-, two- and three-byte characters. For 4096 the loop
  // stops at 216 copies, 4104 bytes, which is why the rate uses text.size().
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "terminal caf\xC3\xA9 \xE4\xB8\xAD ";
  for (auto _ : state) benchmark::DoNotOptimize(is_utf8(as_bytes(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Check)->Arg(4096);

}  // namespace
