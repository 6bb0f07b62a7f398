// Screen synchronisation: the live screen to wire rows, and operations to numbered patches.
#include <algorithm>
#include <utility>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"

namespace nimbolux::terminal {

using protocol::PatchOp;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;

TerminalRow TerminalCore::build_screen_row(const terminal::Row* row, RowScratch& scratch, core::AttrMemo& memo) {
  scratch.cells.assign(cols_, nullptr);
  const std::size_t have = row ? std::min<std::size_t>(row->cells.size(), cols_) : 0;
  for (std::size_t col = 0; col < have; ++col) scratch.cells[col] = &row->cells[col];
  return finish_row(row && row->wrapped, scratch, memo);
}

TerminalRow TerminalCore::build_captured_row(const terminal::ScrollbackRow& row, RowScratch& scratch,
                                             core::AttrMemo& memo) {
  scratch.cells.assign(row.width, nullptr);
  // The sparse cells are in column order: one walk pairs them with their columns.
  auto next = row.cells.begin();
  for (std::size_t col = 0; col < row.width; ++col) {
    while (next != row.cells.end() && next->col < col) ++next;
    if (next != row.cells.end() && next->col == col) scratch.cells[col] = &next->cell;
  }
  return finish_row(row.wrapped, scratch, memo);
}

TerminalRow TerminalCore::finish_row(bool wrapped, RowScratch& scratch, core::AttrMemo& memo) {
  TerminalRow out;
  out.line_id = next_line_id_;
  next_line_id_ = saturating_inc(next_line_id_);
  out.wrapped = wrapped;
  out.cells = core::cell_runs_of(scratch.cells, attr_table_, memo, scratch.ids);
  return out;
}

ScreenSyncResult TerminalCore::sync_screen() {
  const bool reset = screen_.take_reset_flag();
  std::vector<terminal::ScrollbackRow> captured = screen_.take_captured_rows();
  const terminal::Grid& grid = screen_.current();

  ScreenSyncResult result;
  // The old rows are replaced below, so they move into the result instead of being copied.
  result.previous_rows = std::move(screen_rows_);
  result.previous_title = title_;
  result.previous_cursor = cursor_;
  result.previous_modes = modes_;
  result.reset = reset;

  rows_ = grid.size.rows;
  cols_ = grid.size.cols;
  title_ = callbacks_.title;
  cursor_ = protocol::CursorState{grid.cursor.row, grid.cursor.col, !screen_.mode(terminal::kHideCursor),
                                  protocol::CursorStyle::block};
  modes_ = protocol::TerminalModes{screen_.mode(terminal::kAltScreen), screen_.mode(terminal::kBracketedPaste),
                                   screen_.mode(terminal::kAppCursor)};

  RowScratch scratch;
  core::AttrMemo memo;
  screen_rows_.clear();
  screen_rows_.reserve(rows_);
  for (std::size_t i = 0; i < rows_; ++i) {
    const terminal::Row* row = i < grid.rows.size() ? &grid.rows[i] : nullptr;
    TerminalRow fresh = build_screen_row(row, scratch, memo);
    // An unchanged row keeps its identity on the phone.
    if (i < result.previous_rows.size() && core::same_row_content(fresh, result.previous_rows[i]))
      fresh.line_id = result.previous_rows[i].line_id;
    screen_rows_.push_back(std::move(fresh));
  }
  appended_rows_.clear();

  if (reset) history_.clear();
  if (!frozen_ && !captured.empty()) {
    appended_rows_.reserve(captured.size());
    for (const terminal::ScrollbackRow& row : captured) appended_rows_.push_back(build_captured_row(row, scratch, memo));
    history_.insert(history_.end(), appended_rows_.begin(), appended_rows_.end());
    trim_history();
  }
  trim_history();
  return result;
}

void TerminalCore::trim_history() {
  const std::size_t limit = history_limit();
  while (history_.size() > limit) history_.pop_front();
}

void TerminalCore::reflow_history() {
  trim_history();
  for (TerminalRow& row : history_) row.cells = core::normalize_cell_runs(row.cells, cols_);
}

PendingPatchAttrs TerminalCore::pending_patch_attrs() const {
  const std::vector<protocol::CellAttr>& attrs = attr_table_.attrs;
  if (attrs.size() <= attrs_sent_len_) return {};
  if (incremental_attrs_->load()) {
    // The table never holds more than 4096 entries, so the base always fits in 32 bits.
    return {std::vector<protocol::CellAttr>(attrs.begin() + static_cast<std::ptrdiff_t>(attrs_sent_len_), attrs.end()),
            static_cast<std::uint32_t>(attrs_sent_len_)};
  }
  return {attrs, std::nullopt};
}

TerminalPatchV2 TerminalCore::next_patch(std::vector<PatchOp> ops) {
  state_seq_ = saturating_inc(state_seq_);
  PendingPatchAttrs pending = pending_patch_attrs();
  attrs_sent_len_ = std::max(attrs_sent_len_, attr_table_.attrs.size());
  TerminalPatchV2 patch{terminal_run_id_,           snapshot_id_,           state_seq_, state_seq_,
                        std::move(pending.entries), pending.attrs_base_len, std::move(ops)};
  retain_patch(patch);
  return patch;
}

std::uint64_t TerminalCore::probe_patch_len(std::span<PatchOp> ops) const {
  PendingPatchAttrs pending = pending_patch_attrs();
  const std::uint64_t seq = saturating_inc(state_seq_);
  TerminalPatchV2 probe{terminal_run_id_, snapshot_id_, seq, seq, std::move(pending.entries), pending.attrs_base_len, {}};
  // Borrow the operations for the measurement and hand them back untouched.
  probe.ops.reserve(ops.size());
  for (PatchOp& op : ops) probe.ops.push_back(std::move(op));
  const std::uint64_t len = protocol::terminal_patch_v2_encoded_len(probe);
  for (std::size_t i = 0; i < ops.size(); ++i) ops[i] = std::move(probe.ops[i]);
  return len;
}

bool TerminalCore::patch_fits_budget(std::vector<PatchOp> ops) const {
  return probe_patch_len(ops) <= kTerminalRelayBudget;
}

Result<std::vector<TerminalPatchV2>, TerminalWireError> TerminalCore::patches_for_ops(std::vector<PatchOp> ops) {
  std::vector<TerminalPatchV2> patches;
  std::size_t b = 0;
  while (b < ops.size()) {
    const std::size_t left = ops.size() - b;
    std::size_t best = 0;
    // Sizes grow with the count, so the largest fitting prefix is found by bisection; the
    // whole rest is tried first as it usually fits.
    if (probe_patch_len(std::span<PatchOp>(ops).subspan(b, left)) <= kTerminalRelayBudget) {
      best = left;
    } else {
      std::size_t lo = 1, hi = left - 1;
      while (lo <= hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (probe_patch_len(std::span<PatchOp>(ops).subspan(b, mid)) <= kTerminalRelayBudget) {
          best = mid;
          lo = mid + 1;
        } else {
          hi = mid - 1;
        }
      }
    }
    if (best > 0) {
      std::vector<PatchOp> part(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(b)),
                                std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(b + best)));
      patches.push_back(next_patch(std::move(part)));
      b += best;
      continue;
    }
    // The pending attribute entries may be what does not fit: send them on their own first.
    if (attrs_sent_len_ < attr_table_.attrs.size() && probe_patch_len({}) <= kTerminalRelayBudget) {
      patches.push_back(next_patch({}));
      continue;
    }
    return fail(TerminalWireError{"single terminal patch operation exceeds relay budget"});
  }
  return patches;
}

}  // namespace nimbolux::terminal
