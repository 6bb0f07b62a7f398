/*
 * Works out the colours of the local terminal. process_palette_sources gathers the inputs, and
 * local_terminal_palette uses query_terminal_palette to ask the terminal itself, with
 * parse_color_replies turning the raw bytes into a palette. The core palette comes from the theme
 * hint first, then the terminal's reply, then COLORFGBG, and is the light palette when none of
 * them helps. The reply is also kept separately, because child_color_query_palette prefers it
 * whatever the theme hint says. Pipe mode skips all of this and uses a fixed palette.
 */
#include "nimbolux/relay/local/palette.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::relay::palette {

namespace {

constexpr std::array<std::uint32_t, 16> kBuiltin = {0x0c0c0c, 0xc50f1f, 0x13a10e, 0xc19c00, 0x0037da, 0x881798,
                                                    0x3a96dd, 0xcccccc, 0x767676, 0xe74856, 0x16c60c, 0xf9f1a5,
                                                    0x3b78ff, 0xb4009e, 0x61d6d6, 0xf2f2f2};
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

PaletteColor rgb_of(std::uint32_t v) {
  // Each cast keeps the low eight bits, so 0xc50f1f splits into c5, 0f and 1f.
  return PaletteColor::rgb(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint8_t> rgb_component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  // Scales one to four hex digits to eight bits so that full scale stays full scale: "f" gives 15
  // * 17 = 255, "fff" gives 4095 / 16 = 255 and "ffff" gives 65535 / 256 = 255.
  switch (digits.size()) {
    case 1: return static_cast<std::uint8_t>(value * 17);
    case 2: return static_cast<std::uint8_t>(value);
    case 3: return static_cast<std::uint8_t>(value / 16);
    default: return static_cast<std::uint8_t>(value / 256);
  }
}

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> decimal_u16(std::string_view s) {
  // Five digits at most keeps value below 100000, far from overflow. Longer text is refused even
  // if it is only leading zeros.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits at any of `separators`, keeping empty fields.
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find_first_of(separators, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Reads one OSC 4 body ("index;colour;index;colour…"); an index of 16 or
// more ends it. True when an entry was set.
bool apply_indexed_replies(std::string_view body, ChildColorQueryPalette& p) {
  const auto fields = split_any(body, ";");
  bool any = false;
  // Stops before an index that has no colour after it.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto index = decimal_u16(fields[i]);
    // Ends the whole loop, while an unreadable index or colour only skips its own pair: entries 1,
    // 20 and 2 in that order set just entry 1. It also keeps the write below inside the 16 colours
    // that fixed_palette creates.
    if (index && *index >= 16) break;
    const auto colour = parse_osc_rgb(fields[i + 1]);
    if (!index || !colour) continue;
    p.colors[*index] = *colour;
    any = true;
  }
  return any;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that is not valid UTF-8 is treated like an unset variable.
  if (!protocol::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// The result holds exactly 16 colours, which apply_indexed_replies relies on when it writes by
// index.
ChildColorQueryPalette fixed_palette(std::uint32_t fg, std::uint32_t bg, std::uint32_t cursor) {
  ChildColorQueryPalette p;
  p.foreground = rgb_of(fg);
  p.background = rgb_of(bg);
  p.cursor = rgb_of(cursor);
  p.colors.reserve(kBuiltin.size());
  for (std::uint32_t v : kBuiltin) p.colors.push_back(rgb_of(v));
  return p;
}

ChildColorQueryPalette pipe_mode_palette() { return fixed_palette(0xfbf4ec, 0x0f0b09, 0xf2783f); }
ChildColorQueryPalette light_palette() { return fixed_palette(0x000000, 0xffffff, 0x000000); }
ChildColorQueryPalette dark_palette() { return fixed_palette(0xeeeeee, 0x111111, 0xeeeeee); }

protocol::PaletteState to_palette_state(const ChildColorQueryPalette& p) {
  protocol::PaletteState s;
  s.default_fg = p.foreground;
  s.default_bg = p.background;
  s.cursor = p.cursor;
  s.ansi = p.colors;
  return s;
}

std::optional<TerminalTheme> parse_theme_hint(std::string_view value) {
  if (!protocol::text::is_valid_utf8(value)) return std::nullopt;
  // Surrounding space and ASCII case are ignored, so " Dark " is accepted as dark.
  std::string word(protocol::text::trim_unicode_space(value));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "light") return TerminalTheme::Light;
  if (word == "dark") return TerminalTheme::Dark;
  return std::nullopt;
}

PaletteColor colour_for_index(std::uint16_t n) {
  if (n <= 15) return rgb_of(kBuiltin[n]);
  if (n <= 231) {
    // Index 196 gives c = 180 and the steps 5, 0 and 0, which is pure red at 255, 0, 0.
    const unsigned c = n - 16u;
    auto level = [](unsigned k) { return static_cast<std::uint8_t>(k == 0 ? 0 : 40 * k + 55); };
    return PaletteColor::rgb(level(c / 36), level((c / 6) % 6), level(c % 6));
  }
  if (n <= 255) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (n - 232u));
    return PaletteColor::rgb(grey, grey, grey);
  }
  // Numbers above 255 have no built-in colour, so they stay an index instead of becoming RGB.
  return PaletteColor::indexed(n);
}

std::optional<std::pair<PaletteColor, PaletteColor>> parse_colorfgbg(std::string_view value) {
  std::vector<std::uint16_t> numbers;
  for (auto field : split_any(value, ";:"))
    if (auto n = decimal_u16(field)) numbers.push_back(*n);
  // The last two numbers count, and fields that are not numbers were left out. "15;default;0"
  // gives foreground 15 and background 0.
  if (numbers.size() < 2) return std::nullopt;
  return std::pair{colour_for_index(numbers[numbers.size() - 2]), colour_for_index(numbers.back())};
}

// Returns views into bytes, introducer and terminator included, so the buffer must outlive the
// result.
std::vector<std::string_view> split_escape_strings(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i + 1 < s.size()) {
    const char kind = s[i + 1];
    // Takes the DCS, OSC, PM and APC introducers. Other bytes, such as keys typed in between, are
    // stepped over one at a time.
    if (s[i] != kEsc || (kind != 'P' && kind != ']' && kind != '^' && kind != '_')) {
      ++i;
      continue;
    }
    std::size_t end = std::string_view::npos;  // index of the terminator's last byte
    // Starts after the two-byte introducer, so each piece holds that plus a whole terminator, and
    // parse_color_replies can cut both off without a length check.
    for (std::size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == kBel) {
        end = j;
        break;
      }
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') {
        end = j + 1;
        break;
      }
    }
    if (end == std::string_view::npos) break;  // unterminated: nothing after it counts
    out.push_back(s.substr(i, end + 1 - i));
    i = end + 1;
  }
  return out;
}

