/*
 * Finds a rounded box containing "OpenAI Codex" in a terminal byte stream and redraws it for the
 * given number of columns; everything else passes unchanged. filter feeds single bytes to take,
 * which holds a possible corner in prefix and then the whole box in card until the line with the
 * bottom corner ends. Meanwhile pass records the current line, from which card_may_start decides
 * whether a corner can open a card. This state lasts across chunks, so finish must be called at
 * the end to get back held bytes.
 */
#include "nimbolux/relay/tool/codex_normaliser.hpp"

#include <algorithm>
#include <utility>

#include "local/escape_scan.hpp"
#include "nimbolux/terminal/cell.hpp"

namespace nimbolux::relay {
namespace {

using escape_scan::End;
using escape_scan::kEsc;

constexpr std::string_view kTopLeft = "\xe2\x95\xad";      // ╭
constexpr std::string_view kTopRight = "\xe2\x95\xae";     // ╮
constexpr std::string_view kBottomLeft = "\xe2\x95\xb0";   // ╰
constexpr std::string_view kBottomRight = "\xe2\x95\xaf";  // ╯
constexpr std::string_view kVertical = "\xe2\x94\x82";     // │
constexpr std::string_view kHorizontal = "\xe2\x94\x80";   // ─
constexpr std::string_view kCardMarker = "OpenAI Codex";
constexpr std::size_t kNoSearchLimit = static_cast<std::size_t>(-1);

// The end of the complete escape sequence at s[p] (an ESC), or nothing when it does not end
// inside s.
std::optional<std::size_t> escape_end(std::string_view s, std::size_t p) {
  // The returned position is one past the last byte. After ESC, "[" runs to its final byte and "]"
  // or "P" to its string end; any other byte ends the sequence itself, so ESC 7 is two bytes long.
  if (p + 1 >= s.size()) return std::nullopt;
  const char kind = s[p + 1];
  escape_scan::Scan scan{End::found, p + 2};
  if (kind == '[') scan = escape_scan::find_control_end(s, p, p + 2, kNoSearchLimit);
  if (kind == ']' || kind == 'P') scan = escape_scan::find_string_end(s, p, p + 2, kNoSearchLimit);
  if (scan.kind != End::found) return std::nullopt;
  return scan.end;
}

// Needs a complete sequence as found by escape_end; end - 1 is then its final byte.
bool is_sgr(std::string_view s, std::size_t p, std::size_t end) { return s[p + 1] == '[' && s[end - 1] == 'm'; }

// Calls f(char, bytes) for each character of the visible text, in order, until f returns false.
template <class F>
void for_each_visible(std::string_view s, F f) {
  for (std::size_t p = 0; p < s.size();) {
    // A sequence that does not end within s falls through, and its ESC then counts as a visible
    // character.
    if (s[p] == kEsc) {
      if (const auto end = escape_end(s, p)) {
        p = *end;
        continue;
      }
    }
    if (s[p] == '\r') {
      ++p;
      continue;
    }
    const auto c = decode_utf8_char(s.substr(p));
    if (!c) {
      // An undecodable byte is skipped alone, so decoding picks up again at the next valid
      // character.
      ++p;
      continue;
    }
    if (!f(c->ch, s.substr(p, c->len))) return;
    p += c->len;
  }
}

std::optional<char32_t> first_visible(std::string_view s) {
  std::optional<char32_t> first;
  for_each_visible(s, [&](char32_t c, std::string_view) {
    first = c;
    return false;
  });
  return first;
}

// ESC [ params H/f goes to the home position.
bool goes_home(std::string_view params) {
  if (params.empty()) return true;
  const std::size_t semi = params.find(';');
  const std::string_view row = params.substr(0, semi);
  if (semi == std::string_view::npos) return row.empty() || row == "1";
  const std::string_view col = params.substr(semi + 1);
  if (col.find(';') != std::string_view::npos) return false;
  return (row.empty() || row == "1") && (col.empty() || col == "1");
}

std::string_view line_ending(std::string_view line) {
  // Tested first, because a line ending in CR LF also ends in LF.
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\n')) return "\n";
  return {};
}

// Copies the line up to target columns, pads it and draws a new right border. With 80 columns the
// target is 78, and the border makes 79, the same width as the top and bottom lines.
void redraw_content_line(std::string& out, std::string_view body, std::size_t target) {
  std::size_t width = 0;
  for (std::size_t p = 0; p < body.size();) {
    if (body[p] == kEsc) {
      if (const auto end = escape_end(body, p)) {
        // Only colour and style sequences are kept; cursor movements belong to the old layout and
        // are dropped.
        if (is_sgr(body, p, *end)) out += body.substr(p, *end - p);
        p = *end;
        continue;
      }
    }
    const auto c = decode_utf8_char(body.substr(p));
    if (!c) {
      out += body[p];
      ++p;
      continue;
    }
    const std::size_t w = static_cast<std::size_t>(std::max(0, terminal::char_width(c->ch)));
    // At width 0 this character is the opening border and is copied.
    if (c->ch == U'\u2502' && width > 0) break;  // the old closing border and what follows it
    // A double-width character at 77 of 78 does not fit; the loop stops and one space fills the
    // gap. Width therefore never passes target, and the subtraction below cannot wrap.
    if (width + w > target) break;
    out += body.substr(p, c->len);
    width += w;
    p += c->len;
  }
  out.append(target - width, ' ');
  // The reset comes before the border so that the content's colours do not run into it.
  out += "\x1b[0m\x1b[2m";
  out += kVertical;
  out += "\x1b[0m";
}

void redraw_border_line(std::string& out, std::string_view body, bool top, std::size_t cols) {
  // Only the styles before the corner are kept; the old border itself is discarded and drawn anew.
  for (std::size_t p = 0; p < body.size() && body[p] == kEsc;) {
    const auto end = escape_end(body, p);
    if (!end) break;
    if (is_sgr(body, p, *end)) out += body.substr(p, *end - p);
    p = *end;
  }
  out += top ? kTopLeft : kBottomLeft;
  // Gives cols - 3 dashes: 77 for 80 columns, or 79 with both corners.
  for (std::size_t i = 0; i + 3 < cols; ++i) out += kHorizontal;
  out += top ? kTopRight : kBottomRight;
  out += "\x1b[0m";
}

}  // namespace

// Returns nothing for empty, cut-off or invalid input. The bytes e2 95 ad give 0x2000 + 0x540 +
// 0x2d = U+256D, the top left corner.
std::optional<DecodedChar> decode_utf8_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return DecodedChar{b0, 1};
  std::size_t len;
  char32_t c;
  // Lead bytes c0 and c1 could only start overlong forms, so the range begins at c2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c <= 0xdfff)) {
    return std::nullopt;
  }
  return DecodedChar{c, len};
}

