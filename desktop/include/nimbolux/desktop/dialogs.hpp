// The page's native dialogs ("plugin:dialog|open", "|save", "|message", "|ask", "|confirm"): each call's
// arguments decoded once, here, for the window and for every stand-in of it, so a stand-in accepts and
// refuses exactly what the window does.
//
//   auto request = decode_open_dialog(args);   // args: {"options": {"directory": true, ...}}
//   if (!request) return CommandAnswer::reject(request.error().message);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nimbolux/desktop/command.hpp"

namespace nimbolux::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "txt"
};

// The page's {options: {directory, multiple, defaultPath, filters, title}}.
struct OpenDialogRequest {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
};

// The page's {options: {defaultPath, filters, title}}: defaultPath may name a folder and a file, or
// only the file name proposed.
struct SaveDialogRequest {
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
};

// {message, title} at the top level, as the page's alert-like calls send them.
struct MessageDialogRequest {
  std::string message;
  std::optional<std::string> title;
};

CommandResult<OpenDialogRequest> decode_open_dialog(const nlohmann::json& args);
CommandResult<SaveDialogRequest> decode_save_dialog(const nlohmann::json& args);
CommandResult<MessageDialogRequest> decode_message_dialog(std::string_view operation, const nlohmann::json& args);

// The folder and the file name a save dialog starts with, from its defaultPath ("a/b.txt" → "a", "b.txt";
// "b.txt" → no folder).
struct SaveStart {
  std::optional<std::string> folder;
  std::optional<std::string> name;
};
SaveStart save_start(const SaveDialogRequest& request);

// What a test sees of a chooser the window would open (one line of its test record):
// {"kind":"chooser","action":"open"|"select-folder"|"save","title","multiple","defaultPath","currentName","filters"}.
Json chooser_record(const OpenDialogRequest& request);
Json chooser_record(const SaveDialogRequest& request);

// Appends one JSON object as one line to a test record file; failures are the test's to see.
void append_test_record(const std::string& file, const Json& record);

}  // namespace nimbolux::desktop
