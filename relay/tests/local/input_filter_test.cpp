/*
 * Feeds raw keyboard bytes to LocalInputFilter and compares what goes on to the tool, how many
 * Ctrl+G presses were taken out and what is still held back. A call to filter hands over finished
 * input at once and keeps an unfinished sequence in pending, where the next call continues it.
 * Colour, attribute and mode answers and focus reports are dropped, while keys and cursor reports
 * pass. flush stops waiting and releases the held bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbolux/relay/local/input_filter.hpp"

namespace nimbolux::relay {
namespace {

TEST(LocalInputFilter, ReportTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    std::size_t toggles;
  };
  // Literals are split after \x07 where a hex digit such as b follows, because a hex escape takes
  // in as many digits as it finds. ESC [ c passes while ESC [ ? 1 ; 2 c goes, so the final byte
  // alone does not decide.
  const Case cases[] = {
      {"typed text", "hello", "hello", 0},
      {"arrow key", "\x1b[A", "\x1b[A", 0},
      {"function key with modifiers", "\x1b[1;5C", "\x1b[1;5C", 0},
      {"mouse report", "\x1b[<0;10;5M\x1b[<0;10;5m", "\x1b[<0;10;5M\x1b[<0;10;5m", 0},
      {"cursor position report", "\x1b[12;40R", "\x1b[12;40R", 0},
      {"Alt+x", "\x1bx", "\x1bx", 0},
      {"one Ctrl+G", "\x07", "", 1},
      {"three Ctrl+G", "a\x07\x07" "b\x07", "ab", 3},
      {"colour answer, its BEL not counted", "\x1b]11;rgb:0000/0000/0000\x07", "", 0},
      {"colour answer with ST", "x\x1b]10;rgb:ffff/ffff/ffff\x1b\\y", "xy", 0},
      {"DCS answer", "\x1bP1+r544e=787465726d\x1b\\", "", 0},
      {"privacy message", "\x1b^secret\x07", "", 0},
      {"application string", "\x1b_app\x1b\\", "", 0},
      {"primary attributes", "\x1b[?1;2c", "", 0},
      {"secondary attributes", "\x1b[>0;276;0c", "", 0},
      {"bare attributes pass", "\x1b[c", "\x1b[c", 0},
      {"window report", "\x1b[8;40;120t", "", 0},
      {"bare window report passes", "\x1b[t", "\x1b[t", 0},
      {"private t passes", "\x1b[?1t", "\x1b[?1t", 0},
      {"mode report", "\x1b[?2004;1$y", "", 0},
      {"non-private y passes", "\x1b[2y", "\x1b[2y", 0},
      {"terminal parameters", "\x1b[2;1;1;112;112;1;0x", "", 0},
      {"terminal parameters with marks", "\x1b[>1 !\"$';?x", "", 0},
      {"bare x passes", "\x1b[x", "\x1b[x", 0},
      {"x with a letter passes", "\x1b[1ax", "\x1b[1a" "x", 0},
      {"focus in and out", "\x1b[I\x1b[O", "", 0},
      {"focus with parameter passes", "\x1b[1I", "\x1b[1I", 0},
      {"BEL among parameters belongs to the sequence", "\x1b[1\x07m", "\x1b[1\x07m", 0},
      {"ESC ESC [ A", "\x1b\x1b[A", "\x1b\x1b[A", 0},
  };
  for (const Case& c : cases) {
    LocalInputFilter f;
    const FilteredInput out = f.filter(c.in);
    EXPECT_EQ(out.bytes, c.out) << c.name;
    EXPECT_EQ(out.mode_toggles, c.toggles) << c.name;
    // Each input ends on a whole sequence, so a byte left in pending would mean that the filter
    // missed its end.
    EXPECT_EQ(f.pending, "") << c.name;
  }
}

TEST(LocalInputFilter, HoldsIncompleteSequencesUntilCompleted) {
  struct Case {
    std::string first, second, out;
  };
  // In the last row c completes the attributes answer begun in the first read and both halves
  // vanish; the BEL after it stands alone and is removed as a switch, which leaves just a.
  const Case cases[] = {
      {"a\x1b", "[Ab", "a\x1b[Ab"},
      {"a\x1b[", "1;5Cb", "a\x1b[1;5Cb"},
      {"a\x1b]11;rgb:00", "00/0000/0000\x07" "b", "ab"},
      {"a\x1b]11;x\x1b", "\\b", "ab"},
      {"a\x1b[?1;2", "c\x07", "a"},
  };
  for (const Case& c : cases) {
    LocalInputFilter f;
    const FilteredInput one = f.filter(c.first);
    EXPECT_EQ(one.bytes, "a");
    EXPECT_EQ(f.pending, c.first.substr(1));
    const FilteredInput two = f.filter(c.second);
    EXPECT_EQ(one.bytes + two.bytes, c.out);
  }
  // An answer that never ends holds back the input that follows it, up to the bound.
  LocalInputFilter f;
  EXPECT_EQ(f.filter("\x1b]11;").bytes, "");
  EXPECT_EQ(f.filter("typed").bytes, "");
  EXPECT_EQ(f.pending, "\x1b]11;typed");
}

// Mend: an unterminated string or control sequence is recognised only within 4,096 bytes.
TEST(LocalInputFilter, UnterminatedSequencesAreBoundedFromTheirIntroducer) {
  for (const std::string intro : {"\x1b]", "\x1b[", "\x1bP", "\x1b_"}) {
    LocalInputFilter f;
    // Two introducer bytes and the digits stop one byte short of the bound: 2 + 4093 = 4095 of
    // 4,096. A digit ends none of the four sequences.
    const std::string body(kMaxInputSequenceBytes - 3, '1');
    EXPECT_EQ(f.filter(intro + body).bytes, "");
    EXPECT_EQ(f.pending.size(), kMaxInputSequenceBytes - 1);
    const FilteredInput out = f.filter("1x\x07");
    // The extra 1 uses up the bound, so x no longer ends a control sequence and the BEL no longer
    // ends a string: it counts as a Ctrl+G.
    EXPECT_EQ(out.bytes, intro + body + "1x");
    EXPECT_EQ(out.mode_toggles, 1u);
    EXPECT_EQ(f.pending, "");
  }
  // A sequence ending right at the bound is still one.
  LocalInputFilter f;
  // 2 + 4093 + 1 = 4096 bytes; the terminator is part of the count.
  const std::string answer = "\x1b]" + std::string(kMaxInputSequenceBytes - 3, 'a') + "\x07";
  EXPECT_EQ(f.filter(answer).bytes, "");
}

// Mend: a lone Esc, Alt+] or Alt+_ typed by the user is handed on once the keyboard is quiet.
TEST(LocalInputFilter, FlushHandsHeldBytesOnUnchanged) {
  for (const std::string typed : {"\x1b", "\x1b]", "\x1b_abc", "\x1bPq", "\x1b[1;"}) {
    LocalInputFilter f;
    EXPECT_EQ(f.filter(typed).bytes, "");
    EXPECT_EQ(f.flush(), typed);
    EXPECT_EQ(f.pending, "");
    // What comes next is filtered afresh.
    EXPECT_EQ(f.filter("x\x1b[I").bytes, "x");
  }
  LocalInputFilter empty;
  // With nothing held flush returns an empty string, so a caller need not look at pending first.
  EXPECT_EQ(empty.flush(), "");
}

}  // namespace
}  // namespace nimbolux::relay
