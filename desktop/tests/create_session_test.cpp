/*
 * Tests the creation of desktop sessions, from decoding the options to the files that a session
 * leaves on disk. The first tests call the helpers directly: option decoding, child arguments,
 * target commands, working directories and leftover file names. The CreateSession tests start real
 * sessions through the fixture and check their answers, their output, the recent-sessions file and
 * the cleanup. Most of the relay cases pass a relay string that scripts what the child does, such
 * as exit=0 or sleep=1500.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "nimbolux/cli/recent_store.hpp"
#include "nimbolux/desktop/session_commands.hpp"
#include "session_fixture.hpp"

namespace nimbolux::desktop {
namespace {

namespace fs = std::filesystem;
using testing::SessionTest;

// Leaves the second field of CustomTool empty, since no test here needs it.
cli::CustomTool tool(std::string name, std::string cmd, std::vector<std::string> args = {}) {
  return cli::CustomTool{std::move(name), std::nullopt, std::move(cmd), std::move(args)};
}

TEST(CreateOpts, DecodesObjectsAndSixArrays) {
  // The order of these fields is also the order of the six-element array below: id, tool, project,
  // relay, rows, cols.
  const CreateOpts want{"t1", "claude", "/p", std::nullopt, 24, 80};
  EXPECT_EQ(*decode_create_opts(Json::parse(
                R"({"id":"t1","tool":"claude","project":"/p","relay":null,"rows":24,"cols":80,"extra":1})")),
            want);
  EXPECT_EQ(*decode_create_opts(Json::parse(R"(["t1","claude","/p",null,24,80])")), want);
  // 65535 is the largest u16 and 0 is accepted as well; 65536 is refused below. Raising a size of
  // 0 to 1 happens later, as the local session test shows.
  EXPECT_EQ(decode_create_opts(Json::parse(R"({"id":"t1","tool":"shell","rows":0,"cols":65535})"))->cols, 65535);
  EXPECT_EQ(decode_create_opts(Json::parse(R"({"id":"t1","tool":"shell","rows":0,"cols":1,"lang":"zh"})"))->lang, "zh");
  // Covers a missing field, numbers outside the range, wrong types and an array that is one
  // element short.
  struct Case {
    const char* json;
    const char* error;
  } refused[] = {
      {R"({"tool":"claude","rows":1,"cols":1})", "missing field `id`"},
      {R"({"id":"t","tool":"c","rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"t","tool":"c","rows":-1,"cols":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"t","tool":"c","rows":"24","cols":1})", "invalid type: string \"24\", expected u16"},
      {R"({"id":5,"tool":"c","rows":1,"cols":1})", "invalid type: integer `5`, expected a string"},
      {R"(["t","c",null,null,1])", "invalid length 5, expected struct CreateOpts with 6 elements"},
  };
  for (const auto& c : refused) {
    auto r = decode_create_opts(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
  // Duplicates have to be found in the text, because Json::parse keeps a single value per key and
  // the decoder would never see the second id.
  auto twice = decode_create_opts_text(R"({"id":"a","id":"b","tool":"c","rows":1,"cols":1})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `id`");
}

// Built-in names are passed straight on, while a custom tool becomes "tool", its name and --cmd.
// Extra arguments come last, after "--", so that "--write" is not read as an option of the child
// itself.
TEST(RelayChildArgs, BuiltInsCustomToolsAndProjects) {
  // The list holds a "claude" that must lose to the built-in and two "lint" entries of which the
  // first must win. An expected "my-claude" or "second" would mean a broken lookup.
  const std::vector<cli::CustomTool> tools{tool("claude", "my-claude"), tool("lint", "eslint"),
                                           tool("fmt", "prettier", {"--write", "."}), tool("lint", "second")};
  struct Case {
    const char* name;
    std::string tool;
    std::optional<std::string> project;
    std::vector<std::string> argv;
  } cases[] = {
      {"built-in with project", "claude", "/p", {"__relay-session", "claude", "--project", "/p", "--relay", "ws://r"}},
      {"blank project left out", "codex", "  ", {"__relay-session", "codex", "--relay", "ws://r"}},
      {"padded project trimmed", "shell", " /p ", {"__relay-session", "shell", "--project", "/p", "--relay", "ws://r"}},
      {"custom without args", "lint", std::nullopt, {"__relay-session", "tool", "lint", "--cmd", "eslint", "--relay", "ws://r"}},
      {"custom with args", "fmt", "/p",
       {"__relay-session", "tool", "fmt", "--cmd", "prettier", "--project", "/p", "--relay", "ws://r", "--", "--write", "."}},
  };
  for (const auto& c : cases) {
    auto r = relay_child_args(c.tool, c.project, "ws://r", tools);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.argv) << c.name;
  }
  EXPECT_EQ(relay_child_args("aider", std::nullopt, "ws://r", tools).error().message, "unknown tool `aider`");
}

// Sets SHELL with blanks around it, so the "shell" case also proves that the value is trimmed. The
// variable stays set for later tests in the same process.
TEST(ResolveTargetCommand, BuiltInsWinAndTheFirstCustomToolIsUsed) {
  ::setenv("SHELL", " /bin/sh ", 1);
  const std::vector<cli::CustomTool> tools{tool("claude", "my-claude"), tool("aider", "aider-a", {"-x"}),
                                           tool("aider", "aider-b")};
  // The relay is padded on purpose, and the check on relay->url expects it trimmed.
  auto opts = [](std::string t) { return CreateOpts{"", std::move(t), "/p", " ws://r ", 1, 1}; };
  auto claude = resolve_target_command(opts("claude"), tools);
  EXPECT_EQ(claude->program, "claude");
  EXPECT_EQ(claude->relay->url, "ws://r");
  EXPECT_EQ(resolve_target_command(opts("codex"), tools)->args, std::vector<std::string>{"--no-alt-screen"});
  EXPECT_EQ(resolve_target_command(opts("shell"), tools)->program, "/bin/sh");
  auto aider = resolve_target_command(opts("aider"), tools);
  EXPECT_EQ(aider->program, "aider-a");
  EXPECT_EQ(aider->args, std::vector<std::string>{"-x"});
  EXPECT_EQ(resolve_target_command(opts("aider"), {}).error().message, "unknown tool `aider`");
  // "Bad" is in the tool list, so the refusal comes from the rule for session kinds and not from a
  // failed lookup.
  EXPECT_EQ(resolve_target_command(opts("Bad"), std::vector{tool("Bad", "x")}).error().message,
            "invalid session kind `Bad`");
  EXPECT_TRUE(is_builtin_tool("opencode"));
  EXPECT_FALSE(is_builtin_tool("Claude"));
  EXPECT_FALSE(is_builtin_tool("aider"));
}

TEST(RelayWorkingDir, TrimmedAbsoluteOrTheCurrentDirectory) {
  // Read once, because the empty and the relative cases are both resolved against it.
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(relay_working_dir(std::nullopt), cwd);
  EXPECT_EQ(relay_working_dir(" \t"), cwd);
  EXPECT_EQ(relay_working_dir(" /srv/p "), fs::path("/srv/p"));
  EXPECT_EQ(relay_working_dir("rel/p"), (cwd / "rel/p").lexically_normal());
}

TEST(LeftoverFiles, NamedAfterKindAndSanitisedId) {
  auto kind = *cli::SessionKind::make("claude");
  EXPECT_EQ(leftover_files("/p", kind, "s1"),
            (std::vector<fs::path>{"/p/.nimbolux/pairing_url_claude_s1.txt", "/p/.nimbolux/pairing_url_claude_s1.txt.tmp",
                                   "/p/.nimbolux/gui-resize-claude-s1.txt", "/p/.nimbolux/gui-resize-claude-s1.tmp"}));
  // With an empty id the two names differ: the pairing file drops its separator, but the resize
  // file keeps the dash and ends in "claude-.txt".
  EXPECT_EQ(leftover_files("/p", kind, "")[0], fs::path("/p/.nimbolux/pairing_url_claude.txt"));
  EXPECT_EQ(leftover_files("/p", kind, "")[2], fs::path("/p/.nimbolux/gui-resize-claude-.txt"));
}

class CreateSession : public SessionTest {
 protected:
  // Creates all the files that leftover_files names, so these tests follow that function if the
  // list changes. The sid must already be in its sanitised form.
  void put_leftovers(const std::string& kind, const std::string& sid) {
    fs::create_directories(dir_ / ".nimbolux");
    for (const auto& p : leftover_files(dir_, *cli::SessionKind::make(kind), sid)) std::ofstream(p) << "old";
  }
  // Each exists() adds 0 or 1, so the result is the number of files still there: 4 after
  // put_leftovers, 0 after a cleanup.
  std::size_t leftovers_present(const std::string& kind, const std::string& sid) {
    std::size_t n = 0;
    for (const auto& p : leftover_files(dir_, *cli::SessionKind::make(kind), sid)) n += fs::exists(p);
    return n;
  }
};

// A blank relay counts as none, so the session is local, with no log path, no relay state and no
// entry in recent.json. Empty ids are replaced by s1 and then s2.
TEST_F(CreateSession, LocalSessionAnswersAndRecordsNothing) {
  auto r = create("", "shell", std::nullopt, "   ", 0, 0);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"id":"s1","title":"shell","mode":"local","log_path":null})");
  EXPECT_EQ(create("", "shell", std::nullopt, std::nullopt)->at("id"), "s2");
  EXPECT_FALSE(fs::exists(dir_ / "config" / "recent.json"));
  EXPECT_EQ(manager().get_relay_state("s1"), std::nullopt);
  // stty prints the terminal size, which is checked at the end, and exit 4 gives a status code
  // that an ordinary exit would not produce.
  EXPECT_TRUE(manager().write_session("s1", "stty size; exit 4\r").ok());
  EXPECT_EQ(wait_status("s1")["code"], 4);
  EXPECT_TRUE(wait_output("s1", "1 1"));  // 0 rows and 0 columns became 1 x 1
}

// The answer keeps the id "tab 1" as given, but files and child use "tab1". A session is recorded
// only after its pairing URL appears, so the first run records nothing and the second one does.
TEST_F(CreateSession, RelaySessionRemovesLeftoversAndRecordsTheToolsOwnCommandOnceItsRoomIsOpen) {
  // The files use the sanitised id. Under "tab 1" they would not be the ones that create is
  // expected to remove.
  put_leftovers("claude", "tab1");
  auto r = create("tab 1", "claude", " " + dir_.string() + " ", " stand-in:exit=0 ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string log = (dir_ / ".nimbolux" / "cli.log").string();
  EXPECT_EQ(r->dump(), R"({"id":"tab 1","title":"claude","mode":"relay","log_path":")" + log + R"("})");
  EXPECT_EQ(leftovers_present("claude", "tab1"), 0u);
  EXPECT_TRUE(wait_output("tab 1", "argv:__relay-session|claude|--project|" + dir_.string() + "|--relay|stand-in:exit=0|"));
  EXPECT_TRUE(wait_output("tab 1", "sid:tab1;cwd:" + dir_.string()));
  // It ended without a pairing URL, so it never reached its relay: nothing to launch again.
  wait_status("tab 1");
  EXPECT_FALSE(fs::exists(dir_ / "config" / "recent.json"));

  // This child reports a URL at once and stays for 1.5 seconds before it exits, which gives the
  // record a reason to be written.
  ASSERT_TRUE(create("tab 2", "claude", dir_.string(), "stand-in:url=0,sleep=1500,exit=0").ok());
  wait_status("tab 2");
  const auto recent_path = dir_ / "config" / "recent.json";
  // The record may be written after the session has ended, so the test polls for up to 100 times
  // 50 ms, which is 5 seconds.
  for (int i = 0; i < 100 && !fs::exists(recent_path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto recent = cli::RecentStore::load(recent_path);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->records().size(), 1u);
  EXPECT_EQ(recent->records()[0].program, "claude");
  EXPECT_EQ(recent->records()[0].project, dir_);
  // The relay and the tool's own name are stored, not the child's command line, so that the entry
  // can be launched again.
  EXPECT_EQ(recent->records()[0].relay, "stand-in:url=0,sleep=1500,exit=0");
  EXPECT_EQ(recent->records()[0].use_count, 1u);
}

// The desktop removes a relay session's pairing-URL file once the child has
// ended, however it ended: here the tab is closed and the child killed.
TEST_F(CreateSession, TheSessionsPairingUrlFileGoesWhenTheSessionEnds) {
  // The child would sleep for 60 seconds, so the file can only vanish in time because the session
  // is closed.
  ASSERT_TRUE(create("p1", "claude", dir_.string(), "stand-in:file=0,sleep=60000").ok());
  const fs::path url = leftover_files(dir_, *cli::SessionKind::make("claude"), "p1")[0];
  // Waits until the file exists; otherwise the last check could pass because it was never written.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(url); }));
  manager().close_session("p1");
  (void)wait_status("p1");
  EXPECT_FALSE(fs::exists(url));
}

// The directory is changed only around create and restored before the first assertion, so a
// failure does not leave later tests in the wrong place. The child must still see the absolute
// path.
TEST_F(CreateSession, RelativeProjectIsMadeAbsoluteOnce) {
  const fs::path old = fs::current_path();
  fs::create_directories(dir_ / "sub");
  fs::current_path(dir_);
  auto r = create("rel", "gemini", "sub", "stand-in:exit=0");
  fs::current_path(old);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->at("log_path"), (dir_ / "sub" / ".nimbolux" / "cli.log").string());
  EXPECT_TRUE(wait_output("rel", "--project|" + (dir_ / "sub").string() + "|"));
}

// Of 70 characters the child gets 64, and "//" becomes an empty id. The answer still carries "//",
// and the output is found under the id as given.
TEST_F(CreateSession, SanitisedIdsReachTheChildOnly) {
  const std::string long_id(70, 'x');
  ASSERT_TRUE(create(long_id, "claude", dir_.string(), "stand-in:exit=0").ok());
  EXPECT_TRUE(wait_output(long_id, "sid:" + std::string(64, 'x') + ";"));
  put_leftovers("claude", "");
  auto r = create("//", "claude", dir_.string(), "stand-in:exit=0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("id"), "//");
  EXPECT_TRUE(wait_output("//", "sid:;"));
  EXPECT_EQ(leftovers_present("claude", ""), 0u);
}

// Every refusal has to come before the cleanup and the spawn, so all four old files must survive
// and no session may be registered.
TEST_F(CreateSession, RefusalsLeaveNothingBehind) {
  // "Bad" is configured but is not a valid session kind, and "aider" is not configured at all,
  // which gives two different errors.
  write_config(R"({"tools":[{"name":"Bad","cmd":"x","args":[]},{"name":"claude","cmd":"never","args":[]}]})");
  put_leftovers("claude", "t");
  struct Case {
    std::string tool;
    std::optional<std::string> relay;
    std::string error;
  } cases[] = {
      {"Bad", "stand-in:exit=0", "invalid session kind `Bad`"},
      {"aider", "stand-in:exit=0", "unknown tool `aider`"},
      {"aider", std::nullopt, "unknown tool `aider`"},
  };
  for (const auto& c : cases) {
    auto r = create("t", c.tool, dir_.string(), c.relay);
    ASSERT_FALSE(r.ok()) << c.tool;
    EXPECT_EQ(r.error().message, c.error) << c.tool;
  }
  EXPECT_EQ(leftovers_present("claude", "t"), 4u);
  EXPECT_FALSE(manager().has_session("t"));

  // An unfinished JSON file. Even the built-in shell without a relay is refused, so the
  // configuration is read for every session.
  write_config("{");
  auto broken = create("t", "shell", std::nullopt, std::nullopt);
  EXPECT_EQ(broken.error().message, "failed to parse " + (dir_ / "config" / "config.json").string());
}

// The manager is given a program that does not exist, so all the checks pass and only the spawn
// fails. Zero running threads shows that nothing started for the session stays behind.
TEST_F(CreateSession, SpawnFailureFilesNothingAndClosesTheLinks) {
  manager(dir_ / "no-such-program");
  auto r = create("t", "claude", dir_.string(), "ws://r");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to spawn " + (dir_ / "no-such-program").string());
  EXPECT_FALSE(manager().has_session("t"));
  EXPECT_FALSE(fs::exists(dir_ / "config" / "recent.json"));
  EXPECT_EQ(manager().running_threads(), 0u);
}

TEST_F(CreateSession, ARegisteredIdIsRefused) {
  ASSERT_TRUE(create("dup", "shell", std::nullopt, std::nullopt).ok());
  auto again = create("dup", "shell", std::nullopt, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "session dup already exists");
  // wire_session is called directly to show that it refuses a registered id by itself and does not
  // depend on a check in create.
  auto wired = manager().wire_session("dup", *cli::TargetCommand::for_kind("shell", std::nullopt, std::nullopt), 1, 1,
                                      std::nullopt);
  EXPECT_EQ(wired.error().message, "session dup already exists");
}

}  // namespace
}  // namespace nimbolux::desktop
