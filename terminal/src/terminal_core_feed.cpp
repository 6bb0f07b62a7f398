// Feeding output: parse, synchronise, turn the changes into patches within the relay budget and
// record scrollback and screen frames in the transcript.
#include <algorithm>
#include <chrono>
#include <utility>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_fit.hpp"

namespace nimbolux::terminal {

using protocol::PatchOp;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptFrameFragmentV2;
using core::array_header_len;
using core::largest_fitting;

namespace {

// A clock set before 1970 gives 0 instead of wrapping to a huge number.
std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Every cell a space one column wide, whatever its attributes.
bool blank_screen(std::span<const core::SharedRow> rows) {
  // Stops at the first row that is not plain or holds something other than a space. An empty list
  // counts as blank, so callers that care test for it themselves.
  for (const core::SharedRow& row : rows) {
    if (!row->plain()) return false;
    for (char c : row->text)
      if (c != ' ') return false;
  }
  return true;
}

// 64-bit FNV-1a: each byte is mixed in by XOR and then a multiplication, with overflow wrapping
// modulo 2 to the 64th.
struct Fnv1a {
  static constexpr std::uint64_t kPrime = 0x100000001b3ull;
  // The prime to the 8th: a byte followed by seven zero bytes multiplies by it once.
  static constexpr std::uint64_t kPrime8 = kPrime * kPrime * kPrime * kPrime * kPrime * kPrime * kPrime * kPrime;
  std::uint64_t h = 0xcbf29ce484222325ull;
  void byte(std::uint8_t b) {
    h ^= b;
    h *= kPrime;
  }
  void u64(std::uint64_t v) {
    // Widths, lengths and ids are mostly below 256: the same value with one multiplication.
    if (v < 256) {
      h = (h ^ v) * kPrime8;
      return;
    }
    // The low byte goes first. The shortcut above depends on that order: for v = 5 the seven zero
    // bytes follow the 5 and leave just their multiplications.
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

}  // namespace

// Messages come before patches, because a bootstrap in messages sets up the view the patches build
// on. The batch is emptied, hence the rvalue qualifier.
std::vector<protocol::PlainMsg> TerminalFeedBatch::into_messages() && {
  std::vector<protocol::PlainMsg> out = std::move(messages);
  out.reserve(out.size() + patches.size());
  for (TerminalPatchV2& p : patches) out.emplace_back(std::move(p));
  patches.clear();
  return out;
}

// Counts are hashed ahead of the runs, text and shape they describe, so that moving a boundary
// between rows changes the input. Line ids are left out, so equal content gives an equal value.
// Width and frame kind are not covered and must be compared separately.
std::uint64_t screen_frame_fingerprint(std::span<const core::SharedRow> rows) {
  Fnv1a f;
  f.u64(rows.size());
  for (const core::SharedRow& row : rows) {
    f.u64(row->wrapped ? 1 : 0);
    f.u64(row->runs.size());
    for (const core::StoredRow::Run& run : row->runs) {
      f.u64(run.attr_id);
      f.u64(run.cells);
    }
    // The texts and the cells' shapes (widths and lengths) tell the cells apart.
    f.u64(row->text.size());
    for (char c : row->text) f.byte(static_cast<std::uint8_t>(c));
    f.u64(row->shape.size());
    for (std::uint8_t b : row->shape) f.byte(b);
  }
  return f.h;
}

// Measures the rows for callers that have no sizes at hand, then uses the overload that takes
// them.
std::optional<std::vector<ScreenFrameFragmentPlan>> plan_screen_frame_fragments(std::span<const TerminalRow> rows,
                                                                               std::uint64_t entry_header) {
  std::vector<std::uint64_t> row_bytes;
  row_bytes.reserve(rows.size());
  for (const TerminalRow& row : rows) row_bytes.push_back(protocol::terminal_row_v2_encoded_len(row));
  return plan_screen_frame_fragments(rows, row_bytes, entry_header);
}

namespace {

// The fragments of rows of these encoded sizes and cell counts.
std::optional<std::vector<ScreenFrameFragmentPlan>> plan_fragments(std::span<const std::uint64_t> sizes,
                                                                   std::span<const std::uint64_t> row_cells,
                                                                   std::uint64_t entry_header) {
  // Fills each fragment with as many consecutive rows as fit before opening the next. If three
  // rows take 40 bytes each and 100 are available, the plans are [0, 2) and [2, 3). No rows give
  // an empty list, which differs from nullopt, the sign that no plan is possible.
  std::vector<ScreenFrameFragmentPlan> plans;
  ScreenFrameFragmentPlan cur;
  auto fits = [&](std::size_t count, std::uint64_t bytes, std::uint64_t cells) {
    // entry_header excludes the row array's own header, which depends on the row count. Testing
    // fixed first keeps the subtraction from wrapping below zero.
    const std::uint64_t fixed = saturating_add(entry_header, array_header_len(count));
    return fixed <= kTranscriptEntryBudget && bytes <= kTranscriptEntryBudget - fixed &&
           cells <= kTranscriptEntryCellBudget;
  };
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint64_t row_bytes = sizes[i];
    const std::uint64_t cells_here = row_cells[i];
    if (row_bytes == protocol::kCannotEncode) return std::nullopt;
    const std::uint64_t bytes = saturating_add(cur.row_bytes, row_bytes);
    const std::uint64_t cells = saturating_add(cur.cells, cells_here);
    // A saturated sum is no longer exact, so the plan is abandoned.
    if (bytes == UINT64_MAX || cells == UINT64_MAX) return std::nullopt;
    if (cur.end > cur.start && !fits(cur.end - cur.start + 1, bytes, cells)) {
      plans.push_back(cur);
      cur = ScreenFrameFragmentPlan{i, i, 0, 0};
    }
    if (cur.end == cur.start && !fits(1, row_bytes, cells_here)) return std::nullopt;  // a row too large alone
    cur.end = i + 1;
    // Adds the row's own size instead of assigning bytes, since cur may have just been reset and
    // bytes still includes the closed fragment.
    cur.row_bytes += row_bytes;
    cur.cells += cells_here;
  }
  if (cur.end > cur.start) plans.push_back(cur);
  // Fragment indexes and counts are stored in 32 bits.
  if (plans.size() > UINT32_MAX) return std::nullopt;
  return plans;
}

}  // namespace

std::optional<std::vector<ScreenFrameFragmentPlan>> plan_screen_frame_fragments(std::span<const TerminalRow> rows,
                                                                               std::span<const std::uint64_t> sizes,
                                                                               std::uint64_t entry_header) {
  std::vector<std::uint64_t> cells;
  cells.reserve(rows.size());
  for (const TerminalRow& row : rows) cells.push_back(core::cell_count(row.cells));
  // sizes must have at least one entry per row; extra ones are ignored.
  return plan_fragments(sizes.first(rows.size()), cells, entry_header);
}

std::optional<std::vector<ScreenFrameFragmentPlan>> plan_screen_frame_fragments(std::span<const core::SharedRow> rows,
                                                                               std::span<const std::uint64_t> sizes,
                                                                               std::uint64_t entry_header) {
  std::vector<std::uint64_t> cells;
  cells.reserve(rows.size());
  // Stored rows already know their cell count, so no runs are walked.
  for (const core::SharedRow& row : rows) cells.push_back(row->cell_count);
  return plan_fragments(sizes.first(rows.size()), cells, entry_header);
}

// ---- Feeding ------------------------------------------------------------------------------

Result<TerminalFeedBatch, TerminalWireError> TerminalCore::feed_vt_bytes_transport_batch(
    std::span<const std::uint8_t> bytes) {
  // Parsing changes the screen; sync_screen then reports what differs from the previous state. The
  // order matters, as everything below works from that result.
  parse_output(bytes);
  ScreenSyncResult sync = sync_screen();

  TerminalFeedBatch batch;
  if (sync.reset) batch.messages = NIMBOLUX_TRY(bootstrap_messages(true, {}));

  // Scrollback entries carry the sequence number the next patch will have, so it is taken before
  // any patch is planned.
  const std::uint64_t entry_seq = saturating_inc(state_seq_);
  if (appended_lens_.size() != appended_stored_.size()) measure_appended_rows();
  // A moved-from vector has no guaranteed content, so it is cleared explicitly before the next
  // feed uses it.
  const std::vector<core::SharedRow> stored = std::move(appended_stored_);
  appended_stored_.clear();
  // Each row was measured once, for the transcript and the patches alike.
  std::vector<std::uint64_t> row_bytes(stored.size() + 1, 0);
  // Prefix sums let the size of any range be one subtraction: lengths 10, 20 and 5 give 0, 10, 30,
  // 35, so the last two rows take 35 - 10 = 25 bytes.
  for (std::size_t i = 0; i < stored.size(); ++i) row_bytes[i + 1] = saturating_add(row_bytes[i], appended_lens_[i]);
  appended_lens_.clear();
  if (!stored.empty()) record_scrollback_transcript(stored, row_bytes, entry_seq);

  std::vector<PatchOp> ops;
  ops.reserve(screen_rows_.size() + 7);
  if (!sync.reset) {
    // The bootstrap already carries the whole view. A changed line goes as the stored row the
    // screen holds.
    for (std::size_t i : sync.changed)
      ops.emplace_back(PatchOp::ReplaceRow{static_cast<std::uint16_t>(i), screen_rows_[i]});
    // These operations carry the new values and are added just for what changed since the last
    // sync.
    if (cursor_ != sync.previous_cursor) ops.emplace_back(PatchOp::SetCursor{cursor_});
    if (title_ != sync.previous_title) ops.emplace_back(PatchOp::SetTitle{title_});
    if (modes_.alt_screen != sync.previous_modes.alt_screen)
      ops.emplace_back(PatchOp::SwitchAltScreen{modes_.alt_screen});
    if (modes_.bracketed_paste != sync.previous_modes.bracketed_paste)
      ops.emplace_back(PatchOp::SetMode{protocol::TerminalMode::bracketed_paste, modes_.bracketed_paste});
    if (modes_.application_cursor != sync.previous_modes.application_cursor)
      ops.emplace_back(PatchOp::SetMode{protocol::TerminalMode::application_cursor, modes_.application_cursor});
  }
  // Handled outside the reset check, so a bell still goes out beside a bootstrap. Clearing the
  // flag keeps it from ringing again on the next feed.
  if (callbacks_.bell) {
    ops.emplace_back(PatchOp::Bell{});
    callbacks_.bell = false;
  }

  // Runs before record_screen_frame, which stamps the frame with state_seq_ as the patches left
  // it. An error here returns early and no frame is recorded.
  batch.patches = NIMBOLUX_TRY(plan_feed_patches(stored, row_bytes, std::move(ops)));
  record_screen_frame();
  return batch;
}

// Packs the rows, oldest first, into as few entries as the byte and cell budgets allow by giving
// each entry the longest run that fits. bytes holds prefix sums and needs one more element than
// rows.
void TerminalCore::record_scrollback_transcript(std::span<const core::SharedRow> rows,
                                                std::span<const std::uint64_t> bytes, std::uint64_t entry_seq) {
  const std::uint64_t now = unix_now_ms();
  // Sizes and cells as prefix sums: an entry of n rows measures as the entry without rows, its
  // empty row array's header swapped for n rows' header and their exact sizes.
  std::vector<std::uint64_t> cells(rows.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i)
    cells[i + 1] = saturating_add(cells[i], rows[i]->cell_count);
  std::size_t i = 0;
  while (i < rows.size()) {
    // Read again for each entry, because push advances it.
    const std::uint64_t entry_id = transcript_.next_entry_id;
    const std::uint64_t base = protocol::terminal_transcript_entry_v2_parts_encoded_len(
        entry_id, terminal_run_id_, entry_seq, TerminalTranscriptEntryKind::normal_scrollback, cols_, {}, now,
        std::nullopt);
    if (base == protocol::kCannotEncode) return;
    // The 1 taken off is the header of the empty row array. With a base of 60, a one-byte header
    // and rows of 100 bytes in total, the entry takes 60 - 1 + 1 + 100 = 160.
    auto entry_len = [&](std::size_t n) { return saturating_add(base - 1 + array_header_len(n), bytes[i + n] - bytes[i]); };
    // Both sums can only grow with n, so once a count fails, larger ones fail as well and a search
    // for the largest is valid.
    const std::size_t best = largest_fitting(rows.size() - i, [&](std::size_t n) {
      if (cells[i + n] - cells[i] > kTranscriptEntryCellBudget) return false;
      return entry_len(n) <= kTranscriptEntryBudget;
    });
    if (best == 0) {
      ++i;  // too large for any entry: left out of the transcript
      continue;
    }
    const std::span<const core::SharedRow> taken = rows.subspan(i, best);
    transcript_.push(StoredTranscriptEntry{entry_id, terminal_run_id_, entry_seq,
                                           TerminalTranscriptEntryKind::normal_scrollback, cols_,
                                           std::vector<core::SharedRow>(taken.begin(), taken.end()), now, std::nullopt},
                     entry_len(best), cells[i + best] - cells[i]);
    i += best;
  }
}

// Measures the next patch as it would be with an empty append followed by tail; plan_feed_patches
// adds the rows' sizes on top. Pending attribute entries are included because they travel in the
// same patch.
std::uint64_t TerminalCore::probe_append_base_len(std::span<PatchOp> tail) const {
  PendingPatchAttrs pending = pending_patch_attrs();
  const std::uint64_t seq = saturating_inc(state_seq_);
  TerminalPatchV2 probe{terminal_run_id_, snapshot_id_, seq, seq, std::move(pending.entries), pending.attrs_base_len, {}};
  // Borrow the operations for the measurement and hand them back untouched.
  probe.ops.reserve(1 + tail.size());
  probe.ops.emplace_back(PatchOp::AppendScrollback{});
  for (PatchOp& op : tail) probe.ops.push_back(std::move(op));
  const std::uint64_t len = protocol::terminal_patch_v2_encoded_len(probe);
  // The append sits at index 0, so operation k comes back from k + 1. Without this the caller's
  // operations would be left moved-from.
  for (std::size_t k = 0; k < tail.size(); ++k) tail[k] = std::move(probe.ops[k + 1]);
  return len;
}

// Each round first tries to send all remaining rows together with the screen changes, then as many
// rows as fit alone, then the attributes alone. If none of these works the feed fails. prefix must
// hold one more element than appended.
Result<std::vector<TerminalPatchV2>, TerminalWireError> TerminalCore::plan_feed_patches(
    std::span<const core::SharedRow> appended, std::span<const std::uint64_t> prefix, std::vector<PatchOp> ops) {
  if (appended.empty()) return patches_for_ops(std::move(ops));
  // A patch of n appended rows measures as the same patch with none, its empty row array's
  // header swapped for n rows' header and their exact sizes: each row is counted once.
  auto size_with = [&](std::uint64_t base, std::size_t s, std::size_t n) {
    // Passes the failure marker on unchanged, because arithmetic would turn it into an ordinary
    // length.
    if (base == protocol::kCannotEncode) return base;
    return saturating_add(base - 1 + array_header_len(n), prefix[s + n] - prefix[s]);
  };
  // The patch shares the stored rows with the history and the transcript.
  auto take_rows = [&](std::size_t s, std::size_t n) {
    const auto first = appended.begin() + static_cast<std::ptrdiff_t>(s);
    return PatchOp(PatchOp::AppendScrollback{std::vector<core::SharedRow>(first, first + static_cast<std::ptrdiff_t>(n))});
  };

  std::vector<TerminalPatchV2> patches;
  std::size_t s = 0;
  while (s < appended.size()) {
    const std::size_t left = appended.size() - s;
    // Probed anew each round, since the pending attributes and the sequence number are part of the
    // length and can change once a patch is made.
    if (const std::uint64_t len = size_with(probe_append_base_len(ops), s, left); len <= kTerminalRelayBudget) {
      // Everything left travels in one patch, scrolled-off rows ahead of the screen changes.
      std::vector<PatchOp> all;
      all.reserve(1 + ops.size());
      all.push_back(take_rows(s, left));
      for (PatchOp& op : ops) all.push_back(std::move(op));
      patches.push_back(next_measured_patch(std::move(all), len));
      return patches;
    }
    // The screen changes are left out here, as they must follow the last scrolled-off row.
    const std::uint64_t base = probe_append_base_len({});
    const std::size_t n =
        largest_fitting(left, [&](std::size_t count) { return size_with(base, s, count) <= kTerminalRelayBudget; });
    if (n > 0) {
      std::vector<PatchOp> part;
      part.push_back(take_rows(s, n));
      patches.push_back(next_measured_patch(std::move(part), size_with(base, s, n)));
      s += n;
      continue;
    }
    // The pending attribute entries may be what crowds the row out: send them alone first.
    if (attrs_sent_len_ < attr_table_.attrs.size()) {
      if (const std::uint64_t len = probe_patch_len({}); len <= kTerminalRelayBudget) {
        patches.push_back(next_measured_patch({}, len));
        continue;
      }
    }
    return fail(TerminalWireError{"single terminal scrollback row exceeds relay budget"});
  }
  // Reached with operations left when the last rows went out without them.
  if (!ops.empty()) {
    std::vector<TerminalPatchV2> rest = NIMBOLUX_TRY(patches_for_ops(std::move(ops)));
    for (TerminalPatchV2& p : rest) patches.push_back(std::move(p));
  }
  return patches;
}

// ---- Screen frames ------------------------------------------------------------------------

bool TerminalCore::stored_frame_matches(const ScreenFrameRecord& frame) const {
  // Compares the stored entries with the current screen row by row, so an equal fingerprint alone
  // cannot cause a changed frame to be skipped.
  const auto& entries = transcript_.entries;
  // Entry ids grow along the store, and a frame's entries take consecutive ids from frame_id.
  auto it = std::lower_bound(entries.begin(), entries.end(), frame.frame_id,
                             [](const StoredTranscriptEntry& e, std::uint64_t id) { return e.entry_id < id; });
  // Counts rows across all fragments, since each fragment holds just its own slice of the screen.
  std::size_t row = 0;
  std::uint32_t fragments = 0;
  for (; it != entries.end() && transcript_frame_key(*it) == frame.frame_id; ++it) {
    const StoredTranscriptEntry& e = *it;
    if (e.kind != frame.kind) return false;
    if (frame.fragment_count == 1) {
      // An unsplit frame has no fragment data and its entry id is the frame id; a split one must
      // show its fragments in order from 0.
      if (e.frame_fragment || e.entry_id != frame.frame_id) return false;
    } else if (!e.frame_fragment || e.frame_fragment->fragment_index != fragments ||
               e.frame_fragment->fragment_count != frame.fragment_count) {
      return false;
    }
    for (const core::SharedRow& r : e.rows) {
      // Guards the indexing below when the stored frame has more rows than the screen.
      if (row >= screen_rows_.size()) return false;
      // The store shares rows with the screen, so an untouched row is usually the same object and
      // the content comparison is skipped.
      if (r != screen_rows_[row] && !core::same_row_content(*r, *screen_rows_[row])) return false;
      ++row;
    }
    ++fragments;
  }
  // Both counts must match, so a frame with missing fragments or rows is recorded afresh.
  return fragments == frame.fragment_count && row == screen_rows_.size();
}

void TerminalCore::record_screen_frame() {
  TerminalTranscriptEntryKind kind;
  if (modes_.alt_screen) {
    kind = TerminalTranscriptEntryKind::alt_screen_frame;
  } else if (primary_screen_frames_) {
    kind = TerminalTranscriptEntryKind::screen_frame;
  } else {
    // Forgetting the last frame makes the next one count as new, even if it looks the same.
    transcript_.last_screen_frame.reset();
    return;
  }
  // Returns without touching last_screen_frame, so the same frame coming back after a blank screen
  // is still recognised.
  if (screen_rows_.empty() || blank_screen(screen_rows_)) return;

  const std::uint64_t fingerprint = screen_frame_fingerprint(screen_rows_);
  const auto& last = transcript_.last_screen_frame;
  // Cheap fields are compared first and the stored rows last. Width and kind need their own tests
  // because the fingerprint does not include them.
  if (last && last->kind == kind && last->cols == cols_ && last->row_count == screen_rows_.size() &&
      last->fingerprint == fingerprint && stored_frame_matches(*last))
    return;

  const std::uint64_t now = unix_now_ms();
  // The first fragment's entry id equals the frame id, which stored_frame_matches uses to find the
  // frame.
  const std::uint64_t frame_id = transcript_.next_entry_id;
  // Measured with the largest ids, sequence number, time and fragment values, so the plan holds
  // whatever the real ones are. The exact lengths are worked out further down.
  const std::uint64_t header_full = protocol::terminal_transcript_entry_v2_parts_encoded_len(
      UINT64_MAX, terminal_run_id_, UINT64_MAX, kind, cols_, {}, UINT64_MAX,
      TerminalTranscriptFrameFragmentV2{UINT64_MAX, UINT32_MAX, UINT32_MAX});
  if (header_full == protocol::kCannotEncode) return;
  std::vector<std::uint64_t> row_bytes(screen_rows_.size());
  for (std::size_t r = 0; r < screen_rows_.size(); ++r)
    row_bytes[r] = protocol::packed_row_v2_encoded_len(*screen_rows_[r]);
  // The 1 removed is the empty row array's header; the planner adds the header for the real row
  // count.
  const std::optional<std::vector<ScreenFrameFragmentPlan>> plans =
      plan_screen_frame_fragments(screen_rows_, row_bytes, header_full - 1);
  if (!plans || plans->empty()) return;

  const auto count = static_cast<std::uint32_t>(plans->size());
  auto fragment_of = [&](std::uint32_t index) -> std::optional<TerminalTranscriptFrameFragmentV2> {
    if (count < 2) return std::nullopt;
    return TerminalTranscriptFrameFragmentV2{frame_id, index, count};
  };
  // Each fragment measures as its entry without rows, the empty row array's header swapped for
  // its rows' header and their sizes from the plan: the rows are not measured again.
  std::vector<std::uint64_t> lens(count);
  std::uint64_t total_bytes = 0, total_cells = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const ScreenFrameFragmentPlan& p = (*plans)[k];
    const std::uint64_t base = protocol::terminal_transcript_entry_v2_parts_encoded_len(
        saturating_add(frame_id, k), terminal_run_id_, state_seq_, kind, cols_, {}, now, fragment_of(k));
    if (base == protocol::kCannotEncode) return;
    lens[k] = saturating_add(base - 1 + array_header_len(p.end - p.start), p.row_bytes);
    total_bytes = saturating_add(total_bytes, lens[k]);
    total_cells = saturating_add(total_cells, p.cells);
  }
  // A frame beyond these limits would evict its own fragments while being pushed, so it is not
  // stored.
  if (total_bytes > kTranscriptStoreMaxBytes || total_cells > kTranscriptStoreMaxCells ||
      count > kTranscriptStoreMaxEntries)
    return;

  // Pushed in index order, so entry k gets id frame_id + k, in step with next_entry_id.
  for (std::uint32_t k = 0; k < count; ++k) {
    const ScreenFrameFragmentPlan& p = (*plans)[k];
    // The frame shares the screen's stored rows.
    std::vector<core::SharedRow> rows(screen_rows_.begin() + static_cast<std::ptrdiff_t>(p.start),
                                      screen_rows_.begin() + static_cast<std::ptrdiff_t>(p.end));
    transcript_.push(StoredTranscriptEntry{saturating_add(frame_id, k), terminal_run_id_, state_seq_, kind, cols_,
                                           std::move(rows), now, fragment_of(k)},
                     lens[k], p.cells);
  }
  // Set after the pushes, because evicting the previous frame during a push resets this record.
  transcript_.last_screen_frame = ScreenFrameRecord{frame_id, screen_rows_.size(), fingerprint, count, cols_, kind};
}

}  // namespace nimbolux::terminal
