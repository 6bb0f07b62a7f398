// Screen synchronisation: the live screen to stored rows, and operations to numbered patches.
#include <algorithm>
#include <cstring>
#include <utility>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_fit.hpp"

namespace nimbolux::terminal {

using protocol::PatchOp;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;

namespace {

// Byte-equal cells and wrapped flag (a row never shown has no cells and matches none).
bool same_cells(const terminal::Row& shown, const terminal::Row& live) {
  return !shown.cells.empty() && shown.wrapped == live.wrapped && shown.cells.size() == live.cells.size() &&
         std::memcmp(shown.cells.data(), live.cells.data(), live.cells.size() * sizeof(terminal::Cell)) == 0;
}

}  // namespace

core::SharedRow TerminalCore::build_screen_row(const terminal::Row* row, RowScratch& scratch, core::AttrMemo& memo) {
  const std::size_t have = row ? std::min<std::size_t>(row->cells.size(), cols_) : 0;
  std::shared_ptr<core::StoredRow> stored = transcript_.spare_rows.take();
  core::pack_screen_cells(row ? std::span(row->cells).first(have) : std::span<const terminal::Cell>(), attr_table_,
                          memo, scratch, *stored);
  return finish_packed_row(std::move(stored), row && row->wrapped);
}

core::SharedRow TerminalCore::finish_packed_row(std::shared_ptr<core::StoredRow> stored, bool wrapped) {
  stored->line_id = next_line_id_;
  next_line_id_ = saturating_inc(next_line_id_);
  stored->wrapped = wrapped;
  return core::StoredRowPool::finish(std::move(stored));
}

void TerminalCore::pack_captured_row(std::span<const terminal::ScrollbackCell> cells, const terminal::CapturedRow& row,
                                     RowScratch& scratch, core::AttrMemo& memo) {
  std::shared_ptr<core::StoredRow> stored = transcript_.spare_rows.take();
  core::pack_scrollback_row(cells, row.width, attr_table_, memo, scratch, *stored);
  core::SharedRow packed = finish_packed_row(std::move(stored), row.wrapped);
  appended_lens_.push_back(protocol::packed_row_v2_encoded_len(*packed));
  appended_stored_.push_back(std::move(packed));
}

void TerminalCore::measure_appended_rows() {
  appended_lens_.clear();
  appended_lens_.reserve(appended_stored_.size());
  for (const core::SharedRow& row : appended_stored_)
    appended_lens_.push_back(protocol::packed_row_v2_encoded_len(*row));
}

ScreenSyncResult TerminalCore::sync_screen() {
  const bool reset = screen_.take_reset_flag();
  const terminal::CapturedRows& captured = screen_.captured_rows();
  const terminal::Grid& grid = screen_.current();

  ScreenSyncResult result;
  // The old rows are replaced below, so they move into the result.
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
  const std::vector<core::SharedRow>& previous = result.previous_rows;
  if (shown_cols_ != cols_ || shown_rows_.size() != rows_ || previous.size() != rows_) {
    shown_rows_.assign(rows_, terminal::Row{});
    shown_cols_ = cols_;
  }
  screen_rows_.clear();
  screen_rows_.reserve(rows_);
  for (std::size_t i = 0; i < rows_; ++i) {
    const terminal::Row* row = i < grid.rows.size() ? &grid.rows[i] : nullptr;
    terminal::Row& shown = shown_rows_[i];
    if (row != nullptr && same_cells(shown, *row)) {
      // The cells that made the row before: it converts to the same row, taking a line id.
      next_line_id_ = saturating_inc(next_line_id_);
      screen_rows_.push_back(previous[i]);
      continue;
    }
    core::SharedRow fresh = build_screen_row(row, scratch, memo);
    if (i < previous.size() && core::same_row_content(*fresh, protocol::packed_or_empty(previous[i]))) {
      // An unchanged row keeps its identity on the phone (and its storage).
      transcript_.spare_rows.give_back(std::move(fresh));
      screen_rows_.push_back(previous[i]);
    } else {
      result.changed.push_back(i);
      screen_rows_.push_back(std::move(fresh));
    }
    if (row != nullptr) {
      shown.cells = row->cells;
      shown.wrapped = row->wrapped;
    } else {
      shown.cells.clear();
    }
  }
  appended_stored_.clear();
  appended_lens_.clear();

  if (reset) history_.clear();
  if (!frozen_ && !captured.empty()) {
    appended_stored_.reserve(captured.size());
    appended_lens_.reserve(captured.size());
    // Each row is stored and measured in one go, while its cells are at hand; the patch
    // sends the stored row itself.
    for (const terminal::CapturedRow& row : captured.rows) pack_captured_row(captured.cells_of(row), row, scratch, memo);
    // Rows beyond the history limit would leave again at once: only the newest go in. The
    // history shares each stored row with the transcript.
    const std::size_t limit = history_limit();
    const std::size_t keep = std::min(appended_stored_.size(), limit);
    history_.insert(history_.end(), appended_stored_.end() - static_cast<std::ptrdiff_t>(keep), appended_stored_.end());
  }
  screen_.clear_captured_rows();
  trim_history();
  return result;
}

void TerminalCore::trim_history() {
  const std::size_t limit = history_limit();
  while (history_.size() > limit) {
    transcript_.spare_rows.give_back(std::move(history_.front()));
    history_.pop_front();
  }
}

void TerminalCore::reflow_history() {
  trim_history();
  for (core::SharedRow& row : history_) {
    TerminalRow loaded = protocol::unpack_row(*row);
    loaded.cells = core::normalize_cell_runs(loaded.cells, cols_);
    // The transcript keeps the row as it was: the history gets a row of its own.
    row = protocol::pack_row(loaded);
  }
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
  // Measured only when it is to be retained.
  const std::uint64_t len = retained_patch_limit_ > 0 ? probe_patch_len(ops) : 0;
  return next_measured_patch(std::move(ops), len);
}

TerminalPatchV2 TerminalCore::next_measured_patch(std::vector<PatchOp> ops, std::uint64_t encoded_len) {
  state_seq_ = saturating_inc(state_seq_);
  PendingPatchAttrs pending = pending_patch_attrs();
  attrs_sent_len_ = std::max(attrs_sent_len_, attr_table_.attrs.size());
  TerminalPatchV2 patch{terminal_run_id_,           snapshot_id_,           state_seq_, state_seq_,
                        std::move(pending.entries), pending.attrs_base_len, std::move(ops)};
  retain_measured_patch(patch, encoded_len);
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
    std::uint64_t best_len = 0;
    // Sizes grow with the count, so the largest fitting prefix is found by bisection; the
    // whole rest is tried first as it usually fits.
    if (const std::uint64_t len = probe_patch_len(std::span<PatchOp>(ops).subspan(b, left));
        len <= kTerminalRelayBudget) {
      best = left;
      best_len = len;
    } else {
      std::size_t lo = 1, hi = left - 1;
      while (lo <= hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (const std::uint64_t len = probe_patch_len(std::span<PatchOp>(ops).subspan(b, mid));
            len <= kTerminalRelayBudget) {
          best = mid;
          best_len = len;
          lo = mid + 1;
        } else {
          hi = mid - 1;
        }
      }
    }
    if (best > 0) {
      std::vector<PatchOp> part(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(b)),
                                std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(b + best)));
      patches.push_back(next_measured_patch(std::move(part), best_len));
      b += best;
      continue;
    }
    // The pending attribute entries may be what does not fit: send them on their own first.
    if (attrs_sent_len_ < attr_table_.attrs.size()) {
      if (const std::uint64_t len = probe_patch_len({}); len <= kTerminalRelayBudget) {
        patches.push_back(next_measured_patch({}, len));
        continue;
      }
    }
    return fail(TerminalWireError{"single terminal patch operation exceeds relay budget"});
  }
  return patches;
}

}  // namespace nimbolux::terminal
