// Snapshots and bootstrap: the whole view of a run within the relay budget, split into a
// skeleton snapshot and numbered patches when it does not fit whole.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_fit.hpp"

namespace nimbolux::terminal {

using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;
using core::largest_fitting;

namespace {

bool fits_budget(std::uint64_t len) { return len <= kTerminalRelayBudget; }

// Exact size of `patch` with ops[start, start + count) as its operations; the operations are
// borrowed and handed back.
std::uint64_t measure_with_ops(TerminalPatchV2& patch, std::vector<PatchOp>& ops, std::size_t start,
                               std::size_t count) {
  // The patch must carry the header fields it will be sent with, because its size is counted with
  // them. It comes back with no operations, so one patch can serve any number of probes.
  patch.ops.clear();
  for (std::size_t k = 0; k < count; ++k) patch.ops.push_back(std::move(ops[start + k]));
  const std::uint64_t len = protocol::terminal_patch_v2_encoded_len(patch);
  // Each operation returns to the slot it left, so the next probe, and the final move into a real
  // patch, find the list complete.
  for (std::size_t k = 0; k < count; ++k) ops[start + k] = std::move(patch.ops[k]);
  patch.ops.clear();
  return len;
}

// The same with one append_scrollback of rows[start, start + count).
std::uint64_t measure_with_rows(TerminalPatchV2& patch, std::span<const core::SharedRow> rows, std::size_t start,
                                std::size_t count) {
  patch.ops.clear();
  // The vector copies the shared pointers, not the cells, so a probe of many rows stays cheap and
  // the source needs no handing back.
  patch.ops.emplace_back(PatchOp::AppendScrollback{std::vector<core::SharedRow>(
      rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(start + count))});
  const std::uint64_t len = protocol::terminal_patch_v2_encoded_len(patch);
  patch.ops.clear();
  return len;
}

// Ids past the end of the table are ignored here; renumbering later turns them into 0.
void mark_used(std::vector<char>& used, std::span<const TerminalRow> rows) {
  for (const TerminalRow& row : rows)
    for (const protocol::CellRun& run : row.cells)
      if (run.attr_id < used.size()) used[run.attr_id] = 1;
}

// An id the mapping does not cover becomes 0, an entry that compaction keeps. With mapping {0, 0,
// 1}, id 2 becomes 1 and id 7 becomes 0.
void renumber(const std::vector<std::uint32_t>& mapping, std::span<TerminalRow> rows) {
  for (TerminalRow& row : rows)
    for (protocol::CellRun& run : row.cells) run.attr_id = run.attr_id < mapping.size() ? mapping[run.attr_id] : 0;
}

void mark_used(std::vector<char>& used, std::span<const core::SharedRow> rows) {
  for (const core::SharedRow& row : rows)
    for (const core::StoredRow::Run& run : row->runs)
      if (run.attr_id < used.size()) used[run.attr_id] = 1;
}

// Stored rows never change: each gets a renumbered copy, made once however many stores share it.
class StoredRenumbering {
 public:
  // The mapping is held by reference and must outlive this object. Pass each store only once: a
  // second pass would take the renumbered copies for old rows and map their ids again.
  explicit StoredRenumbering(const std::vector<std::uint32_t>& mapping) : mapping_(mapping) {}
  template <class Rows>
  void apply(Rows& rows) {
    for (core::SharedRow& row : rows) row = renumbered(row);
  }

