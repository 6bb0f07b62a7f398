/*
 * Checks where the config file lives, how it is written and how it is read back. Saving is
 * compared byte for byte with stored golden files, and loading must give an equal Config again.
 * Decoding is tested on text alone, with exact line and column numbers for many errors, while the
 * load tests add the errors of the file itself. Each test that writes uses its own temporary
 * folder, so the user's real config is not touched.
 */
#include "nimbolux/cli/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_test_support.hpp"

namespace nimbolux::cli {
namespace {

using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The data folder comes from a macro the build must define. A missing golden file reads as empty
// and so shows up as a mismatch, not as an open error.
std::string golden(const char* name) { return read_file(std::filesystem::path(NIMBOLUX_TEST_DATA_DIR) / "config" / name); }

// Holds what is hard to encode: quotes, a backslash, a tab, non-ASCII text, and one tool with a
// label beside one without. It must match full.json, so change both together.
Config full_config() {
  Config c;
  c.default_relay = "wss://relay.example.com";
  c.default_tool = "claude";
  c.favorites = {"/Users/me/项目", "/srv/a \"quoted\" \\ path"};
  c.tools = {{"my-agent", "My Agent\t1", "my-agent", {"--model", "flash"}}, {"bare", std::nullopt, "bare-bin", {}}};
  c.return_to_launcher = false;
  return c;
}

TEST(Config, DirectoryFromEnvironment) {
  {
    // XDG_CONFIG_HOME is enough by itself; HOME is not needed when it is set.
    EnvGuard x("XDG_CONFIG_HOME", "/x"), h("HOME", std::nullopt);
    EXPECT_EQ(*config_file_path(), std::filesystem::path("/x/nimbolux/config.json"));
  }
  {
    EnvGuard x("XDG_CONFIG_HOME", std::nullopt), h("HOME", "/home/me");
    EXPECT_EQ(*config_dir(), std::filesystem::path("/home/me/.config/nimbolux"));
  }
  {
    EnvGuard x("XDG_CONFIG_HOME", ""), h("HOME", "/home/me");  // empty is unset, never the working directory
    EXPECT_EQ(*config_dir(), std::filesystem::path("/home/me/.config/nimbolux"));
  }
  {
    // With neither variable there is no folder to fall back on, and config_file_path passes on the
    // error of config_dir unchanged.
    EnvGuard x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
    EXPECT_EQ(config_dir().error().chain(), "HOME is not set");
    EXPECT_EQ(config_file_path().error().chain(), "HOME is not set");
  }
}

TEST(Config, GoldenFilesByteForByte) {
  TempDir dir;
  // The "sub" folder does not exist yet, so save has to create it.
  auto path = dir.path() / "sub" / "config.json";
  ASSERT_TRUE(Config{}.save(path).ok());
  EXPECT_EQ(read_file(path), golden("default.json"));
  ASSERT_TRUE(full_config().save(path).ok());
  EXPECT_EQ(read_file(path), golden("full.json"));
  EXPECT_EQ(*Config::load(path), full_config());
}

TEST(Config, Reading) {
  struct Case {
    // An expected Config means the text must decode to it. Without one, decoding must fail, and an
    // empty error string leaves the wording open.
    std::string text;
    std::optional<Config> expected;
    std::string error;  // cause of "failed to parse"
  };
  Config no_return;
  no_return.return_to_launcher = false;
  // A config may also be an array, its fields taken by position: relay, default tool, favorites,
  // tools. Fields missing at the end keep their defaults.
  Config from_array;
  from_array.default_relay = "ws://r";
  from_array.tools = {{"t", std::nullopt, "c", {}}};
  // Columns count from 1 and point at the character where the error is noticed: for the tool
  // without cmd, column 24 is the brace closing that tool. Nesting stops at the 129th open
  // bracket. Inside {"x": the object already uses one level, so the 128th bracket fails, and after
  // six leading characters that is column 134. Names such as default_tool inside an unknown member
  // do not count as fields, and a very long unknown array must not stop the fields after it from
  // being read.
  const Case cases[] = {
      {" {} ", Config{}, ""},
      {R"({"return_to_launcher": false})", no_return, ""},
      {R"({"default_relay": null, "default_tool": null, "x": [1, {"y": 2}]})", Config{}, ""},
      {R"({"tools": [{"name": "t", "cmd": "c", "extra": 1, "label": null}]})",
       [] { Config c; c.tools = {{"t", std::nullopt, "c", {}}}; return c; }(), ""},
      {R"(["ws://r", null, [], [["t", null, "c"]]])", from_array, ""},
      {R"({"tools": [{"name": "t"}]})", std::nullopt, "missing field `cmd` at line 1 column 24"},
      {R"({"tools": [[]]})", std::nullopt, "invalid length 0, expected struct CustomTool with 4 elements at line 1 column 13"},
      {R"({"tools": [["t"]]})", std::nullopt, "invalid length 2, expected struct CustomTool with 4 elements at line 1 column 16"},
      {R"({"default_tool": "a", "default_tool": "b"})", std::nullopt, "duplicate field `default_tool` at line 1 column 36"},
      {R"({"return_to_launcher": "yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {R"({"favorites": null})", std::nullopt, "invalid type: null, expected a sequence at line 1 column 18"},
      {"\"text\"", std::nullopt, "invalid type: string \"text\", expected struct Config at line 1 column 6"},
      {"{} x", std::nullopt, ""},
      {"", std::nullopt, ""},
      {std::string(200, '['), std::nullopt, "recursion limit exceeded at line 1 column 129"},
      // An unknown member is left out of the tree but still checked.
      {R"({"x": )" + std::string(200, '['), std::nullopt, "recursion limit exceeded at line 1 column 134"},
      {R"({"x": [1, {"default_tool": 2,}], "default_tool": "a"})", std::nullopt, ""},
      {R"({"x": {"default_tool": 2, "tools": 3}, "default_relay": "ws://r"})",
       [] { Config c; c.default_relay = "ws://r"; return c; }(), ""},
      {R"({"x": [)" + [] { std::string zeros; for (int i = 0; i < 200000; ++i) zeros += "0,"; return zeros; }() +
           R"(0], "default_relay": "ws://r"})",
       [] { Config c; c.default_relay = "ws://r"; return c; }(), ""},
  };
  for (const auto& c : cases) {
    auto r = decode_config(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().chain();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
      }
    }
  }
}

TEST(Config, LoadErrorsNameTheFile) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  // Only a missing file gives defaults here; unreadable or malformed ones below are errors.
  EXPECT_EQ(*Config::load(path), Config{});  // missing: defaults
  write_file(path, R"({"tools": [{"name": "t"}]})");
  auto r = Config::load(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to parse " + path.string());
  EXPECT_EQ(r.error().causes.at(0), "missing field `cmd` at line 1 column 24");
  // A byte that is not valid UTF-8 counts as a failed read, not as a parse error.
  write_file(path, "{\"default_tool\": \"\xff\"}");
  EXPECT_EQ(Config::load(path).error().chain(), "failed to read " + path.string() + ": stream did not contain valid UTF-8");
  auto folder = dir.path() / "folder.json";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Config::load(folder).error().message, "failed to read " + folder.string());
}

TEST(Config, FailedSaveLeavesTheFileAlone) {
  TempDir dir;
  auto path = dir.path() / "config.json";
  ASSERT_TRUE(full_config().save(path).ok());
  Config bad;
  // This path cannot be written as JSON text, so encoding fails. The earlier file must then still
  // hold its full content.
  bad.favorites = {std::filesystem::path("/tmp/\xff")};
  auto r = bad.save(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "failed to encode nimbolux config: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path), golden("full.json"));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  // A plain file stands where the parent folder should be, so creating the folder fails and the
  // error names the folder, not the config file.
  auto blocked = dir.path() / "file" / "config.json";
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(Config{}.save(blocked).error().message, "failed to create " + (dir.path() / "file").string());
}

}  // namespace
}  // namespace nimbolux::cli
