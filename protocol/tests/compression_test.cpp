/*
 * Checks that framed payloads come back unchanged, and fixes the frame layout: a first byte of
 * 0x01 is followed by a DEFLATE stream, 0x00 by the plain bytes. The tests cover when compression
 * is chosen, what unframing returns as a view, the exact error texts, the size cap and streams
 * built from parts. Random input uses fixed seeds, and mt19937_64 is fully specified, so runs see
 * the same bytes.
 */
#include "nimbolux/protocol/compression.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nimbolux::protocol::compression {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Buf b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Buf plain(const Buf& payload) {
  Buf out(payload.size() + 1, 0x00);
  std::copy(payload.begin(), payload.end(), out.begin() + 1);
  return out;
}

// Reduces a result to one line. On success just the size is kept, so contents need a check of
// their own.
std::string outcome(const Buf& framed) {
  auto r = unframe_payload(framed);
  if (!r.ok()) return "err " + r.error().message;
  auto b = r->bytes();
  return "ok " + std::to_string(b.size());
}

// The size from which compression is tried lies exactly between 255 and 256 bytes.
TEST(CompressionFrame, WhenToCompress) {
  const Buf b255(255, 'a');
  EXPECT_EQ(frame_payload(b255, true), plain(b255));
  const Buf b256(256, 'a');
  const Buf framed = frame_payload(b256, true);
  ASSERT_EQ(framed[0], 0x01);
  EXPECT_LT(framed.size(), 20u);
  // Long enough to be tried, but noise does not shrink, so the frame falls back to marker plus
  // payload: 1 + 300 = 301.
  const Buf noisy = random_bytes(300, 1);
  EXPECT_EQ(frame_payload(noisy, true), plain(noisy));
  EXPECT_EQ(frame_payload(noisy, true).size(), 301u);
  const Buf big(100000, 'z');
  EXPECT_EQ(frame_payload(big, false), plain(big));
  EXPECT_EQ(frame_payload(Buf{}, true), Buf{0x00});
}

TEST(CompressionUnframe, PassThroughIsAView) {
  struct Case {
    Buf in;
    Buf want;
    std::size_t offset;  // where the view starts in the input
  };
  // A leading 0x00 is stripped, giving offset 1. The first bytes 0x81 and 0x02 are taken as
  // unframed data, and the input is returned whole from offset 0.
  const std::vector<Case> cases = {
      {{}, {}, 0}, {{0x00}, {}, 1}, {{0x00, 0x81}, {0x81}, 1}, {{0x81, 0xa9}, {0x81, 0xa9}, 0}, {{0x02, 0x05}, {0x02, 0x05}, 0},
  };
  for (const auto& c : cases) {
    auto r = unframe_payload(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->borrowed());
    EXPECT_EQ(Buf(r->bytes().begin(), r->bytes().end()), c.want);
    // An empty vector may have a null data pointer, so the address is compared just for non-empty
    // input.
    if (!c.in.empty()) {
      EXPECT_EQ(r->bytes().data(), c.in.data() + c.offset);
    }
  }
}

TEST(CompressionUnframe, Errors) {
  const Buf payload(1000, 'q');
  const Buf good = frame_payload(payload, true);
  ASSERT_EQ(good[0], 0x01);
  Buf trailing = good;
  trailing.push_back(0x00);
  const Buf cut(good.begin(), good.end() - 3);
  struct Case {
    const char* name;
    Buf in;
    std::string want;
  };
  // In 0xff the low three bits are all set: a final block of type 3, which DEFLATE reserves.
  const std::vector<Case> cases = {
      {"marker alone", {0x01}, "err truncated DEFLATE stream"},
      {"good", good, "ok 1000"},
      {"trailing byte", trailing, "err trailing bytes after DEFLATE stream"},
      {"cut short", cut, "err truncated DEFLATE stream"},
      {"reserved block type", {0x01, 0xff}, "err invalid DEFLATE payload: deflate decompression error"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.want) << c.name;
}

TEST(CompressionUnframe, SixteenMiBCap) {
  const Buf exact(kMaxInflatedBytes, 0);
  const Buf framed = frame_payload(exact, true);
  // If the frame were plain, nothing would be inflated and the cap would go untested.
  ASSERT_EQ(framed[0], 0x01);
  auto r = unframe_payload(framed);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->bytes().size(), kMaxInflatedBytes);
  EXPECT_FALSE(r->borrowed());

  const Buf over(kMaxInflatedBytes + 1, 0);
  // Framing accepts the oversized payload; the limit is enforced on unframing, one byte past the
  // size that just passed.
  EXPECT_EQ(outcome(frame_payload(over, true)), "err decompressed payload exceeds maximum allowed size");
}

