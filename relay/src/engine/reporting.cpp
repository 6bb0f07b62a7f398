/*
 * Turns relay errors and terminal state words into log lines and GUI updates. The text builders
 * take the session id as an argument and write nothing themselves; the two report functions fetch
 * the id, write the log line first and then publish. Relay messages pass through
 * relay_display_message on each of these paths, so a new output should use it too.
 */
#include "nimbolux/relay/engine/reporting.hpp"

#include "nimbolux/cli/logging.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::relay {

namespace gb = cli::gui_bridge;

RelayErrorCodeInfo relay_error_code_info(std::optional<protocol::RelayErrorCode> code) {
  using C = protocol::RelayErrorCode;
  if (!code) return {"unknown", false};
  // These codes alone are marked retryable; a code added to the enumeration counts as final until
  // it is listed here.
  const bool retryable = *code == C::server_at_capacity || *code == C::join_timeout ||
                         *code == C::join_notification_failed || *code == C::heartbeat_timeout ||
                         *code == C::rate_limited;
  return {protocol::wire_name(*code), retryable};
}

std::string relay_error_description(std::string_view message, std::optional<protocol::RelayErrorCode> code) {
  // The message is the relay's own text; it ends up on the desktop's terminal.
  const std::string shown = relay_display_message(message);
  // With no code there is no parenthesis at all, so the name "unknown" appears in log lines and
  // GUI updates but not in this text.
  if (!code) return "relay rejected connection: " + shown;
  const auto info = relay_error_code_info(code);
  return "relay rejected connection (" + std::string(info.name) + (info.retryable ? " retryable" : "") + "): " + shown;
}

std::string relay_display_message(std::string_view message) { return protocol::text::untrusted_text(message); }

std::string relay_error_log_line(std::string_view message, std::optional<protocol::RelayErrorCode> code,
                                 const std::optional<std::string>& gui_session_id) {
  const auto info = relay_error_code_info(code);
  std::string line = "relay error ";
  if (gui_session_id) line += "gui_session=" + *gui_session_id + " ";
  // The message goes last because it is free text that may hold spaces, while the fields before it
  // are single key=value items.
  line += "code=" + std::string(info.name) + " retryable=" + (info.retryable ? "true" : "false") +
          " message=" + relay_display_message(message);
  return line;
}

void report_gui_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code) {
  cli::logging::write_log_line("WARN", relay_error_log_line(message, code, gb::gui_session_id()));
  const auto info = relay_error_code_info(code);
  gb::publish_gui_relay_error(std::string(info.name), info.retryable, relay_display_message(message));
}

// An unrecognised word gives no state, which the caller takes as nothing to publish.
std::optional<gb::GuiRelayState> relay_state_for_terminal_state(std::string_view word) {
  if (word == "disconnected") return gb::GuiRelayState::Wait;
  if (word == "syncing") return gb::GuiRelayState::Syncing;
  if (word == "live") return gb::GuiRelayState::Paired;
  return std::nullopt;
}

std::string terminal_state_log_line(std::string_view word, const std::optional<std::string>& gui_session_id) {
  std::string line = "app terminal " + std::string(word);
  if (gui_session_id) line += " gui_session=" + *gui_session_id;
  return line;
}

void report_gui_terminal_state(std::string_view word) {
  cli::logging::write_log_line("INFO", terminal_state_log_line(word, gb::gui_session_id()));
  // A word without a matching state has still been logged above; the GUI simply keeps the state it
  // had.
  if (auto state = relay_state_for_terminal_state(word)) gb::publish_gui_relay_state(*state);
}

}  // namespace nimbolux::relay
