// Answers to the phone: resize, resume after a reconnection, render acknowledgement and pages
// of transcript history.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_fit.hpp"

namespace nimbolux::terminal {

using protocol::PlainMsg;
using protocol::TerminalPatchV2;

namespace {

// A broken invariant of the core's own bookkeeping: nothing sensible can be sent.
[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "terminal core: %s\n", what);
  std::abort();
}

}  // namespace

// ---- Resize -------------------------------------------------------------------------------

void TerminalCore::apply_grid_size(TerminalSize size) {
  // The history limit depends on the width, so it is renewed before the screen takes the new size;
  // the sync and the history reflow then work on the new grid.
  screen_.set_scrollback_limit(history_limit_for_cols(size.cols));
  screen_.set_size(size.rows, size.cols);
  (void)sync_screen();
  reflow_history();
}

Result<std::vector<PlainMsg>, TerminalWireError> TerminalCore::resize_messages(const protocol::ResizeEventV2& event,
                                                                              bool reset_app_cache) {
  // The clamped size is compared, not the requested one: a request that clamps to the current grid
  // skips the reflow but still gets its acknowledgement and bootstrap messages.
  const TerminalSize size = clamp_terminal_size(event.cols, event.rows);
  if (size != TerminalSize{cols_, rows_}) apply_grid_size(size);
  // The grid has already changed here, so an error leaves the new size in place and returns no
  // acknowledgement.
  std::vector<PlainMsg> msgs = NIMBOLUX_TRY(bootstrap_messages(reset_app_cache, snapshot_history_rows()));
  std::vector<PlainMsg> out;
  out.reserve(1 + msgs.size());
  out.emplace_back(protocol::ResizeAckV2{event.resize_seq});
  for (PlainMsg& m : msgs) out.push_back(std::move(m));
  return out;
}

std::pair<std::uint64_t, protocol::TerminalSnapshotV2> TerminalCore::resize(const protocol::ResizeEventV2& event) {
  const TerminalSize size = clamp_terminal_size(event.cols, event.rows);
  if (size != TerminalSize{cols_, rows_}) {
    // A new size starts a new snapshot: sequence numbers restart at 0 and patches based on the old
    // one are dropped. A later resume or acknowledgement naming the old id no longer matches.
    snapshot_id_ = next_snapshot_id_;
    next_snapshot_id_ = saturating_inc(next_snapshot_id_);
    snapshot_sent_ = true;
    state_seq_ = 0;
    clear_retained_patches();
    apply_grid_size(size);
  }
  // Read after the resize so that attributes added during it count as sent too. It also runs for
  // an unchanged size, since a snapshot is returned either way.
  attrs_sent_len_ = attr_table_.attrs.size();
  return {event.resize_seq, budgeted_snapshot()};
}

// ---- Resume -------------------------------------------------------------------------------

