// Splits the tool's output three ways: the part for the relay child's own terminal, the part
// for the phone's terminal model, and the replies to terminal queries that the session answers
// itself (written back into the tool's pseudo-terminal).
//
//   LocalOutputFilter f;
//   f.palette = palette;
//   f.answer_queries = kind == "codex" || kind == "opencode";
//   f.pty_cols = cols; f.pty_rows = rows; f.host_rows = host;   // before every call
//   FilteredOutput parts = f.filter(chunk);   // replies first, then local, then remote
//
// The parts never depend on how the output was split into chunks. A sequence is recognised
// only within kMaxOutputSequenceBytes of its introducer, so `pending` stays below that bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/relay/local/color_query_palette.hpp"

namespace nimbolux::relay {

// Longest escape sequence (introducer to final byte or terminator) that the filter recognises;
// past it the introducer passes as plain bytes.
inline constexpr std::size_t kMaxOutputSequenceBytes = 65'536;

struct FilteredOutput {
  std::string local;
  std::string remote;
  std::string query_replies;
};

// The same parts as bytes, written straight into the vectors the reader hands on.
struct FilteredBytes {
  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t> remote;
  std::vector<std::uint8_t> query_replies;
};

struct LocalOutputFilter {
  std::string pending;  // an incomplete sequence and the bytes after it
  std::optional<palette::ChildColorQueryPalette> palette;  // absent: colour queries go unanswered
  std::uint16_t pty_cols = 0;   // 0: no size
  std::uint16_t pty_rows = 0;   // 0: no size
  std::uint16_t host_rows = 0;  // 0: no size
  bool answer_queries = false;  // codex and opencode

  // There is no flush: bytes still pending when the output ends are never shown.
  FilteredOutput filter(std::string_view chunk);
  FilteredBytes filter_bytes(std::string_view chunk);

 private:
  template <class Parts>
  void run(std::string_view chunk, Parts& out);

  std::size_t pending_scanned_ = 0;  // bytes of `pending` known to hold no end of its sequence
};

// ESC [ ? … h or l of at least 5 bytes with a parameter 47, 1047 or 1049.
bool is_alt_screen_mode_sequence(std::string_view s);

// ESC [ ? … h or l without its 1004 parameters; nothing when none remains (or s is no such
// sequence). An empty parameter list stays: ESC [ ? h comes back unchanged.
std::optional<std::string> strip_focus_reporting_mode(std::string_view s);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A palette colour as RGB: defaults through the palette's foreground, indexed colours through
// the palette's entries, then the built-in 256 colours; EEEEEE past 9 levels of indirection.
Rgb resolve_palette_rgb(const palette::ChildColorQueryPalette& palette, const palette::PaletteColor& color,
                        unsigned depth = 0);

}  // namespace nimbolux::relay
