/*
 * Writes one toy Shell record to bytes, checks that the counting writer predicts the same size,
 * and decodes the bytes back to an equal record.
 */
#include <gtest/gtest.h>

#include "toy_records.hpp"

namespace nimbolux::protocol::toy {
namespace {

TEST(CodecSmoke, ShellRoundTrip) {
  Shell s{"a", 80, true, -1};
  auto bytes = encode([&](BufferWriter& w) { write_record(w, kShell, s); });
  EXPECT_EQ(encoded_len([&](CountingWriter& c) { write_record(c, kShell, s); }), bytes.size());
  auto back = decode_record(bytes, kShell);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace nimbolux::protocol::toy
