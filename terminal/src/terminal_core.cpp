/*
 * Holds the terminal's lasting state around the screen: a transcript of past rows and frames, the
 * window title, the palette, and recent patches kept for replay. Both the transcript and the patch
 * queue drop their oldest items when a limit is passed, and keep running totals beside their
 * entries so that nothing is measured again on the way out. The constructor clamps the requested
 * size, turns on scrollback capture and fills the view with blank rows whose line ids start at 1.
 */
#include "nimbolux/terminal/terminal_core.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::terminal {

using protocol::TerminalColor;
using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryV2;

// Columns are settled first and rows give way, so that columns times rows stays within
// kMaxTerminalCells. Zero on either side counts as 1, which also keeps the division valid.
TerminalSize clamp_terminal_size(std::uint16_t cols, std::uint16_t rows) {
  const std::uint16_t c = cols == 0 ? 1 : std::min(cols, kMaxTerminalSide);
  std::uint16_t r = rows == 0 ? 1 : std::min(rows, kMaxTerminalSide);
  r = static_cast<std::uint16_t>(std::min<std::uint32_t>(r, kMaxTerminalCells / c));
  return {c, r};
}

// Wider rows leave room for fewer of them under the same cell limit; a width of 0 is treated as 1
// to avoid dividing by zero.
std::size_t history_limit_for_cols(std::uint16_t cols) {
  return std::min<std::size_t>(kMaxTerminalCells / std::max<std::uint16_t>(cols, 1), kMaxHistoryRows);
}

std::ostream& operator<<(std::ostream& os, const TerminalWireError& e) { return os << e.message; }

// ---- Transcript store ----------------------------------------------------------------------

std::uint64_t transcript_frame_key(const TerminalTranscriptEntryV2& entry) {
  // Fragments of one frame share its frame_id, while an unsplit entry is keyed by its own id.
  return entry.frame_fragment ? entry.frame_fragment->frame_id : entry.entry_id;
}

std::uint64_t transcript_frame_key(const StoredTranscriptEntry& entry) {
  return entry.frame_fragment ? entry.frame_fragment->frame_id : entry.entry_id;
}

namespace {

std::uint64_t entry_encoded_len(const TerminalTranscriptEntryV2& e) {
  return protocol::terminal_transcript_entry_v2_parts_encoded_len(e.entry_id, e.terminal_run_id, e.state_seq, e.kind,
                                                                  e.cols, e.rows, e.captured_at_unix_ms,
                                                                  e.frame_fragment);
}

}  // namespace

TerminalTranscriptEntryV2 StoredTranscriptEntry::to_wire() const {
  return TerminalTranscriptEntryV2{entry_id, terminal_run_id, state_seq,           kind,
                                   cols,     protocol::unpack_rows(rows), captured_at_unix_ms, frame_fragment};
}

// Both sizes are measured on the wire entry, which stays intact while the stored copy is moved
// away.
void TranscriptStore::push(const TerminalTranscriptEntryV2& entry) {
  StoredTranscriptEntry stored{entry.entry_id, entry.terminal_run_id, entry.state_seq, entry.kind, entry.cols, {},
                               entry.captured_at_unix_ms, entry.frame_fragment};
  stored.rows.reserve(entry.rows.size());
  for (const TerminalRow& row : entry.rows) stored.rows.push_back(spare_rows.store(row));
  push(std::move(stored), entry_encoded_len(entry), core::cell_count(entry.rows));
}

// The caller supplies the encoded length and cell count, which must be right because the limits
// and later subtractions rely on them. next_entry_id advances without looking at entry.entry_id,
// so callers take their id from it beforehand.
void TranscriptStore::push(StoredTranscriptEntry entry, std::uint64_t encoded_len, std::uint64_t cells) {
  next_entry_id = saturating_inc(next_entry_id);
  // Measured before the entry is moved into the queue.
  const std::uint64_t memory = core::stored_memory(entry.rows);
  encoded_bytes = saturating_add(encoded_bytes, encoded_len);
  cell_count = saturating_add(cell_count, cells);
  memory_bytes = saturating_add(memory_bytes, memory);
  entries.push_back(std::move(entry));
  entry_sizes.push_back(EntrySize{encoded_len, cells, memory});
  // Drops from the front until all four limits hold. An entry that breaks a limit by itself
  // therefore empties the store, itself included.
  while (!entries.empty() && (entries.size() > kTranscriptStoreMaxEntries || encoded_bytes > kTranscriptStoreMaxBytes ||
                              cell_count > kTranscriptStoreMaxCells || memory_bytes > kTranscriptStoreMaxMemory)) {
    const auto& oldest = entries.front().frame_fragment;
    if (!oldest) {
      pop_front();
      continue;
    }
    // A split frame is useless in part: its fragments leave together.
    const std::uint64_t frame = oldest->frame_id;
    while (!entries.empty() && entries.front().frame_fragment && entries.front().frame_fragment->frame_id == frame)
      pop_front();
  }
}

