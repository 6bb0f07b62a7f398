// DEC/ANSI parser state machine (after the classic VT500 diagram) with incremental UTF-8
// decoding in the ground state.
#include <algorithm>

#include "nimbolux/terminal/parser.hpp"
#include "screen_draw.hpp"

namespace nimbolux::terminal {

namespace {

constexpr std::uint8_t kEsc = 0x1b;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1a;
constexpr std::uint8_t kBel = 0x07;

bool is_c0(std::uint8_t b) { return b < 0x20; }

// Decodes one well-formed UTF-8 sequence of `len` bytes (lead byte 0xC2-0xF4); false when a
// continuation byte is out of range, which the byte-wise decoder then handles.
bool decode_utf8(const std::uint8_t* p, std::size_t len, char32_t& out) {
  const std::uint8_t b0 = p[0];
  std::uint8_t lower = 0x80, upper = 0xbf;
  if (b0 == 0xe0) lower = 0xa0;
  if (b0 == 0xed) upper = 0x9f;
  if (b0 == 0xf0) lower = 0x90;
  if (b0 == 0xf4) upper = 0x8f;
  if (p[1] < lower || p[1] > upper) return false;
  char32_t cp = b0 & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  cp = (cp << 6) | (p[1] & 0x3f);
  for (std::size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return false;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  out = cp;
  return true;
}

// Reads 1 to `max` decimal digits at q into v; false (q unspecified) when none are there.
bool small_number(const std::uint8_t*& q, const std::uint8_t* end, std::size_t max, std::uint32_t& v) {
  const std::uint8_t* const first = q;
  const std::uint8_t* const last = q + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(max), end - q);
  std::uint32_t value = 0;
  for (; q < last; ++q) {
    const std::uint32_t digit = static_cast<std::uint32_t>(*q) - '0';
    if (digit >= 10) break;
    value = value * 10 + digit;
  }
  v = value;
  return q != first;
}

}  // namespace

void Parser::clear_sequence() {
  params_.value_count = 0;
  params_.group_count = 0;
  cur_value_ = 0;
  have_param_ = false;
  group_open_ = false;
  intermediate_count_ = 0;
}

void Parser::param_byte(std::uint8_t b) {
  have_param_ = true;
  if (b >= '0' && b <= '9') {
    cur_value_ = std::min<std::uint32_t>(cur_value_ * 10 + (b - '0'), 65535);
    return;
  }
  // ':' ends a value inside the group, ';' ends the group as well.
  const std::uint16_t v = static_cast<std::uint16_t>(cur_value_);
  cur_value_ = 0;
  if (params_.value_count < CsiParams::kMaxValues) {
    if (!group_open_) {
      params_.group_start[params_.group_count] = static_cast<std::uint8_t>(params_.value_count);
      params_.group_len[params_.group_count] = 0;
      ++params_.group_count;
      group_open_ = true;
    }
    params_.values[params_.value_count++] = v;
    ++params_.group_len[params_.group_count - 1];
  }
  if (b == ';') group_open_ = false;
}

void Parser::finish_params() {
  if (have_param_) param_byte(';');
}

void Parser::collect(std::uint8_t b) {
  // Only the first two are kept; further ones are dropped.
  if (intermediate_count_ < intermediates_.size()) intermediates_[intermediate_count_] = b;
  if (intermediate_count_ < 255) ++intermediate_count_;
}

void Parser::osc_put(std::uint8_t b) {
  const std::size_t pos = osc_.size();
  if (b == ';' && osc_parts_ < OscParams::kMaxParts) {
    osc_bounds_[osc_parts_++] = static_cast<std::uint32_t>(std::min(pos + 1, kMaxOscBytes + 1));
  }
  if (pos < kMaxOscBytes) osc_.push_back(b);
}

void Parser::osc_end(ScreenPerformer& performer) {
  OscParams p;
  p.data = osc_;
  p.bounds[0] = 0;
  std::copy(osc_bounds_.begin(), osc_bounds_.begin() + static_cast<std::ptrdiff_t>(osc_parts_), p.bounds.begin() + 1);
  p.part_count = osc_parts_ + 1;
  performer.osc_dispatch(p);
}

// Inlined into advance: the sequences it handles are most of a colourful or full-screen output.
[[gnu::always_inline]] inline const std::uint8_t* Parser::csi_fast(ScreenPerformer& performer, const std::uint8_t* p, const std::uint8_t* end) {
  // The two forms that dominate colourful and full-screen output are applied without filling the
  // parameter table; anything else (more digits, empty or extra parameters) takes the general path.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  const std::uint8_t* q = p;
  if (small_number(q, end, 4, a) && q < end) {
    // "38;5;N m" / "48;5;N m": a 256-colour foreground or background.
    if (*q == ';' && (a == 38 || a == 48) && q - p == 2 && end - q >= 4 && q[1] == '5' && q[2] == ';') {
      q += 3;
      if (small_number(q, end, 3, b) && q < end && *q == 'm') {
        // An index above 255 abandons the whole SGR, as the general path does.
        if (b <= 255) performer.sgr_indexed(a == 48, static_cast<std::uint8_t>(b));
        state_ = State::ground;
        return q + 1;
      }
    } else if (*q == ';') {
      // "row;col H": cursor position, 0 standing for 1.
      ++q;
      if (small_number(q, end, 4, b) && q < end && *q == 'H') {
        screen_detail::move_cursor(performer.screen.current(), a == 0 ? 1 : a, b == 0 ? 1 : b);
        state_ = State::ground;
        return q + 1;
      }
    }
  }
  clear_sequence();
  State state = State::csi_entry;
  if (p < end && *p >= 0x3c && *p <= 0x3f) {
    collect(*p++);  // private marker
    state = State::csi_param;
  }
  // Locals instead of members keep the loop in registers.
  CsiParams& params = params_;
  std::uint32_t cur = 0;
  bool have = false;
  bool open = false;
  std::size_t values = 0;
  std::size_t groups = 0;
  auto push = [&](std::uint32_t v) {
    if (values == CsiParams::kMaxValues) return;
    if (!open) {
      params.group_start[groups] = static_cast<std::uint8_t>(values);
      params.group_len[groups] = 0;
      ++groups;
      open = true;
    }
    params.values[values++] = static_cast<std::uint16_t>(v);
    ++params.group_len[groups - 1];
  };
  for (; p < end; ++p) {
    const std::uint8_t b = *p;
    const std::uint32_t digit = b - std::uint32_t{'0'};
    if (digit < 10) {
      cur = cur * 10 + digit;
      if (cur > 65535) cur = 65535;
      have = true;
    } else if (b == ';') {
      push(cur);
      cur = 0;
      open = false;
      have = true;
    } else if (b == ':') {
      push(cur);
      cur = 0;
      have = true;
    } else {
      break;
    }
    state = State::csi_param;
  }
  if (p < end && *p >= 0x40 && *p <= 0x7e) {
    if (have) push(cur);
    params.value_count = values;
    params.group_count = groups;
    state_ = State::ground;
    performer.csi_dispatch(params_, {intermediates_.data(), std::min(intermediate_count_, intermediates_.size())}, *p);
    return p + 1;
  }
  params.value_count = values;
  params.group_count = groups;
  group_open_ = open;
  cur_value_ = cur;
  have_param_ = have;
  state_ = state;
  return p;
}

void Parser::advance(ScreenPerformer& performer, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::ground && need_ == 0) {
      // Runs of printable ASCII go to the screen in one call.
      if (static_cast<unsigned>(*p) - 0x20u < 0x5fu) {
        p = screen_detail::draw_ascii_run(performer.screen, p, end);
        continue;
      }
      // A CSI sequence is parsed in one go; wherever it stops (end of input, an unusual byte)
      // the state machine takes over in the matching state.
      if (*p == kEsc && end - p >= 2 && p[1] == '[') {
        p = csi_fast(performer, p + 2, end);
        continue;
      }
      // A complete multi-byte character is decoded in place.
      if (*p >= 0xc2 && *p <= 0xf4) {
        const std::size_t len = *p < 0xe0 ? 2 : *p < 0xf0 ? 3 : 4;
        if (static_cast<std::size_t>(end - p) >= len) {
          char32_t cp = 0;
          if (decode_utf8(p, len, cp)) {
            performer.print(cp);
            p += len;
            continue;
          }
        }
      }
    } else if (state_ == State::csi_param || state_ == State::csi_entry) {
      // Digits and separators without a trip through the state machine.
      while (p < end) {
        const std::uint8_t b = *p;
        if (b >= '0' && b <= '9') {
          cur_value_ = std::min<std::uint32_t>(cur_value_ * 10 + (b - '0'), 65535);
          have_param_ = true;
        } else if (b == ';' || b == ':') {
          param_byte(b);
        } else {
          break;
        }
        state_ = State::csi_param;
        ++p;
      }
      if (p == end) break;
    }
    step(performer, *p++);
  }
}

