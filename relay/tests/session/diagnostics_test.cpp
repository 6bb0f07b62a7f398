/*
 * Pins the exact wording of the two diagnostic log lines, one for typed input and one for terminal
 * patches, and the small classifiers that fill them. Lines are mostly compared as whole strings,
 * so field order, spacing and placeholders such as "None" and "-" are part of what is checked. The
 * patch line draws on three sources at once: the raw output bytes, the terminal core and the
 * patch. The cases also hold down which of those bytes may appear in a line.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/relay/session/diagnostics.hpp"

namespace nimbolux::relay::diagnostics {
namespace {

// Returns a view without copying, so the string behind it must outlive the span; the tables and
// literals here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole input has to match: a cut-off "ESC[5" and "ESC[A" with one extra byte are both
// "other".
TEST(Diagnostics, ControlClassTable) {
  struct Case {
    std::string bytes;
    const char* control;
  };
  const Case cases[] = {
      {"\x1b[A", "arrow_up"},   {"\x1b[B", "arrow_down"}, {"\x1b[C", "arrow_right"}, {"\x1b[D", "arrow_left"},
      {"\x1b[5~", "page_up"},   {"\x1b[6~", "page_down"}, {"\x1b[5", "other"},       {"\x1b[Ax", "other"},
      {"\x1bOA", "other"},      {"", "other"},            {"a", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(control_class(bytes_of(c.bytes)), c.control) << c.bytes;
}

TEST(Diagnostics, RawFlagScan) {
  struct Case {
    std::string bytes;
    RawSequenceFlags flags;
  };
  // Flags stand in the order scroll region, scroll, alternate screen. One matching parameter is
  // enough, as in "1047;25", and both the h and l endings count, while an empty parameter spoils
  // the list.
  const Case cases[] = {
      {"", {}},
      {"\x1b[?1049h", {false, false, true}},
      {"\x1b[?1049l", {false, false, true}},
      {"\x1b[?47h", {false, false, true}},
      {"\x1b[?1047;25l", {false, false, true}},
      {"\x1b[?25h", {}},
      {"\x1b[1049h", {}},      // not a private mode
      {"\x1b[?10490h", {}},    // not exactly 1049
      {"\x1b[?1049;h", {}},    // an empty parameter
      {"\x1b[2;20r", {true, false, false}},
      {"\x1b[3S", {false, true, false}},
      {"\x1b[T", {false, true, false}},
      {"ab\x1b[2;20r\x1b[3S\x1b[?1049h", {true, true, true}},
      {"\x1b[2;20", {}},                      // no final byte: the scan ends
      {"\x1b[2;20\x1b[?1049h", {}},            // ESC is not a final byte; "[" (0x5B) is: "2;20\x1b[" ends there
      {"\x1b[5~\x1b[3S", {false, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_raw_flags(bytes_of(c.bytes)), c.flags) << c.bytes;
}

TEST(Diagnostics, InputLineKeepsNoTypedBytes) {
  EXPECT_EQ(terminal_input_diagnostic_line("codex", "phone-1", 7, bytes_of("\x1b[A"), protocol::InputDecision::Accept),
            "terminal_input_diag kind=codex stream=phone-1 input_seq=7 decision=Accept bytes=3 control=arrow_up "
            "raw_preview=-");
  // Seven characters and the carriage return make bytes=8; only the length and the control class
  // depend on what was typed.
  EXPECT_EQ(terminal_input_diagnostic_line("opencode", "legacy", 2, bytes_of("hunter2\r"),
                                           protocol::InputDecision::Duplicate),
            "terminal_input_diag kind=opencode stream=legacy input_seq=2 decision=Duplicate bytes=8 control=other "
            "raw_preview=-");
  EXPECT_EQ(terminal_input_diagnostic_line("x", "s", 0, {}, protocol::InputDecision::Gap),
            "terminal_input_diag kind=x stream=s input_seq=0 decision=Gap bytes=0 control=other raw_preview=-");
}

TEST(Diagnostics, PatchLine) {
  // Nothing is ever fed to this core, so the line reports alt=false and empty histories although
  // the raw bytes contain ESC[?1049h and raise raw_alt.
  terminal::TerminalCore core(terminal::TerminalCoreConfig{"AbC9", 0, 20, 4});
  protocol::TerminalPatchV2 patch;
  patch.terminal_run_id = "AbC9";
  patch.to_state_seq = 12;
  patch.attrs.resize(2);
  // append_rows adds rows, not operations: 3 + 2 = 5, while ops counts all six entries.
  patch.ops.emplace_back(protocol::PatchOpAppendScrollback{std::vector<protocol::TerminalRow>(3)});
  patch.ops.emplace_back(protocol::PatchOpAppendScrollback{std::vector<protocol::TerminalRow>(2)});
  patch.ops.emplace_back(protocol::PatchOpReplaceRow{});
  patch.ops.emplace_back(protocol::PatchOpScrollRegion{0, 3, 1});
  // With two switches in one patch the later one is reported, hence Some(false).
  patch.ops.emplace_back(protocol::PatchOpSwitchAltScreen{true});
  patch.ops.emplace_back(protocol::PatchOpSwitchAltScreen{false});
  const std::string fed = "\x1b[2;3r\x1b[?1049h";
  // Taken from the encoder's own length function, so a change of encoding does not break the
  // expected text.
  const auto plain = protocol::terminal_patch_v2_encoded_len(patch);
  const std::string head = "terminal_patch_diag kind=codex bytes=14 patch_plain_bytes=" + std::to_string(plain) +
                           " seq=12 ops=6 append_rows=5 replace_rows=1 scroll_region_ops=1 switch_alt=Some(false) "
                           "attrs=2 core_history=0 vt_scrollback=0 frozen=false alt=false size=20x4 raw_csi_r=true "
                           "raw_csi_scroll=false raw_alt=true ";
  EXPECT_EQ(terminal_patch_diagnostic_line("codex", bytes_of(fed), core, patch, true),
            head + "raw_preview=1B 5B 32 3B 33 72 1B 5B 3F 31 30 34 39 68");
  // Without the last argument the hex dump gives way to counts per class: 14 bytes are 2 ESC and
  // 12 printable ones.
  EXPECT_EQ(terminal_patch_diagnostic_line("codex", bytes_of(fed), core, patch),
            head + "printable=12 line_space=0 escape=2 control=0 non_ascii=0 raw_preview=-");

  protocol::TerminalPatchV2 empty;
  const auto line = terminal_patch_diagnostic_line("shell", {}, core, empty, true);
  EXPECT_NE(line.find(" ops=0 append_rows=0 replace_rows=0 scroll_region_ops=0 switch_alt=None attrs=0 "),
            std::string::npos);
  // Asking for raw bytes when there are none leaves the preview empty, which differs from the "-"
  // of the default form.
  EXPECT_TRUE(line.ends_with(" raw_csi_r=false raw_csi_scroll=false raw_alt=false raw_preview="));
}

// The echo of a typed password is in the fed bytes; by default none of them
// reaches the line, in hex or as text.
TEST(Diagnostics, PatchLineKeepsNoOutputBytesByDefault) {
  terminal::TerminalCore core(terminal::TerminalCoreConfig{"AbC9", 0, 20, 4});
  protocol::TerminalPatchV2 patch;
  const std::string echo = "S3cr3tPassw0rd-XY\r\n";
  const auto line = terminal_patch_diagnostic_line("codex", bytes_of(echo), core, patch);
  // "53 33" is the hex form of the leading "S3", so a dump of the echo would be found too.
  EXPECT_EQ(line.find("53 33"), std::string::npos) << line;
  EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" printable=17 line_space=2 escape=0 control=0 non_ascii=0 raw_preview=-")) << line;
}

// Null and empty count as no request, and so does "1": a general "on" value does not enable the
// dump.
TEST(Diagnostics, RawBytesOnlyOnTheExplicitAsk) {
  EXPECT_FALSE(raw_output_bytes_requested(nullptr));
  EXPECT_FALSE(raw_output_bytes_requested(""));
  EXPECT_FALSE(raw_output_bytes_requested("1"));
  EXPECT_FALSE(raw_output_bytes_requested("RAW "));
  EXPECT_TRUE(raw_output_bytes_requested("raw"));
}

}  // namespace
}  // namespace nimbolux::relay::diagnostics
