#include "nimbolux/relay/session/output_compressor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "nimbolux/protocol/compression.hpp"

namespace nimbolux::relay {
namespace {

// Compressible but distinct per payload: a payload taken in another's place would not match.
cli::SecureBytes numbered_payload(std::size_t n, std::size_t size) {
  cli::SecureBytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>('a' + (i / 64 + n) % 26);
  if (size >= sizeof(n)) std::memcpy(out.data(), &n, sizeof(n));
  return out;
}

std::optional<cli::SecureBytes> unframed(const cli::SecureBytes& framed) {
  auto back = protocol::compression::unframe_payload(framed);
  if (!back.ok()) return std::nullopt;
  const auto bytes = back->bytes();
  return cli::SecureBytes(bytes.begin(), bytes.end());
}

TEST(PayloadCompressorTest, PayloadsComeBackInOrderWholeWhicheverThreadFramedThem) {
  const std::size_t large = PayloadCompressor::kThreadFrom;
  // Small ones framed at once between large ones still queued on the thread.
  const std::vector<std::size_t> sizes{large * 8, 10, large, large - 1, 0, large * 3, 200, large * 2, large + 1};
  Runtime rt{2, 1};
  auto result = rt.block_on([&](CancelToken) -> Awaitable<bool> {
    PayloadCompressor compressor;
    std::vector<PendingPayload> pending;
    for (std::size_t n = 0; n < sizes.size(); ++n) pending.push_back(compressor.frame(numbered_payload(n, sizes[n]), true));
    bool all = true;
    for (std::size_t n = 0; n < sizes.size(); ++n) {
      EXPECT_EQ(pending[n].ready.has_value(), sizes[n] < large) << n;
      auto taking = take_payload(pending[n]);
      Result<cli::SecureBytes> framed = co_await std::move(taking);
      if (!framed.ok()) {
        ADD_FAILURE() << "payload " << n << ": " << framed.error().chain();
        all = false;
        continue;
      }
      const auto back = unframed(*framed);
      EXPECT_TRUE(back && *back == numbered_payload(n, sizes[n])) << "payload " << n;
      if (sizes[n] >= large) {
        EXPECT_LT(framed->size(), sizes[n] / 4) << "deflated " << n;
      }
    }
    co_return all;
  });
  EXPECT_TRUE(result);
}

TEST(PayloadCompressorTest, UncompressedPayloadsAreMarkedAtOnce) {
  PayloadCompressor compressor;
  const auto payload = numbered_payload(1, PayloadCompressor::kThreadFrom * 2);
  PendingPayload pending = compressor.frame(payload, false);
  ASSERT_TRUE(pending.ready && pending.ready->ok());
  EXPECT_FALSE(pending.compressed);
  EXPECT_EQ(**pending.ready, cli::secure::frame_outbound_payload(payload, false));
}

TEST(PayloadCompressorTest, AStoppedCompressorFailsWhatItDidNotFrameAndNeverHandsOutAWrongPayload) {
  const std::size_t count = 64;
  const std::size_t size = PayloadCompressor::kThreadFrom * 16;
  std::vector<cli::SecureBytes> payloads;
  for (std::size_t n = 0; n < count; ++n) payloads.push_back(numbered_payload(n, size));
  std::vector<PendingPayload> pending;
  {
    PayloadCompressor compressor;
    for (auto& payload : payloads) pending.push_back(compressor.frame(std::move(payload), true));
  }  // stopped with nearly all of them queued
  Runtime rt{1, 1};
  const auto failed = rt.block_on([&](CancelToken) -> Awaitable<std::size_t> {
    std::size_t failures = 0;
    for (std::size_t n = 0; n < count; ++n) {
      auto taking = take_payload(pending[n]);
      Result<cli::SecureBytes> framed = co_await std::move(taking);
      if (!framed.ok()) {
        ++failures;
        continue;
      }
      // One that was under way when the stop came: whole and its own.
      EXPECT_EQ(failures, 0u) << "payload " << n << " framed after one that was dropped";
      const auto back = unframed(*framed);
      EXPECT_TRUE(back && *back == numbered_payload(n, size)) << "payload " << n;
    }
    co_return failures;
  });
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace nimbolux::relay
