/*
 * Rebuilds a terminal view from decoded messages and refuses those that break the protocol's
 * rules. apply_encoded decodes and hands over to apply_message, which picks the function for the
 * kind of message. A snapshot must come first: it sets the run, the snapshot id and the state
 * number that patches and transcript pages are checked against. Patches run their operations
 * through OpApplier on a PatchView copy, which is moved into the phone only after everything has
 * passed. Transcript entries are kept apart from the screen, and complete_frames joins their
 * fragments afterwards.
 */
#include "nimbolux/terminal/testing/terminal_applier.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace nimbolux::terminal::testing {
namespace {

using protocol::CellAttr;
using protocol::CellRun;
using protocol::PatchOp;
using protocol::TerminalCell;
using protocol::TerminalRow;

std::string str(std::uint64_t v) { return std::to_string(v); }

// Counts cells and not their widths; check_row compares this number with the columns.
std::size_t cell_count(const TerminalRow& row) {
  std::size_t n = 0;
  for (const CellRun& run : row.cells) n += run.cells.size();
  return n;
}

// Every run names an entry of the table and holds at least one cell of a known width; a
// screen row also fits the width.
Result<void> check_row(const TerminalRow& row, std::size_t table_len, std::size_t max_cells, const std::string& where) {
  // Callers rely on this check before they use attr_id as an index. A row without runs passes and
  // stands for a blank line, and `where` only labels the error.
  for (const CellRun& run : row.cells) {
    if (run.attr_id >= table_len)
      return fail(where + ": attr_id " + str(run.attr_id) + " outside a table of " + str(table_len));
    if (run.cells.empty()) return fail(where + ": empty cell run");
    for (const TerminalCell& c : run.cells)
      if (c.width > 2) return fail(where + ": cell width " + str(c.width));
  }
  if (cell_count(row) > max_cells)
    return fail(where + ": " + str(cell_count(row)) + " cells in a row of " + str(max_cells) + " columns");
  return {};
}

// Id 0 may repeat because it marks rows without an identity, such as the several blank rows one
// scroll_region can leave.
Result<void> check_screen_ids(const std::vector<TerminalRow>& screen) {
  std::set<std::uint64_t> seen;
  for (const TerminalRow& row : screen)
    if (row.line_id != 0 && !seen.insert(row.line_id).second)
      return fail("line id " + str(row.line_id) + " appears twice on the screen");
  return {};
}

// One entry per column: the attribute index and the cell.
using Columns = std::vector<std::pair<std::uint32_t, TerminalCell>>;

// Gives exactly `cols` entries, so operations can address a cell by its column. With cols = 5, a
// run "ab" of attribute 3 becomes two cells of 3 and three blanks of attribute 0; cells past the
// width are dropped.
Columns spread(const TerminalRow& row, std::size_t cols) {
  Columns out;
  out.reserve(cols);
  for (const CellRun& run : row.cells)
    for (const TerminalCell& c : run.cells)
      if (out.size() < cols) out.emplace_back(run.attr_id, c);
  while (out.size() < cols) out.emplace_back(0, TerminalCell{" ", 1});
  return out;
}

// The reverse of spread: neighbours with the same attribute join into one run, and trailing blanks
// of attribute 0 are dropped. Blanks of another attribute stay, since they may show a background.
// Columns with attributes 1, 1, 2, 0, 0 whose last two are blank give two runs.
std::vector<CellRun> gather(Columns cols) {
  while (!cols.empty() && cols.back().first == 0 && cols.back().second == TerminalCell{" ", 1}) cols.pop_back();
  std::vector<CellRun> runs;
  for (auto& [attr, cell] : cols) {
    if (runs.empty() || runs.back().attr_id != attr) runs.push_back(CellRun{attr, {}});
    runs.back().cells.push_back(std::move(cell));
  }
  return runs;
}

// The parts of the view a patch changes; the scrollback only grows, so its new rows wait
// aside until the whole patch has applied.
struct PatchView {
  std::uint16_t cols = 0;
  std::vector<CellAttr> attrs;
  std::vector<TerminalRow> screen;
  protocol::CursorState cursor;
  protocol::TerminalModes modes;
  protocol::PaletteState palette;
  std::string title;
  std::uint64_t bells = 0;
  // Held in the order of the operations; apply_patch moves them behind the phone's scrollback at
  // the end.
  std::vector<TerminalRow> appended;
};

// std::visit picks the overload for each operation. All of them work on the same PatchView, so an
// operation sees the results of those before it. One that fails may leave the view half changed,
// which is harmless because apply_patch then discards it.
struct OpApplier {
  PatchView& p;

