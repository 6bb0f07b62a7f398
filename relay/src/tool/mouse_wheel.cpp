/*
 * Follows which mouse reports a terminal program has asked for, and rewrites incoming wheel
 * reports to suit. observe_output reads the program's output and sets flags, encoding() reduces
 * them to one value, and rewrite_app_wheel_reports uses that value on input in SGR form. The flags
 * and any unfinished sequence last between chunks, so output must be fed in order; the rewrite
 * keeps no state.
 */
#include "nimbolux/relay/tool/mouse_wheel.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "local/escape_scan.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::relay {
namespace {

using escape_scan::kEsc;

// A mode sequence ESC [ ? params F: each ";"-separated part of a tracked mode sets its flag.
void apply_mode_sequence(MouseReportModes& m, std::string_view params, char final_byte) {
  // Only h, which sets modes, and l, which resets them, matter. "1000;1006" with h turns on both
  // reporting and sgr.
  if (final_byte != 'h' && final_byte != 'l') return;
  const bool on = final_byte == 'h';
  for (;;) {
    const std::size_t semi = params.find(';');
    const std::string_view part = params.substr(0, semi);
    // These modes share one flag, so the latest h or l among them decides.
    if (part == "9" || part == "1000" || part == "1002" || part == "1003") m.reporting = on;
    if (part == "1006" || part == "1016") m.sgr = on;
    if (part == "1015") m.urxvt = on;
    if (semi == std::string_view::npos) return;
    params.remove_prefix(semi + 1);
  }
}

// Numbers above 65535 are refused, so the narrowing cast loses nothing.
std::optional<std::uint16_t> parse_report_number(std::string_view s) {
  const auto v = protocol::text::parse_u64(s);
  if (!v || *v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

struct WheelReport {
  std::uint16_t button, column, row;
};

std::optional<WheelReport> parse_wheel_body(std::string_view body) {
  if (body.size() > kMaxWheelReportBody || !protocol::text::is_valid_utf8(body)) return std::nullopt;
  std::array<std::string_view, 3> fields;
  std::size_t n = 0;
  for (;;) {
    const std::size_t semi = body.find(';');
    // A fourth field is refused here, before it could be written past the array.
    if (n == fields.size()) return std::nullopt;
    fields[n++] = body.substr(0, semi);
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (n != 3) return std::nullopt;
  const auto button = parse_report_number(fields[0]);
  const auto column = parse_report_number(fields[1]);
  const auto row = parse_report_number(fields[2]);
  // Clearing the lowest bit lets exactly buttons 64 and 65 through; a click such as 0, or 68, is
  // no match.
  if (!button || !column || !row || (*button & ~1u) != 64) return std::nullopt;
  return WheelReport{*button, *column, *row};
}

}  // namespace

std::string_view mouse_report_encoding_name(MouseReportEncoding e) {
  switch (e) {
    case MouseReportEncoding::disabled: return "Disabled";
    case MouseReportEncoding::sgr: return "Sgr";
    case MouseReportEncoding::urxvt: return "Urxvt";
    case MouseReportEncoding::x10: return "X10";
  }
  return "Disabled";
}

// SGR outranks urxvt when both are on, and X10 is what remains when reporting is on with neither.
MouseReportEncoding MouseReportModes::encoding() const {
  if (!reporting) return MouseReportEncoding::disabled;
  if (sgr) return MouseReportEncoding::sgr;
  if (urxvt) return MouseReportEncoding::urxvt;
  return MouseReportEncoding::x10;
}

// Sequences may be split between chunks: an unfinished one waits in pending_tail and is joined to
// the front of the next chunk.
void MouseReportModes::observe_output(std::string_view chunk) {
  std::string joined;
  std::string_view b = chunk;
  if (!pending_tail.empty()) {
    joined = std::move(pending_tail);
    joined.append(chunk);
    b = joined;
  }
  pending_tail.clear();

  std::size_t p = 0;
  if (skipping_long_) {
    // The rest of a mode sequence already past the bound: it is ignored up to its final byte.
    while (p < b.size() && !escape_scan::is_final_byte(b[p])) ++p;
    if (p == b.size()) return;
    skipping_long_ = false;
    ++p;
  }
  while (p < b.size()) {
    if (b[p] != kEsc) {
      ++p;
      continue;
    }
    // Three bytes are needed to recognise ESC [ ?, so a shorter rest waits for the next chunk.
    if (b.size() - p < 3) {
      pending_tail.assign(b.substr(p));
      return;
    }
    if (b[p + 1] != '[' || b[p + 2] != '?') {
      ++p;
      continue;
    }
    std::size_t f = p + 3;
    while (f < b.size() && !escape_scan::is_final_byte(b[f])) ++f;
    if (f == b.size()) {
      // An unfinished sequence is kept only up to the bound, which limits pending_tail; a longer
      // one is skipped to its final byte.
      if (b.size() - p <= kMaxMouseModeSequenceBytes) {
        pending_tail.assign(b.substr(p));
      } else {
        skipping_long_ = true;
      }
      return;
    }
    // The length includes the final byte. A sequence over the bound is ignored here too, so the
    // result does not depend on how the output was split.
    if (f + 1 - p <= kMaxMouseModeSequenceBytes) apply_mode_sequence(*this, b.substr(p + 3, f - p - 3), b[f]);
    p = f + 1;
  }
}

namespace mouse_wheel {

// Rewrites each complete wheel report and copies all other bytes, including clicks and a report
// cut off at the end of input.
WheelRewrite rewrite_app_wheel_reports(std::string_view input, MouseReportEncoding encoding) {
  WheelRewrite out;
  out.bytes.reserve(input.size());
  std::size_t p = 0;
  while (p < input.size()) {
    if (input.size() - p >= 4 && input.compare(p, 3, "\x1b[<") == 0) {
      // Only the first "M" within reach can end a body short enough to look at.
      const std::size_t m = input.substr(0, p + 3 + kMaxWheelReportBody + 1).find('M', p + 3);
      const auto report =
          m == std::string_view::npos ? std::nullopt : parse_wheel_body(input.substr(p + 3, m - p - 3));
      if (report) {
        ++out.reports;
        // Positions count from 1, so a 0 is raised to 1.
        const std::uint16_t col = std::max<std::uint16_t>(report->column, 1);
        const std::uint16_t row = std::max<std::uint16_t>(report->row, 1);
        const std::string tail = std::to_string(col) + ';' + std::to_string(row) + 'M';
        switch (encoding) {
          // The report is counted but writes nothing, so it vanishes from the input.
          case MouseReportEncoding::disabled: break;
          case MouseReportEncoding::sgr:
            out.bytes += "\x1b[<" + std::to_string(report->button) + ';' + tail;
            break;
          case MouseReportEncoding::urxvt:
            out.bytes += "\x1b[" + std::to_string(report->button + 32) + ';' + tail;
            break;
          case MouseReportEncoding::x10:
            // X10 sends single bytes with 32 added: button 64, column 10, row 5 become 96, 42, 37.
            // Capping positions at 223 keeps the sum within 255.
            out.bytes += "\x1b[M";
            out.bytes += static_cast<char>(report->button + 32);
            out.bytes += static_cast<char>(std::min<int>(col, 223) + 32);
            out.bytes += static_cast<char>(std::min<int>(row, 223) + 32);
            break;
        }
        p = m + 1;
        continue;
      }
    }
    out.bytes += input[p];
    ++p;
  }
  return out;
}

}  // namespace mouse_wheel
}  // namespace nimbolux::relay
