// The relay child's reporting bridge to the desktop application: the
// environment it is launched with, the two JSON line formats it speaks and the
// process-wide relay-state reporter and shared-shell bridge.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/cli/i18n.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::cli::gui_bridge {

// ---------------------------------------------------------------------------
// Environment. Nothing is cached: every call reads the environment afresh.

inline constexpr const char* kEnvSessionId = "NIMBOLUX_GUI_SESSION_ID";
inline constexpr const char* kEnvStateAddr = "NIMBOLUX_GUI_STATE_ADDR";
inline constexpr const char* kEnvStateToken = "NIMBOLUX_GUI_STATE_TOKEN";
inline constexpr const char* kEnvTerminalAddr = "NIMBOLUX_GUI_WORKSPACE_TERMINAL_ADDR";
inline constexpr const char* kEnvTerminalToken = "NIMBOLUX_GUI_WORKSPACE_TERMINAL_TOKEN";
// The desktop's key for the shared-shell link: it proves the listener is the
// desktop before the child sends anything of its own (see the handshake below).
inline constexpr const char* kEnvTerminalKey = "NIMBOLUX_GUI_WORKSPACE_TERMINAL_KEY";
inline constexpr const char* kEnvBridge = "NIMBOLUX_GUI_BRIDGE";
inline constexpr const char* kEnvBridgeCols = "NIMBOLUX_GUI_BRIDGE_COLS";
inline constexpr const char* kEnvBridgeRows = "NIMBOLUX_GUI_BRIDGE_ROWS";
inline constexpr const char* kEnvBridgeResizeFile = "NIMBOLUX_GUI_BRIDGE_RESIZE_FILE";
// The window's language, "zh" or "en", for the texts a desktop-started child shows in its tab.
inline constexpr const char* kEnvLanguage = "NIMBOLUX_GUI_LANG";

// The link addresses and tokens: whoever starts a tool or a shell leaves
// these out of its environment, so link tokens never reach them.
inline constexpr std::array<const char*, 5> kLinkEnvVars = {
    kEnvStateAddr, kEnvStateToken, kEnvTerminalAddr, kEnvTerminalToken, kEnvTerminalKey};

// The desktop's session id, sanitised; nothing when unset, not UTF-8 or empty
// after sanitising.
std::optional<std::string> gui_session_id();

// The window's language when the desktop passed one ("zh" or "en"), else the system locale's.
CliLanguage gui_language();

// Keeps the first 64 characters from [A-Za-z0-9_-], dropping all others.
std::string sanitize_session_id(std::string_view text);

// True when NIMBOLUX_GUI_BRIDGE is "pipe" (any ASCII case) or "1", untrimmed.
bool gui_bridge_pipe_mode();

// The named variable, trimmed of Unicode white space, as a u16 decimal
// ("+" allowed, leading zeros allowed, no "-").
std::optional<std::uint16_t> read_env_u16(const char* name);

// The first two white-space separated tokens as (cols, rows), both > 0.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_resize_line(std::string_view text);

// ---------------------------------------------------------------------------
// Relay-state line.

enum class GuiRelayState { Wait, Syncing, Paired, Error };

std::string_view relay_state_name(GuiRelayState state);

struct GuiRelayStateSnapshot {
  std::uint64_t revision = 0;
  GuiRelayState state = GuiRelayState::Wait;
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<std::string> message;

  bool operator==(const GuiRelayStateSnapshot&) const = default;
};

struct GuiRelayStateEnvelope {
  std::string token;
  GuiRelayStateSnapshot snapshot;

  bool operator==(const GuiRelayStateEnvelope&) const = default;
};

// One compact JSON object and a line feed. Fails only for text that is not
// valid UTF-8.
Result<std::string> encode_gui_relay_state_line(std::string_view token,
                                                const GuiRelayStateSnapshot& snapshot);
// Reads one line, with or without its line feed. Does not check the token.
Result<GuiRelayStateEnvelope> decode_gui_relay_state_line(std::string_view line);

// ---------------------------------------------------------------------------
// Shared-shell line.

using Bytes = std::vector<std::uint8_t>;

struct GuiWorkspaceTerminalCommand {
  struct Attach { bool operator==(const Attach&) const = default; };
  struct Detach { bool operator==(const Detach&) const = default; };
  struct Input {
    Bytes bytes;
    bool operator==(const Input&) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Close { bool operator==(const Close&) const = default; };

  std::variant<Attach, Detach, Input, Resize, Close> value;

