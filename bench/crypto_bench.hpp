// Keys, room and the raw libsodium anchors the crypto benchmarks compare against.
#pragma once

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nimbolux/crypto/crypto.hpp"

namespace nimbolux::bench {

inline constexpr std::string_view kBenchRoom = "AAECAwQFBgcICQoL";

inline crypto::SessionKeys bench_keys() {
  crypto::SessionKeys keys;
  keys.cli_to_app.fill(0x42);
  keys.app_to_cli.fill(0x24);
  return keys;
}

// ChaCha20-Poly1305 IETF straight from libsodium over n bytes sealed as `kind`.
inline void raw_libsodium_seal(benchmark::State& state, std::size_t n, std::string_view kind) {
  namespace c = crypto;
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const c::Bytes plain(n, 0x5a);
  c::Bytes out(n + c::kTagLen);
  const c::Key32 key = bench_keys().cli_to_app;
  const c::Nonce nonce = c::message_nonce(c::Direction::CliToApp, 1);
  const c::Bytes ad = c::associated_data(kBenchRoom, c::Direction::CliToApp, 1, kind);
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                              nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

inline void raw_libsodium_open(benchmark::State& state, std::size_t n, std::string_view kind) {
  namespace c = crypto;
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const c::SessionKeys keys = bench_keys();
  const c::Bytes sealed = *c::encrypt(keys, c::Direction::AppToCli, kBenchRoom, 1, kind, c::Bytes(n, 0x5a));
  c::Bytes out(n);
  const c::Nonce nonce = c::message_nonce(c::Direction::AppToCli, 1);
  const c::Bytes ad = c::associated_data(kBenchRoom, c::Direction::AppToCli, 1, kind);
  for (auto _ : state) {
    unsigned long long len = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                             ad.data(), ad.size(), nonce.data(),
                                                             keys.app_to_cli.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace nimbolux::bench