std::optional<PaletteColor> parse_osc_rgb(std::string_view text) {
  if (!text.starts_with("rgb:")) return std::nullopt;
  const auto parts = split_any(text.substr(4), "/");
  if (parts.size() != 3) return std::nullopt;
  const auto r = rgb_component(parts[0]);
  const auto g = rgb_component(parts[1]);
  const auto b = rgb_component(parts[2]);
  if (!r || !g || !b) return std::nullopt;
  return PaletteColor::rgb(*r, *g, *b);
}

std::string color_query_bytes() {
  std::string q = "\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07";
  for (int n = 0; n < 16; ++n) q += "\x1b]4;" + std::to_string(n) + ";?\x07";
  return q;
}

std::optional<ChildColorQueryPalette> parse_color_replies(std::span<const std::uint8_t> bytes) {
  // Colours the terminal does not report keep their light palette value, so a partial reply still
  // gives a full palette.
  ChildColorQueryPalette p = light_palette();
  bool any = false;
  for (std::string_view piece : split_escape_strings(bytes)) {
    if (piece[1] != ']') continue;
    std::string_view body = piece.substr(2);
    body.remove_suffix(body.ends_with(kBel) ? 1 : 2);
    auto set = [&](PaletteColor& slot, std::string_view text) {
      if (auto c = parse_osc_rgb(text)) {
        slot = *c;
        any = true;
      }
    };
    if (body.starts_with("10;")) {
      set(p.foreground, body.substr(3));
    } else if (body.starts_with("11;")) {
      set(p.background, body.substr(3));
    } else if (body.starts_with("12;")) {
      set(p.cursor, body.substr(3));
    } else if (body.starts_with("4;")) {
      // The call stands left of ||, so it runs even when any is already true.
      any = apply_indexed_replies(body.substr(2), p) || any;
    }
  }
  if (!any) return std::nullopt;
  return p;
}

