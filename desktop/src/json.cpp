#include "nimbolux/desktop/json.hpp"

#include <set>
#include <vector>

#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::desktop {

std::string path_text(const std::filesystem::path& path) { return protocol::text::to_utf8_lossy(path.native()); }

std::optional<Json> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object; the callback sees every key as it is read.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

}  // namespace nimbolux::desktop
