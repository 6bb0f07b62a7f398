/*
 * Checks the window title text, the escape sequences that carry it, the status bar's hints, the
 * screen clear for a smaller remote size and the environment a tool starts with. Most tests write
 * through a TerminalWriter into a CapturePipe and compare exact bytes. Each take() is expected to
 * hold only what was written since the one before, so the order of calls and takes matters. Tests
 * that render a title without naming a language call english() first, under an EnvGuard.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nimbolux/relay/local/chrome.hpp"
#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/workspace/process_run.hpp"
#include "terminal_test_support.hpp"

namespace nimbolux::relay {
namespace {

using testing::CapturePipe;
using testing::EnvGuard;
using testing::TempFolder;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one for each
// character of valid text: 远 is e8 bf 9c, and only e8 counts.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TerminalChromeTitleContext context_of(std::optional<std::string> tool, std::optional<std::string> folder) {
  TerminalChromeTitleContext c;
  c.tool = std::move(tool);
  c.folder = std::move(folder);
  return c;
}

// English unless a test asks for Chinese.
void english(EnvGuard& env) {
  // LC_ALL outranks LANG, so a value inherited from the user's shell would beat the LANG set here.
  env.set("LC_ALL", std::nullopt);
  env.set("LC_MESSAGES", std::nullopt);
  env.set("LANG", "C");
}

TEST(ChromeTitle, NameTable) {
  struct Case {
    std::optional<std::string> tool, folder;
    const char* name;
  };
  // The two parts are joined with U+00B7 unless they are equal, so codex in a folder codex is
  // named once. The program's own name appears only when both parts are absent.
  const Case cases[] = {
      {"codex", "codex", "codex"},
      {"claude", "app", "claude\u00b7app"},
      {std::nullopt, std::nullopt, "nimbolux"},
      {std::nullopt, "app", "app"},
      {"shell", std::nullopt, "shell"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_chrome_name(context_of(c.tool, c.folder)), c.name);
}

TEST(ChromeTitle, LabelsInBothLanguagesAndCutToColumns) {
  const auto ctx = context_of("claude", "app");
  EXPECT_EQ(terminal_chrome_title(WorkMode::RemoteMode, 200, ctx, cli::CliLanguage::English),
            "claude\u00b7app \u3010Remote/App on\u3011Ctrl+G to toggle");
  EXPECT_EQ(terminal_chrome_title(WorkMode::LocalMode, 200, ctx, cli::CliLanguage::English),
            "claude\u00b7app \u3010Local/App off\u3011Ctrl+G to toggle");
  EXPECT_EQ(terminal_chrome_title(WorkMode::RemoteMode, 200, ctx, cli::CliLanguage::Chinese),
            "claude\u00b7app \u3010远程/App开\u3011按 Ctrl+G 切换");
  EXPECT_EQ(terminal_chrome_title(WorkMode::LocalMode, 200, ctx, cli::CliLanguage::Chinese),
            "claude\u00b7app \u3010本地/App关\u3011按 Ctrl+G 切换");

  struct Cut {
    std::uint16_t cols;
    std::size_t scalars;
  };
  // The title gets max(1, cols - 1) characters: 20 columns give 19, and 0 and 1 both give 1. A
  // wide character still counts as one, so 14 columns below add just 远.
  for (const Cut c : {Cut{20, 19}, Cut{1, 1}, Cut{0, 1}, Cut{12, 11}, Cut{13, 12}}) {
    const auto title = terminal_chrome_title(WorkMode::RemoteMode, c.cols, ctx, cli::CliLanguage::Chinese);
    EXPECT_EQ(scalar_count(title), c.scalars) << c.cols;
    const auto full = terminal_chrome_title(WorkMode::RemoteMode, 200, ctx, cli::CliLanguage::Chinese);
    EXPECT_TRUE(full.starts_with(title)) << c.cols;
  }
  // The cut counts characters, not bytes, and never splits one.
  EXPECT_EQ(terminal_chrome_title(WorkMode::RemoteMode, 13, ctx, cli::CliLanguage::Chinese), "claude\u00b7app \u3010");
  EXPECT_EQ(terminal_chrome_title(WorkMode::RemoteMode, 14, ctx, cli::CliLanguage::Chinese),
            "claude\u00b7app \u3010远");
}

TEST(ChromeTitle, PartsLoseControlsAndBlanks) {
  // ESC, DEL and the C1 controls U+0085 and U+009F go, while the ] after ESC is an ordinary
  // character and stays. The literal is split before c because \x9fc would be read as one hex
  // escape.
  EXPECT_EQ(clean_title_part(" a\x1b]b\x7f\xc2\x85\xc2\x9f" "c\t "), "a]bc");
  EXPECT_EQ(clean_title_part("\u00a0x\u3000"), "x");
  EXPECT_EQ(clean_title_part("\xc2\xa0\xc2\x80"), std::nullopt);
  EXPECT_EQ(clean_title_part(" \t\r\n"), std::nullopt);
  EXPECT_EQ(clean_title_part("caf\u00e9"), "caf\u00e9");
}

TEST(ChromeTitle, ContextFromTarget) {
  TempFolder tmp;
  std::filesystem::create_directories(tmp.path() / "app");
  std::filesystem::create_directory_symlink(tmp.path() / "app", tmp.path() / "link");

  auto target = cli::TargetCommand::for_kind("claude", tmp.path() / "link", std::nullopt);
  ASSERT_TRUE(target);
  // The name comes from the folder the link points to, not from the link.
  EXPECT_EQ(TerminalChromeTitleContext::for_target(*target), context_of("claude", "app"));

  // A folder that does not exist keeps its own name; the root has none.
  target->project = tmp.path() / "gone" / "";
  // The trailing separator makes path::filename() empty, so the name has to come from the
  // component before it.
  EXPECT_EQ(TerminalChromeTitleContext::for_target(*target).folder, "gone");
  target->project = "/";
  EXPECT_EQ(TerminalChromeTitleContext::for_target(*target).folder, std::nullopt);
  target->project = tmp.path() / "bad\xff";
  EXPECT_EQ(TerminalChromeTitleContext::for_target(*target).folder, std::nullopt);
}

TEST(Chrome, TitleSequencesAndLanguagePerTitle) {
  EnvGuard env;
  english(env);
  CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  const auto ctx = context_of("shell", "proj");
  const WindowSize size{24, 80, 0, 0};

  chrome::init_terminal_chrome(WorkMode::RemoteMode, size, ctx, out);
  EXPECT_EQ(pipe.take(), "\x1b]2;shell\u00b7proj \u3010Remote/App on\u3011Ctrl+G to toggle\x07");
  // The language is looked up for each title, so a changed variable shows in the next one. LC_ALL
  // then wins over LANG.
  env.set("LANG", "zh_CN.UTF-8");
  chrome::init_terminal_chrome(WorkMode::LocalMode, size, ctx, out);
  EXPECT_EQ(pipe.take(), "\x1b]2;shell\u00b7proj \u3010本地/App关\u3011按 Ctrl+G 切换\x07");
  env.set("LC_ALL", "en_US.UTF-8");
  chrome::init_terminal_chrome(WorkMode::LocalMode, size, ctx, out);
  EXPECT_EQ(pipe.take(), "\x1b]2;shell\u00b7proj \u3010Local/App off\u3011Ctrl+G to toggle\x07");

  chrome::clear_terminal_chrome(out);
  EXPECT_EQ(pipe.take(), "\x1b]2;nimbolux\x07");
}

TEST(StatusBar, FirstHintWinsAndClearRestoresTheToolsTitle) {
  CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  TerminalStatusBar bar(out);

  bar.clear_hint();  // no hint showing: nothing
  EXPECT_EQ(pipe.take(), "");
  bar.set_hint("first");
  bar.set_hint("second");
  EXPECT_TRUE(bar.hint_active());
  EXPECT_EQ(pipe.take(), "\x1b]2;first\x07");
  bar.clear_hint();
  EXPECT_FALSE(bar.hint_active());
  EXPECT_EQ(pipe.take(), "\x1b]2;\x07");  // the tool set no title yet

  // Observing records the title and writes nothing: the next take() holds just the hint. The OSC
  // 10 colour query that follows does not replace the title.
  bar.observe_child_output(bytes_of("x\x1b]0;vim a.txt\x07y\x1b]10;?\x07z"));
  EXPECT_EQ(bar.last_child_title(), "\x1b]0;vim a.txt\x07");
  bar.set_hint("nimbolux: disconnected, reconnecting...");
  bar.set_hint("other");
  EXPECT_EQ(pipe.take(), "\x1b]2;nimbolux: disconnected, reconnecting...\x07");
  bar.clear_hint();
  EXPECT_EQ(pipe.take(), "\x1b]0;vim a.txt\x07");
  bar.clear_hint();
  EXPECT_EQ(pipe.take(), "");
}

TEST(StatusBar, AHugeTitleIsKeptCutToTheModelsLength) {
  CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  TerminalStatusBar bar(out);
  // 4,095 bytes and then a three-byte character across the bound: cut before it.
  const std::string text = std::string(terminal::kMaxTitleBytes - 1, 't') + "\xe4\xb8\xad" + std::string(60'000, 'u');
  bar.observe_child_output(bytes_of("\x1b]2;" + text + "\x1b\\"));
  // A title that was cut is closed with BEL, although the input ended with ESC and a backslash.
  EXPECT_EQ(bar.last_child_title(), "\x1b]2;" + std::string(terminal::kMaxTitleBytes - 1, 't') + "\x07");
  const std::string whole = "\x1b]0;" + std::string(terminal::kMaxTitleBytes, 'w') + "\x07";
  bar.observe_child_output(bytes_of(whole));
  EXPECT_EQ(bar.last_child_title(), whole);
}

TEST(StatusBar, OnlyWindowTitlesAreKept) {
  CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  TerminalStatusBar bar(out);
  struct Case {
    std::string chunk;
    std::optional<std::string> title;
  };
  // Only OSC 0, 1 and 2 are titles, and the whole code must match: 22 is not 2. Of two titles in a
  // chunk the last wins and keeps its own terminator. An unterminated title or a DCS gives none.
  const Case cases[] = {
      {"\x1b]10;?\x07", std::nullopt},
      {"\x1b]4;1;?\x07", std::nullopt},
      {"\x1b]22;x\x07", std::nullopt},
      {"\x1b]l;x\x07", std::nullopt},
      {"\x1b]2;a\x07\x1b]1;b\x1b\\", "\x1b]1;b\x1b\\"},
      {"\x1b]2;unterminated", std::nullopt},
      {"\x1bP0;dcs\x07", std::nullopt},
  };
  for (const auto& c : cases) {
    TerminalStatusBar fresh(out);
    fresh.observe_child_output(bytes_of(c.chunk));
    EXPECT_EQ(fresh.last_child_title(), c.title) << c.chunk;
  }
  // A chunk without a title keeps the previous one.
  bar.observe_child_output(bytes_of("\x1b]2;kept\x07"));
  bar.observe_child_output(bytes_of("plain \x1b]11;?\x07"));
  EXPECT_EQ(bar.last_child_title(), "\x1b]2;kept\x07");
}

TEST(Chrome, RenderSkipsWhileAHintShowsAndForceDropsIt) {
  EnvGuard env;
  english(env);
  CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  TerminalStatusBar bar(out);
  const auto ctx = context_of("codex", "codex");
  const WindowSize size{24, 12, 0, 0};

  chrome::render_terminal_chrome_for_status_bar(WorkMode::RemoteMode, bar, size, ctx);
  // 12 columns leave 11 characters: codex, a space, the bracket and Remo.
  EXPECT_EQ(pipe.take(), "\x1b]2;codex \u3010Remo\x07");
  bar.observe_child_output(bytes_of("\x1b]2;tool\x07"));
  bar.set_hint("hint");
  pipe.take();
  chrome::render_terminal_chrome_for_status_bar(WorkMode::RemoteMode, bar, size, ctx);
  EXPECT_EQ(pipe.take(), "");
  // Forcing drops the hint and writes the new title over it. With the hint gone, the clear_hint()
  // below has nothing to restore and stays silent.
  chrome::force_render_terminal_chrome_for_status_bar(WorkMode::LocalMode, bar, size, ctx);
  EXPECT_FALSE(bar.hint_active());
  EXPECT_EQ(pipe.take(), "\x1b]2;codex \u3010Loca\x07");  // the tool's title is not put back
  bar.clear_hint();
  EXPECT_EQ(pipe.take(), "");
}

TEST(Chrome, TheTerminalsOwnSizeWins) {
  EnvGuard env;
  english(env);
  // The terminal has 15 columns while the caller passes 200. The title comes out with 14
  // characters, so the terminal's own answer was used. A pipe has no window size, which is why the
  // passed size counts in the tests above.
  testing::PtyPair pty(30, 15);
  TerminalWriter out(pty.slave());
  TerminalStatusBar bar(out);
  chrome::render_terminal_chrome_for_status_bar(WorkMode::RemoteMode, bar, WindowSize{24, 200, 0, 0},
                                                context_of("codex", std::nullopt));
  EXPECT_EQ(testing::read_available(pty.master(), std::chrono::seconds(5)), "\x1b]2;codex \u3010Remote/\x07");
  EXPECT_EQ(chrome::terminal_window_size(pty.slave()), (WindowSize{30, 15, 0, 0}));
  CapturePipe pipe;
  EXPECT_EQ(chrome::terminal_window_size(pipe.write_fd()), std::nullopt);
}

TEST(Chrome, RemoteClampClearsOnlyWhenThePhoneIsSmaller) {
  CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  struct Case {
    std::uint16_t cols, rows;
    std::optional<WindowSize> local;
    bool clears;
  };
  // The phone's size is given as columns, rows but WindowSize as rows, columns: the first case
  // sets 100x30 against a host of 120x40. One column or one row less is enough to clear. An equal
  // or larger phone, or an unknown host size, clears nothing.
  const Case cases[] = {
      {100, 30, WindowSize{40, 120, 0, 0}, true},  {120, 40, WindowSize{30, 100, 0, 0}, false},
      {120, 40, WindowSize{40, 120, 0, 0}, false}, {119, 40, WindowSize{40, 120, 0, 0}, true},
      {120, 39, WindowSize{40, 120, 0, 0}, true},  {10, 10, std::nullopt, false},
  };
  for (const auto& c : cases) {
    chrome::clear_host_terminal_for_remote_clamp(c.cols, c.rows, c.local, out);
    // Attributes are reset before the erase, since many terminals fill erased cells with the
    // current background colour. The cursor then goes home.
    EXPECT_EQ(pipe.take(), c.clears ? "\x1b[0m\x1b[2J\x1b[H" : "") << c.cols << "x" << c.rows;
  }
}

// The tool's environment, as a program started with it sees it.
std::string child_env(std::string_view kind) {
  ChildTerminalEnv env;
  env.set.emplace_back("COLUMNS", "99");  // set earlier by someone: still removed
  chrome::configure_child_terminal_env(env, tool_profile(kind));
  workspace::ProcessRequest request;
  // The env program prints the variables it was started with, so the checks cover what really
  // reaches a child, not just the two lists.
  request.program = "env";
  request.env = env.set;
  for (const char* name : env.remove) request.env_unset.emplace_back(name);
  auto r = workspace::run_process(request);
  EXPECT_TRUE(r.success());
  // The added newline lets a search for a newline and NAME= match the first line too, and keeps
  // LINES= from matching inside a longer name.
  return "\n" + r.out;
}

TEST(Chrome, ChildTerminalEnvironment) {
  EnvGuard env;
  env.set("TERM", "dumb");
  env.set("COLUMNS", "10");
  env.set("LINES", "5");
  env.set("TERM_PROGRAM", "iTerm.app");
  env.set("NIMBOLUX_TERMINAL_THEME", "dark");
  env.set("COLORFGBG", "15;0");
  env.set("KEEP_ME", "yes");

  for (std::string_view kind : {"codex", "claude"}) {
    const auto seen = child_env(kind);
    EXPECT_NE(seen.find("\nTERM=xterm-256color\n"), std::string::npos) << kind;
    EXPECT_EQ(seen.find("\nCOLUMNS="), std::string::npos) << kind;
    EXPECT_EQ(seen.find("\nLINES="), std::string::npos) << kind;
    // These must be present with an empty value: a variable that was merely removed fails the
    // search.
    for (const char* empty : {"PROMPT_EOL_MARK", "TERM_PROGRAM", "TERM_SESSION_ID", "ITERM_SESSION_ID",
                              "ITERM_SHELL_INTEGRATION_INSTALLED"})
      EXPECT_NE(seen.find("\n" + std::string(empty) + "=\n"), std::string::npos) << kind << " " << empty;
    EXPECT_NE(seen.find("\nDISABLE_AUTO_TITLE=true\n"), std::string::npos) << kind;
    EXPECT_NE(seen.find("\nKEEP_ME=yes\n"), std::string::npos) << kind;
    const bool codex = kind == "codex";
    // Both sides are booleans: for codex the line must be missing, for claude it must be there.
    EXPECT_EQ(seen.find("\nNIMBOLUX_TERMINAL_THEME=dark\n") == std::string::npos, codex) << kind;
    EXPECT_EQ(seen.find("\nCOLORFGBG=15;0\n") == std::string::npos, codex) << kind;
  }
}

}  // namespace
}  // namespace nimbolux::relay