std::string visible_text(std::string_view s) {
  std::string out;
  for_each_visible(s, [&](char32_t, std::string_view bytes) {
    out += bytes;
    return true;
  });
  return out;
}

std::string redraw_welcome_card(std::string_view card, std::uint16_t cols) {
  // Below four columns no dash fits between the corners, so the card stays as it is.
  if (cols < 4) return std::string(card);
  // The card may follow escape sequences on its line; the carriage return makes the redraw start
  // at column one.
  std::string out = "\r";
  out.reserve(card.size() + 4 * cols);
  while (!card.empty()) {
    const std::size_t lf = card.find('\n');
    if (lf == std::string_view::npos) {
      out += card;
      break;
    }
    const std::string_view line = card.substr(0, lf + 1);
    card.remove_prefix(lf + 1);
    const std::string_view ending = line_ending(line);
    const std::string_view body = line.substr(0, line.size() - ending.size());
    // The first visible character tells the kind of line. Lines without a border, blank ones
    // included, are copied.
    switch (first_visible(line).value_or(0)) {
      case U'\u2502': redraw_content_line(out, body, cols - 2u); break;
      case U'\u256d': redraw_border_line(out, body, true, cols); break;
      case U'\u2570': redraw_border_line(out, body, false, cols); break;
      default: out += body; break;
    }
    out += ending;
  }
  return out;
}

