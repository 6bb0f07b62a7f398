/*
 * Checks how colour reports and environment hints from a terminal become palettes, mostly on
 * literal input and without a real terminal. Replies are cut into escape strings, their colour
 * texts are parsed, and the results are laid over the light palette. Where no reply exists, a
 * theme hint or a foreground/background variable decides instead, and pipe mode overrides both.
 * The expected values fix that order of precedence and what happens to malformed input, which is
 * dropped rather than guessed at.
 */
#include <gtest/gtest.h>

#include "nimbolux/relay/local/palette.hpp"
#include "terminal_test_support.hpp"

namespace nimbolux::relay::palette {
namespace {

// Splits 0xRRGGBB by shifting; each cast keeps only the low eight bits. For 0xff8800 the shift by
// 8 leaves 0xff88, which the cast cuts to 0x88.
PaletteColor rgb(std::uint32_t v) {
  return PaletteColor::rgb(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v));
}

// The span borrows the characters, so they must outlive it; the literals passed in this file do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Palette, OscRgbTexts) {
  struct Case {
    const char* text;
    std::optional<PaletteColor> colour;
  };
  // A component has one to four hex digits in either case. A single digit is doubled (8 gives 88),
  // and longer ones come out as their leading two here (abc gives ab, 8000 gives 80). An empty or
  // five-digit component, a count other than three, or a prefix not in lower case yields nothing.
  const Case cases[] = {
      {"rgb:f/8/0", rgb(0xff8800)},
      {"rgb:fff/000/abc", rgb(0xff00ab)},
      {"rgb:1e1e/1e1e/2e2e", rgb(0x1e1e2e)},
      {"rgb:FF/0a/C0", rgb(0xff0ac0)},
      {"rgb:ffff/8000/0000", rgb(0xff8000)},
      {"rgb:ff/00/00/00", std::nullopt},
      {"rgb:ff/00", std::nullopt},
      {"rgb:fffff/0/0", std::nullopt},
      {"rgb:/0/0", std::nullopt},
      {"rgb:g/0/0", std::nullopt},
      {"RGB:f/f/f", std::nullopt},
      {"rgba:f/f/f/f", std::nullopt},
      {"#ffffff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_osc_rgb(c.text), c.colour) << c.text;
}

TEST(Palette, EscapeStrings) {
  using V = std::vector<std::string_view>;
  // The literal is broken after \x07 because a hex escape swallows every hex digit behind it, and
  // the b would join it. Text between strings (a, b, c) is dropped, while each result keeps its
  // introducer and its terminator, either BEL or ESC backslash.
  EXPECT_EQ(split_escape_strings("a\x1b]0;t\x07" "b\x1bP1$q\x1b\\c\x1b^x\x07\x1b_y\x07"),
            (V{"\x1b]0;t\x07", "\x1bP1$q\x1b\\", "\x1b^x\x07", "\x1b_y\x07"}));
  // An ESC that does not start ST stays inside the string.
  EXPECT_EQ(split_escape_strings("\x1b]0;a\x1b[b\x07"), (V{"\x1b]0;a\x1b[b\x07"}));
  // An unterminated string ends the scan.
  EXPECT_EQ(split_escape_strings("\x1b]0;a\x07\x1b]2;open \x1b]2;b"), (V{"\x1b]0;a\x07"}));
  // A colour sequence starting with ESC [ is not a string, and a lone ESC at the end opens none.
  EXPECT_EQ(split_escape_strings("\x1b[31m plain \x1b"), V{});
  EXPECT_EQ(split_escape_strings(""), V{});
}

TEST(Palette, Replies) {
  const auto a = parse_color_replies(bytes_of("\x1b]11;rgb:1e1e/1e1e/2e2e\x07"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->background, rgb(0x1e1e2e));
  EXPECT_EQ(a->foreground, rgb(0x000000));
  EXPECT_EQ(a->cursor, rgb(0x000000));
  EXPECT_EQ(a->colors, light_palette().colors);

  // One OSC 4 string may carry several index and colour pairs. An index past 15 ends that string,
  // so 3 is set but 2, which follows 16, is not. An unreadable index or colour costs only its own
  // pair: after "bad" and "nope", entry 6 is still set.
  const auto b = parse_color_replies(
      bytes_of("\x1b]10;rgb:ff/ff/ff\x1b\\\x1b]12;rgb:1/2/3\x07\x1b]4;1;rgb:ff/00/00\x1b\\"
               "\x1b]4;3;rgb:00/00/01;16;rgb:00/ff/00;2;rgb:00/00/ff\x07\x1b]4;bad;rgb:1/1/1;5;nope;6;rgb:6/6/6\x07"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->foreground, rgb(0xffffff));
  EXPECT_EQ(b->cursor, rgb(0x112233));
  EXPECT_EQ(b->colors[1], rgb(0xff0000));
  EXPECT_EQ(b->colors[3], rgb(0x000001));
  EXPECT_EQ(b->colors[2], light_palette().colors[2]);  // after index 16 in the same string
  EXPECT_EQ(b->colors[5], light_palette().colors[5]);
  EXPECT_EQ(b->colors[6], rgb(0x666666));

  EXPECT_EQ(parse_color_replies(bytes_of("")), std::nullopt);
  // Well-terminated strings that yield no colour give no palette at all, rather than a plain light
  // one, so a caller can tell silence from an answer. The last one has a valid colour but opens
  // with ESC P instead of ESC ].
  EXPECT_EQ(parse_color_replies(bytes_of("\x1b]11;rgb:1/2/3/4\x07\x1b]4;16;rgb:1/1/1\x07\x1bP11;rgb:1/1/1\x07")),
            std::nullopt);
  EXPECT_EQ(parse_color_replies(bytes_of("\x1b]11;rgb:1/2/3")), std::nullopt);  // unterminated
}

TEST(Palette, QueryBytes) {
  const auto q = color_query_bytes();
  EXPECT_TRUE(q.starts_with("\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07\x1b]4;0;?\x07\x1b]4;1;?\x07"));
  EXPECT_TRUE(q.ends_with("\x1b]4;15;?\x07"));
  // Three queries for foreground, background and cursor plus sixteen for the ANSI entries, each
  // ended by one BEL.
  EXPECT_EQ(std::count(q.begin(), q.end(), '\x07'), 19);
}

TEST(Palette, ColorFgBg) {
  struct Case {
    const char* value;
    std::optional<std::pair<PaletteColor, PaletteColor>> colours;
  };
  // The last two numbers count, so 1:2:3 gives entries 2 and 3, and "default" is passed over. From
  // 16 on, the colour cube applies: 67 - 16 = 51 = 1*36 + 2*6 + 3, hence 5f, 87, af. From 232 on
  // it is a grey ramp: 8 + 10*(244 - 232) = 128, or 0x80. 300 has no colour and stays an index.
  const Case cases[] = {
      {"15;0", std::pair{rgb(0xf2f2f2), rgb(0x0c0c0c)}},
      {"15;default;0", std::pair{rgb(0xf2f2f2), rgb(0x0c0c0c)}},
      {"0;244", std::pair{rgb(0x0c0c0c), rgb(0x808080)}},
      {"1:2:3", std::pair{rgb(0x13a10e), rgb(0xc19c00)}},
      {"16;231", std::pair{rgb(0x000000), rgb(0xffffff)}},
      {"196;67", std::pair{rgb(0xff0000), rgb(0x5f87af)}},
      {"232;255", std::pair{rgb(0x080808), rgb(0xeeeeee)}},
      {"7;300", std::pair{rgb(0xcccccc), PaletteColor::indexed(300)}},
      {"7", std::nullopt},
      {"7;70000", std::nullopt},
      {"a;b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_colorfgbg(c.value), c.colours) << c.value;
}

TEST(Palette, CorePaletteOrder) {
  const auto p = to_palette_state(fixed_palette(0x010203, 0x040506, 0x070809));
  EXPECT_EQ(p.default_fg, rgb(0x010203));
  EXPECT_EQ(p.default_bg, rgb(0x040506));
  EXPECT_EQ(p.cursor, rgb(0x070809));
  // Fatal on mismatch, since the next checks index up to 15.
  ASSERT_EQ(p.ansi.size(), 16u);
  EXPECT_EQ(p.ansi[0], rgb(0x0c0c0c));
  EXPECT_EQ(p.ansi[15], rgb(0xf2f2f2));
}

TEST(Palette, ThemeHint) {
  EXPECT_EQ(parse_theme_hint(" Dark "), TerminalTheme::Dark);
  EXPECT_EQ(parse_theme_hint("LIGHT\n"), TerminalTheme::Light);
  EXPECT_EQ(parse_theme_hint("solarized"), std::nullopt);
  EXPECT_EQ(parse_theme_hint(""), std::nullopt);
}

TEST(Palette, SourcesWithoutATerminal) {
  testing::CapturePipe pipe;
  TerminalWriter out(pipe.write_fd());
  PaletteSources s;
  // A pipe is not a terminal, so no query may be sent. The sources set below pile up, and each new
  // one must beat those already there.
  s.in_fd = pipe.read_fd();
  s.out = &out;

  EXPECT_EQ(local_terminal_palette(s), (LocalTerminalPalette{to_palette_state(light_palette()), std::nullopt}));
  s.colorfgbg = "15;default;0";
  auto fgbg = local_terminal_palette(s);
  // The variable names no cursor colour, so the cursor takes the foreground's.
  EXPECT_EQ(fgbg.core, to_palette_state(fixed_palette(0xf2f2f2, 0x0c0c0c, 0xf2f2f2)));
  EXPECT_EQ(fgbg.reply, std::nullopt);
  s.theme = " Dark ";
  EXPECT_EQ(local_terminal_palette(s).core, to_palette_state(fixed_palette(0xeeeeee, 0x111111, 0xeeeeee)));
  s.theme = "light";
  EXPECT_EQ(local_terminal_palette(s).core, to_palette_state(fixed_palette(0x000000, 0xffffff, 0x000000)));
  // Pipe mode beats the theme still set above and also fills the reply, though nothing was asked.
  s.pipe_mode = true;
  EXPECT_EQ(local_terminal_palette(s),
            (LocalTerminalPalette{to_palette_state(fixed_palette(0xfbf4ec, 0x0f0b09, 0xf2783f)),
                                  fixed_palette(0xfbf4ec, 0x0f0b09, 0xf2783f)}));
  EXPECT_EQ(pipe.take(), "");  // no terminal, no query
}

TEST(Palette, PipeModeReadsNoVariables) {
  testing::EnvGuard env;
  env.set("NIMBOLUX_GUI_BRIDGE", "PIPE");
  env.set("COLORFGBG", "15;0");
  env.set("NIMBOLUX_TERMINAL_THEME", "dark");
  const auto s = process_palette_sources();
  EXPECT_TRUE(s.pipe_mode);
  EXPECT_EQ(s.theme, std::nullopt);
  EXPECT_EQ(s.colorfgbg, std::nullopt);
  // Without the bridge variable, the two others, still set, are read again.
  env.set("NIMBOLUX_GUI_BRIDGE", std::nullopt);
  const auto t = process_palette_sources();
  EXPECT_FALSE(t.pipe_mode);
  EXPECT_EQ(t.theme, "dark");
  EXPECT_EQ(t.colorfgbg, "15;0");
}

TEST(Palette, ChildColorQueryPalette) {
  const LocalTerminalPalette answered{to_palette_state(dark_palette()), fixed_palette(1, 2, 3)};
  const LocalTerminalPalette silent{to_palette_state(dark_palette()), std::nullopt};
  EXPECT_EQ(child_color_query_palette(answered, tool_profile("shell")), fixed_palette(1, 2, 3));
  EXPECT_EQ(child_color_query_palette(answered, tool_profile("codex")), fixed_palette(1, 2, 3));
  // A real reply serves whatever the tool. Without one, a single tool name, matched in exact case,
  // gets the light palette even though the core palette here is dark; the others get none.
  EXPECT_EQ(child_color_query_palette(silent, tool_profile("codex")), light_palette());
  EXPECT_EQ(child_color_query_palette(silent, tool_profile("Codex")), std::nullopt);
  EXPECT_EQ(child_color_query_palette(silent, tool_profile("claude")), std::nullopt);
}

}  // namespace
}  // namespace nimbolux::relay::palette
