/*
 * Checks the command-line parser and its help pages by feeding it word lists and comparing the
 * results in full. A request for help or the version comes back as a failure, like a grammar
 * error, and is told apart by its kind and text. Help pages are compared with stored files, while
 * error wording and the version string are spelled out here, so a change to any of these texts
 * must be made in the tests too.
 */
#include "nimbolux/cli/args.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "cli_test_support.hpp"

namespace nimbolux::cli {
namespace {

using testing::read_file;

// The words start after the program name, so an empty list means the program was run with no
// arguments.
Result<Cli, ArgsFailure> parse(std::vector<std::string> words, CliLanguage l = CliLanguage::English) {
  return parse_relay_args(words, l);
}

TEST(CliHelp, MatchesGoldenPagesInBothLanguages) {
  const std::pair<const char*, CliLanguage> langs[] = {{"en", CliLanguage::English}, {"zh", CliLanguage::Chinese}};
  for (auto [tag, lang] : langs) {
    // The empty name stands for the top-level page, stored as en_root.txt or zh_root.txt; the
    // others follow the pattern zh_tool.txt.
    for (std::string sub : {"", "tool", "qr", "run", "tui", "update", "shell"}) {
      std::string file = std::string(NIMBOLUX_TEST_DATA_DIR) + "/help/" + tag + "_" + (sub.empty() ? "root" : sub) + ".txt";
      std::string golden = read_file(file);
      // Stops at an empty golden page, which an empty rendered page would otherwise match.
      ASSERT_FALSE(golden.empty()) << file;
      EXPECT_EQ(render_help(lang, sub), golden) << file;
      // Both help flags, on the command itself, print the same page.
      for (const char* flag : {"-h", "--help"}) {
        std::vector<std::string> words;
        if (!sub.empty()) words.push_back(sub);
        words.push_back(flag);
        auto r = parse(words, lang);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ArgsFailure::Kind::Help);
        EXPECT_EQ(r.error().text, golden) << file << " " << flag;
      }
    }
  }
}

TEST(CliHelp, ChineseRootLayout) {
  std::string page = render_help(CliLanguage::Chinese);
  // A search from the end limited to position 0 can only match at the start, so this tests that
  // the page begins with the text.
  EXPECT_EQ(page.rfind("nimbolux 0.1.3\n远程 AI Coding Agent 控制器\n\n用法: nimbolux [COMMAND]\n\n命令:\n", 0), 0u) << page;
  EXPECT_NE(page.find("\n选项:\n  -h, --help     打印帮助\n  -V, --version  打印版本\n\n示例:\n"), std::string::npos);
  EXPECT_NE(page.find("  运行 `nimbolux <command> --help` 查看具体命令选项。\n"), std::string::npos);
}

TEST(CliHelp, DefinitionsOfBothLanguagesDifferOnlyInTexts) {
  auto en = command_for_language(CliLanguage::English);
  auto zh = command_for_language(CliLanguage::Chinese);
  // Flattens the definition into one list: a command's name, then its options indented by two
  // spaces. Comparing two lists thus checks names, order and which command owns each option, but
  // not descriptions. The options of the root itself are not included.
  auto shape = [](const CLI::App& root) {
    std::vector<std::string> out;
    // The accept-all filter matters: without a filter CLI11 returns only the subcommands seen in a
    // parse, and nothing has been parsed here.
    for (const CLI::App* s : root.get_subcommands([](const CLI::App*) { return true; })) {
      out.push_back(s->get_name());
      for (const CLI::Option* o : s->get_options()) out.push_back("  " + o->get_name());
    }
    return out;
  };
  EXPECT_EQ(shape(*en), shape(*zh));
  auto names = shape(*en);
  std::vector<std::string> subs;
  // The indent added by shape separates options from commands, so only command names are kept.
  // Their order must match kCommandNames as well.
  for (const auto& n : names)
    if (n[0] != ' ') subs.push_back(n);
  EXPECT_EQ(subs, std::vector<std::string>(std::begin(kCommandNames), std::end(kCommandNames)));
}

TEST(CliParse, ValidCommandLines) {
  struct Case {
    std::vector<std::string> words;
    Cli expected;
  };
  // Everything after the first "--" is passed on untouched, so "-h", a second "--" and "tool" all
  // become arguments of the tool. A trailing "--" with nothing behind it gives an empty list.
  // Omitted options show up as nullopt or as their default, such as the kind "shell" for qr.
  const Case cases[] = {
      {{}, Cli{}},
      {{"shell"}, Cli{Command{CommandName::Shell, ShellArgs{}}}},
      {{"tool", "my-agent", "--cmd", "my-agent", "--", "--model", "flash"},
       Cli{Command{CommandName::Tool, ToolArgs{"my-agent", "my-agent", std::nullopt, std::nullopt, {"--model", "flash"}}}}},
      {{"tool", "--cmd", "x", "n", "--relay=ws://r", "--"},
       Cli{Command{CommandName::Tool, ToolArgs{"n", "x", std::nullopt, "ws://r", {}}}}},
      {{"tool", "n", "--cmd", "x", "--", "-h", "--", "tool"},
       Cli{Command{CommandName::Tool, ToolArgs{"n", "x", std::nullopt, std::nullopt, {"-h", "--", "tool"}}}}},
      {{"codex", "--project", "/p", "--relay", "ws://r"},
       Cli{Command{CommandName::Codex, AgentArgs{std::filesystem::path("/p"), "ws://r"}}}},
      {{"shell", "--cmd", "claude"}, Cli{Command{CommandName::Shell, ShellArgs{"claude", std::nullopt, std::nullopt}}}},
      {{"qr"}, Cli{Command{CommandName::Qr, QrArgs{std::nullopt, "shell", false}}}},
      {{"qr", "--png", "--kind", "codex"}, Cli{Command{CommandName::Qr, QrArgs{std::nullopt, "codex", true}}}},
      {{"update"}, Cli{Command{CommandName::Update, UpdateArgs{std::string(kDefaultManifestUrl), false}}}},
      {{"run", "3"}, Cli{Command{CommandName::Run, RunArgs{"3"}}}},
      {{"forget", "claude-app"}, Cli{Command{CommandName::Forget, ForgetArgs{"claude-app"}}}},
      {{"config", "--path"}, Cli{Command{CommandName::Config, ConfigArgs{true}}}},
      {{"recent"}, Cli{Command{CommandName::Recent, RecentArgs{}}}},
      {{"shell", "--project", "/tmp/\xff"},  // paths are taken as the OS gave them
       Cli{Command{CommandName::Shell, ShellArgs{std::nullopt, std::filesystem::path("/tmp/\xff"), std::nullopt}}}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    // Must stop the test on failure, because the next line reads the parsed value. The error text
    // is only evaluated when the assertion fails.
    ASSERT_TRUE(r.ok()) << line << "\n" << r.error().text;
    EXPECT_EQ(*r, c.expected) << line;
  }
}

TEST(CliParse, GrammarErrorsKeepTheParserWordingWithUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
    std::string usage;
  };
  // The usage line belongs to the command that was recognized: "help" and "Shell" match none, so
  // they get the top-level usage. In the invalid UTF-8 case, c3 opens a two-byte sequence and 28
  // cannot continue it. Relay addresses and tool arguments are checked for this, unlike the
  // project path in the valid cases.
  const Case cases[] = {
      {{"help"}, "unrecognized subcommand 'help'", "nimbolux [COMMAND]"},
      {{"Shell"}, "unrecognized subcommand 'Shell'", "nimbolux [COMMAND]"},
      {{"shell", "-p", "x"}, "unexpected argument '-p' found", "nimbolux shell [OPTIONS]"},
      {{"shell", "--relay", "a", "--relay", "b"}, "the argument '--relay <RELAY>' cannot be used multiple times",
       "nimbolux shell [OPTIONS]"},
      {{"qr", "--png", "--png"}, "the argument '--png' cannot be used multiple times", "nimbolux qr [OPTIONS]"},
      {{"qr", "--png=yes"}, "unexpected value 'yes' for '--png' found; no more were expected", "nimbolux qr [OPTIONS]"},
      {{"tool", "n", "--cmd", "x", "extra"}, "unexpected argument 'extra' found",
       "nimbolux tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]"},
      {{"tool", "n"}, "the following required arguments were not provided:\n  --cmd <CMD>",
       "nimbolux tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]"},
      {{"tool", "--cmd", "x"}, "the following required arguments were not provided:\n  <NAME>",
       "nimbolux tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]"},
      {{"run"}, "the following required arguments were not provided:\n  <SELECTOR>", "nimbolux run <SELECTOR>"},
      {{"shell", "--relay"}, "a value is required for '--relay <RELAY>' but none was supplied",
       "nimbolux shell [OPTIONS]"},
      {{"shell", "-V"}, "unexpected argument '-V' found", "nimbolux shell [OPTIONS]"},
      {{"shell", "claude"}, "unexpected argument 'claude' found", "nimbolux shell [OPTIONS]"},
      {{"shell", "--relay", "ws://\xc3\x28"}, "invalid UTF-8 was detected in one or more arguments",
       "nimbolux shell [OPTIONS]"},
      {{"tool", "n", "--cmd", "x", "--", "\xff"}, "invalid UTF-8 was detected in one or more arguments",
       "nimbolux tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]"},
  };
  for (const auto& c : cases) {
    // Both languages must give the same English text; only the help pages are translated.
    for (CliLanguage l : {CliLanguage::English, CliLanguage::Chinese}) {
      auto r = parse(c.words, l);
      ASSERT_FALSE(r.ok()) << c.message;
      EXPECT_EQ(r.error().kind, ArgsFailure::Kind::Grammar);
      EXPECT_EQ(r.error().text, c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.");
    }
  }
}

// The refusal on a subcommand is covered by the "shell -V" grammar case. Unlike the grammar
// errors, the version text ends with a newline.
TEST(CliParse, VersionOnlyOnTheTopLevel) {
  for (const char* flag : {"-V", "--version"}) {
    auto r = parse({flag});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ArgsFailure::Kind::Version);
    EXPECT_EQ(r.error().text, "nimbolux 0.1.3\n");
  }
}

TEST(CliParse, CommandNamesAreExact) {
  for (auto n : kCommandNames) EXPECT_TRUE(is_command_name(n));
  // No trimming, case folding or prefix matching is allowed: "shell " fails for its trailing space
  // and "claude-code" for its extra ending.
  for (auto n : {"", "help", "Shell", "shell ", "claude-code"}) EXPECT_FALSE(is_command_name(n)) << n;
}

}  // namespace
}  // namespace nimbolux::cli