 private:
  core::SharedRow renumbered(const core::SharedRow& row) {
    // Keyed by the old row's address, so a row held by both the history and the transcript gets
    // one copy and stays shared afterwards.
    auto [it, fresh] = done_.try_emplace(row.get());
    if (fresh) {
      // The whole row is copied, so its line id and wrapped flag survive; only the attribute ids
      // in its runs change.
      auto copy = std::make_shared<core::StoredRow>(*row);
      for (core::StoredRow::Run& run : copy->runs) run.attr_id = run.attr_id < mapping_.size() ? mapping_[run.attr_id] : 0;
      it->second = std::move(copy);
    }
    return it->second;
  }
  const std::vector<std::uint32_t>& mapping_;
  std::unordered_map<const core::StoredRow*, core::SharedRow> done_;
};

}  // namespace

std::vector<TerminalRow> TerminalCore::snapshot_history_rows() const {
  // At most twelve screens of history: 24 rows give a limit of 288, so 1000 stored rows yield the
  // newest 288 and 100 yield them all.
  const std::size_t limit = 12 * static_cast<std::size_t>(rows_);
  const std::size_t take = std::min(history_.size(), limit);
  std::vector<TerminalRow> out;
  out.reserve(take);
  // Starts `take` rows before the end, so the newest rows are chosen but still come out oldest
  // first.
  for (auto it = history_.end() - static_cast<std::ptrdiff_t>(take); it != history_.end(); ++it) {
    TerminalRow row = protocol::unpack_row(**it);
    row.cells = core::normalize_cell_runs(row.cells, cols_);
    out.push_back(std::move(row));
  }
  return out;
}

// Uses the current ids and sequence number, asks for no cache reset and does not check the budget.
TerminalSnapshotV2 TerminalCore::build_snapshot() const {
  return TerminalSnapshotV2{terminal_run_id_, snapshot_id_, state_seq_, cols_,         rows_,
                            title_,           cursor_,      modes_,     palette_,      attr_table_.attrs,
                            false,            snapshot_history_rows(),  protocol::unpack_rows(screen_rows_)};
}

// Changes nothing in the core, so a failed plan can be retried; bootstrap_messages commits the
// result. The plan is either one whole snapshot at the current sequence number, or a skeleton at 0
// with patches numbered from 1.
Result<BootstrapPlan, TerminalWireError> TerminalCore::plan_bootstrap(std::uint64_t snapshot_id, bool reset_app_cache,
                                                                      std::vector<TerminalRow> history_rows) const {
  TerminalSnapshotV2 snapshot{terminal_run_id_, snapshot_id, state_seq_, cols_,        rows_,
                              title_,           cursor_,     modes_,     palette_,     attr_table_.attrs,
                              reset_app_cache,  std::move(history_rows), protocol::unpack_rows(screen_rows_)};
  if (fits_budget(protocol::terminal_snapshot_v2_encoded_len(snapshot))) {
    const std::uint64_t seq = snapshot.state_seq;
    return BootstrapPlan{std::move(snapshot), {}, seq};
  }

  // Skeleton: the screen's line ids without cells; history and screen follow as patches.
  const std::vector<core::SharedRow> history = protocol::pack_rows(snapshot.scrollback_window);
  // The screen goes as the stored rows it is.
  const std::vector<core::SharedRow>& screen = screen_rows_;
  // The history was packed into shared rows above, so clearing the window loses nothing.
  snapshot.scrollback_window.clear();
  snapshot.screen_rows.clear();
  snapshot.screen_rows.reserve(screen.size());
  // The skeleton keeps one row per screen line, which the ReplaceRow patches later fill by index.
  for (const core::SharedRow& row : screen) snapshot.screen_rows.push_back(TerminalRow{row->line_id, row->wrapped, {}});
  // The patches count up from 1, so the skeleton has to stand at 0 for them to follow it.
  snapshot.state_seq = 0;
  // Title, palette and the full attribute table are still inside, so even the skeleton can be too
  // large.
  const std::uint64_t skeleton_len = protocol::terminal_snapshot_v2_encoded_len(snapshot);
  if (!fits_budget(skeleton_len))
    return fail(TerminalWireError{"terminal bootstrap snapshot exceeds relay budget: " + std::to_string(skeleton_len) +
                                  " > " + std::to_string(kTerminalRelayBudget)});

  BootstrapPlan plan;
  std::uint64_t k = 1;
  // Built like the patches that are sent, so the measured size is theirs. No attributes are added,
  // as the skeleton already carries the table.
  TerminalPatchV2 probe{terminal_run_id_, snapshot_id, k, k, {}, std::nullopt, {}};
  for (std::size_t start = 0; start < history.size();) {
    probe.from_state_seq = probe.to_state_seq = k;
    // Takes as many rows as fit from `start`. If 500 rows go 200 at a time, patches 1, 2 and 3
    // hold 200, 200 and 100, and the screen begins at patch 4.
    const std::size_t best = largest_fitting(history.size() - start, [&](std::size_t n) {
      return fits_budget(measure_with_rows(probe, history, start, n));
    });
    if (best == 0) return fail(TerminalWireError{"single terminal scrollback row exceeds relay budget"});
    TerminalPatchV2 patch{terminal_run_id_, snapshot_id, k, k, {}, std::nullopt, {}};
    patch.ops.emplace_back(PatchOp::AppendScrollback{
        std::vector<core::SharedRow>(history.begin() + static_cast<std::ptrdiff_t>(start),
                                     history.begin() + static_cast<std::ptrdiff_t>(start + best))});
    plan.patches.push_back(std::move(patch));
    start += best;
    k = saturating_inc(k);
  }

  std::vector<PatchOp> ops;
  ops.reserve(screen.size());
  for (std::size_t i = 0; i < screen.size(); ++i) {
    // The index is narrowed to 16 bits below; 65535 is the last one that fits.
    if (i > UINT16_MAX) return fail(TerminalWireError{"terminal screen row index exceeds protocol range"});
    ops.emplace_back(PatchOp::ReplaceRow{static_cast<std::uint16_t>(i), screen[i]});
  }
  for (std::size_t start = 0; start < ops.size();) {
    probe.from_state_seq = probe.to_state_seq = k;
    const std::size_t best = largest_fitting(
        ops.size() - start, [&](std::size_t n) { return fits_budget(measure_with_ops(probe, ops, start, n)); });
    if (best == 0) return fail(TerminalWireError{"single terminal screen row exceeds relay budget"});
    TerminalPatchV2 patch{terminal_run_id_, snapshot_id, k, k, {}, std::nullopt, {}};
    // These operations are moved out for good; `start` then passes them, so no later probe touches
    // the emptied slots.
    patch.ops.assign(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(start + best)));
    plan.patches.push_back(std::move(patch));
    start += best;
    k = saturating_inc(k);
  }
  // Equals the number of the last patch: five patches are numbered 1 to 5 and give 5. With none it
  // is 0, the skeleton's own number.
  plan.state_seq = plan.patches.size();
  plan.snapshot = std::move(snapshot);
  return plan;
}

