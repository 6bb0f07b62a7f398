// The relay child's command line: fourteen subcommands, help in English or
// Chinese, and the typed result of a parse.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/cli/i18n.hpp"
#include "nimbolux/result.hpp"

namespace CLI {
class App;
}

namespace nimbolux::cli {

inline constexpr std::string_view kCliVersion = "0.1.3";
inline constexpr std::string_view kDefaultManifestUrl = "https://update.nimbolux.app/update/cli.json";

struct ShellArgs {
  std::optional<std::string> cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const ShellArgs&) const = default;
};

// Shared by claude, codex, opencode, gemini and aider.
struct AgentArgs {
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const AgentArgs&) const = default;
};

struct ToolArgs {
  std::string name;
  std::string cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  std::vector<std::string> args;
  bool operator==(const ToolArgs&) const = default;
};

struct TuiArgs {
  bool operator==(const TuiArgs&) const = default;
};
struct RecentArgs {
  bool operator==(const RecentArgs&) const = default;
};

struct QrArgs {
  std::optional<std::filesystem::path> project;
  std::string kind;
  bool png = false;
  bool operator==(const QrArgs&) const = default;
};

struct RunArgs {
  std::string selector;
  bool operator==(const RunArgs&) const = default;
};
struct ForgetArgs {
  std::string selector;
  bool operator==(const ForgetArgs&) const = default;
};

struct ConfigArgs {
  bool path = false;
  bool operator==(const ConfigArgs&) const = default;
};

struct UpdateArgs {
  std::string manifest_url;
  bool download_only = false;
  bool operator==(const UpdateArgs&) const = default;
};

// The subcommands in definition (and help) order.
enum class CommandName { Shell, Claude, Codex, Opencode, Gemini, Aider, Tool, Tui, Qr, Recent, Run, Forget, Config, Update };

inline constexpr std::string_view kCommandNames[] = {"shell", "claude", "codex", "opencode", "gemini",
                                                     "aider", "tool",   "tui",   "qr",       "recent",
                                                     "run",   "forget", "config", "update"};

inline std::string_view command_name_text(CommandName name) { return kCommandNames[static_cast<std::size_t>(name)]; }
std::optional<CommandName> command_name_from_text(std::string_view text);
inline bool is_command_name(std::string_view text) { return command_name_from_text(text).has_value(); }

using CommandArgs = std::variant<ShellArgs, AgentArgs, ToolArgs, TuiArgs, QrArgs, RecentArgs, RunArgs, ForgetArgs,
                                 ConfigArgs, UpdateArgs>;

struct Command {
  CommandName name;
  CommandArgs args;
  bool operator==(const Command&) const = default;
};

struct Cli {
  std::optional<Command> command;
  bool operator==(const Cli&) const = default;
};

// The complete definition with the texts of one language; every call builds a
// new, independent tree.
std::unique_ptr<CLI::App> command_for_language(CliLanguage language);

// Help conventions of a language for one command: the help flag, the options
// heading for its arguments and, in Chinese, the Chinese help layout.
CLI::App& localize_help(CLI::App& command, CliLanguage language);

// Reads `Cli` out of a parsed definition. Errors: a missing or unrecognised
// subcommand, a missing required argument.
Result<Cli> cli_from_parsed(const CLI::App& root);

// Why a command line did not yield a `Cli`. Help and version requests are not
// mistakes: their text goes to standard output.
struct ArgsFailure {
  enum class Kind { Help, Version, Grammar, Conversion };
  Kind kind;
  std::string text;  // the help page, the version line or the error with its usage
};

// Parses the words that follow "__relay-session".
Result<Cli, ArgsFailure> parse_relay_args(std::span<const std::string> args, CliLanguage language);

// The help page of a subcommand, or of the root for "" or an unknown name.
std::string render_help(CliLanguage language, std::string_view subcommand = {});

}  // namespace nimbolux::cli
