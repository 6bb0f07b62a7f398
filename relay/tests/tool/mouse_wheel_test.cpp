/*
 * Feeds mode switches to MouseReportModes the way a tool's output arrives, whole or in pieces, and
 * compares the encoding it derives. The long-sequence tests also pin the 64-byte limit and what
 * stays in pending_tail. The wheel rewrite is tested apart from this: its table passes an encoding
 * straight to rewrite_app_wheel_reports, so its results do not depend on mode tracking.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbolux/relay/tool/mouse_wheel.hpp"

namespace nimbolux::relay {
namespace {

using mouse_wheel::rewrite_app_wheel_reports;

// Each call starts a fresh tracker and feeds it the chunks in order, so a test chooses where a
// sequence is cut by where it splits the strings.
MouseReportEncoding encoding_after(std::initializer_list<std::string> chunks) {
  MouseReportModes m;
  for (const std::string& c : chunks) m.observe_output(c);
  return m.encoding();
}

TEST(MouseReportModes, FollowsTheToolsModes) {
  using E = MouseReportEncoding;
  EXPECT_EQ(encoding_after({}), E::disabled);
  EXPECT_EQ(encoding_after({"\x1b[?1000h\x1b[?1006h"}), E::sgr);
  // Both parameters of one sequence count: 1000 turns reporting on and 1015 picks the encoding.
  EXPECT_EQ(encoding_after({"\x1b[?1000;1015h"}), E::urxvt);
  EXPECT_EQ(encoding_after({"\x1b[?1000h"}), E::x10);
  EXPECT_EQ(encoding_after({"\x1b[?9h"}), E::x10);
  // 1015 comes last yet sgr stays, so the encoding goes by precedence and not by the latest
  // switch.
  EXPECT_EQ(encoding_after({"\x1b[?1003h\x1b[?1016h\x1b[?1015h"}), E::sgr);
  EXPECT_EQ(encoding_after({"\x1b[?1000h", "\x1b[?1000l"}), E::disabled);
  EXPECT_EQ(encoding_after({"\x1b[?1000h\x1b[?1002l"}), E::disabled);  // one flag for all reporting modes
  // Reporting is still on after 1006 is switched off, so the encoding falls back to x10 and not to
  // disabled.
  EXPECT_EQ(encoding_after({"\x1b[?1000h\x1b[?1006h\x1b[?1006l"}), E::x10);
  EXPECT_EQ(encoding_after({"\x1b[?1005h\x1b[?10000h\x1b[1000h"}), E::disabled);  // untracked and not private
  EXPECT_EQ(encoding_after({"\x1b[?1000p"}), E::disabled);                         // other final byte
  EXPECT_EQ(encoding_after({"\x1b[?10", "06h\x1b[?1000h"}), E::sgr);               // split mode sequence
  EXPECT_EQ(encoding_after({"\x1b", "[", "?", "1", "0", "0", "0", "h"}), E::x10);  // byte by byte
  // A second ESC starts the sequence afresh.
  EXPECT_EQ(encoding_after({"\x1b\x1b[?1000h"}), E::x10);
}

TEST(MouseReportModes, TailStaysBounded) {
  // An unfinished sequence longer than 64 bytes is forgotten, with the rest of it.
  MouseReportModes m;
  m.observe_output("\x1b[?" + std::string(70, '0'));
  EXPECT_EQ(m.pending_tail, "");
  // With its start forgotten, this is plain text and switches nothing.
  m.observe_output("1000h");
  EXPECT_EQ(m.encoding(), MouseReportEncoding::disabled);
  m.observe_output("\x1b[?" + std::string(59, '0') + "1000");  // 66 bytes
  EXPECT_EQ(m.pending_tail, "");
  // The h ends nothing now, but the complete sequence behind it in the same chunk must still be
  // found.
  m.observe_output("h\x1b[?1000h");
  EXPECT_EQ(m.encoding(), MouseReportEncoding::x10);
  // Up to 64 bytes wait for the rest.
  MouseReportModes n;
  n.observe_output("\x1b[?" + std::string(57, '0') + "1000");  // 64 bytes
  EXPECT_EQ(n.pending_tail.size(), 64u);
}

// Mend: a complete sequence over 64 bytes is ignored like an unfinished one, so how the output
// was split never changes the modes.
TEST(MouseReportModes, LongCompleteSequenceIgnoredWholeAsInPieces) {
  // 3 bytes of introducer, 55 zeros and 6 bytes of ";1000h" make 64. The zeros are a parameter of
  // their own, so 1000 is still read as a mode.
  const std::string at_bound = "\x1b[?" + std::string(55, '0') + ";1000h";  // 64 bytes
  const std::string too_long = "\x1b[?" + std::string(56, '0') + ";1000h";  // 65 bytes
  ASSERT_EQ(at_bound.size(), kMaxMouseModeSequenceBytes);
  EXPECT_EQ(encoding_after({at_bound}), MouseReportEncoding::x10);
  EXPECT_EQ(encoding_after({at_bound.substr(0, 63), at_bound.substr(63)}), MouseReportEncoding::x10);
  EXPECT_EQ(encoding_after({too_long}), MouseReportEncoding::disabled);
  // The first piece is exactly 64 bytes and the last byte makes it 65, so the limit has to hold
  // for the joined sequence, not just for each piece.
  EXPECT_EQ(encoding_after({too_long.substr(0, 64), too_long.substr(64)}), MouseReportEncoding::disabled);
  EXPECT_EQ(encoding_after({too_long.substr(0, 3), too_long.substr(3)}), MouseReportEncoding::disabled);
}

TEST(MouseWheel, RewritesWheelReportsForTheEncoding) {
  using E = MouseReportEncoding;
  struct Case {
    const char* name;
    std::string in;
    E enc;
    std::string out;
    // Wheel reports recognised, whether rewritten, left as they were or removed; 0 means the input
    // passed through untouched.
    std::size_t count;
  };
  // X10 adds 32 to each value and sends it as one byte: button 64, column 10, row 5 become 96, 42,
  // 37, and row 224 would give 256, so it is capped at 255. Urxvt adds 32 to the button only, 65
  // to 97, and keeps decimal coordinates. The 16-byte limit counts what lies between "<" and the
  // final M.
  const Case cases[] = {
      {"sgr stays", "\x1b[<64;10;5M", E::sgr, "\x1b[<64;10;5M", 1},
      {"sgr normalised", "\x1b[<+65;010;0M", E::sgr, "\x1b[<65;10;1M", 1},
      {"sgr column 0 becomes 1", "\x1b[<64;0;5M", E::sgr, "\x1b[<64;1;5M", 1},
      {"urxvt", "\x1b[<65;10;5M", E::urxvt, "\x1b[97;10;5M", 1},
      {"x10", "\x1b[<64;10;5M", E::x10, std::string("\x1b[M") + char(96) + char(42) + char(37), 1},
      {"x10 capped", "\x1b[<65;300;224M", E::x10, std::string("\x1b[M") + char(97) + char(255) + char(255), 1},
      {"disabled removes, keeps the rest", "a\x1b[<64;1;1Mb\x1b[<65;2;2M", E::disabled, "ab", 2},
      {"click passes", "\x1b[<0;10;5M", E::x10, "\x1b[<0;10;5M", 0},
      {"shift wheel passes", "\x1b[<68;10;5M", E::disabled, "\x1b[<68;10;5M", 0},
      {"release passes", "\x1b[<64;10;5m", E::disabled, "\x1b[<64;10;5m", 0},
      {"two fields", "\x1b[<64;10M", E::disabled, "\x1b[<64;10M", 0},
      {"four fields", "\x1b[<64;1;1;1M", E::disabled, "\x1b[<64;1;1;1M", 0},
      {"too large a number", "\x1b[<64;65536;1M", E::disabled, "\x1b[<64;65536;1M", 0},
      {"body over 16 bytes", "\x1b[<64;000000000001;1M", E::disabled, "\x1b[<64;000000000001;1M", 0},
      {"body of 16 bytes", "\x1b[<64;00000000001;1M", E::disabled, "", 1},
      {"short tail", "\x1b[<", E::disabled, "\x1b[<", 0},
      {"report after a broken one", "\x1b[<x\x1b[<64;1;1M", E::disabled, "\x1b[<x", 1},
      {"empty", "", E::sgr, "", 0},
  };
  for (const Case& c : cases) {
    const WheelRewrite w = rewrite_app_wheel_reports(c.in, c.enc);
    EXPECT_EQ(w.bytes, c.out) << c.name;
    EXPECT_EQ(w.reports, c.count) << c.name;
  }
  // The wheel rewrite's log line carries these spellings, as in encoding=Urxvt.
  EXPECT_EQ(mouse_report_encoding_name(E::urxvt), "Urxvt");
  EXPECT_EQ(mouse_report_encoding_name(E::x10), "X10");
}

}  // namespace
}  // namespace nimbolux::relay
