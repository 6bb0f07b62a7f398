// The terminal model of one terminal run as the phone sees it: the live screen behind the
// escape-sequence parser, the copy of the screen last emitted, history, the attribute table,
// the transcript store, retained patches and the counters that number them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbolux/terminal/terminal_core_rows.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/protocol/terminal_screen.hpp"
#include "nimbolux/terminal/parser.hpp"
#include "nimbolux/terminal/screen.hpp"

namespace nimbolux::terminal {

// ---- Limits ------------------------------------------------------------------------------

// No snapshot, patch or transcript chunk may encode to more than this (0xF0000).
inline constexpr std::uint64_t kTerminalRelayBudget = 983040;
// One normal-scrollback transcript entry or screen-frame fragment.
inline constexpr std::uint64_t kTranscriptEntryBudget = 524288;
inline constexpr std::uint64_t kTranscriptEntryCellBudget = 262144;
// What the transcript store holds after a push.
inline constexpr std::size_t kTranscriptStoreMaxEntries = 2000;
inline constexpr std::uint64_t kTranscriptStoreMaxBytes = 33554432;
inline constexpr std::uint64_t kTranscriptStoreMaxCells = 1048576;
// And in memory (core::stored_memory of the entries' rows): the relay child's whole footprint
// stays near its 64 MiB bound whatever the output's shape (a million one-cell rows would not).
inline constexpr std::uint64_t kTranscriptStoreMaxMemory = 8388608;
// Terminal dimensions: each side at most 4096, cols x rows at most 262,144 cells.
inline constexpr std::uint16_t kMaxTerminalSide = 4096;
inline constexpr std::uint32_t kMaxTerminalCells = 262144;
inline constexpr std::size_t kMaxHistoryRows = 2048;
inline constexpr std::size_t kMaxTitleBytes = 4096;
// What a resume may replay instead of sending a snapshot.
inline constexpr std::size_t kResumeMaxPatches = 128;
inline constexpr std::uint64_t kResumeMaxPatchBytes = 524288;
// What both callers pass as the retained patch limit.
inline constexpr std::size_t kDefaultRetainedPatchLimit = 4096;

struct TerminalSize {
  std::uint16_t cols = 1;
  std::uint16_t rows = 1;
  bool operator==(const TerminalSize&) const = default;
};

// 0 becomes 1, each side at most 4096, then rows cut so that cols x rows <= 262,144.
TerminalSize clamp_terminal_size(std::uint16_t cols, std::uint16_t rows);

// Rows of history (and of the main grid's scrollback) kept at a width: min(262144 / cols, 2048).
std::size_t history_limit_for_cols(std::uint16_t cols);

// Saturating counter steps: the core's ids never wrap.
constexpr std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

// ---- Records ------------------------------------------------------------------------------

struct TerminalCoreConfig {
  std::string terminal_run_id;
  std::size_t retained_patch_limit = 0;  // 0 retains none
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The one error of the core's operations: a message, shown as it is.
struct TerminalWireError {
  std::string message;
  bool operator==(const TerminalWireError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TerminalWireError& e);

struct ScreenFrameRecord {
  std::uint64_t frame_id = 0;  // entry id of the frame's first entry
  std::size_t row_count = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t fragment_count = 1;
  std::uint16_t cols = 0;
  protocol::TerminalTranscriptEntryKind kind = protocol::TerminalTranscriptEntryKind::screen_frame;
  bool operator==(const ScreenFrameRecord&) const = default;
};

// One fragment of a screen frame: rows [start, end), their encoded bytes and cells.
struct ScreenFrameFragmentPlan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t cells = 0;
};

// The id that groups an entry with the other fragments of its frame.
std::uint64_t transcript_frame_key(const protocol::TerminalTranscriptEntryV2& entry);

// A transcript entry as the store keeps it: its rows stored, shared with the history.
struct StoredTranscriptEntry {
  std::uint64_t entry_id = 0;
  std::string terminal_run_id;
  std::uint64_t state_seq = 0;
  protocol::TerminalTranscriptEntryKind kind = protocol::TerminalTranscriptEntryKind::normal_scrollback;
  std::uint16_t cols = 0;
  std::vector<core::SharedRow> rows;
  std::uint64_t captured_at_unix_ms = 0;
  std::optional<protocol::TerminalTranscriptFrameFragmentV2> frame_fragment;