void CodexWelcomeNormalizer::pass(std::string& out, char b) {
  out += b;
  if (b == '\n') {
    line.clear();
    seen_line_feed = true;
  } else if (line.size() < kMaxTrackedLineBytes) {
    line += b;
  }
}

// Needs a line with nothing visible so far, and either an earlier line feed or a cursor at the
// home position.
bool CodexWelcomeNormalizer::card_may_start() const {
  bool visible = false;
  for_each_visible(line, [&](char32_t, std::string_view) {
    visible = true;
    return false;
  });
  if (visible) return false;
  if (seen_line_feed) return true;
  // The last cursor-position sequence of the line decides.
  std::optional<bool> home;
  for (std::size_t p = 0; p < line.size();) {
    const auto end = line[p] == kEsc ? escape_end(line, p) : std::nullopt;
    if (!end) {
      ++p;
      continue;
    }
    if (line[p + 1] == '[' && (line[*end - 1] == 'H' || line[*end - 1] == 'f')) {
      // Cuts the parameters out between ESC [ and the final byte: a six-byte ESC [ 1;1H leaves
      // "1;1".
      home = goes_home(line.substr(p + 2, *end - p - 3));
    }
    p = *end;
  }
  return home.value_or(false);
}

void CodexWelcomeNormalizer::take(std::string& out, char b, std::uint16_t cols) {
  if (!capturing) {
    prefix += b;
    // Releases bytes from the front until the rest can begin a corner. After e2 e2 the first byte
    // passes and the second stays, as it may still start e2 95 ad.
    while (!prefix.empty() && (prefix.size() > kTopLeft.size() || !kTopLeft.starts_with(prefix))) {
      pass(out, prefix.front());
      prefix.erase(0, 1);
    }
    if (prefix != kTopLeft) return;
    if (card_may_start()) {
      card = std::exchange(prefix, {});
      capturing = true;
      card_scanned_ = 0;
      card_has_bottom_ = false;
    } else {
      for (char c : std::exchange(prefix, {})) pass(out, c);
    }
    return;
  }

  const std::size_t held = card.size();
  card += b;
  // Sending the bytes through pass also brings line and seen_line_feed up to date again.
  if (held >= kMaxWelcomeCardBytes) {
    // Too big for a welcome card: what was held passes as it came.
    for (char c : card) pass(out, c);
    card.clear();
    capturing = false;
    return;
  }
  if (b != '\n' || held < 2) return;
  if (!card_has_bottom_) {
    // Searches only new bytes, stepping back two so that a three-byte corner across the boundary
    // is found: 100 scanned bytes give a start at 98.
    const std::size_t from = card_scanned_ >= kBottomLeft.size() ? card_scanned_ - (kBottomLeft.size() - 1) : 0;
    card_has_bottom_ = card.find(kBottomLeft, from) != std::string::npos;
    card_scanned_ = card.size();
  }
  if (!card_has_bottom_) return;
  // Tested only when the bottom line is complete. A box without the marker leaves byte for byte as
  // it came.
  if (card.find(kCardMarker) != std::string::npos) {
    out += redraw_welcome_card(card, cols);
    ++normalized_cards;
  } else {
    out += card;
  }
  card.clear();
  capturing = false;
  // The card ended in a line feed, so the next line starts empty and another card may follow at
  // once.
  line.clear();
  seen_line_feed = true;
}

// The result can be shorter than the chunk while bytes are held. A card is drawn with the cols
// passed along with its last byte.
std::string CodexWelcomeNormalizer::filter(std::string_view chunk, std::uint16_t cols) {
  if (!enabled) return std::string(chunk);
  std::string out;
  out.reserve(chunk.size());
  for (char b : chunk) take(out, b, cols);
  return out;
}

// At most one of prefix and card holds bytes, because prefix is emptied when capture starts;
// joining them keeps the stream order.
std::string CodexWelcomeNormalizer::finish() {
  std::string out = std::exchange(prefix, {});
  out += card;
  card.clear();
  capturing = false;
  card_scanned_ = 0;
  card_has_bottom_ = false;
  return out;
}

}  // namespace nimbolux::relay
