// Mouse-wheel reports from the phone in the encoding the tool asked for. The phone always sends
// SGR reports (ESC [ < button ; column ; row M); the PTY reader follows the mouse modes that the
// tool switches in its output, and the input task rewrites the phone's wheel reports to match,
// or removes them while the tool wants no mouse reports. Other input passes unchanged.
//
//   modes.observe_output(chunk);                         // reader thread, under `mouse_modes`
//   auto enc = modes.encoding();                         // input task, under the same lock
//   WheelRewrite w = mouse_wheel::rewrite_app_wheel_reports(input, enc);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbolux::relay {

// Longest mode sequence (ESC [ ? … final byte) that is tracked; a longer one is ignored,
// however the output was split.
inline constexpr std::size_t kMaxMouseModeSequenceBytes = 64;
// Longest body (between "<" and "M") of a phone report that is looked at.
inline constexpr std::size_t kMaxWheelReportBody = 16;

enum class MouseReportEncoding : std::uint8_t { disabled, sgr, urxvt, x10 };

// "Disabled", "Sgr", "Urxvt", "X10".
std::string_view mouse_report_encoding_name(MouseReportEncoding e);

struct MouseReportModes {
  std::string pending_tail;  // unfinished mode sequence at the end of the last chunk (≤ 64 bytes)
  bool reporting = false;    // 9, 1000, 1002 or 1003 last set
  bool sgr = false;          // 1006 or 1016 last set
  bool urxvt = false;        // 1015 last set

  void observe_output(std::string_view chunk);
  MouseReportEncoding encoding() const;

 private:
  bool skipping_long_ = false;  // inside a mode sequence already too long: skip to its final byte
};

struct WheelRewrite {
  std::string bytes;
  std::size_t reports = 0;  // wheel reports rewritten or removed
};

namespace mouse_wheel {

WheelRewrite rewrite_app_wheel_reports(std::string_view input, MouseReportEncoding encoding);

}  // namespace mouse_wheel
}  // namespace nimbolux::relay