  // The entry as it goes on the wire.
  protocol::TerminalTranscriptEntryV2 to_wire() const;
};

std::uint64_t transcript_frame_key(const StoredTranscriptEntry& entry);

// Stored transcript entries, oldest first, bounded in entries, encoded bytes, cells and memory.
struct TranscriptStore {
  std::deque<StoredTranscriptEntry> entries;
  std::optional<ScreenFrameRecord> last_screen_frame;
  std::uint64_t next_entry_id = 1;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t cell_count = 0;
  std::uint64_t memory_bytes = 0;

  // Appends, advances next_entry_id, then evicts from the front (a split frame's fragments
  // leave together) until the limits hold again.
  void push(const protocol::TerminalTranscriptEntryV2& entry);
  // The same for an entry whose encoded size and cell count the caller already has.
  void push(StoredTranscriptEntry entry, std::uint64_t encoded_len, std::uint64_t cells);
  // Removes the oldest entry; forgets last_screen_frame when the entry belonged to it.
  void pop_front();
  // Counts again after the entries' rows were replaced.
  void recount();

  // Encoded size and cells of each entry, in step with `entries`.
  struct EntrySize {
    std::uint64_t bytes = 0;
    std::uint64_t cells = 0;
    std::uint64_t memory = 0;
  };
  std::deque<EntrySize> entry_sizes;
  // Rows that left the store and the history, for storing new ones in.
  core::StoredRowPool spare_rows;
};

// Receives what the escape-sequence dispatch reports outside the screen.
class TerminalCallbacks final : public terminal::Callbacks {
 public:
  // Decodes as UTF-8 (invalid sequences become U+FFFD) and keeps at most 4096 bytes, cut at a
  // character boundary.
  void set_window_title(terminal::Screen& screen, std::span<const std::uint8_t> title) override;
  std::string title;
};

struct TerminalDebugSnapshot {
  std::size_t core_history = 0;
  std::size_t vt_scrollback = 0;  // of the grid on display
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool frozen = false;
  bool alt = false;
};

// What a synchronisation replaced: the state before it.
struct ScreenSyncResult {
  std::vector<core::SharedRow> previous_rows;
  // Indices of the rows that are new or differ from previous_rows in content (line ids aside).
  std::vector<std::size_t> changed;
  std::string previous_title;
  protocol::CursorState previous_cursor;
  protocol::TerminalModes previous_modes;
  bool reset = false;  // the terminal did a full reset
};

// The attribute entries the next patch carries and the table index they start at (absent:
// the entries are the whole table).
struct PendingPatchAttrs {
  std::vector<protocol::CellAttr> entries;
  std::optional<std::uint32_t> attrs_base_len;
};

// What one block of output produced: complete messages to send first (the bootstrap after a
// full reset, else none), then the batch's patches in sequence order.
struct TerminalFeedBatch {
  std::vector<protocol::PlainMsg> messages;
  std::vector<protocol::TerminalPatchV2> patches;

  // `messages`, then one terminal_patch_v2 message per patch.
  std::vector<protocol::PlainMsg> into_messages() &&;
};

// A view fitted into the relay budget: the snapshot, the patches that complete it when it had
// to be split (often none) and the state the phone holds after the last of them.
struct BootstrapPlan {
  protocol::TerminalSnapshotV2 snapshot;
  std::vector<protocol::TerminalPatchV2> patches;
  std::uint64_t state_seq = 0;
};

// FNV-1a over the rows' shape and content (line ids left out): tells an unchanged screen frame
// from a new one without comparing rows.
std::uint64_t screen_frame_fingerprint(std::span<const core::SharedRow> rows);

// Cuts rows into transcript fragments of at most 524,288 encoded bytes (with the entry's own
// fields measured as `entry_header` bytes) and 262,144 cells; absent when a row cannot fit
// alone or the arithmetic overflows.
std::optional<std::vector<ScreenFrameFragmentPlan>> plan_screen_frame_fragments(
    std::span<const protocol::TerminalRow> rows, std::uint64_t entry_header);
// The same with each row's encoded size given: row_bytes[i] is rows[i]'s.
std::optional<std::vector<ScreenFrameFragmentPlan>> plan_screen_frame_fragments(
    std::span<const protocol::TerminalRow> rows, std::span<const std::uint64_t> row_bytes, std::uint64_t entry_header);
std::optional<std::vector<ScreenFrameFragmentPlan>> plan_screen_frame_fragments(
    std::span<const core::SharedRow> rows, std::span<const std::uint64_t> row_bytes, std::uint64_t entry_header);

// Colours reported in snapshots of a core made without a palette of its own.
protocol::PaletteState builtin_palette();

// ---- The core ------------------------------------------------------------------------------

class TerminalCore {
 public:
  // With the built-in palette.
  explicit TerminalCore(TerminalCoreConfig config);
  TerminalCore(TerminalCoreConfig config, protocol::PaletteState palette);

