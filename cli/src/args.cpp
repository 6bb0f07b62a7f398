/*
 * Builds the command line grammar on CLI11 and turns raw words into a typed Cli or an ArgsFailure.
 * command_for_language defines the commands first, then adds texts, headings and help layout; both
 * parse_relay_args and render_help build a fresh tree through it. A parse holds back the words
 * after "--" of `tool`, runs CLI11 on the rest, applies check_parsed, returns the held words to
 * the result and lets cli_from_parsed read it. CLI11 is set to tolerate unknown words and repeated
 * options, so that check_parsed can report them in this program's wording. The order of
 * kCommandNames ties together enum values, definitions and texts.
 */
#include "nimbolux/cli/args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "utf8_text.hpp"

namespace nimbolux::cli {
namespace {

// Total line width of the option and command lists, counted in display columns and including the
// left column.
constexpr std::size_t kHelpWidth = 100;
// HelpFormatter::make_help fills the placeholders; one it doesn't replace would be printed as it
// stands.
constexpr std::string_view kEnglishTemplate =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}";
constexpr std::string_view kChineseTemplate =
    "{before-help}{name} {version}\n{about}\n\n用法: {usage}\n\n{all-args}{after-help}";

std::string_view options_heading(CliLanguage l) { return tr(l, "Options", "选项"); }
std::string_view arguments_heading(CliLanguage l) { return tr(l, "Arguments", "参数"); }

// Words after "--" of `tool`; they are never parsed as options.
bool takes_words_after_dash(const CLI::Option& opt) { return opt.get_positional() && opt.get_name() == "args"; }

// Kept out of the usage line's [OPTIONS] test, since a command that has nothing but these two
// shows no [OPTIONS].
bool is_help_or_version(const CLI::Option& opt) {
  return opt.check_lname("help") || opt.check_lname("version");
}

// Ids are written with underscores and options with dashes: "manifest_url" becomes
// "--manifest-url".
std::string long_option(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

// Finds an argument by its id, or returns null when this command has none. Positionals are matched
// by their plain name, options by the long name that long_option derives, without the leading
// "--".
CLI::Option* find_arg(const CLI::App& app, std::string_view id) {
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional() ? opt->get_name() == id : opt->check_lname(long_option(id).substr(2)))
      return const_cast<CLI::Option*>(opt);
  }
  return nullptr;
}

// For arguments that must exist: an id in command_texts that the add_* functions never defined
// ends the program here, as soon as the tree is built.
CLI::Option& arg(CLI::App& app, std::string_view id) {
  CLI::Option* opt = find_arg(app, id);
  if (opt == nullptr) std::abort();  // the definition and its localisation are written together
  return *opt;
}

// The reference stays valid only as long as `root`, which owns its subcommands.
CLI::App& sub(CLI::App& root, std::string_view name) {
  CLI::App* s = root.get_subcommand_ptr(std::string(name)).get();
  if (s == nullptr) std::abort();
  return *s;
}

// The option as the help and the errors show it: "--relay <RELAY>", "<NAME>", "[ARGS]...".
std::string arg_display(const CLI::Option& opt) {
  if (opt.get_positional()) {
    std::string v = opt.get_type_name();
    if (opt.get_required()) return "<" + v + ">";
    // Only an argument that accepts more than one value gets the dots, as `args` does through its
    // expected(0, max).
    return "[" + v + "]" + (opt.get_items_expected_max() > 1 ? "..." : "");
  }
  // Needs a long name, since front() of an empty list is undefined; an option with only a short
  // name can't be shown this way.
  std::string s = "--" + opt.get_lnames().front();
  // A flag has an empty type name, so it's shown without a value: "--png", but "--kind <KIND>".
  if (!opt.get_type_name().empty()) s += " <" + opt.get_type_name() + ">";
  return s;
}

// Walks up to the root, so the `codex` command gives "nimbolux codex".
std::string command_path(const CLI::App& app) {
  if (app.get_parent() == nullptr) return app.get_name();
  return command_path(*app.get_parent()) + " " + app.get_name();
}

