// What compressing the relayed output costs per MiB the tool prints: the payloads the terminal
// core makes of a fast `cat` of a text file and of `yes` (fed in 256 KiB batches, as the relay
// feeds a flood), deflated whole as the relay frames them, by libdeflate at 6 and 7 (7 is what
// the relay uses) and by zlib at 6 (the size the wire is held to).
//
// Columns, each per byte or MiB of pseudo-terminal output:
//   in/B      encoded payload bytes that go into DEFLATE (payloads over 255 bytes)
//   out/B     the compressed streams' bytes
//   s/MiB     CPU seconds of DEFLATE alone: the floor under the relay child's CPU per MiB
//   core s/MiB  CPU seconds of the terminal core feeding and encoding the same output
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace {

namespace compression = nimbolux::protocol::compression;
constexpr double kPayloadMiB = 1024.0 * 1024.0;
constexpr std::size_t kFloodBytes = 8u * 1024 * 1024;
constexpr std::size_t kFloodBatch = 262'144;

// The output as the pseudo-terminal carries it (each newline with its carriage return).
std::vector<std::uint8_t> text_file_output() {
  std::string out;
  for (int n = 0; out.size() < kFloodBytes; ++n) {
    std::string line = "line " + std::to_string(n) + " the quick brown fox jumps over the lazy dog 0123456789 ";
    line.resize(79, '.');
    out += line + "\r\n";
  }
  return {out.begin(), out.end()};
}

std::vector<std::uint8_t> yes_output() {
  std::string out;
  while (out.size() < kFloodBytes) out += "y\r\n";
  return {out.begin(), out.end()};
}

struct FloodPayloads {
  std::size_t pty_bytes = 0;
  std::vector<std::vector<std::uint8_t>> large;  // the payloads the relay deflates
  double core_seconds = 0;
};

FloodPayloads payloads_of(const std::vector<std::uint8_t>& output) {
  FloodPayloads out;
  out.pty_bytes = output.size();
  nimbolux::terminal::TerminalCore core(
      nimbolux::terminal::TerminalCoreConfig{"bench", nimbolux::terminal::kDefaultRetainedPatchLimit, 80, 24});
  core.set_incremental_attrs(std::make_shared<std::atomic<bool>>(true));
  core.set_primary_screen_frames(true);
  const std::span<const std::uint8_t> bytes(output);
  const double start = nimbolux::bench::thread_cpu_seconds();
  for (std::size_t at = 0; at < bytes.size(); at += kFloodBatch) {
    auto batch = core.feed_vt_bytes_transport_batch(bytes.subspan(at, std::min(kFloodBatch, bytes.size() - at)));
    if (!batch.ok()) return out;
    for (const auto& m : std::move(*batch).into_messages()) {
      std::vector<std::uint8_t> payload = nimbolux::protocol::encode_plain_msg(m);
      if (payload.size() > compression::kMaxUncompressedPayload) out.large.push_back(std::move(payload));
    }
  }
  out.core_seconds = nimbolux::bench::thread_cpu_seconds() - start;
  return out;
}

std::size_t libdeflate_size(libdeflate_compressor* c, const std::vector<std::uint8_t>& in,
                            std::vector<std::uint8_t>& scratch) {
  scratch.resize(libdeflate_deflate_compress_bound(c, in.size()));
  return libdeflate_deflate_compress(c, in.data(), in.size(), scratch.data(), scratch.size());
}

std::size_t zlib_size(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& scratch) {
  z_stream s{};
  if (deflateInit2(&s, compression::kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  scratch.resize(deflateBound(&s, in.size()));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = scratch.data();
  s.avail_out = static_cast<uInt>(scratch.size());
  const int rc = deflate(&s, Z_FINISH);
  const std::size_t n = scratch.size() - s.avail_out;
  deflateEnd(&s);
  return rc == Z_STREAM_END ? n : 0;
}

// level > 0: libdeflate at that level; 0: zlib at the wire's level.
void bm_payload_deflate(benchmark::State& state, const FloodPayloads& (*flood_of)(), int level) {
  const FloodPayloads* flood = &flood_of();
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  const std::unique_ptr<libdeflate_compressor, Free> c(level > 0 ? libdeflate_alloc_compressor(level) : nullptr);
  std::vector<std::uint8_t> scratch;
  std::size_t in = 0, out = 0;
  double seconds = 0;
  for (auto _ : state) {
    in = out = 0;
    const double start = nimbolux::bench::thread_cpu_seconds();
    for (const auto& payload : flood->large) {
      in += payload.size();
      out += level > 0 ? libdeflate_size(c.get(), payload, scratch) : zlib_size(payload, scratch);
    }
    seconds += nimbolux::bench::thread_cpu_seconds() - start;
  }
  const double pty = static_cast<double>(flood->pty_bytes);
  const double passes = static_cast<double>(state.iterations());
  state.counters["in/B"] = static_cast<double>(in) / pty;
  state.counters["out/B"] = static_cast<double>(out) / pty;
  state.counters["s/MiB"] = seconds / passes / (pty / kPayloadMiB);
  state.counters["in MB/s"] = static_cast<double>(in) * passes / 1e6 / seconds;
  state.counters["core s/MiB"] = flood->core_seconds / (pty / kPayloadMiB);
}

const int kPayloadDeflateRegistered = [] {
  // Made on first use: a filtered run of the other benchmarks does not pay for them.
  using Flood = const FloodPayloads& (*)();
  const Flood text = []() -> const FloodPayloads& {
    static const FloodPayloads p = payloads_of(text_file_output());
    return p;
  };
  const Flood yes = []() -> const FloodPayloads& {
    static const FloodPayloads p = payloads_of(yes_output());
    return p;
  };
  for (const auto& [name, flood] : {std::pair{"cat", text}, std::pair{"yes", yes}}) {
    for (const auto& [coder, level] : {std::pair{"libdeflate6", 6}, std::pair{"libdeflate7", 7}, std::pair{"zlib6", 0}})
      benchmark::RegisterBenchmark((std::string("payload_deflate/") + name + "/" + coder).c_str(), bm_payload_deflate,
                                   flood, level)
          ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