// Collects reply bytes until the window closes, the line falls quiet after a chunk, or the
// descriptor fails. Whatever came in by then is parsed.
std::optional<ChildColorQueryPalette> query_terminal_palette(int in_fd, TerminalWriter& out, QueryTiming timing) {
  using Clock = std::chrono::steady_clock;
  if (!out.write(color_query_bytes())) return std::nullopt;
  const auto deadline = Clock::now() + timing.window;
  std::optional<Clock::time_point> last_chunk;
  std::vector<std::uint8_t> collected;
  std::array<std::uint8_t, kReadChunk> buf{};
  for (;;) {
    auto now = Clock::now();
    // Before the first chunk the whole window is available; afterwards a quiet gap ends the wait
    // early. With a window of 200 ms and a quiet time of 30, a last chunk at 50 ms ends it at 80.
    const auto until = last_chunk ? std::min(deadline, *last_chunk + timing.quiet) : deadline;
    if (now >= until) break;
    // Rounded up, since a remainder below 1 ms would become a zero timeout and spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{in_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the time check at the top, which decides
    // whether to stop.
    if (ready <= 0) continue;
    // Bytes that arrive after the window belong to the tool, not to us.
    now = Clock::now();
    if (now >= deadline) break;
    if ((p.revents & POLLNVAL) != 0 || (p.revents & (POLLIN | POLLHUP)) == 0) break;
    if ((p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(in_fd, buf.data(), buf.size());
      if (n > 0) {
        collected.insert(collected.end(), buf.begin(), buf.begin() + n);
        last_chunk = Clock::now();
        continue;
      }
      // The listed errors count as temporary: they lead to the short pause below and another try
      // until the time is up.
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != EIO) break;
    }
    // End of input for now (or a hang-up): try again shortly, as a quiet line would.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
  return parse_color_replies(collected);
}

PaletteSources process_palette_sources() {
  PaletteSources s;
  s.pipe_mode = cli::gui_bridge::gui_bridge_pipe_mode();
  // Pipe mode leaves the variables unread, because local_terminal_palette returns before it would
  // use them.
  if (!s.pipe_mode) {
    s.theme = env_text("NIMBOLUX_TERMINAL_THEME");
    s.colorfgbg = env_text("COLORFGBG");
  }
  s.in_fd = STDIN_FILENO;
  return s;
}

LocalTerminalPalette local_terminal_palette(const PaletteSources& sources) {
  if (sources.pipe_mode) return {to_palette_state(pipe_mode_palette()), pipe_mode_palette()};
  const auto theme = sources.theme ? parse_theme_hint(*sources.theme) : std::nullopt;
  TerminalWriter& out = sources.out != nullptr ? *sources.out : terminal_writer();
  std::optional<ChildColorQueryPalette> reply;
  // Both ends must be terminals: the query goes out on one and the answer is read from the other.
  if (::isatty(sources.in_fd) == 1 && ::isatty(out.fd()) == 1)
    reply = query_terminal_palette(sources.in_fd, out, sources.timing);
  const auto fgbg = sources.colorfgbg ? parse_colorfgbg(*sources.colorfgbg) : std::nullopt;

  LocalTerminalPalette result;
  result.reply = reply;
  // The hint overrides the reply for core only; result.reply is already set and stays.
  if (theme) {
    result.core = to_palette_state(*theme == TerminalTheme::Light ? light_palette() : dark_palette());
  } else if (reply) {
    result.core = to_palette_state(*reply);
  } else if (fgbg) {
    // The three zeros are placeholders overwritten just below; only the 16 built-in colours remain
    // from this palette.
    result.core = to_palette_state(fixed_palette(0, 0, 0));
    result.core.default_fg = fgbg->first;
    result.core.default_bg = fgbg->second;
    // COLORFGBG names no cursor colour, so the foreground serves for it.
    result.core.cursor = fgbg->first;
  } else {
    result.core = to_palette_state(light_palette());
  }
  return result;
}

LocalTerminalPalette local_terminal_palette() { return local_terminal_palette(process_palette_sources()); }

std::optional<ChildColorQueryPalette> child_color_query_palette(const LocalTerminalPalette& detected,
                                                                const ToolProfile& tool) {
  if (detected.reply) return detected.reply;
  if (tool.light_palette_fallback) return light_palette();
  // Without a reply or the tool's fallback flag, the caller gets no palette to answer colour
  // queries with.
  return std::nullopt;
}

}  // namespace nimbolux::relay::palette
