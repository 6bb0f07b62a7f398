/*
 * Checks the rules for session kinds and how a tool name, a custom program or a parsed subcommand
 * turns into a TargetCommand. The tables pair inputs with the expected fields or the exact error
 * text, so a change of wording breaks them too. Results depend on the SHELL variable and on the
 * working directory, which belong to the whole process. Tests that rely on a certain value
 * therefore set it first and restore it before they end.
 */
#include "nimbolux/cli/command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli_test_support.hpp"

namespace nimbolux::cli {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(SessionKind, RulesApplyInOrder) {
  // Inputs that break two rules at once fix the order of the checks. An underscore with 39 letters
  // is 40 bytes long, yet its first character is reported. 31 letters plus a two-byte character
  // make 33 bytes, and there the length is reported before the unsupported character. A null
  // message marks an accepted kind; 32 bytes is the longest one.
  const std::pair<std::string, const char*> cases[] = {
      {"", "session kind cannot be empty"},
      {"Claude", "session kind must start with a lowercase letter or digit"},
      {"-x", "session kind must start with a lowercase letter or digit"},
      {"\xc3\xa9t", "session kind must start with a lowercase letter or digit"},
      {"_" + std::string(39, 'a'), "session kind must start with a lowercase letter or digit"},
      {std::string(33, 'a'), "session kind must be at most 32 bytes"},
      {"a b", "session kind contains unsupported characters"},
      {"aB", "session kind contains unsupported characters"},
      {"a/b", "session kind contains unsupported characters"},
      {"caf\xc3\xa9", "session kind contains unsupported characters"},
      {std::string(31, 'a').append("\xc3\xa9"), "session kind must be at most 32 bytes"},  // é counts two bytes
      {"a", nullptr},
      {"7zip", nullptr},
      {std::string(32, 'a'), nullptr},
      {"my-agent.v2_x", nullptr},
  };
  for (const auto& [text, message] : cases) {
    auto r = validate_session_kind(text);
    if (message == nullptr) {
      EXPECT_TRUE(r.ok()) << text;
      EXPECT_TRUE(SessionKind::make(text).ok()) << text;
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().message, message) << text;
      // SessionKind::make wraps the message of the validator in one that quotes the input, and
      // chain() joins the two with a colon.
      auto k = SessionKind::make(text);
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().chain(), "invalid session kind `" + text + "`: " + message);
    }
  }
}

TEST(TargetCommand, BuiltInKinds) {
  // Pinned because the shell kind takes its program from SHELL; otherwise the first row would
  // depend on the machine running the test.
  EnvGuard shell("SHELL", "/bin/fish");
  const std::tuple<std::string, std::string, std::vector<std::string>> table[] = {
      {"shell", "/bin/fish", {}},     {"claude", "claude", {}}, {"codex", "codex", {"--no-alt-screen"}},
      {"opencode", "opencode", {}}, {"gemini", "gemini", {}}, {"aider", "aider", {}},
  };
  for (const auto& [kind, program, args] : table) {
    auto t = TargetCommand::for_kind(kind, std::filesystem::path("/p"), std::nullopt);
    ASSERT_TRUE(t.ok()) << kind;
    EXPECT_EQ(t->program, program);
    EXPECT_EQ(t->args, args);
    EXPECT_EQ(t->kind.str(), kind);
    EXPECT_EQ(t->project, std::filesystem::path("/p"));
    EXPECT_FALSE(t->relay.has_value());
  }
  // Kind names are matched by exact case, so a capital letter makes the name unknown. The error
  // lists the accepted names, and must change along with them.
  auto bad = TargetCommand::for_kind("Shell", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "unknown tool kind `Shell`; use shell, claude, codex, opencode, gemini or aider");
}

