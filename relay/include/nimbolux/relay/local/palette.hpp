// The local terminal's colours: a theme hint, the terminal's own answers to
// colour queries and COLORFGBG give the palette the phone renders with (the
// core palette) and the one that answers the tool's colour queries.
//
//   LocalTerminalPalette p = palette::local_terminal_palette();
//   auto answers = palette::child_color_query_palette(p, tool_profile("codex"));
//
// The query is one write on standard output; the answers are read from
// standard input with poll(). Standard input is never made non-blocking: under
// the desktop it shares its open file description with standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/protocol/terminal_screen.hpp"
#include "nimbolux/relay/local/color_query_palette.hpp"
#include "nimbolux/relay/local/terminal_writer.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"

namespace nimbolux::relay::palette {

struct LocalTerminalPalette {
  protocol::PaletteState core;                  // for the terminal core, always present
  std::optional<ChildColorQueryPalette> reply;  // what the terminal answered
  bool operator==(const LocalTerminalPalette&) const = default;
};

inline constexpr std::chrono::milliseconds kQueryWindow{180};  // ms after the query is written
inline constexpr std::chrono::milliseconds kReplyQuiet{25};    // ms after the last chunk
inline constexpr std::size_t kReadChunk = 512;                 // bytes per read

// The 16 built-in colours with the given defaults (RGB as 0xRRGGBB).
ChildColorQueryPalette fixed_palette(std::uint32_t fg, std::uint32_t bg, std::uint32_t cursor);
ChildColorQueryPalette pipe_mode_palette();
ChildColorQueryPalette light_palette();  // also the palette of no information
ChildColorQueryPalette dark_palette();
// The same colours as the terminal core's palette record.
protocol::PaletteState to_palette_state(const ChildColorQueryPalette& p);

enum class TerminalTheme : std::uint8_t { Light, Dark };
// NIMBOLUX_TERMINAL_THEME's value, trimmed, any letter case.
std::optional<TerminalTheme> parse_theme_hint(std::string_view value);

// A 256-colour index as a colour: built-in 0–15, the 6×6×6 cube, the grey
// ramp, indexed beyond 255.
PaletteColor colour_for_index(std::uint16_t n);
// Foreground and background from COLORFGBG ("15;default;0", "0:244").
std::optional<std::pair<PaletteColor, PaletteColor>> parse_colorfgbg(std::string_view value);

// Every complete string ESC P/]/^/_ … BEL or ESC \, terminator included.
std::vector<std::string_view> split_escape_strings(std::span<const std::uint8_t> bytes);
inline std::vector<std::string_view> split_escape_strings(std::string_view bytes) {
  return split_escape_strings(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// "rgb:" and three components of 1 to 4 hex digits.
std::optional<PaletteColor> parse_osc_rgb(std::string_view text);

// OSC 10, 11, 12 and 4;0..15, each ending in BEL, as one write.
std::string color_query_bytes();
// The answers to the query; nothing when no colour parsed.
std::optional<ChildColorQueryPalette> parse_color_replies(std::span<const std::uint8_t> bytes);

struct QueryTiming {
  std::chrono::milliseconds window = kQueryWindow;
  std::chrono::milliseconds quiet = kReplyQuiet;
};

// Writes the query and collects the answers from `in_fd` (both must be
// terminals); nothing when the write fails or no colour came in time.
std::optional<ChildColorQueryPalette> query_terminal_palette(int in_fd, TerminalWriter& out, QueryTiming timing = {});

// What the detection reads, so tests can hand it a PTY pair.
struct PaletteSources {
  bool pipe_mode = false;
  std::optional<std::string> theme;      // NIMBOLUX_TERMINAL_THEME
  std::optional<std::string> colorfgbg;  // COLORFGBG
  int in_fd = 0;
  TerminalWriter* out = nullptr;  // standard output's writer when null
  QueryTiming timing;
};
// Sources read from the process: pipe mode, the two variables, stdin and stdout.
PaletteSources process_palette_sources();

LocalTerminalPalette local_terminal_palette(const PaletteSources& sources);
LocalTerminalPalette local_terminal_palette();

// The reply palette; without one the light fallback for a tool that has it (codex); else
// nothing (the tool's colour queries are removed unanswered).
std::optional<ChildColorQueryPalette> child_color_query_palette(const LocalTerminalPalette& detected,
                                                                const ToolProfile& tool);

}  // namespace nimbolux::relay::palette
