// How relay events reach the desktop and the log: the text of a relay error
// frame, its report, and the report of the phone terminal's state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/protocol/frame.hpp"

namespace nimbolux::relay {

struct RelayErrorCodeInfo {
  std::string_view name;  // "unknown" without a code
  bool retryable = false;
};

RelayErrorCodeInfo relay_error_code_info(std::optional<protocol::RelayErrorCode> code);

// "relay rejected connection[ ({name}[ retryable])]: {message}"; the message as received.
std::string relay_error_description(std::string_view message, std::optional<protocol::RelayErrorCode> code);

// The message without C0 controls, DEL and C1 controls (U+0080..U+009F).
std::string relay_display_message(std::string_view message);

// "relay error [gui_session={} ]code={} retryable={} message={}".
std::string relay_error_log_line(std::string_view message, std::optional<protocol::RelayErrorCode> code,
                                 const std::optional<std::string>& gui_session_id);

// Logs WARN and publishes state "error" with the code, flag and display message.
void report_gui_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code);

// "disconnected" → wait, "syncing" → syncing, "live" → paired; other words (any other case too) nothing.
std::optional<cli::gui_bridge::GuiRelayState> relay_state_for_terminal_state(std::string_view word);

// "app terminal {}[ gui_session={}]".
std::string terminal_state_log_line(std::string_view word, const std::optional<std::string>& gui_session_id);

// Logs INFO and, for the three known words, publishes.
void report_gui_terminal_state(std::string_view word);

}  // namespace nimbolux::relay