void Parser::utf8_byte(ScreenPerformer& performer, std::uint8_t b) {
  // Lead byte: how many continuation bytes follow and the range allowed for the first one, which
  // rules out overlong forms, surrogates and values above U+10FFFF.
  if (b >= 0xc2 && b <= 0xdf) {
    need_ = 1, cp_ = b & 0x1f, lower_ = 0x80, upper_ = 0xbf;
  } else if (b >= 0xe0 && b <= 0xef) {
    need_ = 2, cp_ = b & 0x0f;
    lower_ = b == 0xe0 ? 0xa0 : 0x80;
    upper_ = b == 0xed ? 0x9f : 0xbf;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need_ = 3, cp_ = b & 0x07;
    lower_ = b == 0xf0 ? 0x90 : 0x80;
    upper_ = b == 0xf4 ? 0x8f : 0xbf;
  } else {
    performer.print(0xfffd);
  }
}

void Parser::control_anywhere(ScreenPerformer& performer, std::uint8_t b) {
  if (b == kEsc) {
    clear_sequence();
    state_ = State::escape;
  } else if (b == kCan || b == kSub) {
    performer.execute(b);
    state_ = State::ground;
  } else {
    performer.execute(b);
  }
}

void Parser::step(ScreenPerformer& performer, std::uint8_t b) {
  switch (state_) {
    case State::ground:
      if (need_ != 0) {
        if (b >= lower_ && b <= upper_) {
          cp_ = (cp_ << 6) | (b & 0x3f);
          lower_ = 0x80, upper_ = 0xbf;
          if (--need_ == 0) performer.print(cp_);
          return;
        }
        // Truncated sequence: it stands for one U+FFFD and this byte starts afresh.
        need_ = 0;
        performer.print(0xfffd);
      }
      if (b >= 0x80) {
        utf8_byte(performer, b);
      } else if (is_c0(b)) {
        control_anywhere(performer, b);
      } else if (b != 0x7f) {
        performer.print_ascii(&b, 1);
      }
      return;

    case State::escape:
      if (is_c0(b)) return control_anywhere(performer, b);
      if (b >= 0x20 && b <= 0x2f) {
        collect(b);
        state_ = State::escape_intermediate;
      } else if (b == '[') {
        state_ = State::csi_entry;
      } else if (b == ']') {
        osc_.clear();
        osc_parts_ = 0;
        state_ = State::osc_string;
      } else if (b == 'P') {
        state_ = State::dcs;
      } else if (b == 'X' || b == '^' || b == '_') {
        state_ = State::sos_pm_apc_string;
      } else if (b >= 0x30 && b <= 0x7e) {
        performer.esc_dispatch({}, b);
        state_ = State::ground;
      }
      return;

    case State::escape_intermediate:
      if (is_c0(b)) return control_anywhere(performer, b);
      if (b >= 0x20 && b <= 0x2f) {
        collect(b);
      } else if (b >= 0x30 && b <= 0x7e) {
        if (intermediate_count_ <= intermediates_.size()) {
          performer.esc_dispatch({intermediates_.data(), intermediate_count_}, b);
        }
        state_ = State::ground;
      }
      return;

    case State::csi_entry:
    case State::csi_param:
    case State::csi_intermediate:
      if (is_c0(b)) return control_anywhere(performer, b);
      if (b >= 0x40 && b <= 0x7e) {
        finish_params();
        const std::size_t n = std::min(intermediate_count_, intermediates_.size());
        performer.csi_dispatch(params_, {intermediates_.data(), n}, b);
        state_ = State::ground;
      } else if (b >= 0x20 && b <= 0x2f) {
        collect(b);
        state_ = State::csi_intermediate;
      } else if (b >= 0x30 && b <= 0x3b) {
        if (state_ == State::csi_intermediate) {
          state_ = State::csi_ignore;
        } else {
          param_byte(b);
          state_ = State::csi_param;
        }
      } else if (b >= 0x3c && b <= 0x3f) {
        if (state_ == State::csi_entry) {
          collect(b);  // private marker
          state_ = State::csi_param;
        } else {
          state_ = State::csi_ignore;
        }
      }
      return;

    case State::csi_ignore:
      if (is_c0(b)) return control_anywhere(performer, b);
      if (b >= 0x40 && b <= 0x7e) state_ = State::ground;
      return;

    case State::dcs:
    case State::sos_pm_apc_string:
      // Consumed without effect up to ST (ESC \), or cancelled by CAN/SUB.
      if (b == kEsc || b == kCan || b == kSub) control_anywhere(performer, b);
      return;

    case State::osc_string:
      if (b == kBel) {
        osc_end(performer);
        state_ = State::ground;
      } else if (b == kEsc) {
        osc_end(performer);  // ESC starts the string terminator
        control_anywhere(performer, b);
      } else if (b == kCan || b == kSub) {
        control_anywhere(performer, b);
      } else if (!is_c0(b)) {
        osc_put(b);
      }
      return;
  }
}

}  // namespace nimbolux::terminal
