/*
 * Loads and saves the user's settings as a JSON file under the XDG or home configuration folder.
 * Loading reads the text, parses it and fills a Config through tables that pair each key with a
 * reader; errors gain a text position and then the file's path. Saving makes the folder, encodes
 * the whole Config in memory and only then replaces the file. The decoding tables, the key list
 * and the encoder name the same keys, so a new setting has to be added to all three.
 */
#include "nimbolux/cli/config.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "json_doc.hpp"
#include "utf8_text.hpp"

namespace nimbolux::cli {
namespace {

using json::Check;
using json::Field;
using json::Value;

// Each row pairs a key with a lambda that writes into `out` by reference, so the table must not
// outlive this call. Both flags are set for name and cmd, the keys encode_config writes for each
// tool.
Check read_custom_tool(const Value& v, CustomTool& out) {
  std::vector<Field> fields = {
      {"name", true, true, [&](const Value& x) { return json::read_string(x, out.name); }},
      {"label", false, false, [&](const Value& x) { return json::read_optional_string(x, out.label); }},
      {"cmd", true, true, [&](const Value& x) { return json::read_string(x, out.cmd); }},
      {"args", false, false, [&](const Value& x) { return json::read_strings(x, out.args); }},
  };
  return json::read_record(v, "CustomTool", fields);
}

// On an error, `out` may already hold some fields or the first elements of a list. decode_config
// therefore fills a local Config and drops it on failure.
Check read_config(const Value& v, Config& out) {
  std::vector<Field> fields = {
      {"default_relay", false, false, [&](const Value& x) { return json::read_optional_string(x, out.default_relay); }},
      {"default_tool", false, false, [&](const Value& x) { return json::read_optional_string(x, out.default_tool); }},
      {"favorites", false, false,
       [&](const Value& x) -> Check {
         // Anything but an array is refused here, null included.
         if (x.type != Value::Type::Array) return json::invalid_type(x, "a sequence");
         // Cleared first so that the result holds just the elements of this array, in their input
         // order.
         out.favorites.clear();
         for (const Value& item : x.items) {
           std::filesystem::path p;
           if (auto e = json::read_path(item, p)) return e;
           out.favorites.push_back(std::move(p));
         }
         return std::nullopt;
       }},
      {"tools", false, false,
       [&](const Value& x) -> Check {
         if (x.type != Value::Type::Array) return json::invalid_type(x, "a sequence");
         out.tools.clear();
         for (const Value& item : x.items) {
           CustomTool t;
           // The first bad tool ends the whole read; tools are not skipped one by one.
           if (auto e = read_custom_tool(item, t)) return e;
           out.tools.push_back(std::move(t));
         }
         return std::nullopt;
       }},
      {"return_to_launcher", false, false, [&](const Value& x) { return json::read_bool(x, out.return_to_launcher); }},
  };
  return json::read_record(v, "Config", fields);
}

// Empty counts as unset: an empty base would put the folder in the working directory.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

// XDG_CONFIG_HOME wins over HOME. With XDG_CONFIG_HOME=/x the result is /x/nimbolux; with only
// HOME=/home/u it is /home/u/.config/nimbolux. The folder is not created here.
Result<std::filesystem::path> config_dir() {
  if (auto xdg = env_path("XDG_CONFIG_HOME")) return *xdg / "nimbolux";
  if (auto home = env_path("HOME")) return *home / ".config" / "nimbolux";
  return fail("HOME is not set");
}

Result<std::filesystem::path> config_file_path() { return NIMBOLUX_TRY(config_dir()) / "config.json"; }

// Every key the readers above look at, at any depth.
constexpr std::string_view kConfigKeys[] = {"default_relay", "default_tool", "favorites", "tools", "return_to_launcher",
                                            "name", "label", "cmd", "args"};

// Syntax errors from the parser and type errors from the readers both pass through with_position,
// so either kind points into the given text.
Result<Config> decode_config(std::string_view text) {
  auto doc = json::parse(text, kConfigKeys);
  if (!doc.ok()) return fail(json::with_position(text, doc.error()));
  Config config;
  if (auto e = read_config(*doc, config)) return fail(json::with_position(text, *e));
  return config;
}

// Uses ordered_json so keys come out in the order they are inserted. Unset options and empty lists
// are left out, but return_to_launcher is written even when it has its default value.
Result<std::string> encode_config(const Config& config) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  if (config.default_relay) root["default_relay"] = *config.default_relay;
  if (config.default_tool) root["default_tool"] = *config.default_tool;
  if (!config.favorites.empty()) {
    // This reference points into root, whose storage can move when another key is added, so it
    // must be used up before the next root key is set.
    auto& favs = root["favorites"] = nlohmann::ordered_json::array();
    for (const auto& p : config.favorites) {
      // A POSIX path may hold arbitrary bytes, while JSON strings must be UTF-8. Testing here
      // gives a message about the path rather than the library's own text.
      if (!text::is_valid_utf8(p.native()))
        return fail(Error("path contains invalid UTF-8 characters").context("failed to encode nimbolux config"));
      favs.push_back(p.native());
    }
  }
  if (!config.tools.empty()) {
    auto& tools = root["tools"] = nlohmann::ordered_json::array();
    for (const auto& t : config.tools) {
      nlohmann::ordered_json tool = nlohmann::ordered_json::object();
      tool["name"] = t.name;
      if (t.label) tool["label"] = *t.label;
      tool["cmd"] = t.cmd;
      if (!t.args.empty()) tool["args"] = t.args;
      tools.push_back(std::move(tool));
    }
  }
  root["return_to_launcher"] = config.return_to_launcher;
  // dump throws on invalid UTF-8 in the other strings, such as a tool's name; the catch turns that
  // into an ordinary error.
  try {
    return root.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).context("failed to encode nimbolux config"));
  }
}

Result<Config> Config::load(const std::filesystem::path& path) {
  auto text = json::read_text_file(path);
  if (!text.ok()) return fail(std::move(text).error().context("failed to read " + path.string()));
  // No text at all means defaults, not a failure. An empty string is different: it goes on to the
  // decoder.
  if (!text->has_value()) return Config{};
  auto config = decode_config(**text);
  if (!config.ok()) return fail(std::move(config).error().context("failed to parse " + path.string()));
  return config;
}

Result<void> Config::save(const std::filesystem::path& path) const {
  // A bare name such as `config.json` has no parent, so there is no folder to make.
  if (path.has_parent_path()) {
    auto made = json::make_private_dirs(path.parent_path());
    if (!made.ok()) return fail(std::move(made).error().context("failed to create " + path.parent_path().string()));
  }
  // Encoding comes before the write, so a Config that cannot be encoded leaves the existing file
  // untouched.
  std::string contents = NIMBOLUX_TRY(encode_config(*this));
  auto written = json::replace_file(path, contents);
  if (!written.ok()) return fail(std::move(written).error().context("failed to write " + path.string()));
  return {};
}

}  // namespace nimbolux::cli
