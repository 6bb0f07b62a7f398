// Fixed-size byte arrays and the lenient reading of held list elements.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace nimbolux::protocol::toy {
namespace {

// The path argument picks between reading the bytes directly and reading them through a held
// value. A success is told by writing the value back, so an accepted bin comes out as an array:
// c406 with six bytes gives 9401020304.
std::string nonce(std::string_view hx, Path path = Path::direct) {
  using C = FixedByteArray<4>;
  return outcome(
      hx, path, [](Reader& r) { return C::read(r); }, [](const Held& h) { return C::read_held(h); },
      [](BufferWriter& w, const C::value_type& v) { C::write(w, v); });
}

// An array must have exactly four elements, while a bin only needs at least four bytes: six are
// cut to the first four, three fail. The held path refuses a bin even when its length is right.
TEST(FixedByteArray, Forms) {
  EXPECT_EQ(nonce("94 01 02 03 ccff"), "ok 94010203ccff");
  EXPECT_EQ(nonce("c406 01 02 03 04 05 06"), "ok 9401020304");
  EXPECT_EQ(nonce("c403 01 02 03"), "err invalid length 3, expected an array of length 4");
  EXPECT_EQ(nonce("93 01 02 03"), "err invalid length 3, expected an array of length 4");
  EXPECT_EQ(nonce("95 01 02 03 04 05"), "err array had incorrect length, expected 4");
  EXPECT_EQ(nonce("94 01 02 03 cd0100"), "err invalid value: integer `256`, expected u8");
  EXPECT_EQ(nonce("c0"), "err invalid type: unit value, expected an array of length 4");
  EXPECT_EQ(nonce("94 01 02 03 04", Path::held), "ok 9401020304");
  EXPECT_EQ(nonce("95 01 02 03 04 05", Path::held), "err invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(nonce("c404 01020304", Path::held), "err invalid type: byte array, expected an array of length 4");
}

TEST(LenientUnitVariant, KnownShapesOnly) {
  static constexpr std::string_view kNames[] = {"terminal_state", "snapshot_recovery", "compression"};
  auto pick = [](const std::string& hx) -> int {
    auto b = hex(hx);
    Reader r(b);
    HeldArena a;
    const Held* h = *read_held_value(r, a);
    // An empty result means no known name was recognised, which is not a read error, so it maps to
    // -1, a value no index can take.
    auto i = lenient_unit_variant(*h, kNames);
    return i ? static_cast<int>(*i) : -1;
  };
  EXPECT_EQ(pick(S("compression")), 2);
  EXPECT_EQ(pick(S("time_travel")), -1);
  EXPECT_EQ(pick(B("compression")), -1);  // a bare bin
  EXPECT_EQ(pick("01"), -1);              // a bare integer
  // An index counts only as the key of a one-entry map whose value is nil. The one-byte and uint
  // 64 forms are taken, the uint 16 and int 8 forms of the same number are not.
  EXPECT_EQ(pick("81 00 c0"), 0);
  EXPECT_EQ(pick("81 cf0000000000000001 c0"), 1);
  EXPECT_EQ(pick("81 cd0001 c0"), -1);  // width 16 names nothing
  EXPECT_EQ(pick("81 d001 c0"), -1);
  EXPECT_EQ(pick("81 03 c0"), -1);
  EXPECT_EQ(pick("81" + S("compression") + "c0"), 2);
  EXPECT_EQ(pick("81" + B("compression") + "c0"), 2);
  EXPECT_EQ(pick("81" + S("compression") + "c3"), -1);
  EXPECT_EQ(pick("81" + S("compression") + "80"), -1);
  EXPECT_EQ(pick("82" + S("compression") + "c0" + S("terminal_state") + "c0"), -1);
  EXPECT_EQ(pick("a2ff61"), -1);
  EXPECT_EQ(pick("c0"), -1);
}

}  // namespace
}  // namespace nimbolux::protocol::toy
