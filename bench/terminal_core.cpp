// The terminal core on recorded output of real programs (bench/data/*.vt: an interactive shell
// listing coloured directories, vi editing a file, top, a full-screen redraw loop, a build log,
// terminal resets): feed throughput in MB/s of terminal output beside the screen model alone on
// the same reads (its anchor), and what the core puts on the wire per byte of output beside what
// forwarding the bytes themselves would cost.
//
// Feed columns: MB/s is the core (parse, sync, patches, transcript); model MB/s the screen model
// alone as the core runs it (capture on, captured rows taken per read); core/model their ratio,
// from passes of the two taken in turn.
// Each trace is played back to back until the stream holds 512 KiB, so a 256 KiB read is a real
// 256 KiB batch. Two made-up floods join them at 256 KiB reads: `yes` (a one-cell row per three
// bytes, the scroll path's worst case) and a `cat` of 80-column text; s/MiB is the core's CPU
// seconds per MiB of output.
//
// Wire columns, each per byte of terminal output:
//   wire/B      the core's messages (first view included) as framed payloads, uncompressed
//   wire_z/B    the same with payload compression on
//   fwd_z/B     the output itself, each read framed and compressed the same way
//   zlib/B      the whole output as one zlib stream (level 6): what a plain forwarder could reach
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/terminal/dump.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace {

using nimbolux::terminal::TerminalCore;
using nimbolux::terminal::TerminalCoreConfig;
namespace compression = nimbolux::protocol::compression;

// The sizes the traces were recorded at.
constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;

struct Trace {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Trace> load_traces() {
  std::vector<Trace> out;
  const std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "data";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".vt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Trace t{entry.path().stem().string(), {std::istreambuf_iterator<char>(in), {}}};
    if (!t.bytes.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const Trace& a, const Trace& b) { return a.name < b.name; });
  return out;
}

// As the relay engine sets up the core of a tool run.
TerminalCore make_core() {
  TerminalCore core(TerminalCoreConfig{"bench", nimbolux::terminal::kDefaultRetainedPatchLimit, kCols, kRows});
  core.set_incremental_attrs(std::make_shared<std::atomic<bool>>(true));
  core.set_primary_screen_frames(true);
  return core;
}

constexpr std::size_t kStreamBytes = 512 * 1024;

// Output of the floods as the pseudo-terminal carries it (each newline with its carriage return).
std::vector<Trace> flood_traces() {
  std::string yes, text;
  while (yes.size() < kStreamBytes) yes += "y\r\n";
  for (int n = 0; text.size() < kStreamBytes; ++n) {
    std::string line = "line " + std::to_string(n) + " the quick brown fox jumps over the lazy dog 0123456789 ";
    line.resize(79, '.');
    text += line + "\r\n";
  }
  return {Trace{"flood_yes", {yes.begin(), yes.end()}}, Trace{"flood_cat", {text.begin(), text.end()}}};
}

std::vector<std::uint8_t> stream_of(const Trace& trace) {
  std::vector<std::uint8_t> out;
  out.reserve(kStreamBytes + trace.bytes.size());
  while (out.size() < kStreamBytes) out.insert(out.end(), trace.bytes.begin(), trace.bytes.end());
  return out;
}

// Seconds the screen model alone takes over `passes` passes of the stream, read by read.
double model_seconds(std::span<const std::uint8_t> bytes, std::size_t read_size, std::int64_t passes) {
  namespace screen = nimbolux::terminal;
  const double start = nimbolux::bench::thread_cpu_seconds();
  for (std::int64_t k = 0; k < passes; ++k) {
    screen::Screen model(kRows, kCols, nimbolux::terminal::history_limit_for_cols(kCols));
    model.set_capture(true);
    screen::Parser parser;
    screen::TitleCallbacks callbacks;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      screen::feed(parser, model, callbacks, bytes.subspan(at, std::min(read_size, bytes.size() - at)));
      benchmark::DoNotOptimize(model.captured_rows().size());
      model.clear_captured_rows();
    }
    benchmark::DoNotOptimize(model.grid.rows.data());
  }
  return nimbolux::bench::thread_cpu_seconds() - start;
}

