/*
 * Checks that payloads framed by PayloadCompressor, on its thread or at once, unframe to exactly
 * what was handed in and in the same order. The tests follow one path: frame() returns a
 * PendingPayload, take_payload() is awaited for the framed bytes, and these are unframed and
 * compared with freshly built or kept originals. Payloads are queued before the first is taken, so
 * framing and taking can overlap. Later tests cover which parts of a message stay with its taker,
 * uncompressed framing, and a compressor destroyed with work still queued.
 */
#include "nimbolux/relay/session/output_compressor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/protocol/compression.hpp"
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::relay {
namespace {

// Compressible but distinct per payload: a payload taken in another's place would not match.
cli::SecureBytes numbered_payload(std::size_t n, std::size_t size) {
  cli::SecureBytes out(size);
  // Runs of 64 equal letters, shifted by `n`, deflate well. Byte 128 of payload 3 is 'a' + (2 + 3)
  // % 26, an 'f'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>('a' + (i / 64 + n) % 26);
  // The letters repeat every 26 payloads, so 0 and 26 would match without the number stamped in
  // front. Payloads too short to hold it, such as those of 0 or 3 bytes, keep letters only.
  if (size >= sizeof(n)) std::memcpy(out.data(), &n, sizeof(n));
  return out;
}

// Gives nothing when the frame cannot be read, so callers test the result before comparing. The
// bytes are copied out so that they outlive the local `back`.
std::optional<cli::SecureBytes> unframed(const cli::SecureBytes& framed) {
  auto back = protocol::compression::unframe_payload(framed);
  if (!back.ok()) return std::nullopt;
  const auto bytes = back->bytes();
  return cli::SecureBytes(bytes.begin(), bytes.end());
}

// The n-th payload framed; a failure is reported and gives nothing.
Awaitable<std::optional<cli::SecureBytes>> framed_or_failure(PendingPayload& pending, std::size_t n) {
  auto taking = take_payload(pending);
  Result<cli::SecureBytes> framed = co_await std::move(taking);
  if (framed.ok()) co_return std::move(*framed);
  // ADD_FAILURE records and carries on. The ASSERT macros use a plain `return`, which does not
  // compile in a coroutine; this also holds for the lambdas below.
  ADD_FAILURE() << "payload " << n << ": " << framed.error().chain();
  co_return std::nullopt;
}

TEST(PayloadCompressorTest, PayloadsComeBackInOrderWholeWhicheverThreadFramedThem) {
  const std::size_t large = PayloadCompressor::kThreadFrom;
  // Small ones framed at once between large ones still queued on the thread.
  const std::vector<std::size_t> sizes{large * 8, 10,        large,     large - 1,     0,
                                       large * 3, 200,       large * 2, large + 1, large * 64 + 7};
  Runtime rt{2, 1};
  auto result = rt.block_on([&](CancelToken) -> Awaitable<bool> {
    PayloadCompressor compressor;
    std::vector<PendingPayload> pending;
    // All are handed in before the first is taken, so a small payload is ready while larger ones
    // ahead of it may still be waiting.
    for (std::size_t n = 0; n < sizes.size(); ++n) pending.push_back(compressor.frame(numbered_payload(n, sizes[n]), true));
    bool all = true;
    for (std::size_t n = 0; n < sizes.size(); ++n) {
      // The threshold itself belongs to the thread: `large - 1` is ready on return, `large` is
      // not.
      EXPECT_EQ(pending[n].ready.has_value(), sizes[n] < large) << n;
      auto taking = framed_or_failure(pending[n], n);
      const std::optional<cli::SecureBytes> framed = co_await std::move(taking);
      if (!framed) {
        // Carries on after a failure, so the remaining payloads are still taken and checked.
        all = false;
        continue;
      }
      const auto back = unframed(*framed);
      EXPECT_TRUE(back && *back == numbered_payload(n, sizes[n])) << "payload " << n;
      if (sizes[n] >= large) {
        // Matching bytes alone would not show compression, since a payload framed uncompressed
        // unframes just as well.
        EXPECT_LT(framed->size(), sizes[n] / 4) << "deflated " << n;
      }
    }
    co_return all;
  });
  EXPECT_TRUE(result);
}

// Large messages are encoded on the thread, small ones at once between them: each payload is the
// bytes the session would have framed itself, in the order the messages were handed in.
TEST(PayloadCompressorTest, MessagesEncodedOnTheThreadOrNotFrameTheirOwnBytesInOrder) {
  const std::size_t large = PayloadCompressor::kThreadFrom;
  const std::vector<std::size_t> sizes{large * 40, 3, large, 100, large - 64, large * 2, 0, large * 5};
  std::vector<protocol::PlainMsg> originals;
  for (std::size_t n = 0; n < sizes.size(); ++n)
    originals.push_back(protocol::PlainMsg{protocol::InputEventV2{"legacy", n + 1, numbered_payload(n, sizes[n])}});
  Runtime rt{2, 1};
  auto result = rt.block_on([&](CancelToken) -> Awaitable<bool> {
    PayloadCompressor compressor;
    // frame() is given these copies, so `originals` stays untouched for the comparisons.
    std::vector<protocol::PlainMsg> handed = originals;
    std::vector<PendingPayload> pending;
    for (auto& message : handed)
      pending.push_back(compressor.frame(message, protocol::plain_msg_encoded_len(message), true));
    bool all = true;
    for (std::size_t n = 0; n < sizes.size(); ++n) {
      const auto encoded = protocol::encode_plain_msg(originals[n]);
      // Decided by the encoded length, not by `sizes[n]`: encoding adds to the data, which matters
      // for a size near the threshold such as `large - 64`.
      const bool threaded = encoded.size() >= large;
      EXPECT_EQ(pending[n].message != nullptr, threaded) << n;
      // A message that went to the thread is found in its PendingPayload; one framed at once is
      // still in `handed`. Either way it must be unchanged.
      const protocol::PlainMsg& kept = pending[n].message ? *pending[n].message : handed[n];
      EXPECT_TRUE(kept == originals[n]) << "message " << n;
      auto taking = framed_or_failure(pending[n], n);
      const std::optional<cli::SecureBytes> framed = co_await std::move(taking);
      if (!framed) {
        all = false;
        continue;
      }
      // With no cut, the output must equal the session's own framing byte for byte.
      if (protocol::compression::halves_cut(encoded.size()) == 0) {
        EXPECT_EQ(*framed, cli::secure::frame_outbound_payload(encoded, true)) << "payload " << n;
      } else {  // its stream made in halves: other bytes, the same payload
        auto back = protocol::compression::unframe_payload(*framed);
        EXPECT_TRUE(back.ok() && std::ranges::equal(back->bytes(), encoded)) << "payload " << n;
        EXPECT_LT(framed->size(), encoded.size() / 4) << "deflated " << n;
      }
    }
    co_return all;
  });
  EXPECT_TRUE(result);
}

// A screen patch's or snapshot's rows are the model's too: the thread lets go of them once they
// are encoded, while the payload still waits to be taken and sent, and its taker keeps the rest
// of the message. The payload has every row.
TEST(PayloadCompressorTest, APatchsOrSnapshotsRowsGoBackOnceEncodedAndThePayloadHasThemAll) {
  std::vector<protocol::TerminalRow> rows;
  for (std::uint64_t n = 0; n < 4000; ++n)
    rows.push_back({n + 1, false, {protocol::CellRun{0, {{"row " + std::to_string(n), 1}}}}});
  // Shared as the patch's first row, so its use count later tells who still holds the patch's
  // rows. The snapshot is filled from `rows` and does not add to it.
  const protocol::SharedPackedRow probe = protocol::pack_row(rows.front());
  protocol::TerminalPatchV2 patch{"T3st", 4, 9, 9, {protocol::CellAttr{}}, 1, {}};
  std::vector<protocol::SharedPackedRow> appended{probe};
  for (std::size_t n = 1; n < rows.size(); ++n) appended.push_back(protocol::pack_row(rows[n]));
  patch.ops.push_back(protocol::PatchOp{protocol::PatchOpAppendScrollback{std::move(appended)}});
  protocol::TerminalSnapshotV2 snapshot;
  snapshot.terminal_run_id = "T3st";
  snapshot.snapshot_id = 5;
  snapshot.state_seq = 10;
  snapshot.cols = 80;
  snapshot.rows = 24;
  snapshot.title = "title";
  snapshot.reset_app_cache = true;
  snapshot.scrollback_window = rows;
  const std::vector<protocol::PlainMsg> originals{protocol::PlainMsg{patch}, protocol::PlainMsg{snapshot}};
  // Lives until the end of the test, so rows released by the checks below were let go by the
  // encoding, not by the compressor's destruction.
  PayloadCompressor compressor;
  std::vector<protocol::PlainMsg> handed = originals;
  std::vector<PendingPayload> pending;
  for (auto& message : handed)
    pending.push_back(compressor.frame(message, protocol::plain_msg_encoded_len(message), true));
  Runtime rt{2, 1};
  const auto framed = rt.block_on([&](CancelToken) -> Awaitable<std::vector<std::optional<cli::SecureBytes>>> {
    std::vector<std::optional<cli::SecureBytes>> out;
    for (std::size_t n = 0; n < pending.size(); ++n) {
      auto taking = framed_or_failure(pending[n], n);
      out.push_back(co_await std::move(taking));
    }
    co_return out;
  });
  ASSERT_EQ(framed.size(), originals.size());
  for (std::size_t n = 0; n < originals.size(); ++n) {
    ASSERT_TRUE(framed[n]) << n;
    auto payload = protocol::compression::unframe_payload(*framed[n]);
    ASSERT_TRUE(payload.ok()) << n;
    auto decoded = protocol::decode_plain_msg(payload->bytes());
    EXPECT_TRUE(decoded.ok() && *decoded == originals[n]) << "message " << n;
    ASSERT_NE(pending[n].message, nullptr);
    EXPECT_TRUE(pending[n].rows_left_out);
    // The message keeps its type although its rows are gone.
    EXPECT_EQ(pending[n].message->value.index(), originals[n].value.index());
  }
  // Taken, not yet sent: only `probe`, `patch` and its copy in `originals` still hold the first row.
  handed.clear();
  // A count of 4 would mean that the pending message or the thread still held the patch's rows.
  EXPECT_EQ(probe.use_count(), 3);
  const auto& light_patch = std::get<protocol::TerminalPatchV2>(pending[0].message->value);
  EXPECT_EQ(light_patch.to_state_seq, 9u);
  EXPECT_EQ(light_patch.attrs_base_len, std::optional<std::uint32_t>(1));
  EXPECT_TRUE(light_patch.ops.empty());
  const auto& light_snapshot = std::get<protocol::TerminalSnapshotV2>(pending[1].message->value);
  EXPECT_TRUE(light_snapshot.reset_app_cache);
  EXPECT_EQ(light_snapshot.title, "title");
  EXPECT_TRUE(light_snapshot.scrollback_window.empty());
}

// The size is twice the threshold, so it is the `false` flag that makes the payload ready on
// return.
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
  // Large and many, so that the stop comes long before the queue is done; the last check needs at
  // least one payload dropped.
  const std::size_t size = PayloadCompressor::kThreadFrom * 16;
  std::vector<cli::SecureBytes> payloads;
  for (std::size_t n = 0; n < count; ++n) payloads.push_back(numbered_payload(n, size));
  std::vector<PendingPayload> pending;
  {
    PayloadCompressor compressor;
    // The payloads are moved away, so the expected bytes are built again from `n` below.
    for (auto& payload : payloads) pending.push_back(compressor.frame(std::move(payload), true));
  }  // stopped with nearly all of them queued
  Runtime rt{1, 1};
  const auto failed = rt.block_on([&](CancelToken) -> Awaitable<std::size_t> {
    std::size_t failures = 0;
    for (std::size_t n = 0; n < count; ++n) {
      // Taken directly, because framed_or_failure would report the failures expected here.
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