  Result<void> screen_row(std::uint16_t row, const char* op) {
    if (row >= p.screen.size())
      return fail(std::string(op) + " row " + str(row) + " outside a screen of " + str(p.screen.size()) + " rows");
    return {};
  }

  Result<void> operator()(const PatchOp::PutCells& op) {
    NIMBOLUX_CHECK(screen_row(op.row, "put_cells"));
    TerminalRow patch_row{0, false, op.cells};
    // No width limit here, because cells past the right edge are dropped below and not refused. At
    // width 80 and col 78, three cells fill columns 78 and 79 and the third is lost.
    NIMBOLUX_CHECK(check_row(patch_row, p.attrs.size(), SIZE_MAX, "put_cells"));
    TerminalRow& row = p.screen[op.row];
    Columns cols = spread(row, p.cols);
    std::size_t at = op.col;
    for (const CellRun& run : op.cells)
      for (const TerminalCell& c : run.cells) {
        if (at < cols.size()) cols[at] = {run.attr_id, c};
        ++at;
      }
    // Only the cells change; the row keeps its line id and wrapped flag.
    row.cells = gather(std::move(cols));
    return {};
  }
  Result<void> operator()(const PatchOp::ClearRange& op) {
    NIMBOLUX_CHECK(screen_row(op.row, "clear_range"));
    if (op.attr_id >= p.attrs.size()) return fail("clear_range attr_id " + str(op.attr_id) + " outside the table");
    TerminalRow& row = p.screen[op.row];
    Columns cols = spread(row, p.cols);
    // The range is cut at the screen's width, and one with col_end at or before col_start changes
    // nothing.
    for (std::size_t c = op.col_start; c < op.col_end && c < cols.size(); ++c) cols[c] = {op.attr_id, TerminalCell{" ", 1}};
    row.cells = gather(std::move(cols));
    return {};
  }
  Result<void> operator()(const PatchOp::ReplaceRow& op) {
    NIMBOLUX_CHECK(screen_row(op.row, "replace_row"));
    TerminalRow line = protocol::unpack_row(protocol::packed_or_empty(op.line));
    NIMBOLUX_CHECK(check_row(line, p.attrs.size(), p.cols, "replace_row " + str(op.row)));
    // Unlike put_cells, this takes the whole row, with the line id and wrapped flag it brings.
    p.screen[op.row] = std::move(line);
    return {};
  }
  Result<void> operator()(const PatchOp::ScrollRegion& op) {
    if (op.top > op.bottom || op.bottom >= p.screen.size())
      return fail("scroll_region " + str(op.top) + ".." + str(op.bottom) + " outside the screen");
    auto first = p.screen.begin() + op.top;
    auto last = p.screen.begin() + op.bottom + 1;
    const std::size_t height = static_cast<std::size_t>(last - first);
    // Limited to the region's height, so a larger delta blanks the whole region. For rows 2..5 and
    // delta 1, height is 4 and n is 1: rows 3..5 move to 2..4 and row 5 becomes blank.
    const std::size_t n = std::min<std::size_t>(height, static_cast<std::size_t>(op.delta < 0 ? -op.delta : op.delta));
    if (op.delta > 0) {
      // Source and target overlap, so the copy direction matters: moving up goes front to back,
      // moving down goes back to front. The fill comes second because the rows it blanks are still
      // sources for the move. Rows pushed out are dropped; only append_scrollback adds to the
      // history.
      std::move(first + n, last, first);
      std::fill(last - n, last, TerminalRow{});
    } else if (op.delta < 0) {
      std::move_backward(first, last - n, last);
      std::fill(first, first + n, TerminalRow{});
    }
    return {};
  }
  Result<void> operator()(const PatchOp::SetCursor& op) {
    p.cursor = op.cursor;
    return {};
  }
  Result<void> operator()(const PatchOp::SetTitle& op) {
    p.title = op.title;
    return {};
  }
  Result<void> operator()(const PatchOp::SetPalette& op) {
    p.palette = op.palette;
    return {};
  }
  Result<void> operator()(const PatchOp::SetMode& op) {
    // Every mode other than bracketed_paste lands in application_cursor, so a further mode would
    // need a branch of its own.
    if (op.mode == protocol::TerminalMode::bracketed_paste)
      p.modes.bracketed_paste = op.enabled;
    else
      p.modes.application_cursor = op.enabled;
    return {};
  }
  Result<void> operator()(const PatchOp::SwitchAltScreen& op) {
    // Only the flag changes; the rows stay until other operations replace them.
    p.modes.alt_screen = op.active;
    return {};
  }
  Result<void> operator()(const PatchOp::Bell&) {
    ++p.bells;
    return {};
  }
  Result<void> operator()(const PatchOp::AppendScrollback& op) {
    // Rows keep the width they left the screen with, which may be wider than the screen now.
    std::vector<TerminalRow> rows = protocol::unpack_rows(op.rows);
    // The table already includes the entries this patch brought, so appended rows may use them.
    for (const TerminalRow& row : rows) NIMBOLUX_CHECK(check_row(row, p.attrs.size(), SIZE_MAX, "append_scrollback"));
    p.appended.insert(p.appended.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return {};
  }
};

// Rows of a transcript entry with their attributes spelled out, so that entries carried by
// pages with different tables can be compared.
struct ResolvedRun {
  CellAttr attr;
  std::vector<TerminalCell> cells;
  bool operator==(const ResolvedRun&) const = default;
};
// Table indexes are replaced by the attributes they name: index 2 on one page equals index 5 on
// another if both entries are the same. The wrapped flag is kept for the comparison, line ids are
// left out. Callers must have run check_row first, since at() throws on an index outside the
// table.
std::vector<std::pair<bool, std::vector<ResolvedRun>>> resolve(const std::vector<TerminalRow>& rows,
                                                               const std::vector<CellAttr>& attrs) {
  std::vector<std::pair<bool, std::vector<ResolvedRun>>> out;
  for (const TerminalRow& row : rows) {
    auto& r = out.emplace_back(row.wrapped, std::vector<ResolvedRun>{});
    for (const CellRun& run : row.cells) r.second.push_back(ResolvedRun{attrs.at(run.attr_id), run.cells});
  }
  return out;
}

}  // namespace

// All checks come before the first assignment, so a refused snapshot leaves the phone as it was.
// Keep new checks above that point.
Result<void> apply_snapshot(PhoneTerminal& phone, const protocol::TerminalSnapshotV2& s) {
  // Ids are compared within one run only; a snapshot of another run may start at any id.
  if (phone.has_snapshot && s.terminal_run_id == phone.terminal_run_id && s.snapshot_id <= phone.snapshot_id)
    return fail("snapshot " + str(s.snapshot_id) + " does not follow snapshot " + str(phone.snapshot_id));
  if (s.cols == 0 || s.rows == 0) return fail("snapshot of size " + str(s.cols) + "x" + str(s.rows));
  // The table needs at least one entry because blank cells made by spread use attribute 0.
  if (s.attrs.empty() || s.attrs.size() > kPhoneMaxAttrs)
    return fail("snapshot attribute table of " + str(s.attrs.size()) + " entries");
  if (s.screen_rows.size() != s.rows)
    return fail("snapshot has " + str(s.screen_rows.size()) + " screen rows for " + str(s.rows) + " rows");
  for (std::size_t i = 0; i < s.screen_rows.size(); ++i)
    NIMBOLUX_CHECK(check_row(s.screen_rows[i], s.attrs.size(), s.cols, "snapshot screen row " + str(i)));
  for (std::size_t i = 0; i < s.scrollback_window.size(); ++i)
    NIMBOLUX_CHECK(check_row(s.scrollback_window[i], s.attrs.size(), s.cols, "snapshot scrollback row " + str(i)));
  NIMBOLUX_CHECK(check_screen_ids(s.screen_rows));

  // Must be worked out before terminal_run_id is overwritten below, or every snapshot would look
  // like the same run and entries of an old run would survive.
  const bool same_run = phone.has_snapshot && s.terminal_run_id == phone.terminal_run_id;
  if (!same_run || s.reset_app_cache) phone.transcript.clear();
  phone.has_snapshot = true;
  phone.terminal_run_id = s.terminal_run_id;
  phone.snapshot_id = s.snapshot_id;
  // The next patch must start one past this number, whatever state was held before.
  phone.state_seq = s.state_seq;
  phone.cols = s.cols;
  phone.rows = s.rows;
  phone.title = s.title;
  phone.cursor = s.cursor;
  phone.modes = s.modes;
  phone.palette = s.palette;
  phone.attrs = s.attrs;
  phone.scrollback = s.scrollback_window;
  phone.screen = s.screen_rows;
  // Bells, resize acknowledgements and the counters are not reset, so they add up over snapshots
  // and runs.
  ++phone.snapshots_applied;
  return {};
}

// With state 10 held, a patch from 11 to 14 is accepted and leaves state 14, so the next one must
// start at 15. A gap, a repeat or an overlap is refused.
Result<void> apply_patch(PhoneTerminal& phone, const protocol::TerminalPatchV2& patch) {
  if (!phone.has_snapshot) return fail("patch before any snapshot");
  if (patch.terminal_run_id != phone.terminal_run_id)
    return fail("patch of run '" + patch.terminal_run_id + "' while holding run '" + phone.terminal_run_id + "'");
  if (patch.base_snapshot_id != phone.snapshot_id)
    return fail("patch builds on snapshot " + str(patch.base_snapshot_id) + " while holding snapshot " +
                str(phone.snapshot_id));
  // Without the first test, adding one to the largest number would wrap to 0 and let a patch from
  // state 0 through.
  if (phone.state_seq == UINT64_MAX || patch.from_state_seq != phone.state_seq + 1)
    return fail("patch from state " + str(patch.from_state_seq) + " does not follow state " + str(phone.state_seq));
  if (patch.to_state_seq < patch.from_state_seq)
    return fail("patch ends at state " + str(patch.to_state_seq) + " before it starts at " + str(patch.from_state_seq));

  // Work on a copy so that a refused patch leaves the view untouched.
  PatchView next{phone.cols, phone.attrs, phone.screen, phone.cursor, phone.modes, phone.palette, phone.title,
                 phone.bells, {}};
  const std::size_t base = patch.attrs_base_len.value_or(0);
  // A base equal to the table's size just appends; a larger one would leave a gap of undefined
  // entries.
  if (base > next.attrs.size())
    return fail("attribute entries start at " + str(base) + " past a table of " + str(next.attrs.size()));
  for (std::size_t i = 0; i < patch.attrs.size(); ++i) {
    const std::size_t at = base + i;
    // With 5 entries held and a base of 3, a patch of 4 entries must repeat entries 3 and 4
    // exactly and then adds 5 and 6, for a table of 7.
    if (at < next.attrs.size()) {
      if (next.attrs[at] != patch.attrs[i]) return fail("patch changes attribute entry " + str(at));
    } else {
      next.attrs.push_back(patch.attrs[i]);
    }
  }
  if (next.attrs.size() > kPhoneMaxAttrs) return fail("attribute table grows to " + str(next.attrs.size()));

  // Runs after the table has grown, because operations may name the new entries.
  OpApplier apply{next};
  for (std::size_t i = 0; i < patch.ops.size(); ++i) {
    Result<void> r = std::visit(apply, patch.ops[i].value);
    if (!r.ok()) return fail(std::move(r).error().context("op " + str(i) + " of patch " + str(patch.from_state_seq)));
  }
  // Checked once at the end, since ids may repeat between operations, for example when a row is
  // written to its new place before its old place is replaced.
  NIMBOLUX_CHECK(check_screen_ids(next.screen));
  phone.attrs = std::move(next.attrs);
  phone.screen = std::move(next.screen);
  phone.cursor = next.cursor;
  phone.modes = next.modes;
  phone.palette = std::move(next.palette);
  phone.title = std::move(next.title);
  phone.bells = next.bells;
  phone.scrollback.insert(phone.scrollback.end(), std::make_move_iterator(next.appended.begin()),
                          std::make_move_iterator(next.appended.end()));
  // Moves to the patch's end and not by one, as one patch can cover several states.
  phone.state_seq = patch.to_state_seq;
  ++phone.patches_applied;
  return {};
}

// Entries are checked and stored one by one, so those ahead of a refused entry stay in the
// transcript.
Result<void> apply_transcript_chunk(PhoneTerminal& phone, const protocol::TranscriptChunkV2& chunk) {
  if (!phone.has_snapshot) return fail("transcript page before any snapshot");
  if (chunk.terminal_run_id != phone.terminal_run_id)
    return fail("transcript page of run '" + chunk.terminal_run_id + "'");
  // One copy of the page's table is shared by its entries and lives as long as any of them is
  // held.
  auto attrs = std::make_shared<const std::vector<CellAttr>>(chunk.attrs);
  std::uint64_t prev = 0;
  for (const auto& e : chunk.entries) {
    if (e.terminal_run_id != phone.terminal_run_id) return fail("transcript entry " + str(e.entry_id) + " of another run");
    // Ids must grow strictly within a page; prev is 0 until an entry has been seen.
    if (prev != 0 && e.entry_id <= prev) return fail("transcript entries out of order at " + str(e.entry_id));
    prev = e.entry_id;
    // The bound is exclusive: a page before 50 may hold 49 but not 50.
    if (chunk.before_entry_id && e.entry_id >= *chunk.before_entry_id)
      return fail("transcript entry " + str(e.entry_id) + " not before " + str(*chunk.before_entry_id));
    for (const TerminalRow& row : e.rows)
      NIMBOLUX_CHECK(check_row(row, attrs->size(), SIZE_MAX, "transcript entry " + str(e.entry_id)));
    if (e.frame_fragment) {
      const auto& f = *e.frame_fragment;
      if (e.kind == protocol::TerminalTranscriptEntryKind::normal_scrollback)
        return fail("scrollback entry " + str(e.entry_id) + " carries a frame fragment");
      // Fragments take consecutive entry ids starting at the frame id, so frame 40 in three parts
      // is entries 40, 41 and 42. A frame that fits one entry carries no fragment, hence the
      // minimum of two.
      if (f.fragment_index >= f.fragment_count || f.fragment_count < 2 || e.entry_id != f.frame_id + f.fragment_index)
        return fail("transcript entry " + str(e.entry_id) + " has fragment " + str(f.fragment_index) + "/" +
                    str(f.fragment_count) + " of frame " + str(f.frame_id));
    }
    auto found = phone.transcript.find(e.entry_id);
    // Pages may overlap, so a repeated entry is fine as long as its content is the same.
    if (found != phone.transcript.end()) {
      const auto& old = found->second;
      if (old.entry.kind != e.kind || old.entry.frame_fragment != e.frame_fragment ||
          resolve(old.entry.rows, *old.attrs) != resolve(e.rows, *attrs))
        return fail("transcript entry " + str(e.entry_id) + " changed");
    }
    // Entry and table are replaced together, because the runs only make sense with the table of
    // their own page.
    phone.transcript[e.entry_id] = ReceivedTranscriptEntry{e, attrs};
  }
  return {};
}

Result<void> apply_message(PhoneTerminal& phone, const protocol::PlainMsg& msg) {
  using protocol::PlainMsg;
  if (auto* s = std::get_if<protocol::TerminalSnapshotV2>(&msg.value)) return apply_snapshot(phone, *s);
  if (auto* p = std::get_if<protocol::TerminalPatchV2>(&msg.value)) return apply_patch(phone, *p);
  if (auto* c = std::get_if<protocol::TranscriptChunkV2>(&msg.value)) return apply_transcript_chunk(phone, *c);
  if (auto* a = std::get_if<protocol::ResizeAckV2>(&msg.value)) {
    // Acknowledgements are kept in order of arrival and need no snapshot.
    phone.resize_acks.push_back(a->resize_seq);
    return {};
  }
  return fail("unexpected message " + std::string(msg.wire_name()));
}

Result<void> apply_encoded(PhoneTerminal& phone, std::span<const std::uint8_t> bytes) {
  auto msg = protocol::decode_plain_msg(bytes);
  if (!msg.ok()) return fail("message does not decode");
  return apply_message(phone, *msg);
}

// The map is sorted by entry id, which gives the oldest-first order without a sort.
std::vector<ReceivedFrame> complete_frames(const PhoneTerminal& phone) {
  std::vector<ReceivedFrame> out;
  for (const auto& [id, got] : phone.transcript) {
    const auto& e = got.entry;
    if (e.kind == protocol::TerminalTranscriptEntryKind::normal_scrollback) continue;
    const std::uint32_t count = e.frame_fragment ? e.frame_fragment->fragment_count : 1;
    // A frame is built from its first fragment, so later ones are passed over here and a frame
    // whose first fragment is not held is left out.
    if (e.frame_fragment && e.frame_fragment->fragment_index != 0) continue;
    ReceivedFrame frame{id, e.kind, {}, {}};
    bool complete = true;
    for (std::uint32_t k = 0; k < count && complete; ++k) {
      auto part = phone.transcript.find(id + k);
      // The next id may be absent or belong to something else, so kind and frame id are checked
      // too. If 41 is missing from frame 40 of three parts, the whole frame is dropped.
      complete = part != phone.transcript.end() && part->second.entry.kind == e.kind &&
                 (count == 1 || (part->second.entry.frame_fragment &&
                                 part->second.entry.frame_fragment->frame_id == id));
      if (!complete) break;
      for (const TerminalRow& row : part->second.entry.rows) {
        frame.rows.push_back(row);
        // Added once per row so that row_attrs[i] is the table for rows[i].
        frame.row_attrs.push_back(part->second.attrs);
      }
    }
    if (complete) out.push_back(std::move(frame));
  }
  return out;
}

// A row without runs gives an empty string.
std::string row_text(const TerminalRow& row) {
  std::string s;
  for (const CellRun& run : row.cells)
    for (const TerminalCell& c : run.cells) s += c.text;
  return s;
}

}  // namespace nimbolux::terminal::testing