  TerminalCore(TerminalCore&&) = default;
  TerminalCore& operator=(TerminalCore&&) = default;
  TerminalCore(const TerminalCore&) = delete;
  TerminalCore& operator=(const TerminalCore&) = delete;

  TerminalDebugSnapshot debug_snapshot() const;

  // Runs output through the parser into the live screen without synchronising (the first
  // step of feeding; split sequences carry over to the next call).
  void parse_output(std::span<const std::uint8_t> bytes);

  // Brings the emitted view (rows with line ids, title, cursor, modes, history and the rows
  // that left the screen) up to the live screen.
  ScreenSyncResult sync_screen();

  PendingPatchAttrs pending_patch_attrs() const;
  // The next numbered patch of these operations with the attribute entries the phone lacks;
  // retained for replay.
  protocol::TerminalPatchV2 next_patch(std::vector<protocol::PatchOp> ops);
  // Whether next_patch(ops) would encode within the relay budget; changes nothing.
  bool patch_fits_budget(std::vector<protocol::PatchOp> ops) const;
  // As many patches as the budget needs, in order; fails when one operation cannot fit alone.
  Result<std::vector<protocol::TerminalPatchV2>, TerminalWireError> patches_for_ops(std::vector<protocol::PatchOp> ops);

  // History kept within the limit for the current width, oldest rows out first.
  void trim_history();
  // trim_history, then every history row cut or padded to the current width.
  void reflow_history();

  // Copies one more sent patch for replay, dropping the oldest beyond the limit and those a
  // resume could no longer replay (see retained_patches()).
  void retain_patch(protocol::TerminalPatchV2 patch);

  // ---- Feeding output ----
  // Parses one block of the tool's output (split sequences carry over to the next call) and
  // returns what the phone needs to follow it, within the relay budget; records scrolled-off
  // rows and screen frames in the transcript.
  Result<TerminalFeedBatch, TerminalWireError> feed_vt_bytes_transport_batch(std::span<const std::uint8_t> bytes);

  // ---- Snapshots and bootstrap ----
  // A full view with the newest history (at most 12 x rows rows).
  Result<std::vector<protocol::PlainMsg>, TerminalWireError> snapshot_messages(bool reset_app_cache);
  // Plans and commits a view with these history rows: one terminal_snapshot_v2 message, then
  // the terminal_patch_v2 messages that complete a split view. Takes the next snapshot id once
  // one has been sent; the retained patches become the view's own.
  Result<std::vector<protocol::PlainMsg>, TerminalWireError> bootstrap_messages(
      bool reset_app_cache, std::vector<protocol::TerminalRow> history_rows);
  // The newest min(history, 12 x rows) history rows, oldest first, cut or padded to the width.
  std::vector<protocol::TerminalRow> snapshot_history_rows() const;
  // The whole current view with snapshot_history_rows(); changes nothing.
  protocol::TerminalSnapshotV2 build_snapshot() const;
  // Fits the view into the relay budget, splitting it into a skeleton snapshot and numbered
  // patches when it does not fit whole; changes nothing.
  Result<BootstrapPlan, TerminalWireError> plan_bootstrap(std::uint64_t snapshot_id, bool reset_app_cache,
                                                          std::vector<protocol::TerminalRow> history_rows) const;
  // One snapshot whose scrollback window is cut (oldest rows first) until it fits; may still
  // exceed the budget when the screen alone does. Changes nothing.
  protocol::TerminalSnapshotV2 budgeted_snapshot() const;