void bm_feed(benchmark::State& state, const Trace* trace, std::size_t read_size) {
  const std::vector<std::uint8_t> stream = stream_of(*trace);
  const std::span<const std::uint8_t> bytes(stream);
  double core_s = 0, model_s = 0;
  for (auto _ : state) {
    const double start = nimbolux::bench::thread_cpu_seconds();
    {
      TerminalCore core = make_core();
      for (std::size_t at = 0; at < bytes.size(); at += read_size) {
        auto batch = core.feed_vt_bytes_transport_batch(bytes.subspan(at, std::min(read_size, bytes.size() - at)));
        if (!batch.ok()) {
          state.SkipWithError(batch.error().message.c_str());
          return;
        }
        benchmark::DoNotOptimize(batch->patches.data());
      }
    }
    core_s += nimbolux::bench::thread_cpu_seconds() - start;
    // The anchor: a pass of the model alone on the same bytes after each pass of the core, so a
    // machine that slows down or speeds up during the run weighs on both alike.
    state.PauseTiming();
    model_s += model_seconds(bytes, read_size, 1);
    state.ResumeTiming();
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.counters["model MB/s"] = total / 1e6 / model_s;
  state.counters["core/model"] = model_s / core_s;
  state.counters["s/MiB"] = core_s / (total / (1024.0 * 1024.0));
}

std::size_t zlib_len(std::span<const std::uint8_t> bytes) {
  uLongf len = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<Bytef> out(len);
  if (compress2(out.data(), &len, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK) return 0;
  return len;
}

// The wire bytes of one pass; the timing covers feeding, encoding and both framings.
void bm_wire(benchmark::State& state, const Trace* trace, std::size_t read_size) {
  const std::span<const std::uint8_t> bytes(trace->bytes);
  std::size_t wire = 0, wire_z = 0, fwd_z = 0, messages = 0;
  for (auto _ : state) {
    wire = wire_z = fwd_z = messages = 0;
    TerminalCore core = make_core();
    auto count = [&](const std::vector<nimbolux::protocol::PlainMsg>& msgs) {
      for (const auto& m : msgs) {
        const std::vector<std::uint8_t> plain = nimbolux::protocol::encode_plain_msg(m);
        wire += compression::frame_payload(plain, false).size();
        wire_z += compression::frame_payload(plain, true).size();
        ++messages;
      }
    };
    auto first = core.snapshot_messages(false);
    if (!first.ok()) {
      state.SkipWithError(first.error().message.c_str());
      return;
    }
    count(*first);
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      const auto read = bytes.subspan(at, std::min(read_size, bytes.size() - at));
      fwd_z += compression::frame_payload(read, true).size();
      auto batch = core.feed_vt_bytes_transport_batch(read);
      if (!batch.ok()) {
        state.SkipWithError(batch.error().message.c_str());
        return;
      }
      count(std::move(*batch).into_messages());
    }
  }
  const double n = static_cast<double>(bytes.size());
  state.counters["pty KiB"] = n / 1024;
  state.counters["msgs"] = static_cast<double>(messages);
  state.counters["wire/B"] = static_cast<double>(wire) / n;
  state.counters["wire_z/B"] = static_cast<double>(wire_z) / n;
  state.counters["fwd_z/B"] = static_cast<double>(fwd_z) / n;
  state.counters["zlib/B"] = static_cast<double>(zlib_len(bytes)) / n;
}

const int kRegistered = [] {
  static const std::vector<Trace> traces = load_traces();
  // 256 and 64 KiB: what a relay engine batch holds when a tool prints fast; 4096: a full
  // pseudo-terminal read; 256: the small reads of interactive output.
  for (std::size_t read_size : {std::size_t{262144}, std::size_t{65536}, std::size_t{4096}, std::size_t{256}})
    for (const Trace& t : traces)
      benchmark::RegisterBenchmark(("terminal_core/feed/" + t.name + "/read:" + std::to_string(read_size)).c_str(),
                                   bm_feed, &t, read_size)
          ->Unit(benchmark::kMicrosecond);
  static const std::vector<Trace> floods = flood_traces();
  for (const Trace& t : floods)
    benchmark::RegisterBenchmark(("terminal_core/feed/" + t.name + "/read:262144").c_str(), bm_feed, &t,
                                 std::size_t{262144})
        ->Unit(benchmark::kMicrosecond);
  for (const Trace& t : traces)
    benchmark::RegisterBenchmark(("terminal_core/wire/" + t.name + "/read:4096").c_str(), bm_wire, &t, std::size_t{4096})
        ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