// Drops attributes that no held row uses and closes the gaps. Returns false, with nothing changed,
// when each entry is in use. `extra` holds the caller's separate row copies, which must be counted
// and renumbered too or their ids would point at wrong entries.
bool TerminalCore::compact_attrs(std::vector<TerminalRow>& extra) {
  std::vector<protocol::CellAttr>& attrs = attr_table_.attrs;
  std::vector<char> used(attrs.size(), 0);
  // Entry 0 stays even when unused, since ids outside the table fall back to it. The table must
  // therefore hold at least one entry.
  used[0] = 1;
  for (const core::SharedRow& row : history_) mark_used(used, std::span<const core::SharedRow>(&row, 1));
  mark_used(used, appended_stored_);
  mark_used(used, screen_rows_);
  for (const auto& entry : transcript_.entries) mark_used(used, entry.rows);
  mark_used(used, extra);
  const std::size_t in_use = static_cast<std::size_t>(std::count(used.begin(), used.end(), 1));
  if (in_use >= attrs.size()) return false;

  std::vector<std::uint32_t> mapping(attrs.size(), 0);
  std::vector<protocol::CellAttr> table;
  table.reserve(in_use);
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (!used[i]) continue;
    // Order is kept and gaps close: with entries 0, 2 and 3 of four in use, the mapping is {0, 0,
    // 1, 2}.
    mapping[i] = static_cast<std::uint32_t>(table.size());  // the table never exceeds 4096 entries
    table.push_back(attrs[i]);
  }
  // One object serves all the stores below, which is what keeps rows shared between them.
  StoredRenumbering stored(mapping);
  stored.apply(history_);
  stored.apply(appended_stored_);
  // The appended rows' lengths were measured with the old ids, so they are taken again.
  measure_appended_rows();
  stored.apply(screen_rows_);
  renumber(mapping, extra);
  // New ids may encode shorter: the store's byte count follows its entries.
  for (auto& entry : transcript_.entries) stored.apply(entry.rows);
  transcript_.recount();

  attrs = std::move(table);
  attr_table_.ids.clear();
  // Rebuilds the lookup from attribute to id, so that later rows get ids matching the new table.
  for (std::size_t i = 0; i < attrs.size(); ++i) attr_table_.ids.emplace(attrs[i], static_cast<std::uint32_t>(i));
  // Retained patches still carry old ids and would show wrong attributes against the new table.
  clear_retained_patches();
  // The receiver's table no longer matches, so the whole new one counts as unsent until a
  // bootstrap delivers it.
  attrs_sent_len_ = 0;
  shown_rows_.clear();  // the screen rows' ids changed: convert them afresh
  return true;
}

