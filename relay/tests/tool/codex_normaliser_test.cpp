/*
 * Feeds hand-built terminal output through CodexWelcomeNormalizer and compares the exact bytes
 * that come back. Helpers draw a welcome card 49 columns wide, and the tests check where a card
 * may start, how long it is held, how it is redrawn for another width and when it is passed on
 * untouched. Because the filter keeps state between calls, a test makes a fresh one wherever an
 * earlier stream must not affect the result. The last tests call the redraw and text helpers
 * directly, without a filter.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbolux/relay/tool/codex_normaliser.hpp"

namespace nimbolux::relay {
namespace {

// Each of these box-drawing characters is three UTF-8 bytes but one column, so byte sizes can't
// stand in for widths.
const std::string kTL = "\xe2\x95\xad", kTR = "\xe2\x95\xae", kBL = "\xe2\x95\xb0", kBR = "\xe2\x95\xaf";
const std::string kV = "\xe2\x94\x82", kH = "\xe2\x94\x80";

// The std::string fill constructor repeats a single char only, hence this loop for multi-byte
// border characters.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// codex's card as it draws it for a 50-column terminal.
std::string welcome_card(const std::string& title = ">_ OpenAI Codex") {
  // The title may have at most 46 bytes: the padding is an unsigned subtraction, which would wrap
  // to a huge count beyond that.
  return "\x1b[2m" + kTL + repeat(kH, 47) + kTR + "\x1b[0m\r\n" +           //
         kV + " " + title + std::string(46 - title.size(), ' ') + kV + "\r\n" +  //
         kV + " \x1b[1mmodel:\x1b[0m gpt" + std::string(35, ' ') + kV + "\r\n" +  //
         "\x1b[2m" + kBL + repeat(kH, 47) + kBR + "\x1b[0m\r\n";
}

std::string feed(CodexWelcomeNormalizer& n, const std::string& s, std::uint16_t cols = 80) {
  return n.filter(s, cols);
}

TEST(CodexWelcomeNormalizer, RedrawsTheCardAtEightyColumns) {
  CodexWelcomeNormalizer n(true);
  const std::string out = feed(n, "\n" + welcome_card() + "after");
  // At 80 columns the card spans 79: 77 between the borders plus the two borders. The title row
  // fills its 77 with 16 columns of text and 78 - 17 = 61 spaces.
  const std::string expected =
      // The style before the corner passed before the card was held.
      "\n\x1b[2m\r" + kTL + repeat(kH, 77) + kTR + "\x1b[0m\r\n" +
      kV + " >_ OpenAI Codex" + std::string(78 - 17, ' ') + "\x1b[0m\x1b[2m" + kV + "\x1b[0m\r\n" +
      kV + " \x1b[1mmodel:\x1b[0m gpt" + std::string(78 - 12, ' ') + "\x1b[0m\x1b[2m" + kV + "\x1b[0m\r\n" +
      "\x1b[2m" + kBL + repeat(kH, 77) + kBR + "\x1b[0m\r\n" + "after";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(n.normalized_cards, 1u);
  EXPECT_FALSE(n.capturing);
}

TEST(CodexWelcomeNormalizer, WhereACardMayStart) {
  struct Case {
    const char* name;
    std::string before;
    bool captured;
  };
  // A start needs a line without visible text, reached by a line feed or by moving to row 1,
  // column 1. Styles and a carriage return don't spoil it.
  const Case cases[] = {
      {"very first output", "", false},
      {"after cursor home", "\x1b[H", true},
      {"after 1;1H", "\x1b[1;1H", true},
      {"after ;f", "\x1b[;f", true},
      {"after 1H", "\x1b[1H", true},
      {"after 5;1H", "\x1b[5;1H", false},
      {"after 1;1;1H", "\x1b[1;1;1H", false},
      {"the last position counts", "\x1b[H\x1b[2;3H", false},
      {"the last position counts, home", "\x1b[2;3H\x1b[H\x1b[2m", true},
      {"after a line feed", "text\n", true},
      {"after a line feed and styles", "text\n\x1b[2m\r", true},
      {"after visible text", "text\n  x", false},
      {"home after visible text", "x\x1b[H", false},
  };
  for (const Case& c : cases) {
    CodexWelcomeNormalizer n(true);
    const std::string out = feed(n, c.before + welcome_card());
    EXPECT_EQ(n.normalized_cards, c.captured ? 1u : 0u) << c.name;
    if (!c.captured) {
      EXPECT_EQ(out, c.before + welcome_card()) << c.name;
    }
  }
}

TEST(CodexWelcomeNormalizer, HoldsTheCardUntilTheLineAfterItsBottom) {
  const std::string card = welcome_card();
  const std::string input = "\n" + card + "$ ";
  CodexWelcomeNormalizer whole(true);
  const std::string expected = feed(whole, input);
  CodexWelcomeNormalizer n(true);
  std::string out;
  const std::size_t corner = input.find(kTL);
  // The line feed put before the card shifts it by one, so card.size() is the index in `input` of
  // the card's final line feed.
  const std::size_t last_lf = card.size();
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::string piece = feed(n, input.substr(i, 1));
    // Feeding single bytes also splits the corner, whose first byte must already be held back.
    // Pieces from the final line feed on are checked only through the joined output.
    if (i >= corner && i < last_lf) {
      EXPECT_EQ(piece, "") << i;
    }
    out += piece;
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(n.normalized_cards, 1u);
}

TEST(CodexWelcomeNormalizer, CutsWideContentAndDropsAStraddlingWideCharacter) {
  struct Case {
    const char* name;
    std::string content;
    std::string kept;
  };
  // C = 10: content W = 8 columns.
  const Case cases[] = {
      {"fits", " ab", " ab    "},
      {"cut", " abcdefghij", " abcdef"},
      {"wide fits", " \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6", " \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"},
      {"wide straddles", " a\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", " a\xe4\xb8\xad\xe6\x96\x87 "},
      {"combining mark is free", " e\xcc\x81", " e\xcc\x81     "},
      {"other escapes dropped", " a\x1b]8;;u\x07" "b\x1b[3C", " ab    "},
      {"invalid byte kept, no width", " a\xff", " a\xff     "},
  };
  for (const Case& c : cases) {
    // The " tail" after the right border must vanish in the redraw. At 10 columns each row keeps 7
    // columns of content, so a wide character that would need columns 7 and 8 gives way to one
    // space.
    const std::string card = kTL + kH + kTR + "\n" + kV + c.content + kV + " tail\n" + kV + " OpenAI Codex\n" +
                             kBL + kH + kBR + "\n";
    const std::string out = redraw_welcome_card(card, 10);
    const std::string line = kV + c.kept + "\x1b[0m\x1b[2m" + kV + "\x1b[0m\n";
    // The leading line feed ties the match to the start of a row.
    EXPECT_NE(out.find("\n" + line), std::string::npos) << c.name << ": " << out;
  }
  // Borders are C − 3 wide plus corners; a line with another first character stays.
  const std::string card = kTL + "x" + kTR + "\r\n  plain\n" + kBL + kBR;
  // The top border gets 4 - 3 = 1 dash. The bottom one has no line feed after it and comes back as
  // it was.
  EXPECT_EQ(redraw_welcome_card(card, 4), "\r" + kTL + kH + kTR + "\x1b[0m\r\n  plain\n" + kBL + kBR);
}

TEST(CodexWelcomeNormalizer, CardsThatAreNotRedrawn) {
  {
    CodexWelcomeNormalizer n(true);
    const std::string other = welcome_card(">_ Something");
    EXPECT_EQ(feed(n, "\n" + other), "\n" + other);
    EXPECT_EQ(n.normalized_cards, 0u);
  }
  {
    CodexWelcomeNormalizer n(true);
    EXPECT_EQ(feed(n, "\n" + welcome_card(), 3), "\n" + welcome_card());
    // Three columns leave no room to redraw, yet the card still counts although its bytes are
    // unchanged.
    EXPECT_EQ(n.normalized_cards, 1u);
  }
  {
    CodexWelcomeNormalizer n(false);
    EXPECT_EQ(feed(n, "\n" + welcome_card()), "\n" + welcome_card());
    EXPECT_EQ(n.normalized_cards, 0u);
  }
}

TEST(CodexWelcomeNormalizer, ReleasesACardPastItsBound) {
  CodexWelcomeNormalizer n(true);
  EXPECT_EQ(feed(n, "\n"), "\n");
  // The corner's bytes count towards the bound, so this fills it exactly; the next byte releases
  // everything unaltered.
  const std::string body(kMaxWelcomeCardBytes - kTL.size(), 'x');
  EXPECT_EQ(feed(n, kTL + body), "");
  EXPECT_EQ(n.card.size(), kMaxWelcomeCardBytes);
  EXPECT_EQ(feed(n, "y"), kTL + body + "y");
  EXPECT_FALSE(n.capturing);
  EXPECT_EQ(n.line.size(), kMaxTrackedLineBytes);
  // A card now may not start on this line: it has visible text.
  EXPECT_EQ(feed(n, welcome_card()), welcome_card());
}

TEST(CodexWelcomeNormalizer, FinishReturnsWhatIsHeld) {
  CodexWelcomeNormalizer n(true);
  // These two bytes could begin a corner, so they are held until more input or finish() settles
  // it.
  EXPECT_EQ(feed(n, "a\n\xe2\x95"), "a\n");
  EXPECT_EQ(n.finish(), "\xe2\x95");
  EXPECT_EQ(feed(n, kTL + "partial"), "");
  EXPECT_EQ(n.finish(), kTL + "partial");
  EXPECT_FALSE(n.capturing);
  // finish() empties the held bytes but keeps the position state, which is why the second card
  // start was still captured after the first finish().
  EXPECT_TRUE(n.seen_line_feed);
  EXPECT_EQ(n.finish(), "");
}

TEST(CodexWelcomeNormalizer, TextHelpers) {
  // The literals are split because a hex escape would swallow a following b, c, d or 7 as another
  // digit. Carriage returns, complete escapes and the invalid byte go; the unfinished escape at
  // the end stays.
  EXPECT_EQ(visible_text("\x1b[1ma\r\n\x1b]0;t\x07" "b\x1b" "7c\xff" "d\x1b["), "a\nbcd\x1b[");
  EXPECT_EQ(visible_text("\x1bPx\x1b\\\xe2\x94\x82"), kV);
  const auto c = decode_utf8_char("\xe2\x94\x82z");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ch, U'\u2502');
  EXPECT_EQ(c->len, 3u);
  // Rejected in turn: a truncated sequence, an overlong zero, the surrogate U+D800 and empty
  // input.
  EXPECT_FALSE(decode_utf8_char("\xe2\x94"));
  EXPECT_FALSE(decode_utf8_char("\xc0\x80"));
  EXPECT_FALSE(decode_utf8_char("\xed\xa0\x80"));
  EXPECT_FALSE(decode_utf8_char(""));
}

}  // namespace
}  // namespace nimbolux::relay