Result<std::vector<PlainMsg>, TerminalWireError> TerminalCore::resume_messages(const protocol::ResumeV2& resume) {
  auto fresh_snapshot = [&] { return bootstrap_messages(true, snapshot_history_rows()); };
  // Sequence numbers restart with a new snapshot, so they can be compared only when both run and
  // snapshot match.
  if (!resume.terminal_run_id || *resume.terminal_run_id != terminal_run_id_ || !resume.last_snapshot_id ||
      *resume.last_snapshot_id != snapshot_id_)
    return fresh_snapshot();
  const std::uint64_t applied = resume.last_applied_state_seq;
  // An empty list is a success: the phone is up to date.
  if (applied == state_seq_) return std::vector<PlainMsg>{};
  if (applied > state_seq_) return fresh_snapshot();

  // The retained patches from the phone's next state on, chained without gaps, within the
  // replay limits.
  const std::vector<TerminalPatchV2> retained = retained_patches();
  // A patch must start exactly at the next state. With 7 applied, state 12 and patches 5-7, 8-9
  // and 10-12, first is 1 and end becomes 3; a patch 6-9 would not match and leads to a snapshot.
  std::size_t first = 0;
  while (first < retained.size() && retained[first].from_state_seq != applied + 1) ++first;
  if (first == retained.size()) return fresh_snapshot();
  std::uint64_t total = protocol::terminal_patch_v2_encoded_len(retained[first]);
  if (total > kResumeMaxPatchBytes) return fresh_snapshot();
  std::size_t end = first + 1;
  // Patches [first, end) always form a gapless chain within the limits; it is complete once its
  // last patch reaches the current state.
  while (retained[end - 1].to_state_seq < state_seq_) {
    if (end >= retained.size()) return fresh_snapshot();
    const TerminalPatchV2& p = retained[end];
    if (p.from_state_seq != retained[end - 1].to_state_seq + 1) return fresh_snapshot();
    if (end - first >= kResumeMaxPatches) return fresh_snapshot();
    // Saturating, so a huge length cannot wrap round to a total below the limit.
    total = saturating_add(total, protocol::terminal_patch_v2_encoded_len(p));
    if (total > kResumeMaxPatchBytes) return fresh_snapshot();
    ++end;
  }
  // Loaded once, so that all patches of this replay are judged by the same value.
  const bool incremental = incremental_attrs_->load();
  for (std::size_t i = first; i < end; ++i) {
    // Entries based on a table the phone may no longer hold cannot be replayed safely.
    if (!incremental && retained[i].attrs_base_len) return fresh_snapshot();
    // Each patch must fit alone, because a merge that grows too large falls back to sending it
    // unmerged.
    if (protocol::terminal_patch_v2_encoded_len(retained[i]) > kTerminalRelayBudget) return fresh_snapshot();
  }

  // Runs of small patches go out as fewer, larger ones.
  std::vector<PlainMsg> out;
  TerminalPatchV2 pending = retained[first];
  for (std::size_t i = first + 1; i < end; ++i) {
    TerminalPatchV2 p = retained[i];
    // A merged patch keeps a single attribute list, the later non-empty one. Lists that build on a
    // base length would lose entries that way, so such patches stay separate.
    if (pending.terminal_run_id == p.terminal_run_id && pending.base_snapshot_id == p.base_snapshot_id &&
        pending.to_state_seq + 1 == p.from_state_seq && !pending.attrs_base_len && !p.attrs_base_len) {
      const std::uint64_t old_to = pending.to_state_seq;
      const std::size_t old_ops = pending.ops.size();
      const bool take_attrs = !p.attrs.empty();
      pending.to_state_seq = p.to_state_seq;
      // Swapped rather than overwritten: p keeps the older list in case the merge is undone.
      if (take_attrs) std::swap(pending.attrs, p.attrs);
      for (auto& op : p.ops) pending.ops.push_back(std::move(op));
      // When it fits, pending stays open for the next patch: 8-9 and 10-12 become 8-12.
      if (protocol::terminal_patch_v2_encoded_len(pending) <= kTerminalRelayBudget) continue;
      // Too large merged: undo and send pending as it was.
      for (std::size_t k = 0; k < p.ops.size(); ++k) p.ops[k] = std::move(pending.ops[old_ops + k]);
      pending.ops.resize(old_ops);
      if (take_attrs) std::swap(pending.attrs, p.attrs);
      pending.to_state_seq = old_to;
    }
    out.emplace_back(std::move(pending));
    pending = std::move(p);
  }
  out.emplace_back(std::move(pending));
  return out;
}

void TerminalCore::ack_render(const protocol::RenderAckV2& ack) {
  if (ack.terminal_run_id != terminal_run_id_ || ack.snapshot_id != snapshot_id_) return;
  // Only wholly applied patches go: with 5-7 and 8-9 retained, an acknowledgement of 8 drops the
  // first and keeps the second. The lengths queue is popped in step so that the byte total stays
  // right.
  while (!retained_patches_.empty() && retained_patches_.front().to_state_seq <= ack.applied_state_seq) {
    retained_patch_bytes_ -= retained_patch_lens_.front();
    retained_patch_lens_.pop_front();
    retained_patches_.pop_front();
  }
}