  // ---- Resize, resume, render acknowledgement ----
  // Applies the (clamped) size and answers with resize_ack_v2 followed by a bootstrap.
  Result<std::vector<protocol::PlainMsg>, TerminalWireError> resize_messages(const protocol::ResizeEventV2& event,
                                                                             bool reset_app_cache = false);
  // Applies the (clamped) size; a new size starts a new snapshot id at state 0. Returns the
  // event's resize_seq and a budget-trimmed snapshot.
  std::pair<std::uint64_t, protocol::TerminalSnapshotV2> resize(const protocol::ResizeEventV2& event);
  // What brings the phone from its resume point to the current state: nothing (up to date),
  // replayed patches, or a bootstrap starting with a snapshot.
  Result<std::vector<protocol::PlainMsg>, TerminalWireError> resume_messages(const protocol::ResumeV2& resume);
  // Releases retained patches up to the acknowledged state of the current run and snapshot.
  void ack_render(const protocol::RenderAckV2& ack);

  // ---- Transcript ----
  // One page of stored transcript entries older than the request's before_entry_id, newest
  // pages first, within the relay budget; changes nothing.
  protocol::TranscriptChunkV2 transcript_chunk(const protocol::RequestTranscriptV2& request) const;

  // Settings the relay engine switches.
  void set_frozen(bool on) { frozen_ = on; }
  void set_primary_screen_frames(bool on) { primary_screen_frames_ = on; }
  // Shares the caller's flag; other tasks may switch it at any time.
  void set_incremental_attrs(std::shared_ptr<std::atomic<bool>> flag) { incremental_attrs_ = std::move(flag); }

