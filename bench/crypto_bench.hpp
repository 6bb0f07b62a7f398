// Keys, room and the raw libsodium anchors the crypto benchmarks compare against.
#pragma once

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench_clock.hpp"
#include "nimbolux/crypto/crypto.hpp"

namespace nimbolux::bench {

// Fixed inputs and two raw libsodium loops that give the crypto benchmarks a baseline. Both loops
// build key, nonce and associated data once before timing, so each iteration measures the
// ChaCha20-Poly1305 call alone. RawOpen seals its own input through the crypto library, then opens
// it with libsodium directly, which works only while both sides agree on room, direction, sequence
// number and kind.
inline constexpr std::string_view kBenchRoom = "AAECAwQFBgcICQoL";

// The two directions get different keys, so data sealed for one direction fails to open under the
// other's key.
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
  // The combined mode appends the tag to the ciphertext, hence n plus kTagLen bytes.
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

// One raw open of n bytes sealed as `kind`, ready to repeat.
struct RawOpen {
  // Must stay declared before `sealed`: members initialize in declaration order, and the
  // initializer of `sealed` encrypts with these keys.
  crypto::SessionKeys keys = bench_keys();
  crypto::Bytes sealed, out, ad;
  crypto::Nonce nonce = crypto::message_nonce(crypto::Direction::AppToCli, 1);
  RawOpen(std::size_t n, std::string_view kind)
      : sealed(*crypto::encrypt(keys, crypto::Direction::AppToCli, kBenchRoom, 1, kind, crypto::Bytes(n, 0x5a))),
        out(n),
        ad(crypto::associated_data(kBenchRoom, crypto::Direction::AppToCli, 1, kind)) {}
  // Returns libsodium's result: 0 when the tag verifies, -1 otherwise. Nothing is consumed, so the
  // same ciphertext can be opened repeatedly.
  int operator()() {
    unsigned long long len = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                     ad.data(), ad.size(), nonce.data(), keys.app_to_cli.data());
  }
};

inline void raw_libsodium_open(benchmark::State& state, std::size_t n, std::string_view kind) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  RawOpen open(n, kind);
  for (auto _ : state) benchmark::DoNotOptimize(open());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace nimbolux::bench
