/*
 * Decodes JSON command arguments into a Config and a ClearOpts. Small readers check one value each
 * and return the text of the first fault, or nothing on success; the two public functions wrap
 * that text with the argument's key. A record may come as an object, looked up by name, or as an
 * array, looked up by position. The output is filled as reading goes on, so it counts only when no
 * fault came back.
 */
#include "nimbolux/desktop/records.hpp"

#include <array>

namespace nimbolux::desktop {
namespace {

using nlohmann::json;

// The detail text of the first fault, or nothing.
using Fault = std::optional<std::string>;

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Field `i` of a struct given as an object or an array; nullptr when absent.
const json* field(const json& v, std::size_t i, std::string_view name) {
  // Index and name must describe the same field, since an array uses only the first and an object
  // only the second. Unknown object keys are not noticed.
  if (v.is_object()) {
    auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
  }
  return i < v.size() ? &v[i] : nullptr;
}

// Needs a non-null pointer: callers of a required field must test for absence first.
Fault read_string(const json* v, std::string& out) {
  if (!v->is_string()) return invalid_type_text(*v, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

// Absent and null both leave the output untouched and are no fault.
Fault read_optional_string(const json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return std::nullopt;
  std::string s;
  if (auto f = read_string(v, s)) return f;
  out = std::move(s);
  return std::nullopt;
}

// Unlike an optional string, a null here is a fault; only an absent list is accepted.
Fault read_string_list(const json* v, std::vector<std::string>& out) {
  if (!v) return std::nullopt;
  if (!v->is_array()) return invalid_type_text(*v, "a sequence");
  for (const auto& item : *v) {
    std::string s;
    if (auto f = read_string(&item, s)) return f;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

Fault read_bool(const json* v, bool& out) {
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return invalid_type_text(*v, "a boolean");
  out = v->get<bool>();
  return std::nullopt;
}

// After the length checks an array has 3 or 4 elements, so the two missing-field messages can
// arise only for objects.
Fault read_tool(const json& v, cli::CustomTool& tool) {
  static constexpr std::string_view kExpect = "struct CustomToolDto";
  if (!v.is_object() && !v.is_array()) return invalid_type_text(v, kExpect);
  if (v.is_array() && v.size() > 4) return invalid_length(v.size(), "fewer elements in array");
  // In an array the three leading fields are needed; only args may be left out.
  if (v.is_array() && v.size() < 3) return invalid_length(v.size(), "struct CustomToolDto with 4 elements");
  const json* name = field(v, 0, "name");
  if (!name) return std::string("missing field `name`");
  if (auto f = read_string(name, tool.name)) return f;
  if (auto f = read_optional_string(field(v, 1, "label"), tool.label)) return f;
  const json* cmd = field(v, 2, "cmd");
  if (!cmd) return std::string("missing field `cmd`");
  if (auto f = read_string(cmd, tool.cmd)) return f;
  return read_string_list(field(v, 3, "args"), tool.args);
}

// All five fields may be absent, so an empty object or array leaves the config at its defaults.
Fault read_config(const json& v, cli::Config& c) {
  static constexpr std::string_view kExpect = "struct ConfigDto";
  if (!v.is_object() && !v.is_array()) return invalid_type_text(v, kExpect);
  if (v.is_array() && v.size() > 5) return invalid_length(v.size(), "fewer elements in array");
  if (auto f = read_optional_string(field(v, 0, "default_relay"), c.default_relay)) return f;
  if (auto f = read_optional_string(field(v, 1, "default_tool"), c.default_tool)) return f;
  std::vector<std::string> favorites;
  if (auto f = read_string_list(field(v, 2, "favorites"), favorites)) return f;
  // Moved over only after the whole list was read, so a bad entry leaves the config's favorites as
  // they were.
  for (auto& p : favorites) c.favorites.emplace_back(std::move(p));
  if (const json* tools = field(v, 3, "tools")) {
    if (!tools->is_array()) return invalid_type_text(*tools, "a sequence");
    for (const auto& t : *tools) {
      cli::CustomTool tool;
      if (auto f = read_tool(t, tool)) return f;
      c.tools.push_back(std::move(tool));
    }
  }
  return read_bool(field(v, 4, "return_to_launcher"), c.return_to_launcher);
}

}  // namespace

CommandResult<cli::Config> decode_config_dto(const CommandArgs& args, std::string_view key) {
  auto v = NIMBOLUX_TRY(args.record(key));
  cli::Config config;
  if (auto f = read_config(v, config)) return fail(args.invalid(key, *f));
  return config;
}

CommandResult<ClearOpts> decode_clear_opts(const CommandArgs& args, std::string_view key) {
  auto v = NIMBOLUX_TRY(args.value(key));
  if (!v.is_object() && !v.is_array()) return fail(args.invalid(key, invalid_type_text(v, "struct ClearOpts")));
  if (v.is_array() && v.size() > 4) return fail(args.invalid(key, invalid_length(v.size(), "fewer elements in array")));
  ClearOpts opts;
  // The order of this table is also the element order of the array form, so reordering the entries
  // changes which flag each position sets. A flag that is absent keeps its ClearOpts default.
  const std::array<std::pair<const char*, bool*>, 4> fields{{{"pairings", &opts.pairings},
                                                             {"logs", &opts.logs},
                                                             {"recents", &opts.recents},
                                                             {"crash_log", &opts.crash_log}}};
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (auto f = read_bool(field(v, i, fields[i].first), *fields[i].second)) return fail(args.invalid(key, *f));
  return opts;
}

}  // namespace nimbolux::desktop
