/*
 * Decodes the page's open, save and message dialog calls into request structs, and turns the file
 * requests into JSON records. Open and save read their fields from a nested options object, while
 * a message has its fields at the top level. The CommandArgs made in the decoders supplies the
 * command name for error messages. Decoding stops at the first bad field, so a caller gets either
 * a full request or one error.
 */
#include "nimbolux/desktop/dialogs.hpp"

#include "nimbolux/desktop/json.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace nimbolux::desktop {
namespace {

constexpr std::string_view kOpen = "plugin:dialog|open";
constexpr std::string_view kSave = "plugin:dialog|save";

// The options object; absent or null is no option at all, as the page's dialog() without options sends.
CommandResult<nlohmann::json> dialog_options(const CommandArgs& args, const nlohmann::json& raw) {
  // find needs an object, so a payload of another type is refused first.
  if (!raw.is_object()) return fail(args.invalid("options", invalid_type_text(raw, "an object")));
  auto it = raw.find("options");
  if (it == raw.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_object()) return fail(args.invalid("options", invalid_type_text(*it, "struct DialogOptions")));
  return *it;
}

// Absent and null both read as false. A wrong type is reported under "options" with the field in
// front, as in "multiple: invalid type: integer `1`, expected a boolean".
CommandResult<bool> option_flag(const CommandArgs& args, const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(args.invalid("options", std::string(key) + ": " + invalid_type_text(*it, "a boolean")));
  return it->get<bool>();
}

CommandResult<std::optional<std::string>> option_text(const CommandArgs& args, const nlohmann::json& options, const char* key) {
  auto it = options.find(key);
  // Absent and null both mean no text; an empty string is kept as a value.
  if (it == options.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(args.invalid("options", std::string(key) + ": " + invalid_type_text(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

// Absent or null filters give an empty list. One malformed filter fails the whole call, so no
// filter is dropped silently.
CommandResult<std::vector<FileFilter>> option_filters(const CommandArgs& args, const nlohmann::json& options) {
  std::vector<FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  const auto bad = [&](const nlohmann::json& v, std::string_view expected) {
    return fail(args.invalid("options", "filters: " + invalid_type_text(v, expected)));
  };
  if (!it->is_array()) return bad(*it, "a sequence");
  for (const auto& f : *it) {
    if (!f.is_object()) return bad(f, "struct DialogFilter");
    auto name = f.find("name");
    auto exts = f.find("extensions");
    // A missing field is described through a default JSON value, which is null, so it reads
    // "invalid type: null, expected a string". The extensions below are treated alike.
    if (name == f.end() || !name->is_string()) return bad(name == f.end() ? nlohmann::json() : *name, "a string");
    if (exts == f.end() || !exts->is_array()) return bad(exts == f.end() ? nlohmann::json() : *exts, "a sequence");
    // An empty extensions array is accepted and gives a filter with no extensions.
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& e : *exts) {
      if (!e.is_string()) return bad(e, "a string");
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

Json filters_record(const std::vector<FileFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

CommandResult<OpenDialogRequest> decode_open_dialog(const nlohmann::json& raw) {
  const CommandArgs args{std::string(kOpen), CommandPayload::json(raw)};
  const auto options = NIMBOLUX_TRY(dialog_options(args, raw));
  OpenDialogRequest out;
  // The order of these reads decides which error is reported when several options are wrong.
  out.directory = NIMBOLUX_TRY(option_flag(args, options, "directory"));
  out.multiple = NIMBOLUX_TRY(option_flag(args, options, "multiple"));
  out.default_path = NIMBOLUX_TRY(option_text(args, options, "defaultPath"));
  out.title = NIMBOLUX_TRY(option_text(args, options, "title"));
  out.filters = NIMBOLUX_TRY(option_filters(args, options));
  return out;
}

// directory and multiple are not read here, so a save call that sends them is not refused for it.
CommandResult<SaveDialogRequest> decode_save_dialog(const nlohmann::json& raw) {
  const CommandArgs args{std::string(kSave), CommandPayload::json(raw)};
  const auto options = NIMBOLUX_TRY(dialog_options(args, raw));
  SaveDialogRequest out;
  out.default_path = NIMBOLUX_TRY(option_text(args, options, "defaultPath"));
  out.title = NIMBOLUX_TRY(option_text(args, options, "title"));
  out.filters = NIMBOLUX_TRY(option_filters(args, options));
  return out;
}

CommandResult<MessageDialogRequest> decode_message_dialog(std::string_view operation, const nlohmann::json& raw) {
  const CommandArgs args{std::string(operation), CommandPayload::json(raw)};
  MessageDialogRequest out;
  // The message is required and the title may be absent or null; the caller passes the operation
  // name that errors will quote.
  out.message = NIMBOLUX_TRY(args.string("message"));
  out.title = NIMBOLUX_TRY(args.optional_string("title"));
  return out;
}

// Splits the default path at its last slash into a start folder and a suggested name. "/tmp/a.txt"
// gives "/tmp" and "a.txt", while "a.txt" gives a name and leaves the folder as it was. Nothing is
// looked up on disk, so "/tmp/docs" is taken as a file "docs" in "/tmp".
SaveStart save_start(const SaveDialogRequest& request) {
  SaveStart out;
  if (!request.default_path || request.default_path->empty()) return out;
  const std::string& path = *request.default_path;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    out.name = path;
    return out;
  }
  // A slash at position 0 is the root itself; the substring would be empty. For "/a.txt" the
  // folder is "/".
  out.folder = slash == 0 ? "/" : path.substr(0, slash);
  // A path ending in a slash, such as "/tmp/", sets a folder and no name.
  if (slash + 1 < path.size()) out.name = path.substr(slash + 1);
  return out;
}

// Has the same keys as the save record, so both can be read alike; currentName is null because an
// open dialog suggests no name.
Json chooser_record(const OpenDialogRequest& request) {
  return Json{{"kind", "chooser"},
              {"action", request.directory ? "select-folder" : "open"},
              {"title", optional_text(request.title)},
              {"multiple", request.multiple},
              {"defaultPath", optional_text(request.default_path)},
              {"currentName", nullptr},
              {"filters", filters_record(request.filters)}};
}

// defaultPath keeps the path as sent, while currentName has just its last part: "/tmp/a.txt" gives
// "a.txt".
Json chooser_record(const SaveDialogRequest& request) {
  return Json{{"kind", "chooser"},
              {"action", "save"},
              {"title", optional_text(request.title)},
              {"multiple", false},
              {"defaultPath", optional_text(request.default_path)},
              {"currentName", optional_text(save_start(request).name)},
              {"filters", filters_record(request.filters)}};
}

void append_test_record(const std::string& file, const Json& record) {
  // The line end is part of the string so that a single write carries the whole line.
  const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // One write of one line with O_APPEND: lines of several writers never interleave.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A record that cannot be written is dropped without an error; the function has no way to report
  // one. A newly created file is open to its owner alone.
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace nimbolux::desktop
