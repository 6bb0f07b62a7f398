/*
 * Turns paths into UTF-8 text and parses JSON strictly: malformed text and a repeated object key
 * both give nullopt.
 */
#include "nimbolux/desktop/json.hpp"

#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::desktop {

std::string path_text(const std::filesystem::path& path) { return protocol::text::to_utf8_lossy(path.native()); }

std::optional<Json> parse_json_strict(std::string_view text) {
  std::optional<RepeatedKey> repeated;
  Json doc = parse_noting_repeats<Json>(text, repeated);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

}  // namespace nimbolux::desktop