  bool operator==(const GuiWorkspaceTerminalCommand&) const = default;
};

struct GuiWorkspaceTerminalEvent {
  struct Ready { bool operator==(const Ready&) const = default; };
  struct Started {
    std::string shell_id;
    bool operator==(const Started&) const = default;
  };
  struct Output {
    std::string shell_id;
    Bytes bytes;
    bool operator==(const Output&) const = default;
  };
  struct Exit {
    std::string shell_id;
    std::optional<std::int32_t> code;
    bool operator==(const Exit&) const = default;
  };
  struct Heartbeat { bool operator==(const Heartbeat&) const = default; };

  std::variant<Ready, Started, Output, Exit, Heartbeat> value;

  bool operator==(const GuiWorkspaceTerminalEvent&) const = default;
};

// Direction "command" (desktop to relay child) or "event" (the other way).
struct GuiWorkspaceTerminalMessage {
  std::variant<GuiWorkspaceTerminalCommand, GuiWorkspaceTerminalEvent> value;

  bool operator==(const GuiWorkspaceTerminalMessage&) const = default;
};

struct GuiWorkspaceTerminalEnvelope {
  std::string token;
  GuiWorkspaceTerminalMessage message;

  bool operator==(const GuiWorkspaceTerminalEnvelope&) const = default;
};

Result<std::string> encode_gui_workspace_terminal_line(std::string_view token,
                                                       const GuiWorkspaceTerminalMessage& message);
Result<GuiWorkspaceTerminalEnvelope> decode_gui_workspace_terminal_line(std::string_view line);

// ---------------------------------------------------------------------------
// Link tokens.

// 32 bytes from the OS random source as 64 lowercase hex digits. Aborts the
// process when the random source fails.
std::string new_gui_relay_state_token();

// Compares a received token with the link's token without leaking, through
// timing, how many leading bytes matched.
bool link_tokens_equal(std::string_view received, std::string_view expected);

// ---------------------------------------------------------------------------
// Shared-shell handshake. Whoever listens on the link's port after the desktop
// is gone must learn nothing: on each connection the child first sends only a
// fresh challenge, and its token and events follow once the listener has
// answered with the proof that it holds the desktop's key, which the desktop
// handed the child at spawn and which never crosses the link.

// {"challenge":"<64 hex digits>"} and a newline.
std::string encode_shared_shell_challenge(std::string_view challenge);
// The challenge of such a line (64 lowercase hex digits), or nothing.
std::optional<std::string> decode_shared_shell_challenge(std::string_view line);
// {"proof":"<HMAC-SHA-256 of the challenge under the key, in hex>"} and a newline.
std::string shared_shell_proof_line(std::string_view key, std::string_view challenge);
// True when `line` is the proof line for this key and challenge (compared in constant time).
bool shared_shell_proof_valid(std::string_view line, std::string_view key, std::string_view challenge);

// ---------------------------------------------------------------------------
// Process-wide relay-state reporter. Starts at most once, from
// NIMBOLUX_GUI_STATE_ADDR and NIMBOLUX_GUI_STATE_TOKEN; until then every call
// reads the environment again.

void init_gui_relay_state_reporter();
void publish_gui_relay_state(GuiRelayState state, std::optional<std::string> code = std::nullopt,
                             std::optional<bool> retryable = std::nullopt,
                             std::optional<std::string> message = std::nullopt);
// An empty code is reported as "unknown".
void publish_gui_relay_error(std::string code, bool retryable, std::string message);
// Gives the reporter up to `limit` to write what was published, so that a
// child about to exit does not lose its last state; at once without a reporter.
void flush_gui_relay_state(std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------
// Process-wide shared-shell bridge, from NIMBOLUX_GUI_WORKSPACE_TERMINAL_ADDR
// and NIMBOLUX_GUI_WORKSPACE_TERMINAL_TOKEN.

void init_gui_workspace_terminal_bridge();
// Never waits: an event that finds the queue full (or no bridge) is dropped.
void publish_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event);
// Never waits and never starts the bridge.
std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command();
// Rung when a command has come (see SharedShellBridge::set_command_bell); never starts the
// bridge. False when there is no bridge: no command can come then.
bool set_gui_workspace_terminal_command_bell(std::function<void()> ring);

// Encodes the line and writes all of it to the connected socket `fd`
// (interrupted and partial writes retried; never raises SIGPIPE).
Result<void> write_gui_workspace_terminal_message(int fd, std::string_view token,
                                                  const GuiWorkspaceTerminalMessage& message);

}  // namespace nimbolux::cli::gui_bridge
