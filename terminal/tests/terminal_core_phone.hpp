// A minimal phone-side view for the terminal core's tests: applies snapshots and patches in
// order, refusing anything out of sequence, and compares what it shows with the core.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/plain_msg.hpp"

namespace nimbolux::terminal::testing {

// The span borrows the string's storage and copies nothing, so the string must outlive it. A plain
// literal passed here ends at its first NUL, because string_view measures it that way.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The run id is fixed at "run-1", so a resume or an acknowledgement in the tests must name that id
// to be accepted.
inline TerminalCore make_core(std::uint16_t cols, std::uint16_t rows, std::size_t retained = kDefaultRetainedPatchLimit) {
  return TerminalCore(TerminalCoreConfig{"run-1", retained, cols, rows});
}

// Feeds bytes as one batch, discarding the messages; a feeding error fails the test.
inline void feed(TerminalCore& core, std::string_view bytes) {
  auto batch = core.feed_vt_bytes_transport_batch(bytes_of(bytes));
  // A failed ASSERT leaves feed only, so the calling test runs on after it.
  ASSERT_TRUE(batch.ok()) << batch.error().message;
}

// Every row of a cols x rows screen written with three-byte box-drawing characters, so that one
// large screen outgrows a single transcript fragment.
inline std::string box_drawing_screen(int cols, int rows) {
  std::string out;
  for (int r = 0; r < rows; ++r) {
    // VT cursor positions are 1-based, hence r + 1. Placing each row by address instead of with a
    // newline keeps the last row from scrolling the screen.
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    // The parity of c + r alternates the two characters along rows and columns. An 80 x 24 screen
    // comes to 80 * 24 * 3 = 5,760 bytes of text.
    for (int c = 0; c < cols; ++c) out += (c + r) % 2 ? "\xe2\x94\x80" : "\xe2\x94\x82";
  }
  return out;
}

// std::get throws if the message holds another type, which fails the test. The reference points
// into m, so m must stay alive while it is used.
inline const protocol::TerminalPatchV2& patch_of(const protocol::PlainMsg& m) {
  return std::get<protocol::TerminalPatchV2>(m.value);
}

// Attributes are dropped: two rows with the same text in different colours give equal strings.
inline std::string text_of(const protocol::TerminalRow& row) {
  std::string s;
  for (const protocol::CellRun& run : row.cells)
    for (const protocol::TerminalCell& c : run.cells) s += c.text;
  return s;
}

inline std::string text_of(const core::SharedRow& row) { return text_of(protocol::unpack_row(*row)); }

// The history's rows as they were sent.
inline std::vector<protocol::TerminalRow> history_rows(const TerminalCore& core) {
  const std::vector<core::SharedRow> stored(core.history().begin(), core.history().end());
  return protocol::unpack_rows(stored);
}

// Every message: its size function agrees with its bytes and it fits the relay budget.
inline void expect_within_budget(const std::vector<protocol::PlainMsg>& msgs) {
  for (const protocol::PlainMsg& m : msgs) {
    const std::uint64_t len = protocol::plain_msg_encoded_len(m);
    EXPECT_EQ(len, protocol::encode_plain_msg(m).size()) << m.wire_name();
    EXPECT_LE(len, kTerminalRelayBudget) << m.wire_name();
  }
}

// A snapshot replaces the view, and each patch then moves state_seq forward over a range that must
// start right after it. The attr_id of each run in a row indexes attrs, so the table has to be
// kept in step with the rows.
struct PhoneView {
  bool has_snapshot = false;
  std::string run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0, rows = 0;
  std::string title;
  protocol::CursorState cursor;
  protocol::TerminalModes modes;
  std::vector<protocol::CellAttr> attrs;
  std::vector<protocol::TerminalRow> screen;
  std::vector<protocol::TerminalRow> scrollback;
  // Counts on across snapshots, which do not reset it.
  int bells = 0;

  void apply(const protocol::TerminalSnapshotV2& s) {
    has_snapshot = true;
    run_id = s.terminal_run_id;
    snapshot_id = s.snapshot_id;
    state_seq = s.state_seq;
    cols = s.cols;
    rows = s.rows;
    title = s.title;
    cursor = s.cursor;
    modes = s.modes;
    attrs = s.attrs;
    screen = s.screen_rows;
    if (s.reset_app_cache) scrollback.clear();
    scrollback = s.scrollback_window;
  }

