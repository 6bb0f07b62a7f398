/*
 * Supplies the table of terminal fixtures: a screen size, a ring limit, the bytes to feed and the
 * exact dump text that must come out. The table tests pass each entry to render, which turns
 * capture on, feeds the bytes through a parser into a fresh screen and compares the dump as one
 * string. The same input is also fed byte by byte and in random chunks, so a fixture must not
 * depend on where reads end. Entries share no state, so their order does not matter, but a change
 * to the dump format touches nearly all expected texts.
 */
#include "screen_cases.hpp"

#include <initializer_list>

namespace nimbolux::terminal::testing {

namespace {

// These are macros, not constants, because adjacent string literals join only at compile time,
// after escapes have been read. That keeps a hex escape from swallowing what follows: ESC "c" is
// two bytes, while "\x1bc" in one literal would be read as a single, too large escape. Some inputs
// split a literal for the same reason, as where "b" follows the bytes of a wide character.
#define ESC "\x1b"
// Positions in the sequences count from one, while the dump's cursor counts from zero. CSI "3;2Hb"
// therefore draws b in row 2, column 1, and leaves the cursor at column 2. A zero or missing
// parameter acts as one, and positions past the edge are held at the last row or column: on 4 by
// 3, "9;99H" lands on row 2, column 3. With origin mode on, rows are counted from the top of the
// scroll region instead.
#define CSI "\x1b["
// A string opened by this runs until BEL or ESC "\\", and both endings are covered. Only numbers 0
// and 2 set a title in these cases; 1, 22 and 52 leave the dump unchanged. A title with a further
// semicolon is refused and the earlier one stays, so "0;first" followed by "2;a;b" still dumps
// "title first". A CAN byte drops the string, and the text after it is drawn as usual.
#define OSC "\x1b]"

// Joins the expected dump from its lines. A row stands between bars with its trailing default
// cells left out, so "||" is an empty row, and a "+" after the bar marks a row that wrapped. Cells
// erased with a background colour are not default and show as spaces, as in "|   |". The cursor
// line gives row and column, and a column equal to the width means a wrap is pending: "abcde" on
// five columns ends at "cursor 0 5".
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  // The last line gets its newline too, because the comparison is of whole strings and the dump
  // ends that way. A line such as "pen bold" or "region 0 2" appears only when that state differs
  // from the default, so the expected text must leave it out otherwise.
  for (const auto& l : ls) out += l + '\n';
  return out;
}

// Builds long parameter lists for the limit of 32 values; a count of zero or less gives an empty
// string. In the forty-value SGR case, 31 times "2;" and then "4;" fill the 32 places, so the
// result is dim and underline. The eight values after them are 7 and 1 in turn, and would show as
// inverse or bold if they were acted on.
std::string repeat(const std::string& s, int n) {
  std::string out;
  // The counts passed in are exact for a reason. Thirty times "1;" followed by "38:2:1:2:3" puts
  // the start of the colour group at value 31, so the limit of 32 falls inside the group. The
  // whole group is then skipped and only bold remains, which one value more or less in front would
  // no longer test in the same way.
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Each entry gives name, columns, rows, ring limit, input and expected dump; columns come before
// rows here, the reverse of the Screen constructor. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores. Inputs written as plain
// literals become strings up to the first NUL, so a fixture that needs a zero byte has to build
// its string with a length.
std::vector<DumpCase> dump_cases() {
  // Capture and ring are separate. "abcdefg" on 3 by 2 wraps twice, and the g pushes "abc" off the
  // top: it is captured with width 3 and its wrap mark, and enters the ring only if the limit is
  // above zero. A region that starts at the top but ends early captures without using the ring,
  // and one starting lower captures nothing. Deleting the top line captures in such a partial
  // region but not with the full one. The edits are traced likewise: "abcdef" becomes "ab  cd"
  // after "2@", "ab cd" after "P" and "ab  d" after "2X".
  return {
      // Drawing and wrapping
      {"exact_width_leaves_pending_wrap", 5, 3, 0, "abcde", lines({"|abcde|", "||", "||", "cursor 0 5"})},
      {"next_char_wraps_and_marks_row", 5, 3, 0, "abcdef", lines({"|abcde|+", "|f|", "||", "cursor 1 1"})},
      {"carriage_return_keeps_row_unwrapped", 5, 3, 0, "abcde\r\nf", lines({"|abcde|", "|f|", "||", "cursor 1 1"})},
      {"wrap_at_bottom_captures_and_rings", 3, 2, 10, "abcdefg",
       lines({"|def|+", "|g|", "cursor 1 1", "scrollback 1", "captured 3 |abc|+"})},
      {"wrap_at_bottom_without_ring", 3, 2, 0, "abcdefg",
       lines({"|def|+", "|g|", "cursor 1 1", "captured 3 |abc|+"})},
      {"wide_at_last_column_leaves_empty_cell_unwrapped", 4, 2, 0, "abc\xe4\xb8\xad",
       lines({"|abc|", "|\xe4\xb8\xad|", "cursor 1 2"})},
      {"wide_after_full_row_marks_wrapped", 4, 2, 0, "abcd\xe4\xb8\xad",
       lines({"|abcd|+", "|\xe4\xb8\xad|", "cursor 1 2"})},
      {"narrow_over_left_half_leaves_space", 4, 1, 0, "\xe4\xb8\xad" CSI "1Gx", lines({"|x |", "cursor 0 1"})},
      {"narrow_over_right_half_clears_left", 4, 1, 0, "\xe4\xb8\xad" CSI "2Gx", lines({"| x|", "cursor 0 2"})},
      {"wide_over_wide_pair_shifted", 5, 1, 0, "a\xe4\xb8\xad" CSI "1G\xe6\x96\x87",
       lines({"|\xe6\x96\x87|", "cursor 0 2"})},
      {"width_three_on_two_columns", 2, 2, 0, "\xe1\x9f\x98x",
       lines({"|\xe1\x9f\x98|+", "|x|", "cursor 1 1", "captured 2 ||"})},
      {"wide_on_one_column_screen", 1, 2, 0, "\xe4\xb8\xadx",
       lines({"|\xe4\xb8\xad|+", "|x|", "cursor 1 1", "captured 1 ||"})},
      {"combining_dropped_at_line_start", 3, 1, 0, "\xcc\x81", lines({"||", "cursor 0 0"})},
      {"combining_on_empty_cell_gets_space", 3, 1, 0, CSI "3G\xcc\x81", lines({"|  \xcc\x81|", "cursor 0 2"})},
      {"combining_after_wrap_joins_row_above", 3, 2, 0, "abcd\r\xcc\x81",
       lines({"|abc\xcc\x81|+", "|d|", "cursor 1 0"})},
      {"combining_on_wide_cell", 4, 1, 0, "\xe4\xb8\xad\xcc\x81", lines({"|\xe4\xb8\xad\xcc\x81|", "cursor 0 2"})},
      {"invalid_utf8_and_replacement_draw_nothing", 5, 1, 0,
       "a\xff\xc3(\xe2\x82\xef\xbf\xbd\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80" "b", lines({"|a(b|", "cursor 0 3"})},
      {"c1_code_points_draw_nothing", 5, 1, 0, "a\xc2\x9b" "1mb", lines({"|a1mb|", "cursor 0 4"})},

      // Scrolling, regions and capture
      {"region_from_top_captures_but_keeps_ring", 3, 4, 10, CSI "1;3ra\r\nb\r\nc\r\nd",
       lines({"|b|", "|c|", "|d|", "||", "cursor 2 1", "region 0 2", "captured 3 |a|"})},
      {"region_below_top_captures_nothing", 3, 4, 10, CSI "2;4ra\r\nb\r\nc\r\nd",
       lines({"||", "|b|", "|c|", "|d|", "cursor 3 1", "region 1 3"})},
      {"dl_at_top_of_partial_region_captures", 3, 4, 10, "ab\r\ncd" CSI "1;3r" CSI "M",
       lines({"|cd|", "||", "||", "||", "cursor 0 0", "region 0 2", "captured 3 |ab|"})},
      {"dl_with_full_region_does_not_capture", 3, 4, 10, "ab\r\ncd" CSI "H" CSI "M",
       lines({"|cd|", "||", "||", "||", "cursor 0 0"})},
      {"blank_row_is_captured", 3, 2, 0, CSI "S", lines({"||", "||", "cursor 0 0", "captured 3 ||"})},
      {"erase_with_background_is_captured", 3, 2, 0, CSI "41m" CSI "2J" CSI "S",
       lines({"|   |", "  attrs 0-2 bg=1", "||", "cursor 0 0", "pen bg=1", "captured 3 |   |",
              "  attrs 0-2 bg=1"})},
      {"su_three_captures_three", 2, 4, 0, "a\r\nb\r\nc\r\nd" CSI "3S",
       lines({"|d|", "||", "||", "||", "cursor 3 1", "captured 2 |a|", "captured 2 |b|", "captured 2 |c|"})},
      {"sd_inserts_at_top", 2, 3, 0, "a\r\nb\r\nc" CSI "T", lines({"||", "|a|", "|b|", "cursor 2 1"})},
      {"lf_below_region_on_last_row_stays", 2, 3, 0, CSI "1;2r" CSI "3;1Ha\nb",
       lines({"||", "||", "|ab|", "cursor 2 2", "region 0 1"})},
      {"il_inside_region", 1, 4, 0, "a\r\nb\r\nc\r\nd" CSI "1;3r" CSI "2;1H" CSI "L",
       lines({"|a|", "||", "|b|", "|d|", "cursor 1 0", "region 0 2"})},
      {"il_below_region", 1, 4, 0, "a\r\nb\r\nc\r\nd" CSI "1;2r" CSI "4;1H" CSI "L",
       lines({"|a|", "|c|", "|d|", "||", "cursor 3 0", "region 0 1"})},
      {"dl_inside_region", 1, 4, 0, "a\r\nb\r\nc\r\nd" CSI "1;3r" CSI "2;1H" CSI "M",
       lines({"|a|", "|c|", "||", "|d|", "cursor 1 0", "region 0 2"})},
      {"dl_outside_region_ignored", 1, 4, 0, "a\r\nb\r\nc\r\nd" CSI "1;2r" CSI "4;1H" CSI "M",
       lines({"|a|", "|b|", "|c|", "|d|", "cursor 3 0", "region 0 1"})},
      {"ri_on_row_zero_above_region_scrolls_region", 1, 4, 0, "a\r\nb\r\nc\r\nd" CSI "3;4r" CSI "H" ESC "M",
       lines({"|a|", "|b|", "||", "|c|", "cursor 0 0", "region 2 3"})},
      {"ri_at_top_scrolls_down", 1, 3, 0, "a\r\nb\r\nc" CSI "H" ESC "M", lines({"||", "|a|", "|b|", "cursor 0 0"})},
      {"ri_elsewhere_moves_up", 1, 3, 0, "a\r\nb" ESC "M", lines({"|a|", "|b|", "||", "cursor 0 1"})},
      {"decstbm_without_params_restores_and_homes", 2, 4, 0, CSI "2;3r" CSI "3;2H" CSI "r",
       lines({"||", "||", "||", "||", "cursor 0 0"})},
      {"decstbm_top_not_above_bottom_is_full", 2, 6, 0, CSI "3;3H" CSI "5;5r",
       lines({"||", "||", "||", "||", "||", "||", "cursor 0 0"})},
      {"origin_mode_counts_from_region", 2, 4, 0, CSI "2;3r" CSI "?6h" CSI "1;1Ha" CSI "9;1Hb",
       lines({"||", "|a|", "|b|", "||", "cursor 2 1", "region 1 2", "modes origin"})},

      // Cursor motion
      {"cup_row_col_forms", 4, 3, 0, CSI "0;0Ha" CSI "3;2Hb" CSI "9;99Hc" CSI "38;5Hd" CSI "12345;1He",
       lines({"|a|", "||", "|eb d|", "cursor 2 1"})},
      {"cuu_zero_and_missing_mean_one", 3, 4, 0, CSI "4;1H" CSI "0A" CSI "A",
       lines({"||", "||", "||", "||", "cursor 1 0"})},
      {"cup_zero_column_is_first", 3, 4, 0, CSI "3;0H", lines({"||", "||", "||", "||", "cursor 2 0"})},
      {"huge_parameter_saturates", 5, 2, 0, CSI "99999999999C" CSI "70000B", lines({"||", "||", "cursor 1 4"})},
      {"bs_at_margins", 5, 1, 0, "\babcde\bx", lines({"|abcdx|", "cursor 0 5"})},
      {"ht_stops_at_last_column", 80, 1, 0, "\ta" CSI "79G\tb",
       lines({"|" + std::string(8, ' ') + "a" + std::string(70, ' ') + "b|", "cursor 0 80"})},
      {"ht_from_last_column_stays", 80, 1, 0, CSI "80G\t", lines({"||", "cursor 0 79"})},
      {"cnl_cpl_vpa_cha", 5, 4, 0, "ab" CSI "2E" "c" CSI "F" "d" CSI "4d" CSI "3G" "e",
       lines({"|ab|", "|d|", "|c|", "|  e|", "cursor 3 3"})},
      {"decsc_decrc_restore_position_and_pen", 3, 3, 0, CSI "2;2H" CSI "1m" ESC "7" CSI "0m" CSI "H" ESC "8x",
       lines({"||", "| x|", "  attrs 1 bold", "||", "cursor 1 2", "pen bold"})},

      // Erasing, insertion, deletion
      {"ed2_uses_background_and_keeps_cursor", 3, 2, 0, "ab" CSI "44m" CSI "2J",
       lines({"|   |", "  attrs 0-2 bg=4", "|   |", "  attrs 0-2 bg=4", "cursor 0 2", "pen bg=4"})},
      {"ed3_does_nothing", 3, 2, 0, "ab" CSI "3J", lines({"|ab|", "||", "cursor 0 2"})},
      {"ed0_from_cursor", 3, 3, 0, "abc\r\ndef\r\nghi" CSI "2;2H" CSI "J",
       lines({"|abc|", "|d|", "||", "cursor 1 1"})},
      {"ed1_to_cursor", 3, 3, 0, "abc\r\ndef\r\nghi" CSI "2;2H" CSI "1J",
       lines({"||", "|  f|", "|ghi|", "cursor 1 1"})},
      {"decsed_private_form", 3, 2, 0, "abc\r\ndef" CSI "1;2H" CSI "?J", lines({"|a|", "||", "cursor 0 1"})},
      {"el0_from_cursor", 5, 1, 0, "abcde" CSI "3G" CSI "K", lines({"|ab|", "cursor 0 2"})},
      {"el1_to_cursor", 5, 1, 0, "abcde" CSI "3G" CSI "1K", lines({"|   de|", "cursor 0 2"})},
      {"el2_whole_row", 5, 1, 0, "abcde" CSI "3G" CSI "2K", lines({"||", "cursor 0 2"})},
      {"el_on_last_column_unwraps", 3, 2, 0, "abcd" CSI "1;3H" CSI "K", lines({"|ab|", "|d|", "cursor 0 2"})},
      {"ich_dch_ech", 6, 1, 0, "abcdef" CSI "3G" CSI "2@" CSI "P" CSI "2X", lines({"|ab  d|", "cursor 0 2"})},
      {"ich_on_right_half_keeps_pair", 6, 1, 0, "\xe4\xb8\xad\xe6\x96\x87" CSI "2G" CSI "@",
       lines({"|\xe4\xb8\xad \xe6\x96\x87|", "cursor 0 1"})},
      {"ich_cuts_wide_at_last_column", 4, 1, 0, "ab\xe4\xb8\xad" CSI "1G" CSI "@", lines({"| ab|", "cursor 0 0"})},
      {"dch_dissolves_wide_pair", 5, 1, 0, "a\xe4\xb8\xad" "b" CSI "2G" CSI "P", lines({"|a b|", "cursor 0 1"})},
      {"ech_on_right_half_dissolves_pair", 4, 1, 0, "\xe4\xb8\xadx" CSI "2G" CSI "X", lines({"|  x|", "cursor 0 1"})},
      {"ich_unwraps_row", 3, 2, 0, "abcd" CSI "1;2H" CSI "@", lines({"|a b|", "|d|", "cursor 0 1"})},

      // SGR
      {"sgr_bad_index_abandons_rest", 2, 1, 0, CSI "1;38;5;300;4mx", lines({"|x|", "  attrs 0 bold", "cursor 0 1", "pen bold"})},
      {"sgr_256_colour_short_forms", 3, 1, 0, CSI "38;5;255m" CSI "48;5;0mx" CSI "38;5;256my" CSI "48;5;0007mz",
       lines({"|xyz|", "  attrs 0-1 fg=255,bg=0 2 fg=255,bg=7", "cursor 0 3", "pen fg=255,bg=7"})},
      {"sgr_256_colour_with_more_values", 2, 1, 0, CSI "38;5;9;1mx" CSI "48;5;3;4my",
       lines({"|xy|", "  attrs 0 bold,fg=9 1 bold,underline,fg=9,bg=3", "cursor 0 2", "pen bold,underline,fg=9,bg=3"})},
      {"sgr_colon_colour_space_form_skipped", 2, 1, 0, CSI "38:2::10:20:30;1mx",
       lines({"|x|", "  attrs 0 bold", "cursor 0 1", "pen bold"})},
      {"sgr_colon_forms", 2, 1, 0, CSI "38:5:100;48:2:1:2:3mx",
       lines({"|x|", "  attrs 0 fg=100,bg=#010203", "cursor 0 1", "pen fg=100,bg=#010203"})},
      {"sgr_colon_value_over_255_abandons", 2, 1, 0, CSI "1;38:5:256;4mx",
       lines({"|x|", "  attrs 0 bold", "cursor 0 1", "pen bold"})},
      {"sgr_semicolon_rgb", 2, 1, 0, CSI "38;2;10;20;30;4mx",
       lines({"|x|", "  attrs 0 underline,fg=#0a141e", "cursor 0 1", "pen underline,fg=#0a141e"})},
      {"sgr_missing_colour_abandons", 2, 1, 0, CSI "4;48;2;1;2mx",
       lines({"|x|", "  attrs 0 underline", "cursor 0 1", "pen underline"})},
      {"sgr_reset_forms", 4, 1, 0, CSI "1ma" CSI "mb" CSI "3mc" CSI "0md",
       lines({"|abcd|", "  attrs 0 bold 2 italic", "cursor 0 4"})},
      {"sgr_flags_and_bright_colours", 2, 1, 0, CSI "2;1;3;4;7;95;104mx" CSI "22;23;24;27;39;49my",
       lines({"|xy|", "  attrs 0 bold,italic,underline,inverse,fg=13,bg=12", "cursor 0 2"})},
      {"sgr_dim_replaces_bold", 2, 1, 0, CSI "1;2;31;42mx", lines({"|x|", "  attrs 0 dim,fg=1,bg=2", "cursor 0 1", "pen dim,fg=1,bg=2"})},
      {"sgr_unknown_values_skipped", 2, 1, 0, CSI "5;6;8;9;21;4:3;3mx",
       lines({"|x|", "  attrs 0 italic", "cursor 0 1", "pen italic"})},
      {"sgr_forty_values_act_on_first_32", 2, 1, 0, CSI + repeat("2;", 31) + "4;" + repeat("7;1;", 3) + "7;1mx",
       lines({"|x|", "  attrs 0 dim,underline", "cursor 0 1", "pen dim,underline"})},
      {"sgr_group_cut_at_value_limit_is_skipped", 2, 1, 0, CSI + repeat("1;", 30) + "38:2:1:2:3mx",
       lines({"|x|", "  attrs 0 bold", "cursor 0 1", "pen bold"})},
      {"decset_forty_values_act_on_first_32", 2, 1, 0, CSI "?" + repeat("1;", 31) + "25;" + repeat("2004;", 7) + "47l",
       lines({"||", "cursor 0 0", "modes hide-cursor"})},
      {"decset_forty_values_first_32_set", 2, 1, 0, CSI "?" + repeat("1000;", 31) + "2004;" + repeat("1;", 7) + "47h",
       lines({"||", "cursor 0 0", "modes bracketed-paste mouse-press-release"})},
      {"csi_with_other_marker_ignored", 2, 1, 0, CSI ">1mx" CSI "?1mx", lines({"|xx|", "cursor 0 2"})},

      // Modes
      {"mouse_reset_of_other_mode_keeps_current", 2, 1, 0, CSI "?1000h" CSI "?1002l" CSI "?1006h" CSI "?1005l",
       lines({"||", "cursor 0 0", "modes mouse-press-release mouse-sgr"})},
      {"mouse_reset_of_current_mode", 2, 1, 0, CSI "?9h" CSI "?9l" CSI "?1005h" CSI "?1005l", lines({"||", "cursor 0 0"})},
      {"keypad_cursor_keys_paste", 2, 1, 0, ESC "=" CSI "?1h" CSI "?2004h",
       lines({"||", "cursor 0 0", "modes app-cursor app-keypad bracketed-paste"})},
      {"decset_colon_parameter_skipped_alone", 2, 1, 0, CSI "?2004h" CSI "?25:1;2004l", lines({"||", "cursor 0 0"})},
      {"alt_screen_never_captures", 3, 2, 0, CSI "?1049ha\r\nb\r\nc",
       lines({"|b|", "|c|", "cursor 1 1", "modes alt-screen"})},
      {"leave_alt_then_hide_cursor", 3, 2, 0, "ab" CSI "?1049hxy" CSI "?1049;25l",
       lines({"|ab|", "||", "cursor 0 2", "modes hide-cursor"})},
      {"alt_1049_restores_pen", 3, 1, 0, CSI "31ma" CSI "?1049h" CSI "32mb" CSI "?1049lc",
       lines({"|ac|", "  attrs 0-1 fg=1", "cursor 0 2", "pen fg=1"})},
      {"alt_47_keeps_contents", 2, 2, 0, CSI "?47hx" CSI "?47l" CSI "?47h",
       lines({"|x|", "||", "cursor 0 1", "modes alt-screen"})},
      {"alt_1049_clears_alternate_grid", 2, 2, 0, CSI "?47hx" CSI "?47l" CSI "?1049h",
       lines({"||", "||", "cursor 0 0", "modes alt-screen"})},

      // Titles, bells, strings, resets
      {"osc_title_with_semicolon_keeps_previous", 2, 1, 0, OSC "0;first\a" OSC "2;a;b\a",
       lines({"||", "cursor 0 0", "title first"})},
      {"osc_title_ended_by_st", 2, 1, 0, OSC "2;caf\xc3\xa9" ESC "\\", lines({"||", "cursor 0 0", "title caf\xc3\xa9"})},
      {"osc_other_numbers_ignored", 2, 1, 0, OSC "1;icon\a" OSC "52;c;aGk=\a" OSC "22;x\a", lines({"||", "cursor 0 0"})},
      {"osc_cancelled_by_can", 2, 1, 0, OSC "2;lost\x18x", lines({"|x|", "cursor 0 1"})},
      {"bel_and_visual_bell", 2, 1, 0, "\a", lines({"||", "cursor 0 0", "bell"})},
      {"esc_g_rings", 2, 1, 0, ESC "g", lines({"||", "cursor 0 0", "bell"})},
      {"strings_consumed", 5, 1, 0, ESC "P1$rjunk\a" ESC "\\a" ESC "_apc\a" ESC "\\b" ESC "^pm" ESC "\\" ESC "Xsos" ESC "\\c",
       lines({"|abc|", "cursor 0 3"})},
      {"ignored_sequences_change_nothing", 5, 1, 0,
       "ab" CSI "5;5f" CSI "6n" CSI "c" CSI ">c" CSI "8;50;100t" ESC "(0qq" ESC "D" ESC "E" CSI "!p",
       lines({"|abqq|", "cursor 0 4"})},
      {"can_aborts_csi", 5, 1, 0, "ab" CSI "31\x18mx", lines({"|abmx|", "cursor 0 4"})},
      {"control_inside_csi_is_executed", 5, 2, 0, "ab" CSI "2\r\nC" "x", lines({"|ab|", "|  x|", "cursor 1 3"})},
      {"ris_resets_screen_keeps_title", 3, 2, 10,
       "ab\r\ncd\r\n" CSI "?25l" CSI "?1h" CSI "1m" OSC "2;t\a" "\a" ESC "c",
       lines({"||", "||", "cursor 0 0", "title t", "reset"})},
  };
}

}  // namespace nimbolux::terminal::testing