// Puts required options before positionals and folds the optional ones into [OPTIONS]. For `tool`
// this gives "nimbolux tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]".
std::string usage_line(const CLI::App& app) {
  std::string out = command_path(app);
  auto opts = app.get_options();
  bool optional_options = std::any_of(opts.begin(), opts.end(), [](const CLI::Option* o) {
    return !o->get_positional() && !is_help_or_version(*o) && !o->get_required();
  });
  if (optional_options) out += " [OPTIONS]";
  for (const CLI::Option* o : opts)
    if (!o->get_positional() && o->get_required()) out += " " + arg_display(*o);
  for (const CLI::Option* o : opts) {
    if (!o->get_positional()) continue;
    if (takes_words_after_dash(*o))
      out += " [-- <" + o->get_type_name() + ">...]";
    else
      out += " " + arg_display(*o);
  }
  // With a filter, get_subcommands lists the defined subcommands; without one, as in selected, it
  // lists those met in the parse.
  if (!app.get_subcommands([](const CLI::App*) { return true; }).empty()) out += " [COMMAND]";
  return out;
}

// Greedy word wrap by display width, words keeping their trailing blanks.
std::string wrap(std::string_view text, std::size_t width, std::size_t indent) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    // Each piece holds a word and the blanks after it, so runs of blanks inside a line survive.
    // Blanks at the start of the text form a piece of their own.
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  std::string out;
  std::size_t line = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    // For a piece of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, which
    // gives an empty word.
    std::string_view trimmed = w.substr(0, w.find_last_not_of(' ') + 1);
    std::size_t ww = text::display_width(trimmed);
    // Trailing blanks don't count against the limit. With width 10, "alpha beta gamma" puts "alpha
    // " at 6 columns, "beta" reaches exactly 10 and stays, and "gamma" would end at 11 + 5 = 16,
    // so it starts a new line. The first word is never moved down, however wide it is.
    if (k != 0 && width < line + ww) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\n" + std::string(indent, ' ');
      // The indent isn't counted, because `width` is the room to the right of it.
      line = 0;
    }
    out += w;
    line += ww + (w.size() - trimmed.size());
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Lays out two columns whose left one is as wide as its widest entry. If that entry is "-h,
// --help" (10), help starts at column 2 + 10 + 2 = 14 and has 100 - 14 = 86 columns to wrap in.
std::string render_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t longest = 2;
  for (const auto& r : rows) longest = std::max(longest, text::display_width(r.first));
  std::size_t column = 2 + longest + 2;
  // These are unsigned, so a left column wider than the page would wrap around to a huge number;
  // with 1 instead, each word gets its own line.
  std::size_t avail = kHelpWidth > column ? kHelpWidth - column : 1;
  std::string out;
  for (const auto& [left, help] : rows) {
    if (!out.empty()) out += "\n";
    out += "  " + left;
    if (help.empty()) continue;
    // Pads by display width and not by bytes, so wide characters stay aligned. With the help at
    // column 14, a 3-column name gets 14 - 2 - 3 = 9 blanks.
    out += std::string(column - 2 - text::display_width(left), ' ');
    out += wrap(help, avail, column);
  }
  return out;
}

