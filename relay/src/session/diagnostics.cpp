/*
 * Builds one-line key=value log records for terminal input and terminal patches, with the byte
 * classifiers they need. An input line names its key through control_class; a patch line joins
 * totals over the patch's ops, a snapshot of the core and the flags that scan_raw_flags finds in
 * the fed bytes. Nothing is kept between calls.
 */
#include "nimbolux/relay/session/diagnostics.hpp"

#include <variant>

#include "nimbolux/cli/logging.hpp"
#include "nimbolux/protocol/encoded_size.hpp"

namespace nimbolux::relay::diagnostics {

namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

// 1B 5B 3F then decimal parameters split by ";", one of them 47, 1047 or 1049.
bool is_alt_screen_params(std::string_view params) {
  if (!params.starts_with('?')) return false;
  params.remove_prefix(1);
  // A match cannot return at once, since a later parameter may be malformed: "?1049;25" gives
  // true, "?1049;x" and "?1049;" give false.
  bool found = false;
  for (;;) {
    const auto end = params.find(';');
    const std::string_view p = params.substr(0, end);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (p == "47" || p == "1047" || p == "1049") found = true;
    if (end == std::string_view::npos) return found;
    params.remove_prefix(end + 1);
  }
}

}  // namespace

// The whole buffer has to equal one sequence: two arrow keys in one buffer, or no bytes, give
// "other".
std::string_view control_class(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s == "\x1b[A") return "arrow_up";
  if (s == "\x1b[B") return "arrow_down";
  if (s == "\x1b[C") return "arrow_right";
  if (s == "\x1b[D") return "arrow_left";
  if (s == "\x1b[5~") return "page_up";
  if (s == "\x1b[6~") return "page_down";
  return "other";
}

// One pass sets a flag for each kind of sequence met and clears none. For 1B 5B 3F 31 30 34 39 68
// from i = 0, end stops at 7, the parameters are the 5 bytes "?1049" and alt is set.
RawSequenceFlags scan_raw_flags(std::span<const std::uint8_t> bytes) {
  RawSequenceFlags flags;
  std::size_t i = 0;
  // Written as a sum because size() - 1 would wrap around on an empty span.
  while (i + 1 < bytes.size()) {
    if (bytes[i] != 0x1B || bytes[i + 1] != 0x5B) {
      ++i;
      continue;
    }
    std::size_t end = i + 2;
    while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
    if (end == bytes.size()) break;  // no final byte: the scan ends
    const std::uint8_t final_byte = bytes[end];
    if (final_byte == 'r') flags.csi_r = true;
    if (final_byte == 'S' || final_byte == 'T') flags.csi_scroll = true;
    if (final_byte == 'h' || final_byte == 'l') {
      const std::string_view params(reinterpret_cast<const char*>(bytes.data()) + i + 2, end - i - 2);
      if (is_alt_screen_params(params)) flags.alt = true;
    }
    // Goes on behind the final byte, so a sequence's parameters are not scanned again.
    i = end + 1;
  }
  return flags;
}

std::string terminal_input_diagnostic_line(std::string_view kind, std::string_view stream, std::uint64_t input_seq,
                                           std::span<const std::uint8_t> bytes, protocol::InputDecision decision) {
  std::string line = "terminal_input_diag kind=";
  line += kind;
  line += " stream=";
  line += stream;
  line += " input_seq=" + std::to_string(input_seq);
  line += " decision=";
  line += protocol::to_string(decision);
  line += " bytes=" + std::to_string(bytes.size());
  line += " control=";
  line += control_class(bytes);
  // Typed bytes never reach the log (passwords are typed here too).
  line += " raw_preview=-";
  return line;
}

// A null pointer and any spelling other than lowercase "raw" count as no.
bool raw_output_bytes_requested(const char* debug_value) {
  return debug_value != nullptr && std::string_view(debug_value) == "raw";
}

std::string terminal_patch_diagnostic_line(std::string_view kind, std::span<const std::uint8_t> bytes,
                                           const terminal::TerminalCore& core,
                                           const protocol::TerminalPatchV2& patch, bool raw_bytes) {
  // Counts rows, while the two counters below count ops: appends of 5 and 3 rows give 8.
  std::uint64_t append_rows = 0;
  std::size_t replace_rows = 0;
  std::size_t scroll_region_ops = 0;
  // Stays empty, printed as None, when no op switches screens; with several switches the last one
  // wins.
  std::optional<bool> switch_alt;
  for (const auto& op : patch.ops) {
    if (const auto* a = std::get_if<protocol::PatchOpAppendScrollback>(&op.value)) append_rows += a->rows.size();
    if (std::holds_alternative<protocol::PatchOpReplaceRow>(op.value)) ++replace_rows;
    if (std::holds_alternative<protocol::PatchOpScrollRegion>(op.value)) ++scroll_region_ops;
    if (const auto* s = std::get_if<protocol::PatchOpSwitchAltScreen>(&op.value)) switch_alt = s->active;
  }
  const std::uint64_t plain = protocol::terminal_patch_v2_encoded_len(patch);
  const auto debug = core.debug_snapshot();
  // These flags speak of the given bytes alone and alt of the core's state, so raw_alt=false can
  // stand beside alt=true.
  const auto raw = scan_raw_flags(bytes);

  std::string line = "terminal_patch_diag kind=";
  line += kind;
  line += " bytes=" + std::to_string(bytes.size());
  // A patch that cannot be encoded is logged with length 0, not with the marker value.
  line += " patch_plain_bytes=" + std::to_string(plain == protocol::kCannotEncode ? 0 : plain);
  line += " seq=" + std::to_string(patch.to_state_seq);
  line += " ops=" + std::to_string(patch.ops.size());
  line += " append_rows=" + std::to_string(append_rows);
  line += " replace_rows=" + std::to_string(replace_rows);
  line += " scroll_region_ops=" + std::to_string(scroll_region_ops);
  line += " switch_alt=";
  line += switch_alt ? (*switch_alt ? "Some(true)" : "Some(false)") : "None";
  line += " attrs=" + std::to_string(patch.attrs.size());
  line += " core_history=" + std::to_string(debug.core_history);
  line += " vt_scrollback=" + std::to_string(debug.vt_scrollback);
  line += " frozen=";
  line += flag(debug.frozen);
  line += " alt=";
  line += flag(debug.alt);
  line += " size=" + std::to_string(debug.cols) + "x" + std::to_string(debug.rows);
  line += " raw_csi_r=";
  line += flag(raw.csi_r);
  line += " raw_csi_scroll=";
  line += flag(raw.csi_scroll);
  line += " raw_alt=";
  line += flag(raw.alt);
  // The fed bytes hold the echo of what the phone typed: only their classes,
  // unless the user asked for raw bytes.
  if (raw_bytes) {
    line += " raw_preview=" + cli::logging::format_byte_preview(bytes);
  } else {
    line += " " + cli::logging::format_byte_classes(bytes);
    line += " raw_preview=-";
  }
  return line;
}

}  // namespace nimbolux::relay::diagnostics