void TranscriptStore::pop_front() {
  if (entries.empty()) return;
  StoredTranscriptEntry& oldest = entries.front();
  // Once part of the last recorded frame is gone, the record must not be used to skip an equal
  // frame.
  if (last_screen_frame && transcript_frame_key(oldest) == last_screen_frame->frame_id) last_screen_frame.reset();
  // The sizes were measured when the entry came in; an entry put in by hand is measured now.
  const EntrySize size = entry_sizes.size() == entries.size()
                             ? entry_sizes.front()
                             : EntrySize{entry_encoded_len(oldest.to_wire()), core::cell_count(oldest.rows),
                                         core::stored_memory(oldest.rows)};
  encoded_bytes = saturating_sub(encoded_bytes, size.bytes);
  cell_count = saturating_sub(cell_count, size.cells);
  memory_bytes = saturating_sub(memory_bytes, size.memory);
  // Rows are handed back before the entry is popped, because oldest refers into the queue and
  // dangles afterwards.
  for (core::SharedRow& row : oldest.rows) spare_rows.give_back(std::move(row));
  entries.pop_front();
  if (!entry_sizes.empty()) entry_sizes.pop_front();
}

// Rebuilds the totals and the per-entry sizes from the entries themselves, for use after entries
// was changed without push or pop_front.
void TranscriptStore::recount() {
  encoded_bytes = 0;
  cell_count = 0;
  memory_bytes = 0;
  entry_sizes.clear();
  for (const StoredTranscriptEntry& e : entries) {
    const EntrySize size{entry_encoded_len(e.to_wire()), core::cell_count(e.rows), core::stored_memory(e.rows)};
    entry_sizes.push_back(size);
    encoded_bytes = saturating_add(encoded_bytes, size.bytes);
    cell_count = saturating_add(cell_count, size.cells);
    memory_bytes = saturating_add(memory_bytes, size.memory);
  }
}

// ---- Callbacks ------------------------------------------------------------------------------

void TerminalCallbacks::set_window_title(terminal::Screen&, std::span<const std::uint8_t> bytes) {
  // The length limit applies to the converted text, whose size may differ from the input's.
  std::string t = protocol::text::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (t.size() > kMaxTitleBytes) {
    // Steps back from inside a character to its first byte. If a three-byte character has its last
    // byte at index kMaxTitleBytes, the cut moves back two and the whole character goes.
    std::size_t cut = kMaxTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.resize(cut);
  }
  title = std::move(t);
}

// ---- Core -----------------------------------------------------------------------------------

protocol::PaletteState builtin_palette() {
  static constexpr std::uint32_t kAnsi[16] = {0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798,
                                              0x3A96DD, 0xCCCCCC, 0x767676, 0xE74856, 0x16C60C, 0xF9F1A5,
                                              0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2};
  // Takes the colour as 0xRRGGBB; the casts keep the low eight bits, so 0xC50F1F splits into 0xC5,
  // 0x0F and 0x1F.
  auto rgb = [](std::uint32_t v) {
    return TerminalColor::rgb(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                              static_cast<std::uint8_t>(v));
  };
  protocol::PaletteState p;
  p.default_fg = rgb(0x000000);
  p.default_bg = rgb(0xFFFFFF);
  p.cursor = rgb(0x000000);
  for (std::uint32_t v : kAnsi) p.ansi.push_back(rgb(v));
  return p;
}

TerminalCore::TerminalCore(TerminalCoreConfig config) : TerminalCore(std::move(config), builtin_palette()) {}

