// What a phone holds of one terminal run, built only from the messages it receives: a snapshot,
// then patches strictly in order, and transcript pages. The tests use it as an oracle: after
// every batch of output its screen must equal the rows the core holds as emitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::terminal::testing {

// A transcript entry as received, with the attribute table of the page that carried it (tables
// of different pages may number the same attribute differently).
struct ReceivedTranscriptEntry {
  protocol::TerminalTranscriptEntryV2 entry;
  std::shared_ptr<const std::vector<protocol::CellAttr>> attrs;
};

struct PhoneTerminal {
  bool has_snapshot = false;
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  protocol::CursorState cursor;
  protocol::TerminalModes modes;
  protocol::PaletteState palette;
  std::vector<protocol::CellAttr> attrs;
  std::vector<protocol::TerminalRow> scrollback;  // oldest first: the snapshot's window, then appended rows
  std::vector<protocol::TerminalRow> screen;
  std::uint64_t bells = 0;
  std::uint64_t snapshots_applied = 0;
  std::uint64_t patches_applied = 0;
  std::vector<std::uint64_t> resize_acks;
  std::map<std::uint64_t, ReceivedTranscriptEntry> transcript;  // by entry id
};

// Largest attribute table a run may hold.
inline constexpr std::size_t kPhoneMaxAttrs = 4096;

// A fresh view of the run. Within one run snapshot ids must grow; reset_app_cache drops the
// cached transcript. Rows must name attributes of the snapshot's table, the screen must have
// `rows` rows of at most `cols` cells each with distinct line ids.
Result<void> apply_snapshot(PhoneTerminal& phone, const protocol::TerminalSnapshotV2& snapshot);

// The next patch of the current snapshot: same run, same base snapshot, from_state_seq exactly
// one past the state held. The attribute entries land at attrs_base_len (0 when absent) before
// the operations run; an entry the phone already holds must not change. On error the phone is
// left as it was.
//
// Operations the core never sends are applied as this view reads them: put_cells overwrites
// the cells from `col` on; clear_range blanks columns [col_start, col_end) with `attr_id`;
// scroll_region moves rows top..bottom (inclusive) up by a positive delta (down by a negative
// one), the freed rows blank with line id 0; set_palette replaces the palette.
Result<void> apply_patch(PhoneTerminal& phone, const protocol::TerminalPatchV2& patch);

// Stores a page's entries by entry id. An entry must belong to the run, its fragment
// coordinates must agree with its id, and an entry received again must show the same rows.
Result<void> apply_transcript_chunk(PhoneTerminal& phone, const protocol::TranscriptChunkV2& chunk);

// Snapshots, patches, transcript pages and resize acknowledgements; any other kind is an error
// (the terminal core sends no other).
Result<void> apply_message(PhoneTerminal& phone, const protocol::PlainMsg& msg);

// Decodes one inner message and applies it.
Result<void> apply_encoded(PhoneTerminal& phone, std::span<const std::uint8_t> bytes);

// The screen frames held complete in the transcript, oldest first: each frame's rows joined
// from its fragments in order, with the entry id of its first fragment.
struct ReceivedFrame {
  std::uint64_t frame_id = 0;
  protocol::TerminalTranscriptEntryKind kind = protocol::TerminalTranscriptEntryKind::screen_frame;
  std::vector<protocol::TerminalRow> rows;
  // The table each row's runs index (fragments may arrive on different pages).
  std::vector<std::shared_ptr<const std::vector<protocol::CellAttr>>> row_attrs;
};
std::vector<ReceivedFrame> complete_frames(const PhoneTerminal& phone);

// The row's text, one string per cell, trailing blanks already left out by the sender.
std::string row_text(const protocol::TerminalRow& row);

}  // namespace nimbolux::terminal::testing
