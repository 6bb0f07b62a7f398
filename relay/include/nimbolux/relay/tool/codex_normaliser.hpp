// Redraws codex's welcome card for the width of its pseudo-terminal. The card is a box drawn
// with "╭─╮│╰╯" around the text "OpenAI Codex"; it is held back from its top-left corner until
// the line feed after its bottom border, then every line is redrawn exactly C − 1 columns wide.
// Everything else passes unchanged; a disabled normaliser (any tool but codex) passes all.
//
//   CodexWelcomeNormalizer n(kind == "codex");
//   out = n.filter(chunk, pty_cols);            // then read and reset n.normalized_cards
//   ... at the end of the output: rest = n.finish();
//
// Bytes are examined one at a time, so the output never depends on how the input was split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbolux::relay {

// A held card that reaches this size without its bottom border is released unchanged.
inline constexpr std::size_t kMaxWelcomeCardBytes = 32'768;
// Bytes of the current output line kept to decide whether a card may start there.
inline constexpr std::size_t kMaxTrackedLineBytes = 4'096;

struct CodexWelcomeNormalizer {
  bool enabled = false;
  std::string prefix;  // ≤ 3 bytes that may still become "╭"
  std::string card;    // the card held back
  bool capturing = false;
  std::string line;             // bytes passed since the last LF (≤ 4096)
  bool seen_line_feed = false;  // never cleared
  std::size_t normalized_cards = 0;  // read and reset by the caller

  explicit CodexWelcomeNormalizer(bool on) : enabled(on) {}

  std::string filter(std::string_view chunk, std::uint16_t cols);
  // What is still held (prefix, then card), unchanged; back to passing.
  std::string finish();

 private:
  void pass(std::string& out, char b);
  void take(std::string& out, char b, std::uint16_t cols);
  bool card_may_start() const;

  std::size_t card_scanned_ = 0;     // bytes of `card` searched for its bottom border
  bool card_has_bottom_ = false;
};

// Escape sequences, CR and bytes starting no valid UTF-8 character removed; an ESC whose
// sequence does not end inside the text counts as an ordinary character.
std::string visible_text(std::string_view s);

struct DecodedChar {
  char32_t ch;
  std::size_t len;  // 1–4 bytes
};
std::optional<DecodedChar> decode_utf8_char(std::string_view s);

// A complete card redrawn for C columns (unchanged below 4 columns).
std::string redraw_welcome_card(std::string_view card, std::uint16_t cols);

}  // namespace nimbolux::relay