TEST(CompressionRoundTrip, FramedPayloadsComeBack) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    const std::size_t n = rng() % 5000;
    Buf p = random_bytes(n, rng());
    // Make some of them compressible.
    if (i % 2) for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(p[k] % 4);
    for (bool allow : {false, true}) {
      const Buf framed = frame_payload(p, allow);
      auto back = unframe_payload(framed);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(Buf(back->bytes().begin(), back->bytes().end()), p);
      EXPECT_LE(framed.size(), p.size() + 1);
    }
  }
}

// A payload's stream made in parts and put together is one stream of the payload, for every
// kind of block libdeflate writes: stored (noise), fixed codes (short parts) and dynamic codes.
TEST(CompressionParts, PartsInOrderInflateToThePayload) {
  std::string lines;
  for (int n = 0; lines.size() < 300'000; ++n) lines += "line " + std::to_string(n) + " the quick brown fox\r\n";
  Buf noise = random_bytes(200'000, 7);
  Buf mixed = random_bytes(150'000, 8);
  // The first 75,000 bytes become letters a to c and the rest stay noise, so the 75,000 cut falls
  // exactly where they meet.
  for (std::size_t k = 0; k < mixed.size() / 2; ++k) mixed[k] = static_cast<std::uint8_t>('a' + mixed[k] % 3);
  struct Case {
    std::string name;
    Buf payload;
    std::vector<std::size_t> cuts;  // where the parts begin, after the first
  };
  // Cuts rise and stay inside the payload. For the 600 byte case they give parts of 1, 1, 298, 299
  // and 1 bytes.
  const std::vector<Case> cases = {
      {"text in two", Buf(lines.begin(), lines.end()), {150'000}},
      {"text in three", Buf(lines.begin(), lines.end()), {1000, 200'001}},
      {"noise in two", noise, {100'000}},
      {"half noise half text", mixed, {75'000}},
      {"tiny parts", Buf(lines.begin(), lines.begin() + 600), {1, 2, 300, 599}},
      {"one byte then the rest", Buf(lines.begin(), lines.begin() + 5000), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buf stream;
    DeflateRoom room;
    std::size_t at = 0;
    // Runs one round more than there are cuts, the last ending at the payload's end. Just that
    // round passes true, as a DEFLATE stream ends with its one final block.
    for (std::size_t i = 0; i <= c.cuts.size(); ++i) {
      const std::size_t end = i < c.cuts.size() ? c.cuts[i] : c.payload.size();
      ASSERT_TRUE(deflate_part(std::span<const std::uint8_t>(c.payload).subspan(at, end - at), i == c.cuts.size(),
                               stream, room));
      at = end;
    }
    const Buf framed = frame_deflated(c.payload, &stream);
    auto back = unframe_payload(framed);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(Buf(back->bytes().begin(), back->bytes().end()), c.payload);
    if (c.name == "noise in two") EXPECT_EQ(framed, plain(c.payload));  // not shorter: sent plain
    else EXPECT_EQ(framed.front(), kMarkerDeflate);
  }
  EXPECT_EQ(frame_deflated(noise, nullptr), plain(noise));
}

}  // namespace
}  // namespace nimbolux::protocol::compression