  // The checks on snapshot, sequence and table length all come before the first change, so a patch
  // they refuse leaves the view and state_seq as they were.
  void apply(const protocol::TerminalPatchV2& p) {
    ASSERT_TRUE(has_snapshot);
    ASSERT_EQ(p.base_snapshot_id, snapshot_id);
    // With state_seq at 4, the patch must start at 5. A merged patch covering 5 to 14 is accepted
    // too and leaves state_seq at 14.
    ASSERT_EQ(p.from_state_seq, state_seq + 1);
    ASSERT_GE(p.to_state_seq, p.from_state_seq);
    // With a base length, the patch carries only the entries after that point: a table of 5 with
    // base 3 and 2 new entries is cut to 3 and grows back to 5. Without one, a non-empty list
    // replaces the whole table and an empty list leaves it alone.
    if (p.attrs_base_len) {
      ASSERT_LE(*p.attrs_base_len, attrs.size());
      attrs.resize(*p.attrs_base_len);
      attrs.insert(attrs.end(), p.attrs.begin(), p.attrs.end());
    } else if (!p.attrs.empty()) {
      attrs = p.attrs;
    }
    for (const protocol::PatchOp& op : p.ops) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, protocol::PatchOp::ReplaceRow>) {
              // A failed ASSERT here returns from the visitor lambda only: the row stays as it was
              // and the remaining operations still run.
              ASSERT_LT(v.row, screen.size());
              screen[v.row] = protocol::unpack_row(protocol::packed_or_empty(v.line));
            } else if constexpr (std::is_same_v<T, protocol::PatchOp::SetCursor>) {
              cursor = v.cursor;
            } else if constexpr (std::is_same_v<T, protocol::PatchOp::SetTitle>) {
              title = v.title;
            } else if constexpr (std::is_same_v<T, protocol::PatchOp::SwitchAltScreen>) {
              modes.alt_screen = v.active;
            } else if constexpr (std::is_same_v<T, protocol::PatchOp::SetMode>) {
              (v.mode == protocol::TerminalMode::bracketed_paste ? modes.bracketed_paste : modes.application_cursor) =
                  v.enabled;
            } else if constexpr (std::is_same_v<T, protocol::PatchOp::Bell>) {
              ++bells;
            } else if constexpr (std::is_same_v<T, protocol::PatchOp::AppendScrollback>) {
              for (const auto& row : v.rows) scrollback.push_back(protocol::unpack_row(*row));
            } else {
              ADD_FAILURE() << "operation the core never makes";
            }
          },
          op.value);
    }
    state_seq = p.to_state_seq;
  }

  // Other message types, such as the acknowledgement that precedes a resize snapshot, are passed
  // over without failing.
  void apply(const protocol::PlainMsg& m) {
    if (const auto* s = std::get_if<protocol::TerminalSnapshotV2>(&m.value)) apply(*s);
    else if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&m.value)) apply(*p);
  }
  void apply_all(const std::vector<protocol::PlainMsg>& msgs) {
    for (const auto& m : msgs) apply(m);
  }

  // The view equals the core's emitted view, attributes compared by value.
  void expect_matches(const TerminalCore& core) const {
    // Scrollback, run id, cols, rows and bells are not compared, so a test that depends on them
    // has to check them itself.
    ASSERT_TRUE(has_snapshot);
    EXPECT_EQ(snapshot_id, core.snapshot_id());
    EXPECT_EQ(state_seq, core.state_seq());
    EXPECT_EQ(title, core.title());
    EXPECT_EQ(cursor, core.cursor());
    EXPECT_EQ(modes, core.modes());
    // The sizes must agree before the loop, which uses one index for both screens.
    ASSERT_EQ(screen.size(), core.screen_rows().size());
    for (std::size_t i = 0; i < screen.size(); ++i) {
      const protocol::TerminalRow& mine = screen[i];
      const protocol::TerminalRow theirs = protocol::unpack_row(*core.screen_rows()[i]);
      EXPECT_EQ(mine.line_id, theirs.line_id) << "row " << i;
      EXPECT_EQ(mine.wrapped, theirs.wrapped) << "row " << i;
      ASSERT_EQ(mine.cells.size(), theirs.cells.size()) << "row " << i;
      for (std::size_t r = 0; r < mine.cells.size(); ++r) {
        EXPECT_EQ(mine.cells[r].cells, theirs.cells[r].cells) << "row " << i;
        ASSERT_LT(mine.cells[r].attr_id, attrs.size()) << "row " << i;
        // The two tables may number the same attribute differently, so each id is looked up in its
        // own table. The runs must still split the row at the same cells.
        EXPECT_EQ(attrs[mine.cells[r].attr_id], core.attrs()[theirs.cells[r].attr_id]) << "row " << i;
      }
    }
  }
};

}  // namespace nimbolux::terminal::testing
