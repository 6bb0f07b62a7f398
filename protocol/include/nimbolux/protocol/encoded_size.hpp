// Exact encoded sizes without building the bytes: each function runs the
// real writer over a CountingSink (never a parallel formula), so a size and
// the bytes cannot disagree. kCannotEncode (all 64 bits set) means the value
// cannot be written; callers treat it as larger than any budget.
//
//   std::uint64_t n = outer_data_frame_encoded_len(room, Direction::cli_to_app, seq, nonce, sealed_len);
//   // n == encode_frame(OuterFrame{FrameData{room, ..., sealed}}).size()
//
// terminal_row_v2_encoded_len lives beside TerminalRow (terminal_screen.hpp);
// plain_msg_encoded_len beside PlainMsg (plain_msg.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/protocol/terminal_records.hpp"

namespace nimbolux::protocol {

inline constexpr std::uint64_t kCannotEncode = std::numeric_limits<std::uint64_t>::max();

// The data frame {data: {room_id, direction, seq, nonce, ciphertext}} with a
// ciphertext of ciphertext_len bytes; kCannotEncode at 2^32 bytes or more.
std::uint64_t outer_data_frame_encoded_len(std::string_view room_id, Direction direction, std::uint64_t seq,
                                           const FrameNonce& nonce, std::uint64_t ciphertext_len);

// {terminal_patch_v2: patch} and {terminal_snapshot_v2: snapshot}.
std::uint64_t terminal_patch_v2_encoded_len(const TerminalPatchV2& patch);
std::uint64_t terminal_snapshot_v2_encoded_len(const TerminalSnapshotV2& snapshot);

// {transcript_chunk_v2: {...}} from its parts; has_more never changes the size.
std::uint64_t transcript_chunk_v2_parts_encoded_len(std::string_view terminal_run_id,
                                                    std::optional<std::uint64_t> before_entry_id,
                                                    std::span<const TerminalTranscriptEntryV2> entries,
                                                    std::span<const CellAttr> attrs);

// One TerminalTranscriptEntryV2 map from its parts (frame_fragment left out
// when absent).
std::uint64_t terminal_transcript_entry_v2_parts_encoded_len(
    std::uint64_t entry_id, std::string_view terminal_run_id, std::uint64_t state_seq,
    TerminalTranscriptEntryKind kind, std::uint16_t cols, std::span<const TerminalRow> rows,
    std::uint64_t captured_at_unix_ms, const std::optional<TerminalTranscriptFrameFragmentV2>& frame_fragment);

// ---- Writers from parts ---------------------------------------------------------------------
// The same bytes as TranscriptChunkV2::serialize under its kind name and
// TerminalTranscriptEntryV2::serialize_element, from borrowed pieces.

template <class S>
void write_transcript_entry_parts(Writer<S>& w, std::uint64_t entry_id, std::string_view terminal_run_id,
                                  std::uint64_t state_seq, TerminalTranscriptEntryKind kind, std::uint16_t cols,
                                  std::span<const TerminalRow> rows, std::uint64_t captured_at_unix_ms,
                                  const std::optional<TerminalTranscriptFrameFragmentV2>& frame_fragment) {
  w.record_header(frame_fragment ? 8 : 7);
  serialize_uint_field(w, "entry_id", entry_id);
  serialize_str_field(w, "terminal_run_id", terminal_run_id);
  serialize_uint_field(w, "state_seq", state_seq);
  w.key("kind");
  serialize_unit_variant(w, kTerminalTranscriptEntryKind.wire_name(kind));
  serialize_uint_field(w, "cols", cols);
  serialize_rows_field(w, "rows", rows);
  serialize_uint_field(w, "captured_at_unix_ms", captured_at_unix_ms);
  if (frame_fragment) serialize_frame_fragment_field(w, *frame_fragment);
}

template <class S>
void write_transcript_chunk_parts(Writer<S>& w, std::string_view terminal_run_id,
                                  std::optional<std::uint64_t> before_entry_id,
                                  std::span<const TerminalTranscriptEntryV2> entries, std::span<const CellAttr> attrs,
                                  bool has_more) {
  begin_newtype_variant(w, "transcript_chunk_v2");
  w.record_header(5);
  serialize_str_field(w, "terminal_run_id", terminal_run_id);
  w.key("before_entry_id");
  Optional<U64>::write(w, before_entry_id);
  w.key("entries");
  w.array_header(entries.size());
  for (const auto& e : entries) TerminalTranscriptEntryV2::serialize_element(w, e);
  serialize_attrs_field(w, attrs);
  serialize_bool_field(w, "has_more", has_more);
}

}  // namespace nimbolux::protocol
