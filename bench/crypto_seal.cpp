// Sealing and opening one 64 KiB inner-message payload, beside raw libsodium
// ChaCha20-Poly1305 on the same buffer: the overhead of nonce and associated
// data assembly and of the key copy that is wiped afterwards.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "crypto_bench.hpp"
#include "nimbolux/crypto/crypto.hpp"

namespace {

namespace c = nimbolux::crypto;

// Measures the crypto library's seal and open calls on a fixed 64 KiB payload, each beside the raw
// libsodium loop for the same payload and kind. The seal loops advance the sequence number per
// iteration, while the open loops seal one message up front and open it repeatedly under sequence
// number 1. Throughput counts payload bytes once per iteration, without the tag, so the figures
// compare directly.
constexpr std::size_t kPayload = 64 * 1024;
using nimbolux::bench::bench_keys;
constexpr std::string_view kRoom = nimbolux::bench::kBenchRoom;

// Kinds in the order a receiver tries them.
constexpr std::array<std::string_view, 23> kTrialOrder = {
    "terminal_patch_v2",  "input_event_v2",      "render_ack_v2",      "input_ack_v2",
    "heartbeat",          "terminal_snapshot_v2", "resize_event_v2",    "resize_ack_v2",
    "terminal_stream_v2", "request_snapshot_v2", "request_transcript_v2", "transcript_chunk_v2",
    "resume_v2",          "resume_accepted_v2",  "hello_ack_v2",       "hello_v2",
    "protocol_reject_v2", "cli_status",          "cli_metadata",       "workspace_request",
    "workspace_response", "workspace_event",     "process_exit"};

void BM_RawLibsodiumSeal(benchmark::State& state) {
  nimbolux::bench::raw_libsodium_seal(state, kPayload, "terminal_patch_v2");
}
BENCHMARK(BM_RawLibsodiumSeal);

// Seals into one buffer reused across iterations, which keeps output allocation out of the timing.
// The gap to BM_RawLibsodiumSeal is what the library adds per message.
void BM_Seal(benchmark::State& state) {
  const c::Bytes plain(kPayload, 0x5a);
  c::Bytes out(kPayload + c::kTagLen);
  const c::SessionKeys keys = bench_keys();
  // Raised on each call, so nonce and associated data are assembled for a new number each time,
  // unlike in the raw loop, where both are fixed.
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto r = c::encrypt_into(keys, c::Direction::CliToApp, kRoom, seq++, "terminal_patch_v2", plain, out);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Seal);

// Same work as BM_Seal, but the result comes back in a buffer of its own; the difference between
// the two is the price of that.
void BM_SealAllocating(benchmark::State& state) {
  const c::Bytes plain(kPayload, 0x5a);
  const c::SessionKeys keys = bench_keys();
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto r = c::encrypt(keys, c::Direction::CliToApp, kRoom, seq++, "terminal_patch_v2", plain);
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_SealAllocating);

void BM_RawLibsodiumOpen(benchmark::State& state) {
  nimbolux::bench::raw_libsodium_open(state, kPayload, "input_event_v2");
}
BENCHMARK(BM_RawLibsodiumOpen);

void BM_Open(benchmark::State& state) {
  const c::SessionKeys keys = bench_keys();
  const c::Bytes sealed =
      *c::encrypt(keys, c::Direction::AppToCli, kRoom, 1, "input_event_v2", c::Bytes(kPayload, 0x5a));
  // Opening strips the tag, so the payload size is enough here, whereas the seal buffer needs
  // kTagLen more.
  c::Bytes out(kPayload);
  for (auto _ : state) {
    auto r = c::decrypt_into(keys, c::Direction::AppToCli, kRoom, 1, "input_event_v2", sealed, out);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Open);

// A receiver that must try every kind: 22 failed authentications, then the one that opens.
void BM_TrialOpenKindLast(benchmark::State& state) {
  const c::SessionKeys keys = bench_keys();
  // Sealed under the last entry, "process_exit", so the loop below cannot stop early; moving
  // another kind to the end changes the sealed kind with it.
  const c::Bytes sealed =
      *c::encrypt(keys, c::Direction::AppToCli, kRoom, 1, kTrialOrder.back(), c::Bytes(kPayload, 0x5a));
  c::Bytes out(kPayload);
  for (auto _ : state) {
    std::size_t tries = 0;
    for (auto kind : kTrialOrder) {
      ++tries;
      // A wrong kind fails authentication and the next one is tried; `tries` ends at 23.
      if (c::decrypt_into(keys, c::Direction::AppToCli, kRoom, 1, kind, sealed, out).ok()) break;
    }
    benchmark::DoNotOptimize(tries);
  }
  // Counts the 64 KiB once although 23 attempts ran over it, so the rate shows the cost per
  // delivered message, not the cipher's speed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_TrialOpenKindLast);

}  // namespace
