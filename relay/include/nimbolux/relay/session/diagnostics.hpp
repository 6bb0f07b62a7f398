// One-line texts for the relay session's log while terminal diagnostics are
// on: per terminal input event and per terminal patch. They only format; callers decide when and at which level.
// No typed bytes reach the log: an input line carries counts and the control
// class only, a patch line counts and byte classes unless raw bytes are asked for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nimbolux/protocol/input_dedupe.hpp"
#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/terminal/terminal_core.hpp"

namespace nimbolux::relay::diagnostics {

// "arrow_up", "arrow_down", "arrow_right", "arrow_left", "page_up",
// "page_down" for exactly those keys' bytes, else "other".
std::string_view control_class(std::span<const std::uint8_t> bytes);

struct RawSequenceFlags {
  bool csi_r = false;       // a CSI ending in "r" (scroll region)
  bool csi_scroll = false;  // a CSI ending in "S" or "T"
  bool alt = false;         // a private mode 47/1047/1049 set or reset
  bool operator==(const RawSequenceFlags&) const = default;
};
RawSequenceFlags scan_raw_flags(std::span<const std::uint8_t> bytes);

// "terminal_input_diag kind={} stream={} input_seq={} decision={} bytes={} control={} raw_preview=-".
std::string terminal_input_diagnostic_line(std::string_view kind, std::string_view stream, std::uint64_t input_seq,
                                           std::span<const std::uint8_t> bytes, protocol::InputDecision decision);

// True only for the debug variable's value "raw": the user's explicit ask to
// log the first bytes of the tool's output (which echo what was typed).
bool raw_output_bytes_requested(const char* debug_value);

// "terminal_patch_diag kind={} bytes={} … raw_alt={} printable={} … non_ascii={} raw_preview=-";
// with raw_bytes "… raw_alt={} raw_preview={hex of the first 32 bytes}".
std::string terminal_patch_diagnostic_line(std::string_view kind, std::span<const std::uint8_t> bytes,
                                           const terminal::TerminalCore& core,
                                           const protocol::TerminalPatchV2& patch, bool raw_bytes = false);

}  // namespace nimbolux::relay::diagnostics
