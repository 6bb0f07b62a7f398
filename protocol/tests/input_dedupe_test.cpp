/*
 * Plays short scripts of input numbers into InputDedupe and checks its answers. Each script starts
 * with a fresh object that has no current stream. A step either observes a number and compares the
 * decision, or synchronizes to an acknowledged number, which yields no decision. The current
 * stream is compared after each step, the highest applied number once the script has ended.
 */
#include "nimbolux/protocol/input_dedupe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbolux::protocol {
namespace {

// One step: observe (want set) or synchronize_ack (want unset).
struct Step {
  std::string stream;
  std::uint64_t seq;
  std::optional<InputDecision> want;
};
constexpr auto A = InputDecision::Accept;
constexpr auto D = InputDecision::Duplicate;
constexpr auto G = InputDecision::Gap;
const std::optional<InputDecision> kSync;

TEST(InputDedupe, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t final_highest;
  };
  // In "switch restarts" A reaches 2, B takes over at 1, and the return to A with 3 is a Gap that
  // leaves the highest number at 0: a stream's position is lost once another replaces it.
  const std::vector<Case> cases = {
      {"in order, duplicate, gap, fill", {{"legacy", 1, A}, {"legacy", 1, D}, {"legacy", 3, G}, {"legacy", 2, A}}, 2},
      {"first 0 then 2", {{"A", 0, D}, {"A", 2, G}}, 0},
      {"switch restarts", {{"A", 1, A}, {"A", 2, A}, {"B", 1, A}, {"A", 3, G}}, 0},
      {"sync on new", {{"A", 10, kSync}, {"A", 11, A}, {"A", 10, D}}, 11},
      {"sync never backwards", {{"A", 10, kSync}, {"A", 5, kSync}, {"A", 11, A}}, 11},
      {"sync to other stream", {{"A", 10, kSync}, {"B", 5, kSync}, {"B", 6, A}, {"B", 5, D}}, 6},
      {"sync moves forward", {{"A", 1, A}, {"A", 7, kSync}, {"A", 8, A}}, 8},
      {"letter case matters", {{"a", 1, A}, {"A", 2, G}, {"A", 1, A}}, 1},
      {"highest number", {{"A", ~0ULL, kSync}, {"A", ~0ULL, D}, {"A", 0, D}}, ~0ULL},
  };
  for (const auto& c : cases) {
    InputDedupe d;
    EXPECT_FALSE(d.current_stream().has_value());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.want) {
        EXPECT_EQ(d.observe(s.stream, s.seq), *s.want) << c.name << " step " << i;
      } else {
        d.synchronize_ack(s.stream, s.seq);
      }
      // Even a Duplicate or Gap makes its stream the current one, as {"A", 0, D} does on a new
      // object.
      EXPECT_EQ(d.current_stream(), s.stream) << c.name << " step " << i;
    }
    EXPECT_EQ(d.highest_applied(), c.final_highest) << c.name;
  }
}

TEST(InputDedupe, DecisionNames) {
  EXPECT_EQ(to_string(InputDecision::Accept), "Accept");
  EXPECT_EQ(to_string(InputDecision::Duplicate), "Duplicate");
  EXPECT_EQ(to_string(InputDecision::Gap), "Gap");
}

}  // namespace
}  // namespace nimbolux::protocol
