// Byte strings in, screen dumps out; each fixture also fed byte by byte and in random chunks.
#include <gtest/gtest.h>

#include "screen_cases.hpp"

namespace nimbolux::terminal::testing {
namespace {

class DumpTable : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTable, WholeInputGivesExpectedDump) {
  EXPECT_EQ(render(GetParam(), Split::whole), GetParam().expected);
}

TEST_P(DumpTable, SplitAnywhereGivesSameScreen) {
  const std::string whole = render(GetParam(), Split::whole);
  EXPECT_EQ(render(GetParam(), Split::bytewise), whole);
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    EXPECT_EQ(render(GetParam(), Split::random_chunks, seed), whole) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Screen, DumpTable, ::testing::ValuesIn(dump_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbolux::terminal::testing
