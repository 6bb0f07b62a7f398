/*
 * Reads the bridge's settings from environment variables and parses the small text forms it takes.
 * The variable readers go through one helper that drops values that are not UTF-8, then apply
 * their own check and fall back to nothing, false or the system locale. Port-sized numbers and
 * terminal sizes share one strict 16-bit parser.
 */
#include <cstdlib>
#include <string>

#include "gui_bridge_text.hpp"
#include "nimbolux/cli/gui_bridge.hpp"

namespace nimbolux::cli::gui_bridge {
namespace {

// Unset and not-UTF-8 are treated alike.
std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  // The view points into the process environment, so callers must finish with it, or copy it,
  // before the variable is changed.
  std::string_view value(raw);
  if (!text::valid_utf8(value)) return std::nullopt;
  return value;
}

// Accepts one leading `+` and then digits only, so `+80` gives 80 while `+`, `++1` and ` 80` give
// nothing. White space is left to the callers.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, which keeps value far below the 32-bit limit however long the
    // input is. `65536` is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Next token separated by Unicode white space; empty at the end.
std::string_view next_token(std::string_view s, std::size_t& pos) {
  auto at_space = [&](std::size_t p, std::size_t& after) {
    after = p;
    auto cp = text::decode_utf8(s, after);
    if (!cp) {
      after = p + 1;  // not reached for valid input; never loop forever
      return false;
    }
    return text::is_unicode_space(*cp);
  };
  std::size_t after = 0;
  while (pos < s.size() && at_space(pos, after)) pos = after;
  // For `  80 24` the first call starts at 2 and returns `80`, leaving pos at 4 on the space; the
  // next call skips that space and returns `24`.
  const std::size_t start = pos;
  while (pos < s.size() && !at_space(pos, after)) pos = after;
  return s.substr(start, pos - start);
}

}  // namespace

// Unwanted characters are dropped, not replaced, so `a b/c` becomes `abc`. The limit of 64 counts
// kept characters only.
std::string sanitize_session_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 64) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::optional<std::string> gui_session_id() {
  auto value = env_text(kEnvSessionId);
  if (!value) return std::nullopt;
  std::string id = sanitize_session_id(*value);
  // Nothing usable left counts as no id, so callers never get an empty one.
  if (id.empty()) return std::nullopt;
  return id;
}

// The match is exact: `ZH` or `zh-CN` falls through to the system locale, as does an unset
// variable.
CliLanguage gui_language() {
  const auto value = env_text(kEnvLanguage);
  if (value == "zh") return CliLanguage::Chinese;
  if (value == "en") return CliLanguage::English;
  return language_from_system_locale();
}

bool gui_bridge_pipe_mode() {
  auto value = env_text(kEnvBridge);
  if (!value) return false;
  if (*value == "1") return true;
  // The length test also keeps the indexing below within both strings. White space is not trimmed,
  // so `pipe ` is false.
  if (value->size() != 4) return false;
  constexpr std::string_view pipe = "pipe";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != pipe[i]) return false;
  }
  return true;
}

std::optional<std::uint16_t> read_env_u16(const char* name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  return parse_u16(text::trim_unicode_space(*value));
}

// `80 24` gives {80, 24}. A missing number yields an empty token, which parse_u16 refuses, and
// zero is refused for either side. Text after the second token is ignored.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_resize_line(std::string_view s) {
  if (!text::valid_utf8(s)) return std::nullopt;
  std::size_t pos = 0;
  // Both calls advance the same pos, so columns must be read before rows.
  auto cols = parse_u16(next_token(s, pos));
  auto rows = parse_u16(next_token(s, pos));
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return std::pair{*cols, *rows};
}

}  // namespace nimbolux::cli::gui_bridge
