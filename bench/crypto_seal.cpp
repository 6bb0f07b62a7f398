// Sealing and opening one 64 KiB inner-message payload, beside raw libsodium
// ChaCha20-Poly1305 on the same buffer: the overhead of nonce and associated
// data assembly and of the key copy that is wiped afterwards.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string_view>

#include "nimbolux/crypto/crypto.hpp"

namespace {

namespace c = nimbolux::crypto;

constexpr std::size_t kPayload = 64 * 1024;
constexpr std::string_view kRoom = "AAECAwQFBgcICQoL";

// Kinds in the order a receiver tries them.
constexpr std::array<std::string_view, 23> kTrialOrder = {
    "terminal_patch_v2",  "input_event_v2",      "render_ack_v2",      "input_ack_v2",
    "heartbeat",          "terminal_snapshot_v2", "resize_event_v2",    "resize_ack_v2",
    "terminal_stream_v2", "request_snapshot_v2", "request_transcript_v2", "transcript_chunk_v2",
    "resume_v2",          "resume_accepted_v2",  "hello_ack_v2",       "hello_v2",
    "protocol_reject_v2", "cli_status",          "cli_metadata",       "workspace_request",
    "workspace_response", "workspace_event",     "process_exit"};

c::SessionKeys bench_keys() {
  c::SessionKeys keys;
  keys.cli_to_app.fill(0x42);
  keys.app_to_cli.fill(0x24);
  return keys;
}

void BM_RawLibsodiumSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const c::Bytes plain(kPayload, 0x5a);
  c::Bytes out(kPayload + c::kTagLen);
  const c::Key32 key = bench_keys().cli_to_app;
  const c::Nonce nonce = c::message_nonce(c::Direction::CliToApp, 1);
  const c::Bytes ad = c::associated_data(kRoom, c::Direction::CliToApp, 1, "terminal_patch_v2");
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                              nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_RawLibsodiumSeal);

void BM_Seal(benchmark::State& state) {
  const c::Bytes plain(kPayload, 0x5a);
  c::Bytes out(kPayload + c::kTagLen);
  const c::SessionKeys keys = bench_keys();
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto r = c::encrypt_into(keys, c::Direction::CliToApp, kRoom, seq++, "terminal_patch_v2", plain, out);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Seal);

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
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const c::SessionKeys keys = bench_keys();
  const c::Bytes sealed =
      *c::encrypt(keys, c::Direction::AppToCli, kRoom, 1, "input_event_v2", c::Bytes(kPayload, 0x5a));
  c::Bytes out(kPayload);
  const c::Nonce nonce = c::message_nonce(c::Direction::AppToCli, 1);
  const c::Bytes ad = c::associated_data(kRoom, c::Direction::AppToCli, 1, "input_event_v2");
  for (auto _ : state) {
    unsigned long long len = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                             ad.data(), ad.size(), nonce.data(),
                                                             keys.app_to_cli.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_RawLibsodiumOpen);

void BM_Open(benchmark::State& state) {
  const c::SessionKeys keys = bench_keys();
  const c::Bytes sealed =
      *c::encrypt(keys, c::Direction::AppToCli, kRoom, 1, "input_event_v2", c::Bytes(kPayload, 0x5a));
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
  const c::Bytes sealed =
      *c::encrypt(keys, c::Direction::AppToCli, kRoom, 1, kTrialOrder.back(), c::Bytes(kPayload, 0x5a));
  c::Bytes out(kPayload);
  for (auto _ : state) {
    std::size_t tries = 0;
    for (auto kind : kTrialOrder) {
      ++tries;
      if (c::decrypt_into(keys, c::Direction::AppToCli, kRoom, 1, kind, sealed, out).ok()) break;
    }
    benchmark::DoNotOptimize(tries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_TrialOpenKindLast);

}  // namespace