Result<std::vector<PlainMsg>, TerminalWireError> TerminalCore::bootstrap_messages(bool reset_app_cache,
                                                                                 std::vector<TerminalRow> history_rows) {
  // The first bootstrap uses the id the core already has; later ones take the next id.
  const std::uint64_t id = snapshot_sent_ ? next_snapshot_id_ : snapshot_id_;
  // The history is passed as a copy because the retry below may need it again.
  Result<BootstrapPlan, TerminalWireError> planned = plan_bootstrap(id, reset_app_cache, history_rows);
  if (!planned.ok()) {
    // A table full of attributes nothing shows any more may be what overflows: drop them and
    // try once more with the same history, renumbered.
    if (!compact_attrs(history_rows)) return fail(std::move(planned).error());
    planned = plan_bootstrap(id, reset_app_cache, std::move(history_rows));
    if (!planned.ok()) return fail(std::move(planned).error());
  }
  BootstrapPlan plan = std::move(planned).value();

  // Ids and sequence number move only after a plan succeeded, so a failure leaves them as they
  // were.
  if (snapshot_sent_) next_snapshot_id_ = saturating_inc(id);
  snapshot_sent_ = true;
  snapshot_id_ = id;
  // Live patches continue from here: after a split into five patches, the next one is number 6.
  state_seq_ = plan.state_seq;
  clear_retained_patches();
  // Must run before the patches are moved into the messages below.
  if (retained_patch_limit_ > 0)
    for (const TerminalPatchV2& p : plan.patches) retain_patch(p);
  // The snapshot carries the whole table, so later patches add only entries created after this
  // point.
  attrs_sent_len_ = attr_table_.attrs.size();

  std::vector<PlainMsg> out;
  out.reserve(1 + plan.patches.size());
  // The snapshot goes first, as the patches build on it in number order.
  out.emplace_back(std::move(plan.snapshot));
  for (TerminalPatchV2& p : plan.patches) out.emplace_back(std::move(p));
  return out;
}

Result<std::vector<PlainMsg>, TerminalWireError> TerminalCore::snapshot_messages(bool reset_app_cache) {
  return bootstrap_messages(reset_app_cache, snapshot_history_rows());
}

// Trims only scrollback to meet the budget; screen, title and attributes stay whole.
TerminalSnapshotV2 TerminalCore::budgeted_snapshot() const {
  TerminalSnapshotV2 snapshot = build_snapshot();
  auto& window = snapshot.scrollback_window;
  while (window.size() >= 2 && !fits_budget(protocol::terminal_snapshot_v2_encoded_len(snapshot))) {
    // Drops the oldest quarter and measures again: 288 rows become 216, then 162. For two or three
    // rows the quarter rounds to 0, so at least one goes and the loop always advances.
    const std::size_t drop = std::max<std::size_t>(window.size() / 4, 1);
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // The loop stops at one row; if that is still too much, the scrollback is left out altogether.
  if (!fits_budget(protocol::terminal_snapshot_v2_encoded_len(snapshot))) window.clear();
  return snapshot;
}

}  // namespace nimbolux::terminal