// ---- Transcript chunks --------------------------------------------------------------------

namespace {

std::uint64_t wire_entry_len(const protocol::TerminalTranscriptEntryV2& e) {
  return protocol::terminal_transcript_entry_v2_parts_encoded_len(e.entry_id, e.terminal_run_id, e.state_seq, e.kind,
                                                                  e.cols, e.rows, e.captured_at_unix_ms,
                                                                  e.frame_fragment);
}

}  // namespace

protocol::TranscriptChunkV2 TerminalCore::transcript_chunk(const protocol::RequestTranscriptV2& request) const {
  const auto& entries = transcript_.entries;
  // Zero counts as one, so a request can still make progress.
  const std::size_t n = request.max_entries == 0 ? 1 : request.max_entries;
  std::size_t end = entries.size();
  // The named entry itself is excluded: with ids 10, 11 and 14, asking before 14 gives end 2.
  if (request.before_entry_id) {
    // Entry ids grow along the store.
    end = static_cast<std::size_t>(
        std::lower_bound(entries.begin(), entries.end(), *request.before_entry_id,
                         [](const StoredTranscriptEntry& e, std::uint64_t id) { return e.entry_id < id; }) -
        entries.begin());
  }
  const std::size_t low = end > n ? end - n : 0;
  const std::span<const protocol::CellAttr> attrs = attr_table_.attrs;
  const std::uint64_t base =
      protocol::transcript_chunk_v2_parts_encoded_len(terminal_run_id_, request.before_entry_id, {}, attrs);
  if (base == 0) broken_invariant("empty transcript entries array has an encoded header");

  // Newest first, one entry at a time, until the next one would overflow the budget.
  std::size_t start = end;
  std::uint64_t sum = 0;
  std::uint64_t planned = base;
  while (start > low) {
    // Measured when it came in.
    const std::uint64_t len = transcript_.entry_sizes.size() == entries.size()
                                  ? transcript_.entry_sizes[start - 1].bytes
                                  : wire_entry_len(entries[start - 1].to_wire());
    const std::uint64_t s = saturating_add(sum, len);
    // The base already holds the one-byte header of an empty array, which is replaced by the
    // header for the new count: with a base of 200, 15 entries cost 199 + 1 plus their sum, 16
    // cost 199 + 3.
    const std::uint64_t size =
        saturating_add(saturating_add(base - 1, core::array_header_len(end - start + 1)), s);
    if (len == protocol::kCannotEncode || s == UINT64_MAX || size > kTerminalRelayBudget) break;
    sum = s;
    planned = size;
    --start;
  }
  // An empty chunk despite available entries would leave the phone asking for the same page again.
  if (start == end && end > low) broken_invariant("stored transcript entry exceeded its single-entry chunk budget");

  protocol::TranscriptChunkV2 chunk;
  chunk.terminal_run_id = terminal_run_id_;
  chunk.before_entry_id = request.before_entry_id;
  chunk.entries.reserve(end - start);
  for (std::size_t k = start; k < end; ++k) chunk.entries.push_back(entries[k].to_wire());
  chunk.attrs = attr_table_.attrs;
  // True whether the count or the budget stopped the walk, as older entries remain in both cases.
  chunk.has_more = start > 0;
  const std::uint64_t actual = protocol::transcript_chunk_v2_parts_encoded_len(chunk.terminal_run_id,
                                                                               chunk.before_entry_id, chunk.entries,
                                                                               chunk.attrs);
  if (actual > kTerminalRelayBudget) broken_invariant("stored transcript entry exceeded its single-entry chunk budget");
  // Even a smaller result aborts: it means the recorded entry sizes no longer match the entries.
  if (actual != planned) broken_invariant("borrowed transcript chunk plan diverged from final serialization");
  return chunk;
}

}  // namespace nimbolux::terminal
