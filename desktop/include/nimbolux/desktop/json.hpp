// JSON as the front end sees it: objects keep their keys in the order written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbolux::desktop {

using Json = nlohmann::ordered_json;  // the same alias as command.hpp

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A document that repeats a key in one object is refused like bad syntax
// (nothing is returned), as is anything after the value but white space.
std::optional<Json> parse_json_strict(std::string_view text);

// A JSON value or absent/null as an optional text.
inline Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace nimbolux::desktop