  const std::string& terminal_run_id() const { return terminal_run_id_; }
  const std::string& title() const { return title_; }
  const protocol::PaletteState& palette() const { return palette_; }
  std::span<const protocol::CellAttr> attrs() const { return attr_table_.attrs; }
  const std::shared_ptr<std::atomic<bool>>& incremental_attrs() const { return incremental_attrs_; }
  // Oldest first; each row as stored (protocol::unpack_row gives it back as sent).
  const std::deque<core::SharedRow>& history() const { return history_; }
  // The rows the last synchronisation saw scroll off, as stored, until the next feed sends them.
  const std::vector<core::SharedRow>& appended_rows() const { return appended_stored_; }
  const TranscriptStore& transcript() const { return transcript_; }
  // Each as stored (protocol::unpack_row gives it back as sent).
  const std::vector<core::SharedRow>& screen_rows() const { return screen_rows_; }
  // The newest sent patches a resume may still replay: at most retained_patch_limit, at most
  // kResumeMaxPatches and at most kResumeMaxPatchBytes encoded together. An older patch could
  // only start a replay longer than those limits, which resume_messages answers with a snapshot
  // anyway; keeping it would cost memory and nothing else.
  // Each as it was sent (its rows shared with the history, the transcript and the screen).
  std::vector<protocol::TerminalPatchV2> retained_patches() const;
  const terminal::Screen& screen() const { return screen_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const protocol::CursorState& cursor() const { return cursor_; }
  const protocol::TerminalModes& modes() const { return modes_; }
  std::uint64_t next_line_id() const { return next_line_id_; }
  std::size_t attrs_sent_len() const { return attrs_sent_len_; }
  std::uint64_t snapshot_id() const { return snapshot_id_; }
  std::uint64_t next_snapshot_id() const { return next_snapshot_id_; }
  bool snapshot_sent() const { return snapshot_sent_; }
  std::uint64_t state_seq() const { return state_seq_; }
  std::size_t retained_patch_limit() const { return retained_patch_limit_; }
  bool frozen() const { return frozen_; }
  bool primary_screen_frames() const { return primary_screen_frames_; }
  std::size_t history_limit() const { return history_limit_for_cols(cols_); }

 private:
  // Exact size of the patch next_patch would make of these operations, without copying them.
  std::uint64_t probe_patch_len(std::span<protocol::PatchOp> ops) const;
  // next_patch for operations whose patch the caller has measured (encoded_len).
  protocol::TerminalPatchV2 next_measured_patch(std::vector<protocol::PatchOp> ops, std::uint64_t encoded_len);
  // retain_patch of a patch of this encoded size; a patch too large to replay is not copied. A
  // copy shares the patch's rows, which are the stored rows of the history, the transcript and
  // the screen.
  void retain_measured_patch(const protocol::TerminalPatchV2& patch, std::uint64_t encoded_len);
  void push_retained_patch(protocol::TerminalPatchV2 patch, std::uint64_t encoded_len);
  void clear_retained_patches();
  using RowScratch = core::RowScratch;
  // A live screen row (null: none) as stored, taking the next line id.
  core::SharedRow build_screen_row(const terminal::Row* row, RowScratch& scratch, core::AttrMemo& memo);
  // A packed row given the next line id and its wrapped flag, its storage cut to size.
  core::SharedRow finish_packed_row(std::shared_ptr<core::StoredRow> stored, bool wrapped);
  // appended_lens_ measured again (after the rows' attribute ids were renumbered).
  void measure_appended_rows();
  // The stored form of a row that scrolled off, measured.
  void pack_captured_row(std::span<const terminal::ScrollbackCell> cells, const terminal::CapturedRow& row,
                         RowScratch& scratch, core::AttrMemo& memo);
  // Feeding steps.
  // `bytes` holds the rows' encoded sizes as prefix sums (rows.size() + 1 entries, from 0).
  void record_scrollback_transcript(std::span<const core::SharedRow> rows, std::span<const std::uint64_t> bytes,
                                    std::uint64_t entry_seq);
  // `bytes` as record_scrollback_transcript takes them, for `appended`.
  Result<std::vector<protocol::TerminalPatchV2>, TerminalWireError> plan_feed_patches(
      std::span<const core::SharedRow> appended, std::span<const std::uint64_t> bytes,
      std::vector<protocol::PatchOp> ops);
  // Exact size of the next patch holding an empty append_scrollback followed by `tail`.
  std::uint64_t probe_append_base_len(std::span<protocol::PatchOp> tail) const;
  void record_screen_frame();
  bool stored_frame_matches(const ScreenFrameRecord& frame) const;
  // Drops attribute entries no row uses and renumbers the rows (plus `extra`); false when every
  // entry is in use.
  bool compact_attrs(std::vector<protocol::TerminalRow>& extra);
  // Applies a clamped size that differs from the current one to both grids and the history.
  void apply_grid_size(TerminalSize size);

  // Storage-owning fields first, in the order they are released.
  std::string terminal_run_id_;
  std::string title_;
  protocol::PaletteState palette_;
  core::AttrTable attr_table_;
  std::shared_ptr<std::atomic<bool>> incremental_attrs_;
  std::deque<core::SharedRow> history_;
  // Rows that scrolled off since the last feed, as stored: the history, the transcript and the
  // patch that sends them share each.
  std::vector<core::SharedRow> appended_stored_;
  // Encoded size of each of appended_stored_.
  std::vector<std::uint64_t> appended_lens_;
  TranscriptStore transcript_;
  // The screen as the phone was last sent it: the screen frames and the patches share each row.
  std::vector<core::SharedRow> screen_rows_;
  // The live rows screen_rows_ were made from at width shown_cols_: unchanged cells are not
  // converted again. Emptied when the rows' attribute ids are renumbered.
  std::vector<terminal::Row> shown_rows_;
  std::uint16_t shown_cols_ = 0;
  std::deque<protocol::TerminalPatchV2> retained_patches_;
  // Encoded size of each retained patch, and their sum.
  std::deque<std::uint64_t> retained_patch_lens_;
  std::uint64_t retained_patch_bytes_ = 0;
  // The live terminal: parser state, screen and what the dispatch reports.
  terminal::Parser parser_;
  terminal::Screen screen_;
  TerminalCallbacks callbacks_;

  std::uint16_t cols_ = 1;
  std::uint16_t rows_ = 1;
  protocol::CursorState cursor_;
  protocol::TerminalModes modes_;
  std::uint64_t next_line_id_ = 1;
  std::size_t attrs_sent_len_ = 1;
  std::uint64_t snapshot_id_ = 1;
  std::uint64_t next_snapshot_id_ = 2;
  bool snapshot_sent_ = false;
  std::uint64_t state_seq_ = 0;
  std::size_t retained_patch_limit_ = 0;
  bool frozen_ = false;
  bool primary_screen_frames_ = false;
};

}  // namespace nimbolux::terminal
