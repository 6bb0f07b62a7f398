/*
 * Replaces desktop effects with files, recorded calls and scripted answers that a test can inspect
 * or set. Opened URLs travel through the file system: a shell script appends them to a file that
 * is later read back line by line. Clipboard images go to a CallRecorder, while clipboard reads
 * come from state guarded by a mutex. Updater behaviour comes from environment variables parsed
 * afresh on each call. Shell operations are matched by name, and the save dialog shares the
 * opener's folder, so that object must exist before any are answered.
 */
#include "standins.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "nimbolux/desktop/app_context.hpp"
#include "nimbolux/desktop/dialogs.hpp"

namespace nimbolux::testhost {

// If the folder cannot be created, the constructor returns early and both dir_ and program_ stay
// empty.
RecordingOpener::RecordingOpener() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbolux-opener-XXXXXX").string();
  // mkdtemp creates the folder and writes the chosen name over the X characters in place, hence
  // the writable buffer and the assignment from tmpl afterwards.
  if (!mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  program_ = (dir_ / "open").string();
  // The URL policy refuses blanks and control characters, so one URL is one line.
  std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n";
  // The stream above is a temporary, closed at the end of its statement, so the script is complete
  // before it is made executable. It finds its folder through $0 and so relies on being started by
  // its full path.
  chmod(program_.c_str(), 0700);
}

RecordingOpener::~RecordingOpener() { discard(); }

// Errors go into ec because the destructor calls this and must not throw. Clearing dir_ makes a
// second call do nothing.
void RecordingOpener::discard() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

std::vector<std::string> RecordingOpener::opened() const {
  std::vector<std::string> urls;
  // Before the first URL the file does not exist; the stream then fails to open and the list is
  // empty.
  std::ifstream in(dir_ / "opened");
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

std::string RecordingOpener::next_save_path() {
  // The counter is incremented first, so names begin at saved-1.txt. Only the path is made up; no
  // file is created.
  return (dir_ / ("saved-" + std::to_string(++saves_) + ".txt")).string();
}

std::function<desktop::CommandResult<void>(const std::vector<std::uint8_t>&)> recording_clipboard(CallRecorder& recorder) {
  // Keeps a reference to the recorder, which must outlive the returned function.
  return [&recorder](const std::vector<std::uint8_t>& png) -> desktop::CommandResult<void> {
    recorder.record("clipboard:png", nlohmann::json{{"bytes", png}});
    return {};
  };
}

void StandInClipboard::set(const nlohmann::json& body) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    return std::nullopt;
  };
  // All three values change under one lock, so a concurrent read never sees a mixture of old and
  // new.
  std::lock_guard lock(mutex_);
  clipboard_ = text("clipboard");
  primary_ = text("primary");
  error_ = text("error");
}

desktop::CommandResult<std::optional<std::string>> StandInClipboard::read(desktop::ClipboardSelection selection) {
  std::lock_guard lock(mutex_);
  // A set error wins over both selections, whatever text they hold.
  if (error_) return fail(*error_);
  return selection == desktop::ClipboardSelection::primary ? primary_ : clipboard_;
}

ScriptedUpdate scripted_update() {
  ScriptedUpdate out{nullptr, {}, std::nullopt};
  const char* text = std::getenv("NIMBOLUX_TEST_UPDATE");
  if (!text) return out;
  // With exceptions turned off, malformed text yields a discarded value. That is not an object, so
  // it is treated like an unset variable.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  if (doc.contains("update")) out.update = doc["update"];
  if (doc.contains("progress") && doc["progress"].is_array()) out.progress = doc["progress"].get<std::vector<nlohmann::json>>();
  if (doc.contains("install_error") && doc["install_error"].is_string()) out.install_error = doc["install_error"].get<std::string>();
  return out;
}

std::optional<RealUpdater> real_updater() {
  const char* text = std::getenv("NIMBOLUX_TEST_UPDATER");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // Any missing or mistyped key gives nullopt as a whole. Single endpoints that are not strings
  // are merely skipped below.
  if (!doc.is_object() || !doc.contains("endpoints") || !doc["endpoints"].is_array() || !doc.contains("pubkey") ||
      !doc["pubkey"].is_string() || !doc.contains("executable") || !doc["executable"].is_string())
    return std::nullopt;
  RealUpdater out;
  for (const auto& e : doc["endpoints"])
    if (e.is_string()) out.settings.endpoints.push_back(e.get<std::string>());
  out.settings.pubkey = doc["pubkey"].get<std::string>();
  out.settings.current_version = desktop::kAppVersion;
  out.executable = doc["executable"].get<std::string>();
  return out;
}

desktop::CommandAnswer answer_shell_operation(std::string_view operation, const nlohmann::json& args,
                                              RecordingOpener& folder, desktop::SaveGrants& grants) {
  using desktop::CommandAnswer;
  if (operation == "plugin:app|version") return CommandAnswer::resolve(desktop::kAppVersion);
  // The scripted value is passed on to desktop::Json as text. Without a script it is null, which
  // dumps as "null" and means no update.
  if (operation == "plugin:updater|check") return CommandAnswer::resolve(desktop::Json::parse(scripted_update().update.dump()));
  if (operation == "plugin:dialog|save") {
    auto request = desktop::decode_save_dialog(args);
    if (!request) return CommandAnswer::reject(request.error().message);
    std::string path = folder.next_save_path();
    // The path is granted before it is answered, so it is already permitted when the caller uses
    // it.
    grants.grant(path);
    return CommandAnswer::resolve(path);
  }
  // The folder picker answers NIMBOLUX_TEST_OPEN_FOLDER when a test sets it, else it is cancelled.
  if (operation == "plugin:dialog|open") {
    auto request = desktop::decode_open_dialog(args);
    if (!request) return CommandAnswer::reject(request.error().message);
    const char* chosen = std::getenv("NIMBOLUX_TEST_OPEN_FOLDER");
    if (!chosen) return CommandAnswer::resolve(nullptr);
    // The answer's shape follows the request: a one-element array if several choices were allowed,
    // else a plain string.
    return CommandAnswer::resolve(request->multiple ? desktop::Json::array({chosen}) : desktop::Json(chosen));
  }
  if (operation == "plugin:dialog|message" || operation == "plugin:dialog|ask" || operation == "plugin:dialog|confirm") {
    auto request = desktop::decode_message_dialog(operation, args);
    if (!request) return CommandAnswer::reject(request.error().message);
    // Questions are answered false, as if declined; a plain message has no choice to report and
    // gets null.
    return CommandAnswer::resolve(operation == "plugin:dialog|message" ? desktop::Json(nullptr) : desktop::Json(false));
  }
  return CommandAnswer::resolve(nullptr);  // listen, hide, destroy, ...
}

}  // namespace nimbolux::testhost