// The spaces around the URL survive, so trimming is not done at this stage. Without a project the
// current directory is used, and an empty program is accepted. The kind is still checked: a
// capital letter in it fails the call.
TEST(TargetCommand, RelayUrlIsKeptUnchanged) {
  auto t = TargetCommand::for_custom("my-agent", "", {"a"}, std::nullopt, " ws://r ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->relay, (RelayTarget{" ws://r ", std::nullopt}));
  EXPECT_EQ(t->project, std::filesystem::current_path());
  EXPECT_EQ(t->program, "");
  auto bad = TargetCommand::for_custom("My", "x", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid session kind `My`");
}

TEST(TargetCommand, DefaultShell) {
  // Surrounding white space is trimmed, including the ideographic space and the no-break space of
  // the fifth case. A value that is blank, unset or not valid UTF-8 falls back to zsh.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"  /usr/bin/fish \n", "/usr/bin/fish"}, {"   ", "zsh"}, {std::nullopt, "zsh"},
      {"\xff/sh", "zsh"}, {"\xe3\x80\x80/bin/sh\xc2\xa0", "/bin/sh"},
  };
  for (const auto& [value, expected] : cases) {
    EnvGuard g("SHELL", value);
    EXPECT_EQ(default_shell(), expected);
  }
}

// The first two rows differ only in the shell given: none takes SHELL, while an explicit "fish -l"
// stays one program string and is not split into arguments. The custom tool passes its own
// arguments through in order.
TEST(TargetCommand, FromEachSubcommand) {
  EnvGuard shell("SHELL", "/bin/bash");
  std::filesystem::path p("/proj");
  struct Case {
    Command command;
    std::string program;
    std::vector<std::string> args;
    std::string kind;
  };
  const Case cases[] = {
      {{CommandName::Shell, ShellArgs{std::nullopt, p, "ws://r"}}, "/bin/bash", {}, "shell"},
      {{CommandName::Shell, ShellArgs{"fish -l", p, "ws://r"}}, "fish -l", {}, "shell"},
      {{CommandName::Claude, AgentArgs{p, "ws://r"}}, "claude", {}, "claude"},
      {{CommandName::Codex, AgentArgs{p, "ws://r"}}, "codex", {"--no-alt-screen"}, "codex"},
      {{CommandName::Opencode, AgentArgs{p, "ws://r"}}, "opencode", {}, "opencode"},
      {{CommandName::Gemini, AgentArgs{p, "ws://r"}}, "gemini", {}, "gemini"},
      {{CommandName::Aider, AgentArgs{p, "ws://r"}}, "aider", {}, "aider"},
      {{CommandName::Tool, ToolArgs{"my-agent", "agent-bin", p, "ws://r", {"--model", "flash"}}},
       "agent-bin",
       {"--model", "flash"},
       "my-agent"},
  };
  for (const auto& c : cases) {
    auto t = TargetCommand::from_command(c.command);
    ASSERT_TRUE(t.ok()) << c.kind;
    EXPECT_EQ(t->program, c.program);
    EXPECT_EQ(t->args, c.args);
    EXPECT_EQ(t->kind.str(), c.kind);
    EXPECT_EQ(t->project, p);
    EXPECT_EQ(t->relay, (RelayTarget{"ws://r", std::nullopt}));
  }
  // These subcommands name no program to start, so each must give the same error, even where it
  // carries an argument such as the "1" of Run.
  const Command others[] = {{CommandName::Tui, TuiArgs{}},         {CommandName::Qr, QrArgs{}},
                            {CommandName::Recent, RecentArgs{}},   {CommandName::Run, RunArgs{"1"}},
                            {CommandName::Forget, ForgetArgs{"1"}}, {CommandName::Config, ConfigArgs{}},
                            {CommandName::Update, UpdateArgs{}}};
  for (const auto& c : others) {
    auto t = TargetCommand::from_command(c);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().chain(), "recent commands do not map directly to a target command");
  }
}

// With the working directory gone, the OS error wins over every later check.
TEST(TargetCommand, DeletedWorkingDirectoryIsReportedFirst) {
  // Read while the working directory still exists; it is the way back once the test has removed
  // the directory it stands in.
  auto old = std::filesystem::current_path();
  {
    TempDir dir;
    auto gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    std::filesystem::remove(gone);
    // Without a project each of these four calls has to ask for the working directory. Three also
    // carry a bad kind, which must stay unreported because the lookup fails first. The Claude call
    // has a valid kind and fails on the directory alone.
    auto a = TargetCommand::for_kind("nope", std::nullopt, std::nullopt);
    auto b = TargetCommand::for_custom("Bad", "x", {}, std::nullopt, std::nullopt);
    auto c = TargetCommand::from_command({CommandName::Tool, ToolArgs{"Bad", "x", std::nullopt, std::nullopt, {}}});
    auto d = TargetCommand::from_command({CommandName::Claude, AgentArgs{}});
    // A given project means the working directory is not needed, so this call succeeds even now.
    auto with_project = TargetCommand::for_kind("claude", std::filesystem::path("/p"), std::nullopt);
    // Goes back before any result is checked, because a failed ASSERT returns at once and would
    // leave later tests in a deleted directory. It also has to happen before the TempDir is
    // destroyed at the end of the block.
    ASSERT_EQ(::chdir(old.c_str()), 0);
    for (auto* r : {&a, &b, &c, &d}) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().chain(), "No such file or directory (os error 2)");
    }
    EXPECT_TRUE(with_project.ok());
  }
}

}  // namespace
}  // namespace nimbolux::cli
