/*
 * Checks a value-or-error type through small helpers: the early return on the first error, context
 * messages stacked on an Error, and a value that can be moved but not copied.
 */
#include "nimbolux/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace nimbolux {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(const char* s) {
  int a = NIMBOLUX_TRY(parse_digit(s[0]));
  // With "3x" the first digit gives 3, then parse_digit('x') fails and its error leaves sum_two
  // before the addition.
  int b = NIMBOLUX_TRY(parse_digit(s[1]));
  return a + b;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*sum_two("34"), 7);
  auto r = sum_two("3x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "not a digit: x");
}

TEST(Result, ContextChainsPrintOuterFirst) {
  Error e = Error("Connection refused").context("relay connection failed").context("failed to join");
  EXPECT_EQ(e.chain(), "failed to join: relay connection failed: Connection refused");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace nimbolux
