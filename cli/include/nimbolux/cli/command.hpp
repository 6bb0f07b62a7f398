// What a session runs: the target command and its validated session kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/args.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli {

// Rules in order; the first that fails gives the message.
Result<void> validate_session_kind(std::string_view text);

// A session kind that passed `validate_session_kind`; compared byte for byte.
class SessionKind {
 public:
  // Error "invalid session kind `{}`" over the rule's message.
  static Result<SessionKind> make(std::string text);

  const std::string& str() const { return text_; }
  bool operator==(const SessionKind&) const = default;

 private:
  explicit SessionKind(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The relay a session uses: its URL unchanged and a second text that no
// constructor here sets; the relay session decides what it carries.
struct RelayTarget {
  std::string url;
  std::optional<std::string> extra;
  bool operator==(const RelayTarget&) const = default;
};

struct TargetCommand {
  std::string program;
  std::vector<std::string> args;
  SessionKind kind;
  std::optional<std::filesystem::path> project;
  std::optional<RelayTarget> relay;

  bool operator==(const TargetCommand&) const = default;

  // A built-in tool kind: shell, claude, codex, opencode, gemini or aider.
  static Result<TargetCommand> for_kind(std::string_view kind, std::optional<std::filesystem::path> project,
                                        std::optional<std::string> relay_url);
  // A custom tool from the configuration; the program and arguments are used unchanged.
  static Result<TargetCommand> for_custom(std::string_view kind, std::string program, std::vector<std::string> args,
                                          std::optional<std::filesystem::path> project,
                                          std::optional<std::string> relay_url);
  // The seven tool subcommands map; the others fail.
  static Result<TargetCommand> from_command(Command command);
};

// $SHELL trimmed; "zsh" when unset, not UTF-8 or blank.
std::string default_shell();

}  // namespace nimbolux::cli
