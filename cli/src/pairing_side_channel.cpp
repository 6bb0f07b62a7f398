#include "nimbolux/cli/pairing_side_channel.hpp"

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "pairing_fs.hpp"

namespace nimbolux::cli::relay::pairing {

std::string pairing_url_osc(std::string_view url) {
  std::string out = "\x1b]9779;";
  out += url;
  out += '\x07';
  return out;
}

std::string remote_size_osc(std::uint16_t cols, std::uint16_t rows) {
  return "\x1b]9780;" + std::to_string(cols) + ";" + std::to_string(rows) + "\x07";
}

void emit_pairing_url_for_gui(std::string_view url, std::FILE* out) {
  const std::string seq = pairing_url_osc(url);
  (void)std::fwrite(seq.data(), 1, seq.size(), out);
  (void)std::fflush(out);
}

void write_remote_size_osc(std::uint16_t cols, std::uint16_t rows, std::FILE* out) {
  const std::string seq = remote_size_osc(cols, rows);
  ::flockfile(out);
  (void)std::fwrite(seq.data(), 1, seq.size(), out);
  (void)std::fflush(out);
  ::funlockfile(out);
}

void emit_remote_size_for_gui(std::uint16_t cols, std::uint16_t rows, std::FILE* out) {
  if (cols == 0 || rows == 0 || !gui_bridge::gui_bridge_pipe_mode()) return;
  write_remote_size_osc(cols, rows, out);
}

void write_gui_pairing_url_file(const std::filesystem::path& project, const SessionKind& kind,
                                std::string_view url) {
  const auto path = pairing_store::gui_pairing_url_path_for(project, kind, gui_bridge::gui_session_id());
  // The URL carries the token: same folder rules and mode as the session file.
  auto dir = pairing_fs::open_dir(path.parent_path(), true);
  if (!dir || !dir->valid()) return;
  (void)pairing_fs::replace_file_at(
      dir->get(), path.filename().string(),
      std::span(reinterpret_cast<const std::uint8_t*>(url.data()), url.size()), 0600);
}

std::string secure_session_established_message(const std::optional<std::string>& gui_session_id) {
  std::string line = "secure session established";
  if (gui_session_id) line += " gui_session=" + *gui_session_id;
  return line;
}

void report_secure_session_established(
    const std::function<void(std::string_view level, std::string_view message)>& write_log_line) {
  if (write_log_line) write_log_line("INFO", secure_session_established_message(gui_bridge::gui_session_id()));
  gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayState::Syncing);
}

}  // namespace nimbolux::cli::relay::pairing
