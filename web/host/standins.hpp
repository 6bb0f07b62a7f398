#pragma once
// The only parts of the test host that do not run the application's own code: whatever would leave
// the machine or need a desktop. Every application command is the real dispatcher's; here sit the
// recording URL opener, the recording clipboard and the stubbed shell operations (plugins).
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/updater.hpp"

namespace nimbolux::testhost {

// Calls the host only records, read back by the test driver through /__control/log.
class CallRecorder {
 public:
  virtual ~CallRecorder() = default;
  virtual void record(std::string_view name, const nlohmann::json& args) = 0;
};

// A private folder holding a one-line opener script that appends its argument to a file there,
// standing in for xdg-open. The real open_url starts it and reaps it; the driver reads what it opened.
// The stubbed save dialog picks its files in the same folder.
class RecordingOpener {
 public:
  RecordingOpener();
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  const std::string& program() const { return program_; }
  // The URLs opened so far, in order (the opener runs detached, so a URL shows up a moment later).
  std::vector<std::string> opened() const;
  // The file the stubbed save dialog "chose": a fresh path in the same private folder.
  std::string next_save_path();
  // Removes the folder (also done on destruction; the host leaves through _Exit).
  void discard();

 private:
  std::filesystem::path dir_;
  std::string program_;
  std::atomic<unsigned> saves_{0};
};

// The clipboard writer: records the PNG bytes as "clipboard:png" {bytes} instead of touching a display.
std::function<desktop::CommandResult<void>(const std::vector<std::uint8_t>&)> recording_clipboard(CallRecorder& recorder);

// The clipboard a paste reads, instead of the display's: what a test put on it through the control
// route /__control/clipboard, {"clipboard": text, "primary": text, "error": what every read answers}
// (a key left out empties it). Empty at start.
class StandInClipboard {
 public:
  void set(const nlohmann::json& body);
  desktop::CommandResult<std::optional<std::string>> read(desktop::ClipboardSelection selection);

 private:
  std::mutex mutex_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> primary_;
  std::optional<std::string> error_;
};

// A shell operation ("plugin:<area>|<op>") the grant table admitted: stubbed, answered here. The save
// dialog answers a fresh private path and grants it, as the window's dialog does.
// The self-updater, scripted by NIMBOLUX_TEST_UPDATE (a JSON document): "update" is what the check
// answers (absent: no update), "progress" the events the install emits on "updater://progress",
// "install_error" the failure the install answers (the desktop's updater refuses a download whose
// signature does not check). No update is ever fetched or installed.
struct ScriptedUpdate {
  nlohmann::json update;  // null: none
  std::vector<nlohmann::json> progress;
  std::optional<std::string> install_error;
};
ScriptedUpdate scripted_update();

// The desktop's real self-updater instead of the script, when NIMBOLUX_TEST_UPDATER is a JSON document
// {"endpoints": [manifest addresses], "pubkey": the minisign key, "executable": the file an install
// replaces}: a test serves a loopback https manifest (trusted through SSL_CERT_FILE) signed with its own
// key, and names a stand-in program file, never the host itself. The current version is the one
// plugin:app|version answers.
struct RealUpdater {
  desktop::UpdaterSettings settings;
  std::filesystem::path executable;
};
std::optional<RealUpdater> real_updater();

// The dialogs' arguments go through the window's own decoders: a call the window refuses is refused here.
desktop::CommandAnswer answer_shell_operation(std::string_view operation, const nlohmann::json& args,
                                              RecordingOpener& folder, desktop::SaveGrants& grants);

}  // namespace nimbolux::testhost
