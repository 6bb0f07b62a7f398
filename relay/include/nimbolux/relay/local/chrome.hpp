// The chrome of the relay child's own terminal: its window title names the
// tool and the project, shows the work mode and the Ctrl+G hint; the status
// bar swaps in a short hint while the relay is away and puts the tool's own
// title back afterwards. Every write goes through the terminal writer.
//
//   auto context = TerminalChromeTitleContext::for_target(target);
//   chrome::init_terminal_chrome(WorkMode::RemoteMode, size, context);
//   bar.set_hint("nimbolux: disconnected, reconnecting...");   // first hint wins
//   bar.clear_hint();                                          // the tool's title again
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/i18n.hpp"
#include "nimbolux/relay/local/terminal_writer.hpp"
#include "nimbolux/relay/session/window_size.hpp"
#include "nimbolux/relay/session/work_mode.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"
#include "nimbolux/workspace/pty_session.hpp"

namespace nimbolux::relay {

// A title part without C0/C1 controls and DEL, trimmed; nothing when empty.
std::optional<std::string> clean_title_part(std::string_view text);

struct TerminalChromeTitleContext {
  std::optional<std::string> folder;  // last component of the session's folder
  std::optional<std::string> tool;    // the session kind

  // Folder from the target's project (else the current directory), made
  // canonical where possible; a folder name that is not UTF-8 is left out.
  static TerminalChromeTitleContext for_target(const cli::TargetCommand& target);
  bool operator==(const TerminalChromeTitleContext&) const = default;
};

// "tool·folder", the one present, or "nimbolux".
std::string terminal_chrome_name(const TerminalChromeTitleContext& context);

// "{name} 【{mode}】{hint}" cut to max(cols − 1, 1) scalar values.
std::string terminal_chrome_title(WorkMode mode, std::uint16_t cols, const TerminalChromeTitleContext& context,
                                  cli::CliLanguage language);

// ESC "]2;" title BEL.
std::string window_title_sequence(std::string_view title);

// A piece of output that sets the window title: ESC "]" then "0", "1" or "2"
// then ";" (the terminator is part of the piece).
bool is_window_title_sequence(std::string_view piece);

// The hint while the relay connection is being opened again.
inline constexpr std::string_view kRelayDisconnectedHint = "nimbolux: disconnected, reconnecting...";

// The hint and the tool's last title; shared by the session's threads.
class TerminalStatusBar {
 public:
  explicit TerminalStatusBar(TerminalWriter& out = terminal_writer()) : out_(out) {}

  // Shows the text as the title unless a hint already shows.
  void set_hint(std::string_view text);
  // Puts back the tool's last title (or the empty one) when a hint showed.
  void clear_hint();
  // Remembers the last window title the tool wrote in this chunk.
  void observe_child_output(std::span<const std::uint8_t> bytes);

  bool hint_active() const { return hint_active_.load(); }
  // Drops the hint without writing anything; true when one showed.
  bool take_hint() { return hint_active_.exchange(false); }
  std::optional<std::string> last_child_title() const;
  TerminalWriter& writer() const { return out_; }

 private:
  TerminalWriter& out_;
  std::atomic<bool> hint_active_{false};
  mutable std::mutex mu_;
  std::optional<std::string> last_child_title_;
};

// Variables the tool gets on top of the relay child's environment: `remove`
// is applied first, then `set` in order (the shape PtySession::spawn_with_envs takes).
struct ChildTerminalEnv {
  workspace::PtyEnv set;
  std::vector<const char*> remove;
};

namespace chrome {

// The window size of the writer's terminal, when it is one and reports rows
// and columns other than zero.
std::optional<WindowSize> terminal_window_size(int fd);

void init_terminal_chrome(WorkMode mode, WindowSize size, const TerminalChromeTitleContext& context,
                          TerminalWriter& out = terminal_writer());
// The chrome title unless a hint shows; the terminal's own size wins over `size`.
void render_terminal_chrome_for_status_bar(WorkMode mode, TerminalStatusBar& bar, WindowSize size,
                                           const TerminalChromeTitleContext& context);
// Drops the hint (without restoring the tool's title) and writes the chrome title.
void force_render_terminal_chrome_for_status_bar(WorkMode mode, TerminalStatusBar& bar, WindowSize size,
                                                 const TerminalChromeTitleContext& context);
// The title of a finished session: "nimbolux".
void clear_terminal_chrome(TerminalWriter& out = terminal_writer());
// Clears the local screen when the phone's size is smaller than the local window.
void clear_host_terminal_for_remote_clamp(std::uint16_t cols, std::uint16_t rows, std::optional<WindowSize> local,
                                          TerminalWriter& out = terminal_writer());
// TERM, the size and terminal-identity variables, and no theme hints for a tool that drops them (codex).
void configure_child_terminal_env(ChildTerminalEnv& env, const ToolProfile& tool);

}  // namespace chrome

}  // namespace nimbolux::relay
