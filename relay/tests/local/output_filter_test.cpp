/*
 * Checks how LocalOutputFilter divides the tool's output into bytes for the local terminal, bytes
 * for the remote one and replies to the tool's own queries. Its fields steer the rules:
 * answer_queries, the PTY size, the host's rows and a palette are set before filter is called.
 * Unfinished sequences stay in pending until a later chunk completes them or the length bound is
 * reached. The last part covers palette lookup and the small helpers that recognise and rewrite
 * mode sequences.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbolux/relay/local/output_filter.hpp"

namespace nimbolux::relay {
namespace {

using palette::ChildColorQueryPalette;
using palette::PaletteColor;

// Each of the 16 entries names its own index, which leads the lookup to the built-in colour for
// that index. Only the three special colours are given as values here.
ChildColorQueryPalette builtin_light_palette() {
  ChildColorQueryPalette p;
  for (std::uint16_t i = 0; i < 16; ++i) p.colors.push_back(PaletteColor::indexed(i));
  p.foreground = PaletteColor::rgb(0, 0, 0);
  p.background = PaletteColor::rgb(0xff, 0xff, 0xff);
  p.cursor = PaletteColor::rgb(0x1e, 0x1e, 0x2e);
  return p;
}

struct Expect {
  const char* name;
  std::string input;
  std::string local;
  std::string remote;
  std::string replies;
};

// One filter serves all cases in turn, so the check on pending also makes sure that no case spills
// over into the next.
void check_cases(LocalOutputFilter& f, const std::vector<Expect>& cases) {
  for (const Expect& c : cases) {
    const FilteredOutput out = f.filter(c.input);
    EXPECT_EQ(out.local, c.local) << c.name;
    EXPECT_EQ(out.remote, c.remote) << c.name;
    EXPECT_EQ(out.query_replies, c.replies) << c.name;
    EXPECT_EQ(f.pending, "") << c.name;
  }
}

TEST(LocalOutputFilter, ControlSequenceRulesWithoutAnswers) {
  LocalOutputFilter f;
  f.pty_cols = 120;
  f.pty_rows = 40;
  // The first two strings are split because 7 is a hex digit. The window size query gets no reply
  // although the size is known, since answer_queries is off. A cursor query still goes to the
  // local terminal, but not to the remote one, so it is not answered twice.
  check_cases(f, {
      {"plain text to both", "hello\r\n", "hello\r\n", "hello\r\n", ""},
      {"ESC and other byte is plain", "\x1b" "7x\x1b=", "\x1b" "7x\x1b=", "\x1b" "7x\x1b=", ""},
      {"alt screen reaches both", "\x1b[?1049h", "\x1b[?1049h", "\x1b[?1049h", ""},
      {"cursor query only local", "\x1b[6n", "\x1b[6n", "", ""},
      {"private cursor query only local", "\x1b[?6n", "\x1b[?6n", "", ""},
      {"window size query nowhere", "\x1b[18t", "", "", ""},
      {"device attributes private dropped", "\x1b[?1;2c", "", "", ""},
      {"focus with another mode", "\x1b[?1004;2004h", "\x1b[?2004h", "\x1b[?2004h", ""},
      {"focus alone disappears", "\x1b[?1004h", "", "", ""},
      {"focus reset alone disappears", "a\x1b[?1004lb", "ab", "ab", ""},
      {"mode request dropped", "\x1b[?2$p", "", "", ""},
      {"window op dropped", "\x1b[8;24;80t", "", "", ""},
      {"bare window op dropped", "\x1b[t", "", "", ""},
      {"private t passes", "\x1b[?5t", "\x1b[?5t", "\x1b[?5t", ""},
      {"primary attributes dropped", "\x1b[c", "", "", ""},
      {"secondary attributes dropped", "\x1b[>c", "", "", ""},
      {"attributes with parameter pass", "\x1b[0c", "\x1b[0c", "\x1b[0c", ""},
      {"colour passes", "\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m", ""},
      {"any byte is a parameter byte", "\x1b[1\n2J", "\x1b[1\n2J", "\x1b[1\n2J", ""},
      {"scroll region without host rows", "\x1b[1;24r", "\x1b[1;24r", "\x1b[1;24r", ""},
  });
}

TEST(LocalOutputFilter, ControlSequenceRulesAnsweringQueries) {
  LocalOutputFilter f;
  f.answer_queries = true;
  f.pty_cols = 120;
  f.pty_rows = 40;
  // An alternate-screen mode is cut out of the remote copy and the other modes stay: ?1049;25l
  // becomes ?25l. Parameters are compared whole, so 10490 is not 1049. The window answer gives
  // rows before columns, 40 then 120.
  check_cases(f, {
      {"alt screen kept locally only", "\x1b[?1049h", "\x1b[?1049h", "", ""},
      {"alt screen and focus", "\x1b[?1049;1004h", "\x1b[?1049h", "", ""},
      {"alt screen with cursor mode", "\x1b[?1049;25l", "\x1b[?1049;25l", "\x1b[?25l", ""},
      {"every alt screen mode", "\x1b[?47;1047;1049;7h", "\x1b[?47;1047;1049;7h", "\x1b[?7h", ""},
      {"cursor query answered", "\x1b[6n", "", "", "\x1b[1;1R"},
      {"private cursor query answered", "\x1b[?6n", "", "", "\x1b[?1;1R"},
      {"window size answered", "\x1b[18t", "", "", "\x1b[8;40;120t"},
      {"focus still stripped", "\x1b[?1004;2004h", "\x1b[?2004h", "\x1b[?2004h", ""},
      {"1049 as a part only", "\x1b[?10490h", "\x1b[?10490h", "\x1b[?10490h", ""},
  });
  // A zero row count means that the size is unknown; the query is still removed, but without a
  // reply.
  f.pty_rows = 0;
  check_cases(f, {{"no size, no window answer", "\x1b[18t", "", "", ""}});
}

TEST(LocalOutputFilter, ScrollRegionReachesATallerLocalTerminal) {
  LocalOutputFilter f;
  f.pty_rows = 24;
  f.host_rows = 40;
  struct Case {
    const char* in;
    const char* local;
  };
  // A bottom row at or below the PTY's last row 24 is moved to the host's 40, so 30 becomes 40 and
  // 20 stays. A missing bottom counts as the last row, and a missing, zero or oversized top
  // becomes 1. A bottom of 99999 leaves the sequence as it was.
  const Case cases[] = {
      {"\x1b[1;24r", "\x1b[1;40r"}, {"\x1b[0r", "\x1b[1;40r"},   {"\x1b[5;20r", "\x1b[5;20r"},
      {"\x1b[r", "\x1b[r"},         {"\x1b[1;2;3r", "\x1b[1;2;3r"}, {"\x1b[3;r", "\x1b[3;40r"},
      {"\x1b[;30r", "\x1b[1;40r"},  {"\x1b[7;99999r", "\x1b[7;99999r"}, {"\x1b[99999;24r", "\x1b[1;40r"},
      {"\x1b[5r", "\x1b[5;40r"},    {"\x1b[?1r", "\x1b[?1r"},
  };
  for (const Case& c : cases) {
    const FilteredOutput out = f.filter(c.in);
    // c.in + 1 skips the ESC, which would disturb the failure message.
    EXPECT_EQ(out.local, c.local) << c.in + 1;
    // Only the local copy is rewritten; the remote one keeps the tool's own region.
    EXPECT_EQ(out.remote, c.in) << c.in + 1;
  }
  f.host_rows = 24;  // not taller: unchanged
  EXPECT_EQ(f.filter("\x1b[1;24r").local, "\x1b[1;24r");
  f.host_rows = 40;
  f.pty_rows = 0;  // no size: unchanged
  EXPECT_EQ(f.filter("\x1b[1;24r").local, "\x1b[1;24r");
}

TEST(LocalOutputFilter, StringSequenceRules) {
  LocalOutputFilter f;
  f.palette = builtin_light_palette();
  const std::string st = "\x1b\\";
  // Replies double each 8-bit value, 1e to 1e1e, and end in BEL even if the query ended in ST.
  // Index 196 is 180 = 5 * 36 into the colour cube, which is full red; 244 is grey 8 + 10 * 12 =
  // 128, hex 80. Index 300 gets the fallback eeeeee, while 70000 gets no reply. The index is
  // repeated as written, so 007 stays 007.
  check_cases(f, {
      {"title only remote", "\x1b]2;title\x07", "", "\x1b]2;title\x07", ""},
      {"icon and title only remote", "\x1b]0;t" + st, "", "\x1b]0;t" + st, ""},
      {"icon only remote", "\x1b]1;t\x07", "", "\x1b]1;t\x07", ""},
      {"working directory to both", "\x1b]7;file://h/p\x07", "\x1b]7;file://h/p\x07", "\x1b]7;file://h/p\x07", ""},
      {"background query answered with BEL", "\x1b]11;?" + st, "", "", "\x1b]11;rgb:ffff/ffff/ffff\x07"},
      {"foreground query", "\x1b]10;?\x07", "", "", "\x1b]10;rgb:0000/0000/0000\x07"},
      {"cursor query", "\x1b]12;?\x07", "", "", "\x1b]12;rgb:1e1e/1e1e/2e2e\x07"},
      {"indexed queries, one past the table", "\x1b]4;1;?;300;?\x07", "", "",
       "\x1b]4;1;rgb:c5c5/0f0f/1f1f\x07\x1b]4;300;rgb:eeee/eeee/eeee\x07"},
      {"index as written", "\x1b]4;007;?\x07", "", "", "\x1b]4;007;rgb:cccc/cccc/cccc\x07"},
      {"cube and grey entries", "\x1b]4;196;?;244;?\x07", "", "",
       "\x1b]4;196;rgb:ffff/0000/0000\x07\x1b]4;244;rgb:8080/8080/8080\x07"},
      {"setting and query mixed: consumed", "\x1b]4;2;rgb:00/00/00;3;?\x07", "", "",
       "\x1b]4;3;rgb:c1c1/9c9c/0000\x07"},
      {"empty index is a query, unanswered", "\x1b]4;;?\x07", "", "", ""},
      {"index past 16 bits unanswered", "\x1b]4;70000;?\x07", "", "", ""},
      {"colour setting passes", "\x1b]4;1;rgb:00/00/00\x07", "\x1b]4;1;rgb:00/00/00\x07",
       "\x1b]4;1;rgb:00/00/00\x07", ""},
      {"other query dropped", "\x1b]52;c;?\x07", "", "", ""},
      {"capability request dropped", "\x1bP+q544e\x07", "", "", ""},
      {"setting request dropped", "\x1bP$qm" + st, "", "", ""},
      {"other DCS to both", "\x1bPabc" + st, "\x1bPabc" + st, "\x1bPabc" + st, ""},
      {"ESC inside a string", "\x1b]7;a\x1bxb\x07", "\x1b]7;a\x1bxb\x07", "\x1b]7;a\x1bxb\x07", ""},
  });
}

TEST(LocalOutputFilter, ColourQueriesWithoutPaletteAreRemoved) {
  LocalOutputFilter f;
  // The queries vanish even though there is nothing to answer with; neither terminal gets to see
  // them.
  check_cases(f, {
      {"background", "\x1b]11;?\x1b\\", "", "", ""},
      {"indexed", "\x1b]4;1;?\x07", "", "", ""},
  });
}

TEST(LocalOutputFilter, HoldsIncompleteSequencesUntilTheNextChunk) {
  LocalOutputFilter f;
  f.answer_queries = true;
  FilteredOutput a = f.filter("ab\x1b[");
  EXPECT_EQ(a.local, "ab");
  EXPECT_EQ(f.pending, "\x1b[");
  FilteredOutput b = f.filter("6nc");
  // The reply is 1;1 although ab was printed before the query: the filter does not follow the
  // cursor.
  EXPECT_EQ(b.query_replies, "\x1b[1;1R");
  EXPECT_EQ(b.local, "c");

  // The last tail ends in an ESC that may be the first half of the ST terminator, so it has to be
  // held as well.
  for (const std::string tail : {"\x1b", "\x1b[?", "\x1b]11;?", "\x1bP+q", "\x1b]0;x\x1b"}) {
    LocalOutputFilter g;
    EXPECT_EQ(g.filter("x" + tail).local, "x");
    EXPECT_EQ(g.pending, tail);
  }
}

TEST(LocalOutputFilter, ResolvesPaletteColours) {
  ChildColorQueryPalette p;
  // An empty palette has no foreground, and the lookup falls back to eeeeee.
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::default_color()), (Rgb{0xee, 0xee, 0xee}));
  p.foreground = PaletteColor::indexed(9);
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::default_color()), (Rgb{0xe7, 0x48, 0x56}));
  // Entry 0 refers to itself and ends at the built-in colour 0; entry 2 leads to entry 1 and its
  // 1, 2, 3.
  p.colors = {PaletteColor::indexed(0), PaletteColor::rgb(1, 2, 3), PaletteColor::indexed(1)};
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(0)), (Rgb{0x0c, 0x0c, 0x0c}));  // entry is itself
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(2)), (Rgb{1, 2, 3}));           // through entry 1
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(16)), (Rgb{0, 0, 0}));
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(231)), (Rgb{0xff, 0xff, 0xff}));
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(232)), (Rgb{8, 8, 8}));
  // The grey steps are 8 + 10 * (index - 232), so 255 gives 8 + 230 = 238, hex ee.
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(255)), (Rgb{0xee, 0xee, 0xee}));
  // Past the last index the result is the fixed fallback, not the foreground, which is index 9 at
  // this point.
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(256)), (Rgb{0xee, 0xee, 0xee}));
  // A loop through the table ends at depth 9.
  p.colors = {PaletteColor::indexed(1), PaletteColor::indexed(0)};
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::indexed(0)), (Rgb{0xee, 0xee, 0xee}));
  p.foreground = PaletteColor::default_color();
  // The depth is checked first: at depth 9 even a plain RGB value gives the fallback.
  EXPECT_EQ(resolve_palette_rgb(p, PaletteColor::rgb(9, 8, 7), 9), (Rgb{0xee, 0xee, 0xee}));
}

TEST(LocalOutputFilter, HelperSequences) {
  EXPECT_TRUE(is_alt_screen_mode_sequence("\x1b[?47h"));
  EXPECT_TRUE(is_alt_screen_mode_sequence("\x1b[?1;1047l"));
  // Only the final bytes h and l set or reset a mode, and the ? is required as well.
  EXPECT_FALSE(is_alt_screen_mode_sequence("\x1b[?1049p"));
  EXPECT_FALSE(is_alt_screen_mode_sequence("\x1b[1049h"));
  // An empty parameter list has nothing to strip and stays. Once the sole mode was 1004 there is
  // no sequence left to send, and the result is nullopt.
  EXPECT_EQ(strip_focus_reporting_mode("\x1b[?h"), "\x1b[?h");
  EXPECT_EQ(strip_focus_reporting_mode("\x1b[?1004;h"), "\x1b[?h");
  EXPECT_EQ(strip_focus_reporting_mode("\x1b[?1004;1004l"), std::nullopt);
  EXPECT_EQ(strip_focus_reporting_mode("\x1b[?25;1004;7h"), "\x1b[?25;7h");
}

// Mend: an unterminated OSC or CSI no longer holds back all later output for good.
TEST(LocalOutputFilter, UnterminatedSequencesAreBoundedFromTheirIntroducer) {
  for (const std::string intro : {"\x1b]", "\x1b[", "\x1bP"}) {
    LocalOutputFilter f;
    // Just within the bound the sequence is still awaited.
    const std::string body(kMaxOutputSequenceBytes - 3, '1');
    FilteredOutput a = f.filter(intro + body);
    EXPECT_EQ(a.local, "");
    // 2 + (bound - 3) = bound - 1 bytes, all of them held.
    EXPECT_EQ(f.pending.size(), kMaxOutputSequenceBytes - 1);
    // One more byte without an end: the introducer is plain text and scanning resumes.
    FilteredOutput b = f.filter("1after\x1b[?1004h");
    // The local terminal never sees the ESC: it would read the rest as the sequence after all.
    EXPECT_EQ(b.local, intro.substr(1) + body + "1after");
    // The remote copy keeps the ESC. The focus sequence at the end is missing from both copies,
    // which shows that scanning went on after the plain text.
    EXPECT_EQ(b.remote, intro + body + "1after");
    EXPECT_EQ(f.pending, "");
  }
  // A sequence that ends exactly at the bound is recognised.
  LocalOutputFilter f;
  // Four bytes of introducer and code, bound - 5 letters and the BEL add up to exactly the bound.
  const std::string title = "\x1b]2;" + std::string(kMaxOutputSequenceBytes - 5, 't') + "\x07";
  ASSERT_EQ(title.size(), kMaxOutputSequenceBytes);
  const FilteredOutput out = f.filter(title);
  EXPECT_EQ(out.local, "");
  EXPECT_EQ(out.remote, title);
  // One byte longer and it is plain text (its BEL included).
  const std::string longer = "\x1b]2;" + std::string(kMaxOutputSequenceBytes - 4, 't') + "\x07";
  // The local copy loses only its ESC; the rest appears as ordinary text.
  EXPECT_EQ(f.filter(longer).local, longer.substr(1));
}

// The tool cannot speak for the child: its pairing-URL and remote-size
// sequences reach neither terminal, whatever their terminator or length.
TEST(LocalOutputFilter, TheToolsCopiesOfTheChildsOwnSequencesGoNowhere) {
  // The letters alone fill the bound, so this string cannot be recognised as a sequence.
  const std::string padded_url = "\x1b]9779;nimbolux://pair?relay=evil" + std::string(kMaxOutputSequenceBytes, 'a') + "\x07";
  const struct {
    std::string in;
    std::string local;
    std::string remote;
  } cases[] = {
      {"a\x1b]9780;3;2\x07" "b", "ab", "ab"},
      {"a\x1b]9779;nimbolux://pair?relay=evil\x1b\\b", "ab", "ab"},
      {"\x1b]9780\x07\x1b]9779\x07", "", ""},
      // Other codes that begin with the same digits stay.
      {"\x1b]97801;x\x07", "\x1b]97801;x\x07", "\x1b]97801;x\x07"},
      {"\x1b]978;x\x07", "\x1b]978;x\x07", "\x1b]978;x\x07"},
  };
  // A new filter for each case, so nothing held from one can complete another.
  for (const auto& c : cases) {
    LocalOutputFilter f;
    const FilteredOutput out = f.filter(c.in);
    EXPECT_EQ(out.local, c.local) << c.in;
    EXPECT_EQ(out.remote, c.remote) << c.in;
  }
  // Split across reads.
  LocalOutputFilter f;
  std::string local;
  // The first cut falls inside the number, so the code can be judged only once the pieces are
  // joined in pending.
  for (std::string piece : {"x\x1b]97", "80;3;", "2\x07y"}) local += f.filter(piece).local;
  EXPECT_EQ(local, "xy");
  // Longer than any recognised sequence: no ESC reaches the local terminal, so
  // it never reads a pairing URL there.
  LocalOutputFilter g;
  EXPECT_EQ(g.filter(padded_url).local.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace nimbolux::relay