// Builds the subcommand section first, then one section for each option group in the order the
// groups first appear. For `tool` the first option defined is the positional `name`, so its
// Arguments section comes before Options.
std::string all_args(const CLI::App& app) {
  std::vector<std::string> sections;
  auto subs = app.get_subcommands([](const CLI::App*) { return true; });
  if (!subs.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App* s : subs) rows.emplace_back(s->get_name(), s->get_description());
    // Takes the heading from the first subcommand, which works because command_for_language gives
    // them all the same group.
    sections.push_back(subs.front()->get_group() + ":\n" + render_rows(rows));
  }
  std::vector<std::string> headings;
  for (const CLI::Option* o : app.get_options())
    if (std::find(headings.begin(), headings.end(), o->get_group()) == headings.end())
      headings.push_back(o->get_group());
  for (const std::string& heading : headings) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* o : app.get_options()) {
      if (o->get_group() != heading) continue;
      std::string left;
      // Four blanks stand in for a short name such as "-h, ", so the long names line up below each
      // other.
      if (!o->get_positional()) left = o->get_snames().empty() ? "    " : "-" + o->get_snames().front() + ", ";
      left += arg_display(*o);
      std::string help = o->get_description();
      // Shows the same default string that required_text falls back to, for example "[default:
      // shell]" for `--kind`.
      if (!o->get_default_str().empty()) help += (help.empty() ? "" : " ") + ("[default: " + o->get_default_str() + "]");
      rows.emplace_back(std::move(left), std::move(help));
    }
    sections.push_back(heading + ":\n" + render_rows(rows));
  }
  std::string out;
  for (const auto& s : sections) out += (out.empty() ? "" : "\n\n") + s;
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` isn't
// replaced again. `from` must not be empty, as an empty pattern matches everywhere and the loop
// would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// Lays out one command's help by its template: the parser's standard layout in
// English, the Chinese one otherwise.
class HelpFormatter : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(std::string_view tmpl) : template_(tmpl) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string about = app->get_description();
    std::string footer = app->get_footer();
    bool root = app->get_parent() == nullptr;
    std::string name = command_path(*app);
    // Only the root has a version to show; subcommand help is headed by the command path alone.
    std::string version = root && app->get_version_ptr() != nullptr ? std::string(kCliVersion) : "";
    std::string head = version.empty() ? name : name + " " + version;

    std::string out = template_;
    // Replaced as one unit, so a missing version leaves no blank behind the name. The English
    // template doesn't contain it, and the call then changes nothing.
    replace_all(out, "{name} {version}", head);
    replace_all(out, "{before-help}", "");
    replace_all(out, "{about-with-newline}", about.empty() ? "" : about + "\n");
    replace_all(out, "{about}", about);
    replace_all(out, "{usage-heading}", "Usage:");
    replace_all(out, "{usage}", usage_line(*app));
    replace_all(out, "{all-args}", all_args(*app));
    replace_all(out, "{after-help}", footer.empty() ? "" : "\n\n" + footer);
    // Leading empty lines and trailing blanks come from empty sections.
    std::size_t first = out.find_first_not_of('\n');
    // When nothing but newlines is left, the whole text is erased.
    out.erase(0, first == std::string::npos ? out.size() : first);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Ends the help with exactly one newline, whatever the footer ended with.
    return out + "\n";
  }

 private:
  std::string template_;
};

// ---- definition ------------------------------------------------------------

CLI::Option* add_value(CLI::App& app, std::string_view id, std::string_view value_name) {
  // No variable is bound: values stay in the option's results, where optional_text and
  // required_text read them. The empty description is filled in by localize_argument.
  auto* o = app.add_option(long_option(id), "");
  // TakeAll keeps each repeated value instead of making CLI11 throw, so "--relay a --relay b"
  // reaches check_parsed with a count of 2 and is refused there.
  o->type_name(std::string(value_name))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

CLI::Option* add_bool(CLI::App& app, std::string_view id) {
  auto* o = app.add_flag(long_option(id));
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return o;
}

void add_shell_args(CLI::App& app) {
  add_value(app, "cmd", "CMD");
  add_value(app, "project", "PROJECT");
  add_value(app, "relay", "RELAY");
}

void add_agent_args(CLI::App& app) {
  add_value(app, "project", "PROJECT");
  add_value(app, "relay", "RELAY");
}

void add_tool_args(CLI::App& app) {
  app.add_option("name", "")->type_name("NAME")->required();
  add_value(app, "cmd", "CMD")->required();
  add_value(app, "project", "PROJECT");
  add_value(app, "relay", "RELAY");
  // The minimum of 0 makes program arguments optional. parse_relay_args fills this after the parse
  // with the words behind "--"; anything found here earlier is refused by check_parsed.
  app.add_option("args", "")->type_name("ARGS")->expected(0, CLI::detail::expected_max_vector_size);
}

void add_qr_args(CLI::App& app) {
  add_value(app, "project", "PROJECT");
  // default_str doesn't add a parse result; it's shown in the help and returned by required_text
  // when `--kind` isn't given.
  add_value(app, "kind", "KIND")->default_str("shell");
  add_bool(app, "png");
}

void add_selector(CLI::App& app) { app.add_option("selector", "")->type_name("SELECTOR")->required(); }

void add_update_args(CLI::App& app) {
  add_value(app, "manifest_url", "MANIFEST_URL")->default_str(std::string(kDefaultManifestUrl));
  add_bool(app, "download_only");
}

void define_commands(CLI::App& root) {
  for (std::size_t i = 0; i < std::size(kCommandNames); ++i) {
    CLI::App* s = root.add_subcommand(std::string(kCommandNames[i]), "");
    // The cast requires kCommandNames to list the commands in the order of the CommandName values;
    // otherwise a command would get another one's arguments.
    switch (static_cast<CommandName>(i)) {
      case CommandName::Shell: add_shell_args(*s); break;
      case CommandName::Claude:
      case CommandName::Codex:
      case CommandName::Opencode:
      case CommandName::Gemini:
      case CommandName::Aider: add_agent_args(*s); break;
      case CommandName::Tool: add_tool_args(*s); break;
      case CommandName::Qr: add_qr_args(*s); break;
      case CommandName::Run:
      case CommandName::Forget: add_selector(*s); break;
      case CommandName::Config: add_bool(*s, "path"); break;
      case CommandName::Update: add_update_args(*s); break;
      case CommandName::Tui:
      case CommandName::Recent: break;
    }
  }
}

// ---- texts -----------------------------------------------------------------

struct ArgText {
  std::string_view id;
  bool positional;
  std::string_view en;
  std::string_view zh;
};

constexpr ArgText kProject{"project", false, "Working directory for the child process.", "子进程的项目目录。"};
constexpr ArgText kRelay{"relay", false, "Relay websocket URL for secure app pairing.",
                         "用于安全 app 配对的中继 WebSocket URL。"};
constexpr ArgText kSelector{"selector", true, "Recent session number or id.", "最近会话编号或 ID。"};

struct CommandText {
  std::string_view en;
  std::string_view zh;
  std::vector<ArgText> args;
};

// One entry per command in the order of kCommandNames, because command_for_language pairs them by
// index; a new command needs its entry at the same position. The list is built on the first call
// and then shared.
const std::vector<CommandText>& command_texts() {
  static const std::vector<CommandText> texts = {
      {"Start a local shell in a PTY.",
       "在 PTY 中启动本地 shell。",
       {{"cmd", false, "Shell program to run. Defaults to PowerShell on Windows, or $SHELL/zsh/sh elsewhere.",
         "要运行的 shell 程序。Windows 默认 PowerShell，其他平台默认 $SHELL/zsh/sh。"},
        kProject,
        kRelay}},
      {"Start Claude Code in a PTY.", "在 PTY 中启动 Claude Code。", {kProject, kRelay}},
      {"Start Codex in a PTY.", "在 PTY 中启动 Codex。", {kProject, kRelay}},
      {"Start OpenCode in a PTY.", "在 PTY 中启动 OpenCode。", {kProject, kRelay}},
      {"Start Gemini CLI in a PTY.", "在 PTY 中启动 Gemini CLI。", {kProject, kRelay}},
      {"Start Aider in a PTY.", "在 PTY 中启动 Aider。", {kProject, kRelay}},
      {"Start any command as a named tool session in a PTY.",
       "启动任意命令作为具名工具会话。",
       {{"name", true, "Stable tool id shown in the app and recent list, for tools without a built-in subcommand.",
         "显示在 app 和最近列表中的稳定工具 ID，用于没有内置子命令的工具。"},
        {"cmd", false, "Program to run for this tool session.", "这个工具会话要运行的程序。"},
        kProject,
        kRelay,
        {"args", true, "Arguments passed to the tool program after `--`.", "`--` 后传递给工具程序的参数。"}}},
      {"Launch the interactive TUI to pick and start a tool.", "启动交互式 TUI，用于选择并启动工具。", {}},
      {"Re-display the pairing QR/URL for an existing session.",
       "重新显示已有会话的配对二维码/URL。",
       {{"project", false, "Project directory whose pairing session should be shown. Defaults to the current directory.",
         "要显示配对会话的项目目录。默认使用当前目录。"},
        {"kind", false, "Session kind to show, for example codex, claude, opencode, gemini, aider or shell.",
         "要显示的会话类型，例如 codex、claude、opencode、gemini、aider 或 shell。"},
        {"png", false, "Also write the QR to a room-scoped PNG under `.nimbolux/pairing/`.",
         "同时把二维码写入 `.nimbolux/pairing/` 下按房间区分的 PNG。"}}},
      {"List previously used relay sessions.", "列出之前使用过的 relay 会话。", {}},
      {"Run a previously used relay session by number or id.", "按编号或 ID 运行之前使用过的 relay 会话。",
       {kSelector}},
      {"Remove a previously used relay session by number or id.", "按编号或 ID 删除之前使用过的 relay 会话。",
       {kSelector}},
      {"Show the launcher config file path and its current contents.",
       "显示启动器配置文件路径及当前内容。",
       {{"path", false, "Print only the config file path (useful for scripting/editing).",
         "只打印配置文件路径（便于脚本或编辑）。"}}},
      {"Check for a Nimbolux CLI update and download it.",
       "检查并下载 Nimbolux CLI 升级。",
       {{"manifest_url", false, "CLI update manifest URL.", "CLI 升级清单 URL。"},
        {"download_only", false, "Download and verify the update without replacing the current executable.",
         "只下载并校验升级文件，不替换当前可执行文件。"}}},
  };
  return texts;
}

constexpr std::string_view kLan = "ws://192.168.1.20:8787";
constexpr std::string_view kPublic = "wss://relay.example.com";
constexpr std::string_view kLoopback = "ws://127.0.0.1:8787";

std::string examples_text(CliLanguage l) {
  std::string s;
  s += std::string(tr(l, "Examples:", "示例:")) + "\n";
  s += "  nimbolux shell --relay " + std::string(kLan) + "\n";
  s += "  nimbolux codex --relay " + std::string(kLan) + "\n";
  s += "  nimbolux claude --project /path/to/project --relay " + std::string(kPublic) + "\n";
  s += "  nimbolux opencode --relay " + std::string(kLoopback) + "\n";
  s += "  nimbolux gemini --relay " + std::string(kLoopback) + "\n";
  s += "  nimbolux aider --project /path/to/project --relay " + std::string(kPublic) + "\n";
  s += "  nimbolux tool my-agent --cmd my-agent --relay " + std::string(kPublic) + " -- --model flash\n";
  s += "  nimbolux qr --project /path/to/project --kind codex\n";
  s += "  nimbolux update\n";
  s += "\n";
  s += "Relay:\n";
  s += std::string(tr(l, "  --relay starts relay mode and prints a pairing QR/code for the app.",
                      "  --relay 会启动 relay 模式，并为 app 打印配对二维码/链接。")) +
       "\n";
  s += std::string(tr(l, "  Run `nimbolux <command> --help` for command-specific options.",
                      "  运行 `nimbolux <command> --help` 查看具体命令选项。")) +
       "\n";
  // The final newline is trimmed again by make_help.
  return s;
}

void localize_argument(CLI::App& command, const ArgText& t, CliLanguage l) {
  CLI::Option& o = arg(command, t.id);
  o.description(std::string(tr(l, t.en, t.zh)));
  // Has to run after localize_help, which puts every option under the Options heading, positionals
  // included.
  if (t.positional) o.group(std::string(arguments_heading(l)));
}

// ---- reading a parse result -------------------------------------------------

std::optional<std::string> optional_text(const CLI::App& app, std::string_view id) {
  const CLI::Option* o = find_arg(app, id);
  if (o == nullptr || o->results().empty()) return std::nullopt;
  return o->results().front();
}

std::optional<std::filesystem::path> optional_path(const CLI::App& app, std::string_view id) {
  auto t = optional_text(app, id);
  if (!t) return std::nullopt;
  return std::filesystem::path(*t);
}

// Tries the given value, then the default string, then fails. `qr` without `--kind` thus reads
// "shell", while `run` has no default for its selector.
Result<std::string> required_text(const CLI::App& app, std::string_view id) {
  const CLI::Option* o = find_arg(app, id);
  if (o != nullptr && !o->results().empty()) return o->results().front();
  if (o != nullptr && !o->get_default_str().empty()) return o->get_default_str();
  return fail("the following required argument was not provided: " + std::string(id));
}

bool flag(const CLI::App& app, std::string_view id) {
  const CLI::Option* o = find_arg(app, id);
  return o != nullptr && o->count() > 0;
}

Result<CommandArgs> read_args(CommandName name, const CLI::App& s) {
  switch (name) {
    case CommandName::Shell:
      return CommandArgs(ShellArgs{optional_text(s, "cmd"), optional_path(s, "project"), optional_text(s, "relay")});
    case CommandName::Claude:
    case CommandName::Codex:
    case CommandName::Opencode:
    case CommandName::Gemini:
    case CommandName::Aider: return CommandArgs(AgentArgs{optional_path(s, "project"), optional_text(s, "relay")});
    case CommandName::Tool: {
      ToolArgs t;
      t.name = NIMBOLUX_TRY(required_text(s, "name"));
      t.cmd = NIMBOLUX_TRY(required_text(s, "cmd"));
      t.project = optional_path(s, "project");
      t.relay = optional_text(s, "relay");
      // Holds the words that parse_relay_args added after the parse, in their original order and
      // possibly none.
      if (const CLI::Option* o = find_arg(s, "args")) t.args = o->results();
      return CommandArgs(std::move(t));
    }
    case CommandName::Tui: return CommandArgs(TuiArgs{});
    case CommandName::Qr: {
      QrArgs q;
      q.project = optional_path(s, "project");
      q.kind = NIMBOLUX_TRY(required_text(s, "kind"));
      q.png = flag(s, "png");
      return CommandArgs(std::move(q));
    }
    case CommandName::Recent: return CommandArgs(RecentArgs{});
    case CommandName::Run: return CommandArgs(RunArgs{NIMBOLUX_TRY(required_text(s, "selector"))});
    case CommandName::Forget: return CommandArgs(ForgetArgs{NIMBOLUX_TRY(required_text(s, "selector"))});
    case CommandName::Config: return CommandArgs(ConfigArgs{flag(s, "path")});
    case CommandName::Update: {
      UpdateArgs u;
      u.manifest_url = NIMBOLUX_TRY(required_text(s, "manifest_url"));
      u.download_only = flag(s, "download_only");
      return CommandArgs(std::move(u));
    }
  }
  // Reached only with a value that matches none of the cases.
  return fail("the subcommand wasn't recognized");
}

// ---- grammar errors ---------------------------------------------------------

const CLI::App& selected(const CLI::App& root) {
  auto chosen = root.get_subcommands();
  return chosen.empty() ? root : *chosen.front();
}

ArgsFailure grammar(const CLI::App& app, std::string message) {
  return {ArgsFailure::Kind::Grammar,
          message + "\n\nUsage: " + usage_line(app) + "\n\nFor more information, try '--help'."};
}

// Lists options before positionals, in line with usage_line: a bare `tool` reports "--cmd <CMD>"
// and then "<NAME>".
std::string missing_required(const CLI::App& app) {
  std::string out = "the following required arguments were not provided:";
  for (const CLI::Option* o : app.get_options())
    if (!o->get_positional() && o->get_required() && o->count() == 0) out += "\n  " + arg_display(*o);
  for (const CLI::Option* o : app.get_options())
    if (o->get_positional() && o->get_required() && o->count() == 0) out += "\n  " + arg_display(*o);
  return out;
}

// Checks what CLI11 was told to let through and returns the first problem, or nullopt. It must run
// before the words after "--" are added to `args`, or they would be refused as unexpected.
std::optional<std::string> check_parsed(const CLI::App& root, const CLI::App& app) {
  // Unknown words: at the top level a bare word names a subcommand.
  auto root_extra = root.remaining(false);
  if (!root_extra.empty()) {
    const std::string& w = root_extra.front();
    if (!w.empty() && w[0] != '-') return "unrecognized subcommand '" + w + "'";
    return "unexpected argument '" + w + "' found";
  }
  // With no subcommand, `app` is the root itself, whose leftovers were just checked.
  if (&app != &root) {
    auto extra = app.remaining(false);
    if (!extra.empty()) return "unexpected argument '" + extra.front() + "' found";
  }
  for (const CLI::Option* o : app.get_options()) {
    if (takes_words_after_dash(*o)) {
      // Anything here came before "--".
      if (!o->results().empty()) return "unexpected argument '" + o->results().front() + "' found";
      continue;
    }
    if (o->count() > 1 && !is_help_or_version(*o))
      return "the argument '" + arg_display(*o) + "' cannot be used multiple times";
    // A flag takes no value, not even with "=".
    if (!o->get_positional() && o->get_type_name().empty())
      for (const auto& r : o->results())
        if (r != "true") return "unexpected value '" + r + "' for '" + arg_display(*o) + "' found; no more were expected";
  }
  for (const CLI::Option* o : app.get_options()) {
    if (o->check_lname("project")) continue;  // a path may hold any bytes
    for (const auto& r : o->results())
      if (!text::is_valid_utf8(r)) return std::string("invalid UTF-8 was detected in one or more arguments");
  }
  return std::nullopt;
}

}  // namespace

// The match is exact and case-sensitive, and the index found becomes the enum value.
std::optional<CommandName> command_name_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kCommandNames); ++i)
    if (kCommandNames[i] == text) return static_cast<CommandName>(i);
  return std::nullopt;
}

// Replaces the parser's own help flag and layout with those of the given language, and returns the
// same command.
CLI::App& localize_help(CLI::App& command, CliLanguage language) {
  // Empty names remove the flags CLI11 set up. Help is added again below, behind the command's own
  // options, and so is listed after them.
  command.set_help_flag();
  command.set_help_all_flag();
  std::string heading(options_heading(language));
  // Covers options added later, such as the new help flag and the root's version flag; the loop
  // below covers those already there.
  command.option_defaults()->group(heading);
  for (CLI::Option* o : command.get_options()) o->group(heading);
  command.set_help_flag("-h,--help", std::string(tr(language, "Print help", "打印帮助")));
  command.formatter(std::make_shared<HelpFormatter>(language == CliLanguage::Chinese ? kChineseTemplate
                                                                                     : kEnglishTemplate));
  return command;
}

std::unique_ptr<CLI::App> command_for_language(CliLanguage l) {
  auto root = std::make_unique<CLI::App>("", "nimbolux");
  // Zero allows a plain "nimbolux", which cli_from_parsed turns into an empty Cli.
  root->require_subcommand(0, 1);
  // Must come before define_commands, since a subcommand copies this setting from its parent when
  // it's created. Unknown words are then kept as leftovers for check_parsed.
  root->allow_extras();
  define_commands(*root);

  localize_help(*root, l);
  root->set_version_flag("-V,--version", std::string(kCliVersion), std::string(tr(l, "Print version", "打印版本")));
  root->description(std::string(tr(l, "Remote AI coding agent controller", "远程 AI Coding Agent 控制器")));
  root->footer(examples_text(l));
  std::string commands_heading(tr(l, "Commands", "命令"));

  const auto& texts = command_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CLI::App& s = sub(*root, kCommandNames[i]);
    s.group(commands_heading);
    s.footer("");
    // Needed for each subcommand: they were created before the root was localised and took over
    // its earlier help flag and formatter.
    localize_help(s, l);
    s.description(std::string(tr(l, texts[i].en, texts[i].zh)));
    for (const ArgText& t : texts[i].args) localize_argument(s, t, l);
  }
  return root;
}

// Expects a root that has been parsed. No subcommand, or one whose name isn't in kCommandNames,
// gives an empty Cli and not an error.
Result<Cli> cli_from_parsed(const CLI::App& root) {
  auto chosen = root.get_subcommands();
  if (chosen.empty()) return Cli{};
  const CLI::App& s = *chosen.front();
  auto name = command_name_from_text(s.get_name());
  if (!name) return Cli{};
  CommandArgs args = NIMBOLUX_TRY(read_args(*name, s));
  return Cli{Command{*name, std::move(args)}};
}

Result<Cli, ArgsFailure> parse_relay_args(std::span<const std::string> args, CliLanguage language) {
  auto root = command_for_language(language);

  // `tool` takes its program's arguments only after "--": the parser never
  // sees them, so words such as "--model" stay the tool's.
  std::vector<std::string> words(args.begin(), args.end());
  std::vector<std::string> after_dash;
  bool split = false;
  // Options may come before the command, so the first word without a leading dash decides whether
  // this is `tool`. For other commands "--" is left to the parser.
  auto first_word = std::find_if(words.begin(), words.end(), [](const std::string& w) { return w.empty() || w[0] != '-'; });
  if (first_word != words.end() && *first_word == "tool") {
    auto dash = std::find(first_word + 1, words.end(), std::string("--"));
    if (dash != words.end()) {
      // Copied before the erase, which destroys these words. "tool my-agent --cmd my-agent --
      // --model flash" leaves four words to parse and keeps "--model" and "flash"; the "--" itself
      // is dropped, and any later "--" is kept for the tool.
      after_dash.assign(dash + 1, words.end());
      words.erase(dash, words.end());
      split = true;
    }
  }

  // CLI11's vector overload expects the words in reverse, as it takes them from the back.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    // CLI11 also signals help and version by throwing. All these types derive from ParseError, so
    // its handler has to stay last or it would catch them too.
    root->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return fail(ArgsFailure{ArgsFailure::Kind::Help, selected(*root).help()});
  } catch (const CLI::CallForAllHelp&) {
    return fail(ArgsFailure{ArgsFailure::Kind::Help, selected(*root).help()});
  } catch (const CLI::CallForVersion&) {
    return fail(ArgsFailure{ArgsFailure::Kind::Version, "nimbolux " + std::string(kCliVersion) + "\n"});
  } catch (const CLI::RequiredError&) {
    return fail(grammar(selected(*root), missing_required(selected(*root))));
  } catch (const CLI::ArgumentMismatch& e) {
    // "--relay: 1 required RELAY missing": name the option the way the help does.
    const CLI::App& app = selected(*root);
    std::string what = e.what();
    // Without a colon the whole message becomes the name, no option matches it, and CLI11's own
    // text is used below.
    std::string name = what.substr(0, what.find(':'));
    for (const CLI::Option* o : app.get_options())
      if (!o->get_positional() && "--" + o->get_lnames().front() == name)
        return fail(grammar(app, "a value is required for '" + arg_display(*o) + "' but none was supplied"));
    return fail(grammar(app, what));
  } catch (const CLI::ParseError& e) {
    return fail(grammar(selected(*root), e.what()));
  }

  const CLI::App& app = selected(*root);
  CLI::Option* rest = find_arg(app, "args");
  if (auto err = check_parsed(*root, app)) return fail(grammar(app, *err));
  if (rest != nullptr && split) {
    // check_parsed ran before these words were part of the result, so their encoding is checked
    // here.
    for (const auto& w : after_dash)
      if (!text::is_valid_utf8(w)) return fail(grammar(app, "invalid UTF-8 was detected in one or more arguments"));
    rest->add_result(after_dash);
  }

  auto cli = cli_from_parsed(*root);
  if (!cli.ok()) return fail(ArgsFailure{ArgsFailure::Kind::Conversion, cli.error().chain()});
  return std::move(cli).value();
}

// Falls back to the root's help when is_command_name rejects the name.
std::string render_help(CliLanguage language, std::string_view subcommand) {
  auto root = command_for_language(language);
  if (!is_command_name(subcommand)) return root->help();
  return sub(*root, subcommand).help();
}

}  // namespace nimbolux::cli