// The size is clamped again in each initialiser because no local variable exists there yet. Screen
// takes rows before columns, the reverse of clamp_terminal_size.
TerminalCore::TerminalCore(TerminalCoreConfig config, protocol::PaletteState palette)
    : terminal_run_id_(std::move(config.terminal_run_id)),
      palette_(std::move(palette)),
      attr_table_(core::AttrTable::with_default()),
      incremental_attrs_(std::make_shared<std::atomic<bool>>(false)),
      screen_(clamp_terminal_size(config.cols, config.rows).rows, clamp_terminal_size(config.cols, config.rows).cols,
              history_limit_for_cols(clamp_terminal_size(config.cols, config.rows).cols)),
      retained_patch_limit_(config.retained_patch_limit) {
  const TerminalSize size = clamp_terminal_size(config.cols, config.rows);
  cols_ = size.cols;
  rows_ = size.rows;
  // Without this, rows that leave the screen would not be collected.
  screen_.set_capture(true);
  screen_rows_.reserve(rows_);
  for (std::uint16_t i = 0; i < rows_; ++i) {
    screen_rows_.push_back(protocol::pack_row(TerminalRow{
        static_cast<std::uint64_t>(i) + 1, false,
        core::collect_cell_runs(core::ExpandedRow(cols_, core::blank_entry()))}));
  }
  // With 24 rows, ids 1 to 24 are in use and the next is 25.
  next_line_id_ = static_cast<std::uint64_t>(rows_) + 1;
}

TerminalDebugSnapshot TerminalCore::debug_snapshot() const {
  TerminalDebugSnapshot d;
  d.core_history = history_.size();
  // Counts the active grid's scrollback, so the figure changes with the alternate screen.
  d.vt_scrollback = screen_.current().scrollback.size();
  d.state_seq = state_seq_;
  d.cols = cols_;
  d.rows = rows_;
  d.frozen = frozen_;
  d.alt = modes_.alt_screen;
  return d;
}

void TerminalCore::parse_output(std::span<const std::uint8_t> bytes) { terminal::feed(parser_, screen_, callbacks_, bytes); }

// The limit is checked first so that no patch is measured when retention is off.
void TerminalCore::retain_patch(protocol::TerminalPatchV2 patch) {
  if (retained_patch_limit_ == 0) return;
  const std::uint64_t len = protocol::terminal_patch_v2_encoded_len(patch);
  push_retained_patch(std::move(patch), len);
}

// Takes the patch by reference and checks its length first, so one too large to keep is not
// copied.
void TerminalCore::retain_measured_patch(const protocol::TerminalPatchV2& patch, std::uint64_t encoded_len) {
  if (retained_patch_limit_ == 0) return;
  if (encoded_len > kResumeMaxPatchBytes) {
    // Every replay from here on would include it and be refused.
    clear_retained_patches();
    return;
  }
  push_retained_patch(patch, encoded_len);
}

void TerminalCore::push_retained_patch(protocol::TerminalPatchV2 patch, std::uint64_t encoded_len) {
  if (encoded_len > kResumeMaxPatchBytes) {
    clear_retained_patches();
    return;
  }
  retained_patches_.push_back(std::move(patch));
  retained_patch_lens_.push_back(encoded_len);
  retained_patch_bytes_ += encoded_len;
  // Patches and lengths are parallel queues with retained_patch_bytes_ as the sum of the lengths;
  // change all three together. The newest patch fits the byte limit alone, so that limit cannot
  // evict it.
  const std::size_t most = std::min(retained_patch_limit_, kResumeMaxPatches);
  while (retained_patches_.size() > most || retained_patch_bytes_ > kResumeMaxPatchBytes) {
    retained_patch_bytes_ -= retained_patch_lens_.front();
    retained_patch_lens_.pop_front();
    retained_patches_.pop_front();
  }
}

// Copies the patches, oldest first, in the order a replay needs.
std::vector<protocol::TerminalPatchV2> TerminalCore::retained_patches() const {
  return {retained_patches_.begin(), retained_patches_.end()};
}

void TerminalCore::clear_retained_patches() {
  retained_patches_.clear();
  retained_patch_lens_.clear();
  retained_patch_bytes_ = 0;
}

}  // namespace nimbolux::terminal
