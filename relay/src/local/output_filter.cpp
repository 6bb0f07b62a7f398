/*
 * Splits terminal output into three streams: one for the local terminal, one for the remote side,
 * and replies to terminal queries. run finds the complete escape sequences in a chunk and gives
 * CSI ones to handle_control and OSC or DCS ones to handle_string, where the first matching rule
 * decides which streams get the sequence, altered or not. A sequence cut off at the end of a chunk
 * is held in pending until later input completes it, so chunks must go to the same filter object
 * in order. The rules are templates, shared by filter and filter_bytes.
 */
#include "nimbolux/relay/local/output_filter.hpp"

#include <array>
#include <cstring>

#include "escape_scan.hpp"
#include "nimbolux/cli/pairing_side_channel.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::relay {
namespace {

using escape_scan::End;
using escape_scan::kBel;
using escape_scan::kEsc;

constexpr Rgb kFallbackRgb{0xee, 0xee, 0xee};
constexpr unsigned kMaxResolveDepth = 9;

constexpr std::array<Rgb, 16> kBuiltinColors{{
    {0x0c, 0x0c, 0x0c}, {0xc5, 0x0f, 0x1f}, {0x13, 0xa1, 0x0e}, {0xc1, 0x9c, 0x00},
    {0x00, 0x37, 0xda}, {0x88, 0x17, 0x98}, {0x3a, 0x96, 0xdd}, {0xcc, 0xcc, 0xcc},
    {0x76, 0x76, 0x76}, {0xe7, 0x48, 0x56}, {0x16, 0xc6, 0x0c}, {0xf9, 0xf1, 0xa5},
    {0x3b, 0x78, 0xff}, {0xb4, 0x00, 0x9e}, {0x61, 0xd6, 0xd6}, {0xf2, 0xf2, 0xf2},
}};

Rgb builtin_color(std::uint32_t n) {
  if (n < 16) return kBuiltinColors[n];
  if (n <= 231) {
    // The 6x6x6 colour cube. Index 208 gives c = 192, so the steps are 5, 2 and 0, and the levels
    // 255, 135 and 0.
    const std::uint32_t c = n - 16;
    auto level = [](std::uint32_t k) { return static_cast<std::uint8_t>(k == 0 ? 0 : 40 * k + 55); };
    return {level(c / 36), level((c / 6) % 6), level(c % 6)};
  }
  if (n <= 255) {
    // The grey ramp runs from 8 at index 232 to 238 at index 255.
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (n - 232));
    return {grey, grey, grey};
  }
  return kFallbackRgb;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (s.empty() || s.front() == '+') return std::nullopt;
  const auto v = protocol::text::parse_u64(s);
  if (!v || *v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// An empty string passes too, so the bare forms "\x1b[r" and "\x1b[t" count as numeric.
bool only_digits_and_semicolons(std::string_view s) {
  for (char c : s) {
    if ((c < '0' || c > '9') && c != ';') return false;
  }
  return true;
}

// Calls f with each ";"-separated field of s; an empty s is one empty field.
template <class F>
void for_each_field(std::string_view s, F f) {
  for (;;) {
    const std::size_t semi = s.find(';');
    // The last field is passed on before the end test, so "1;;3" yields "1", "" and "3", and "1;"
    // ends with an empty field.
    f(s.substr(0, semi));
    if (semi == std::string_view::npos) return;
    s.remove_prefix(semi + 1);
  }
}

bool is_private_mode_sequence(std::string_view s) {
  // Four bytes is ESC [ ? plus the final letter. The length check also keeps s.size() - 4 in the
  // callers from wrapping below zero.
  return s.size() >= 4 && s.compare(0, 3, "\x1b[?") == 0 && (s.back() == 'h' || s.back() == 'l');
}

bool has_parameter(std::string_view params, std::string_view value) {
  bool found = false;
  for_each_field(params, [&](std::string_view f) { found = found || f == value; });
  return found;
}

// ESC [ ? … h/l without the parameters `drop` accepts; nothing when none remains.
template <class Drop>
std::optional<std::string> strip_mode_parameters(std::string_view s, Drop drop) {
  if (!is_private_mode_sequence(s)) return std::nullopt;
  std::string out = "\x1b[?";
  bool any = false;
  // Cuts off ESC [ ? and the final letter. From "\x1b[?25;1004h" come 25 and 1004, and dropping
  // 1004 rebuilds "\x1b[?25h".
  for_each_field(s.substr(3, s.size() - 4), [&](std::string_view f) {
    if (drop(f)) return;
    if (any) out += ';';
    out += f;
    any = true;
  });
  if (!any) return std::nullopt;
  out += s.back();
  return out;
}

bool is_alt_screen_parameter(std::string_view f) { return f == "47" || f == "1047" || f == "1049"; }

// Appends text to a byte vector the way std::string appends it, so that the
// rules below write either kind of part.
class FilterByteSink {
 public:
  explicit FilterByteSink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  FilterByteSink& operator+=(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  FilterByteSink& operator+=(char c) {
    bytes_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  void append(const char* p, std::size_t n) { *this += std::string_view(p, n); }
  void reserve(std::size_t n) { bytes_.reserve(n); }

 private:
  // Not owned: the vector has to outlive the sink, as the one in filter_bytes does.
  std::vector<std::uint8_t>& bytes_;
};

struct FilterByteParts {
  FilterByteSink local;
  FilterByteSink remote;
  FilterByteSink query_replies;
};

template <class Buffer>
void append_hex_twice(Buffer& out, std::uint8_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writing the pair twice widens 8 bits to 16 at full scale: 0xc5 becomes c5c5 and 0xff becomes
  // ffff.
  const char pair[2] = {kHex[v >> 4], kHex[v & 15]};
  out.append(pair, 2);
  out.append(pair, 2);
}

// ESC ] code ; rgb:rrrr/gggg/bbbb BEL, whatever terminator the query used.
template <class Buffer>
void append_color_reply(Buffer& out, std::string_view code, Rgb c) {
  out += "\x1b]";
  out += code;
  out += ";rgb:";
  append_hex_twice(out, c.r);
  out += '/';
  append_hex_twice(out, c.g);
  out += '/';
  append_hex_twice(out, c.b);
  out += kBel;
}

template <class Parts>
void append_both(Parts& out, std::string_view s) {
  out.local += s;
  out.remote += s;
}

bool is_child_private_osc(std::string_view body) {
  for (std::string_view code : {std::string_view("9779"), cli::relay::pairing::kRemoteSizeOsc}) {
    // The code must end the body or be followed by ";", so a longer number such as 97790 does not
    // match 9779.
    if (body.starts_with(code) && (body.size() == code.size() || body[code.size()] == ';')) return true;
  }
  return false;
}

template <class Buffer>
void append_optional(Buffer& out, const std::optional<std::string>& s) {
  if (s) out += *s;
}

}  // namespace

bool is_alt_screen_mode_sequence(std::string_view s) {
  if (s.size() < 5 || !is_private_mode_sequence(s)) return false;
  bool found = false;
  // One alternate-screen parameter among others is enough: "\x1b[?25;1049h" counts.
  for_each_field(s.substr(3, s.size() - 4), [&](std::string_view f) { found = found || is_alt_screen_parameter(f); });
  return found;
}

std::optional<std::string> strip_focus_reporting_mode(std::string_view s) {
  return strip_mode_parameters(s, [](std::string_view f) { return f == "1004"; });
}

// Follows references between palette entries until it reaches a literal colour or a built-in one.
Rgb resolve_palette_rgb(const palette::ChildColorQueryPalette& palette, const palette::PaletteColor& color,
                        unsigned depth) {
  using Kind = palette::PaletteColor::Kind;
  // Stops palettes whose entries point at each other. With entry 1 set to index 2 and entry 2 to
  // index 1, the recursion ends here with the fallback.
  if (depth >= kMaxResolveDepth) return kFallbackRgb;
  switch (color.kind) {
    case Kind::rgb: return {color.r, color.g, color.b};
    case Kind::default_color:
      if (palette.foreground.kind != Kind::default_color) return resolve_palette_rgb(palette, palette.foreground, depth + 1);
      return kFallbackRgb;
    case Kind::indexed: {
      const std::size_t n = color.index;
      // An entry that holds its own index has no colour of its own. It takes the built-in colour,
      // since following it would only lead back to itself.
      if (n < palette.colors.size() && palette.colors[n] != palette::PaletteColor::indexed(color.index)) {
        return resolve_palette_rgb(palette, palette.colors[n], depth + 1);
      }
      return builtin_color(color.index);
    }
  }
  return kFallbackRgb;
}

namespace {

// The control-sequence rules, first match decides.
template <class Parts>
void handle_control(const LocalOutputFilter& f, std::string_view s, Parts& out) {
  const char final_byte = s.back();
  // Without ESC [ and the final byte: "\x1b[?25h" leaves "?25".
  const std::string_view params = s.substr(2, s.size() - 3);
  const bool private_mode = params.starts_with('?');

  // Has to precede the 1004 rule, which would send the screen switch to the remote side.
  // "\x1b[?1004;1049;25h" becomes "\x1b[?1049;25h" locally and "\x1b[?25h" remotely.
  if (f.answer_queries && is_alt_screen_mode_sequence(s)) {
    append_optional(out.local, strip_focus_reporting_mode(s));
    append_optional(out.remote, strip_mode_parameters(s, [](std::string_view p) {
                      return p == "1004" || is_alt_screen_parameter(p);
                    }));
    return;
  }
  // The cursor position query. Either the local terminal sees it and can answer, or the filter
  // replies with row 1, column 1; the remote side does not get it, so there is no second answer.
  if (s == "\x1b[6n" || s == "\x1b[?6n") {
    if (!f.answer_queries) {
      out.local += s;
    } else {
      out.query_replies += s.size() == 4 ? "\x1b[1;1R" : "\x1b[?1;1R";
    }
    return;
  }
  if (s == "\x1b[18t") {
    // With an unknown size the query is dropped without an answer. For 24 rows and 80 columns the
    // reply is "\x1b[8;24;80t".
    if (f.answer_queries && f.pty_rows != 0 && f.pty_cols != 0) {
      out.query_replies += "\x1b[8;" + std::to_string(f.pty_rows) + ';' + std::to_string(f.pty_cols) + 't';
    }
    return;
  }
  if (private_mode && final_byte == 'c') return;
  // substr(1) skips the "?", or a leading parameter would compare as "?1004" and be missed.
  if (private_mode && (final_byte == 'h' || final_byte == 'l') && has_parameter(params.substr(1), "1004")) {
    const auto stripped = strip_focus_reporting_mode(s);
    append_optional(out.local, stripped);
    append_optional(out.remote, stripped);
    return;
  }
  // A request for the state of a private mode, such as "\x1b[?25$p", goes nowhere, so no terminal
  // answers it.
  if (private_mode && final_byte == 'p' && params.find('$') != std::string_view::npos) return;
  // Must stay below the 18t rule, which would otherwise never be reached. Window operations can
  // resize a window or make the terminal report back, so neither side receives them.
  if (final_byte == 't' && only_digits_and_semicolons(params)) return;
  if (s == "\x1b[c" || s == "\x1b[>c") return;
  if (final_byte == 'r' && only_digits_and_semicolons(params)) {
    out.remote += s;
    // A local terminal taller than the tool's: the region's bottom reaches the local last row.
    const std::uint16_t pty = f.pty_rows;
    const std::uint16_t host = f.host_rows;
    std::optional<std::string_view> top, bottom;
    std::size_t count = 0;
    // The count stays 0 unless the local terminal is taller and parameters are present, and then
    // the scroll region passes unchanged.
    if (pty != 0 && host > pty && !params.empty()) {
      for_each_field(params, [&](std::string_view p) {
        if (count == 0) top = p;
        if (count == 1) bottom = p;
        ++count;
      });
    }
    bool widen = false;
    // A missing or empty bottom means the last row. With pty 24 and host 30, "\x1b[5r" becomes
    // "\x1b[5;30r" and "\x1b[1;24r" becomes "\x1b[1;30r", while "\x1b[1;20r" stays as it is.
    if (count == 1 || (count == 2 && bottom->empty())) {
      widen = true;
    } else if (count == 2) {
      const auto b = parse_u16(*bottom);
      widen = b && *b >= pty;
    }
    if (!widen) {
      out.local += s;
      return;
    }
    const auto t = parse_u16(*top);
    // An empty or zero top means row 1.
    const std::uint16_t top_row = t && *t != 0 ? *t : 1;
    out.local += "\x1b[" + std::to_string(top_row) + ';' + std::to_string(host) + 'r';
    return;
  }
  append_both(out, s);
}

// The string-sequence rules (OSC and DCS), first match decides.
template <class Parts>
void handle_string(const LocalOutputFilter& f, std::string_view s, Parts& out) {
  const bool osc = s[1] == ']';
  // BEL is one byte; the other terminator, ESC \, is two.
  const std::size_t terminator = s.back() == kBel ? 1 : 2;
  const std::string_view body = s.substr(2, s.size() - 2 - terminator);

  // Without a palette the colour queries get no reply and are dropped by the ";?" rule further
  // down.
  if (osc && f.palette) {
    const auto& pal = *f.palette;
    if (body == "10;?" || body == "11;?" || body == "12;?") {
      const palette::PaletteColor& c = body[1] == '0' ? pal.foreground : body[1] == '1' ? pal.background : pal.cursor;
      append_color_reply(out.query_replies, body.substr(0, 2), resolve_palette_rgb(pal, c));
      return;
    }
    if (body.starts_with("4;")) {
      // Fields two at a time as (index, colour); one query pair makes the whole sequence a query.
      bool query = false;
      std::string replies;
      std::optional<std::string_view> index;
      for_each_field(body.substr(2), [&](std::string_view field) {
        if (!index) {
          index = field;
          return;
        }
        const std::string_view idx = *index;
        index.reset();
        // A pair that sets a colour is passed over, so a sequence made only of such pairs is not
        // swallowed here as a query.
        if (field != "?" || !only_digits_and_semicolons(idx)) return;
        // Set before the index is parsed: a query for index 70000 gets no reply, yet the sequence
        // still counts as a query and is not forwarded.
        query = true;
        const auto n = parse_u16(idx);
        if (!n) return;
        const palette::PaletteColor c =
            *n < pal.colors.size() ? pal.colors[*n] : palette::PaletteColor::indexed(*n);
        append_color_reply(replies, "4;" + std::string(idx), resolve_palette_rgb(pal, c));
      });
      if (query) {
        out.query_replies += replies;
        return;
      }
    }
  }
  // The child's own sequences to the desktop (pairing URL, remote size): the
  // tool's copies would pass for the child's, so they go nowhere.
  if (osc && is_child_private_osc(body)) return;
  // Queries left unanswered above, including DCS "+q" and "$q" requests, are dropped so that no
  // terminal replies to them.
  if (s.size() >= 4 &&
      (body.find(";?") != std::string_view::npos || body.starts_with("+q") || body.starts_with("$q"))) {
    return;
  }
  // Window and icon titles go to the remote side only; the local title is not the tool's to
  // change.
  if (osc && body.size() >= 2 && body[1] == ';' && (body[0] == '0' || body[0] == '1' || body[0] == '2')) {
    out.remote += s;
    return;
  }
  append_both(out, s);
}

}  // namespace

FilteredOutput LocalOutputFilter::filter(std::string_view chunk) {
  FilteredOutput out;
  run(chunk, out);
  return out;
}

FilteredBytes LocalOutputFilter::filter_bytes(std::string_view chunk) {
  FilteredBytes bytes;
  FilterByteParts parts{FilterByteSink(bytes.local), FilterByteSink(bytes.remote), FilterByteSink(bytes.query_replies)};
  run(chunk, parts);
  return bytes;
}

template <class Parts>
void LocalOutputFilter::run(std::string_view chunk, Parts& out) {
  escape_scan::HeldJoin held(pending, pending_scanned_, chunk);
  // What an earlier call held back, followed by this chunk. All offsets below are into this joined
  // text, not into chunk.
  const std::string_view b = held.bytes();

  if (b.empty()) return;
  // Room for this chunk only: a long sequence held across many small chunks
  // would otherwise cost an allocation of everything held on every call.
  out.local.reserve(chunk.size());
  out.remote.reserve(chunk.size());

  std::size_t p = 0;
  while (p < b.size()) {
    const char* esc = static_cast<const char*>(std::memchr(b.data() + p, kEsc, b.size() - p));
    const std::size_t at = esc ? static_cast<std::size_t>(esc - b.data()) : b.size();
    append_both(out, b.substr(p, at - p));
    p = at;
    if (p == b.size()) break;
    // A final ESC could still start a sequence, and only the next chunk can tell.
    if (p + 1 == b.size()) {
      held.hold(p);
      break;
    }
    const char kind = b[p + 1];
    if (kind != '[' && kind != ']' && kind != 'P') {
      // Only the ESC is passed on, so the next byte is looked at afresh. In "\x1b\x1b[6n" the
      // second ESC still starts a cursor query.
      append_both(out, b.substr(p, 1));
      ++p;
      continue;
    }
    const std::size_t from = held.scan_from(p);
    const escape_scan::Scan scan = kind == '['
                                       ? escape_scan::find_control_end(b, p, from, kMaxOutputSequenceBytes)
                                       : escape_scan::find_string_end(b, p, from, kMaxOutputSequenceBytes);
    if (scan.kind == End::incomplete) {
      // Everything from the ESC on is kept back and reaches no stream yet.
      held.hold(p);
      break;
    }
    if (scan.kind == End::too_long) {
      // Not a sequence after all: the introducer is plain text, scanning resumes after it.
      // The local terminal gets it without its ESC, or it would read the rest as the sequence
      // this filter let pass unexamined (a title of any length, the child's own sequences).
      out.local += b.substr(p + 1, 1);
      out.remote += b.substr(p, 2);
      p += 2;
      continue;
    }
    const std::string_view s = b.substr(p, scan.end - p);
    if (kind == '[') {
      handle_control(*this, s, out);
    } else {
      handle_string(*this, s, out);
    }
    p = scan.end;
  }
}

}  // namespace nimbolux::relay
