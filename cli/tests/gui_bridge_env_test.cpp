/*
 * Pins down how text from the environment and from resize lines becomes typed settings for the GUI
 * bridge, plus the form of link addresses and tokens. Most tests walk a table of inputs and
 * expected results. For environment readers, an EnvGuard sets the variable per row before the
 * reader runs, and a nullopt input stands for an unset variable. Rejected input is expected to
 * give an empty optional or false, not an exception or a clamped value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"
#include "cli_test_support.hpp"

namespace gb = nimbolux::cli::gui_bridge;

namespace {

using nimbolux::cli::testing::EnvGuard;

// Letter case is ignored for the word but nothing is trimmed, so "pIpE" turns the mode on while "
// pipe" and "1 " leave it off.
TEST(GuiBridgeEnv, PipeModeWords) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {"pipe", true},   {"PIPE", true},   {"Pipe", true},   {"pIpE", true},  {"1", true},
      {" pipe", false}, {"pipe ", false}, {"pipes", false}, {"01", false},   {"true", false},
      {"yes", false},   {"", false},      {std::nullopt, false}, {"1 ", false}, {"\xff", false},
  };
  for (const auto& c : cases) {
    EnvGuard env(gb::kEnvBridge, c.value);
    EXPECT_EQ(gb::gui_bridge_pipe_mode(), c.on) << (c.value ? *c.value : "<unset>");
  }
}

// Characters outside the allowed set are removed, not replaced: "tab 7/a" gives "tab7a". When
// nothing is left, the result is nullopt and not an empty id.
TEST(GuiBridgeEnv, SessionIdIsSanitised) {
  // Together with 100 leading slashes this makes a 180-character value. Getting 64 letters back
  // proves that the length limit counts characters after filtering, since cutting first would
  // leave nothing.
  const std::string valid80(80, 'k');
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> id;
  } cases[] = {
      {"tab-7_a", "tab-7_a"},
      {"tab 7/a", "tab7a"},
      {"\xc3\xa9-1", "-1"},  // é-1
      {std::string(70, 'a'), std::string(64, 'a')},
      {"///", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(100, '/') + valid80, std::string(64, 'k')},
      {"ab\xff", std::nullopt},  // not UTF-8: treated as unset
  };
  for (const auto& c : cases) {
    EnvGuard env(gb::kEnvSessionId, c.value);
    EXPECT_EQ(gb::gui_session_id(), c.id) << (c.value ? *c.value : "<unset>");
  }
}

TEST(GuiBridgeEnv, SanitizeKeepsOnlyTheFirst64AllowedCharacters) {
  EXPECT_EQ(gb::sanitize_session_id(""), "");
  EXPECT_EQ(gb::sanitize_session_id("A-z_0.9"), "A-z_09");
  // The dot and slash do not use up room: after 63 letters, 'y' takes place 64 and 'z' is cut.
  EXPECT_EQ(gb::sanitize_session_id(std::string(63, 'x').append("./yz")), std::string(63, 'x').append("y"));
}

// Unicode white space around the number, one plus sign and leading zeros are accepted; any minus
// sign is refused, even in "-0". Literals such as "\xff" "1" are split because a hex escape would
// otherwise swallow the digits after it.
TEST(GuiBridgeEnv, ReadEnvU16) {
  const char* var = gb::kEnvBridgeCols;
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint16_t> result;
  } cases[] = {
      {" 120 ", 120},
      {"+120", 120},
      {"00120", 120},
      {"\t120\n", 120},
      {"\xc2\xa0" "120\xe3\x80\x80", 120},  // U+00A0 before, U+3000 after
      {"0", 0},
      {"65535", 65535},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1 2", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xff" "1", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard env(var, c.value);
    EXPECT_EQ(gb::read_env_u16(var), c.result) << (c.value ? *c.value : "<unset>");
  }
}

// The first two fields count and later ones are ignored, as in "120 40 99". Unlike read_env_u16,
// zero is refused for either dimension.
TEST(GuiBridgeEnv, ParseResizeLine) {
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  const struct {
    std::string text;
    std::optional<Size> size;
  } cases[] = {
      {"120 40", Size{120, 40}},
      {"120 40\n", Size{120, 40}},
      {"  120\t40  ", Size{120, 40}},
      {"+120 +40", Size{120, 40}},
      {"120 40 99", Size{120, 40}},
      {"\n120\r\n40\r\n", Size{120, 40}},
      {"120\xe2\x80\xa8" "40", Size{120, 40}},  // U+2028 separates too
      {"65535 1", Size{65535, 1}},
      {"120", std::nullopt},
      {"", std::nullopt},
      {"0 40", std::nullopt},
      {"120 0", std::nullopt},
      {"120 x", std::nullopt},
      {"70000 40", std::nullopt},
      {"120,40", std::nullopt},
      {"-120 40", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gb::parse_resize_line(c.text), c.size) << c.text;
}

// The host must be a full numeric address, with brackets around IPv6, and the port must be plain
// digits up to 65535. Port 0 passes.
TEST(GuiBridgeEnv, LinkAddresses) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4000", true}, {"[::1]:4000", true},      {"127.0.0.1:0", true},
      {"localhost:4000", false}, {"127.0.0.1", false},     {"127.0.0.1:", false},
      {"127.0.0.1:65536", false}, {"127.1:80", false},     {"::1:4000", false},
      {"127.0.0.1:+80", false},  {"127.0.0.01:80", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gb::parse_link_address(c.text).has_value(), c.ok) << c.text;
}

TEST(GuiBridgeEnv, TokensAreFreshLowercaseHex) {
  const std::string a = gb::new_gui_relay_state_token();
  const std::string b = gb::new_gui_relay_state_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST(GuiBridgeEnv, TokenComparison) {
  const std::string t = gb::new_gui_relay_state_token();
  EXPECT_TRUE(gb::link_tokens_equal(t, t));
  std::string other = t;
  // Changes just the last character, and picks a digit that surely differs from the old one, so a
  // comparison that stops before the end would be caught.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(gb::link_tokens_equal(other, t));
  EXPECT_FALSE(gb::link_tokens_equal(t.substr(0, 63), t));
  EXPECT_FALSE(gb::link_tokens_equal(t + "0", t));
  EXPECT_FALSE(gb::link_tokens_equal("", t));
}

}  // namespace
