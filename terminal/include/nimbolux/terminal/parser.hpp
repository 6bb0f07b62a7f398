// The escape-sequence parser and the dispatch that applies what it finds to a Screen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nimbolux/terminal/screen.hpp"

namespace nimbolux::terminal {

// What the dispatch reports outside the screen.
class Callbacks {
 public:
  virtual ~Callbacks() = default;
  // Raw title bytes of OSC 0 and OSC 2.
  virtual void set_window_title(Screen& screen, std::span<const std::uint8_t> title) = 0;
  // Raised by BEL and ESC g, cleared by RIS; the reader clears it.
  bool bell = false;
};

// CSI parameters: at most 32 values in all, grouped by ";" with ":" sub-values.
struct CsiParams {
  static constexpr std::size_t kMaxValues = 32;
  std::array<std::uint16_t, kMaxValues> values{};
  std::array<std::uint8_t, kMaxValues> group_start{};
  std::array<std::uint8_t, kMaxValues> group_len{};
  std::size_t value_count = 0;
  std::size_t group_count = 0;

  std::span<const std::uint16_t> group(std::size_t i) const {
    return {values.data() + group_start[i], group_len[i]};
  }
};

// OSC string split at ";" into at most 16 parts (offsets into the collected bytes).
struct OscParams {
  static constexpr std::size_t kMaxParts = 16;
  std::span<const std::uint8_t> data;
  std::array<std::uint32_t, kMaxParts + 1> bounds{};  // part i is [bounds[i], bounds[i+1]) minus the ';'
  std::size_t part_count = 0;

  std::span<const std::uint8_t> part(std::size_t i) const;
};

// Applies parsed actions to the screen; the parser's only client.
struct ScreenPerformer {
  Screen& screen;
  Callbacks& callbacks;

  void print(char32_t c);
  void print_ascii(const std::uint8_t* p, std::size_t n) { screen.text_ascii(p, n); }
  // SGR 38;5;N (foreground) or 48;5;N (background).
  void sgr_indexed(bool background, std::uint8_t index) {
    (background ? screen.attrs.bg : screen.attrs.fg) = Color::indexed(index);
  }
  void execute(std::uint8_t control);
  void csi_dispatch(const CsiParams& params, std::span<const std::uint8_t> intermediates,
                    std::uint8_t final_byte);
  void esc_dispatch(std::span<const std::uint8_t> intermediates, std::uint8_t final_byte);
  void osc_dispatch(const OscParams& params);
};

// DEC/ANSI parser state machine with an incremental UTF-8 decoder. Keeps partial characters and
// sequences between calls, so output may be split anywhere.
class Parser {
 public:
  // Longest OSC string kept; longer ones are cut (their ";" are still counted).
  static constexpr std::size_t kMaxOscBytes = 65536;

  void advance(ScreenPerformer& performer, std::span<const std::uint8_t> bytes);

 private:
  enum class State : std::uint8_t {
    ground,
    escape,
    escape_intermediate,
    csi_entry,
    csi_param,
    csi_intermediate,
    csi_ignore,
    dcs,  // DCS in any of its states: consumed up to its terminator
    osc_string,
    sos_pm_apc_string,
  };

  void clear_sequence();
  void param_byte(std::uint8_t b);
  void finish_params();
  void collect(std::uint8_t b);
  void osc_put(std::uint8_t b);
  void osc_end(ScreenPerformer& performer);
  void utf8_byte(ScreenPerformer& performer, std::uint8_t b);
  void control_anywhere(ScreenPerformer& performer, std::uint8_t b);
  void step(ScreenPerformer& performer, std::uint8_t b);
  const std::uint8_t* csi_fast(ScreenPerformer& performer, const std::uint8_t* p, const std::uint8_t* end);

  State state_ = State::ground;
  // UTF-8 decoding
  char32_t cp_ = 0;
  std::uint8_t need_ = 0;   // continuation bytes still expected
  std::uint8_t lower_ = 0x80, upper_ = 0xBF;  // allowed range of the next continuation byte
  // CSI / ESC
  CsiParams params_;
  std::uint32_t cur_value_ = 0;
  bool have_param_ = false;
  bool group_open_ = false;
  std::array<std::uint8_t, 2> intermediates_{};
  std::size_t intermediate_count_ = 0;
  // OSC
  std::vector<std::uint8_t> osc_;
  std::array<std::uint32_t, OscParams::kMaxParts + 1> osc_bounds_{};
  std::size_t osc_parts_ = 0;
};

// Feeds bytes through a parser into a screen.
inline void feed(Parser& parser, Screen& screen, Callbacks& callbacks,
                 std::span<const std::uint8_t> bytes) {
  ScreenPerformer performer{screen, callbacks};
  parser.advance(performer, bytes);
}

}  // namespace nimbolux::terminal
