/*
 * Turns a parsed command, or a bare tool kind, into a TargetCommand: the program to run, its
 * arguments, a checked session kind, a project directory and an optional relay. Two routes lead
 * there. One looks a kind up in a fixed table, the other takes the parts as given and assembles
 * them through a shared helper. On both, the project falls back to the current directory and the
 * kind passes the same validation. Failures come back as Result errors.
 */
#include "nimbolux/cli/command.hpp"

#include <cerrno>
#include <cstdlib>

#include "utf8_text.hpp"

namespace nimbolux::cli {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The project given, else the current directory; its failure is the OS error itself.
Result<std::filesystem::path> resolve_project(std::optional<std::filesystem::path> project) {
  if (project) return std::move(*project);
  // The error_code overload reports a failure, such as a current directory that was removed, where
  // the plain overload would throw.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(text::os_error_text(ec.value()));
  return cwd;
}

std::optional<RelayTarget> relay_part(std::optional<std::string> url) {
  if (!url) return std::nullopt;
  return RelayTarget{std::move(*url), std::nullopt};
}

struct BuiltIn {
  std::string_view kind;
  std::vector<std::string> args;
};

// Built once on first use and shared by later calls. The Codex flag here is repeated in
// from_command, which does not read this table, so both places must change together.
const std::vector<BuiltIn>& built_ins() {
  static const std::vector<BuiltIn> table = {
      {"shell", {}}, {"claude", {}}, {"codex", {"--no-alt-screen"}}, {"opencode", {}}, {"gemini", {}}, {"aider", {}},
  };
  return table;
}

Result<TargetCommand> build(std::string program, std::vector<std::string> args, std::string kind,
                            std::optional<std::filesystem::path> project, std::optional<std::string> relay) {
  // The project is resolved before the kind is checked, so when both are bad the caller sees the
  // directory error.
  auto dir = NIMBOLUX_TRY(resolve_project(std::move(project)));
  auto relay_target = relay_part(std::move(relay));
  auto valid = NIMBOLUX_TRY(SessionKind::make(std::move(kind)));
  return TargetCommand{std::move(program), std::move(args), std::move(valid), std::move(dir), std::move(relay_target)};
}

}  // namespace

// The empty test must come first because the next check reads text[0]. Length counts bytes and 32
// is still accepted. `my-tool.2` passes, `-x` fails on its first character and `Tool` fails
// because upper case is refused.
Result<void> validate_session_kind(std::string_view text) {
  if (text.empty()) return fail("session kind cannot be empty");
  if (!lower_or_digit(text[0])) return fail("session kind must start with a lowercase letter or digit");
  if (text.size() > 32) return fail("session kind must be at most 32 bytes");
  for (char c : text.substr(1))
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_')
      return fail("session kind contains unsupported characters");
  return {};
}

Result<SessionKind> SessionKind::make(std::string text) {
  auto ok = validate_session_kind(text);
  // The text is still intact here for the message; it is moved only once validation has passed.
  if (!ok.ok()) return fail(std::move(ok).error().context("invalid session kind `" + text + "`"));
  return SessionKind(std::move(text));
}

// Falls back to `zsh` when SHELL is unset, is not valid UTF-8 or holds only white space.
// Surrounding white space is dropped, so ` /bin/bash ` gives `/bin/bash`.
std::string default_shell() {
  const char* v = std::getenv("SHELL");
  if (v == nullptr || !text::is_valid_utf8(v)) return "zsh";
  std::string_view trimmed = text::trim_unicode_space(v);
  return trimmed.empty() ? "zsh" : std::string(trimmed);
}

Result<TargetCommand> TargetCommand::for_kind(std::string_view kind, std::optional<std::filesystem::path> project,
                                              std::optional<std::string> relay_url) {
  // Resolved ahead of the lookup, so a failing current directory is reported even for an unknown
  // kind.
  auto dir = NIMBOLUX_TRY(resolve_project(std::move(project)));
  auto relay = relay_part(std::move(relay_url));
  for (const BuiltIn& b : built_ins()) {
    if (b.kind != kind) continue;
    std::string program = kind == "shell" ? default_shell() : std::string(kind);
    auto valid = NIMBOLUX_TRY(SessionKind::make(std::string(kind)));
    // The arguments are copied, not moved, because the table entry is shared between calls.
    return TargetCommand{std::move(program), b.args, std::move(valid), std::move(dir), std::move(relay)};
  }
  // The list in this message is written by hand and has to follow built_ins().
  return fail("unknown tool kind `" + std::string(kind) + "`; use shell, claude, codex, opencode, gemini or aider");
}

Result<TargetCommand> TargetCommand::for_custom(std::string_view kind, std::string program,
                                                std::vector<std::string> args,
                                                std::optional<std::filesystem::path> project,
                                                std::optional<std::string> relay_url) {
  return build(std::move(program), std::move(args), std::string(kind), std::move(project), std::move(relay_url));
}

// Takes the command by value so its strings can be moved out. The name decides which argument type
// is fetched; std::get throws if name and args disagree.
Result<TargetCommand> TargetCommand::from_command(Command command) {
  switch (command.name) {
    case CommandName::Shell: {
      auto& a = std::get<ShellArgs>(command.args);
      // A command given by the user replaces the default shell, but the session kind stays
      // `shell`.
      std::string program = a.cmd ? std::move(*a.cmd) : default_shell();
      return build(std::move(program), {}, "shell", std::move(a.project), std::move(a.relay));
    }
    case CommandName::Claude:
    case CommandName::Codex:
    case CommandName::Opencode:
    case CommandName::Gemini:
    case CommandName::Aider: {
      auto& a = std::get<AgentArgs>(command.args);
      std::string name(command_name_text(command.name));
      std::vector<std::string> args;
      if (command.name == CommandName::Codex) args.push_back("--no-alt-screen");
      return build(name, std::move(args), name, std::move(a.project), std::move(a.relay));
    }
    case CommandName::Tool: {
      auto& a = std::get<ToolArgs>(command.args);
      // Here the session kind is the user's tool name, so build can refuse it, while cmd is passed
      // on as the program.
      return build(std::move(a.cmd), std::move(a.args), std::move(a.name), std::move(a.project), std::move(a.relay));
    }
    default: return fail("recent commands do not map directly to a target command");
  }
}

}  // namespace nimbolux::cli
