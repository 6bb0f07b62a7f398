// JSON as the front end sees it: objects keep their keys in the order written.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbolux::desktop {

using Json = nlohmann::ordered_json;  // the same alias as command.hpp

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The first key that one object of a document gives twice, and the top-level
// key whose value holds that object ("" when the repeated key is itself one of
// the top level's).
struct RepeatedKey {
  std::string key;
  std::string under;
};

// Parses `text` once (a discarded value when it is not one JSON document),
// noting the first repeated key; the parser itself keeps the last of two.
template <class J>
J parse_noting_repeats(std::string_view text, std::optional<RepeatedKey>& repeated) {
  std::vector<std::set<std::string>> seen;  // one set of keys per open object
  std::string top;                          // the top-level key being read
  auto callback = [&](int, typename J::parse_event_t event, J& parsed) {
    switch (event) {
      case J::parse_event_t::object_start: seen.emplace_back(); break;
      case J::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case J::parse_event_t::key: {
        const auto& key = parsed.template get_ref<const std::string&>();
        if (seen.size() == 1) top = key;
        if (!seen.empty() && !seen.back().insert(key).second && !repeated)
          repeated = RepeatedKey{key, seen.size() == 1 ? std::string() : top};
        break;
      }
      default: break;
    }
    return true;
  };
  return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
}

// A document that repeats a key in one object is refused like bad syntax
// (nothing is returned), as is anything after the value but white space.
std::optional<Json> parse_json_strict(std::string_view text);

// A JSON value or absent/null as an optional text.
inline Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace nimbolux::desktop
