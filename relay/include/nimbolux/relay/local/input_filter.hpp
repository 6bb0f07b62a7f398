// Filters the keyboard input of the relay child's own terminal before it reaches the tool:
// the terminal's answers to queries (colours, capabilities, device attributes, window and mode
// reports, focus events) are removed, every Ctrl+G (BEL) is removed and counted as a work-mode
// switch, and everything else passes unchanged and in order.
//
//   FilteredInput in = filter.filter(chunk);   // write in.bytes, switch mode in.mode_toggles times
//   ... stdin quiet for a while ...
//   std::string held = filter.flush();         // a lone Esc, Alt+] …: hand to the tool as typed
//
// The result never depends on how the input was split. A sequence is recognised only within
// kMaxInputSequenceBytes of its introducer, so `pending` stays below that bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbolux::relay {

inline constexpr std::size_t kMaxInputSequenceBytes = 4'096;

struct FilteredInput {
  std::string bytes;
  std::size_t mode_toggles = 0;  // Ctrl+G presses
};

struct LocalInputFilter {
  std::string pending;  // an incomplete sequence and the bytes after it

  FilteredInput filter(std::string_view chunk);

  // The held bytes, unchanged, and nothing held any more. The input thread calls it once the
  // keyboard has been quiet for a while: what waits then was typed, not a terminal's answer.
  std::string flush();

 private:
  std::size_t pending_scanned_ = 0;  // bytes of `pending` known to hold no end of its sequence
};

}  // namespace nimbolux::relay
