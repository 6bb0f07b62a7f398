/*
 * Works out how many bytes a data frame or a terminal payload takes once encoded, without building
 * the encoded bytes. Each function runs a writer against a CountingWriter and returns its total.
 * The data frame goes further and needs only the ciphertext's length, so it can be sized before
 * the ciphertext exists.
 */
#include "nimbolux/protocol/encoded_size.hpp"

#include <string>

namespace nimbolux::protocol {

std::uint64_t outer_data_frame_encoded_len(std::string_view room_id, Direction direction, std::uint64_t seq,
                                           const FrameNonce& nonce, std::uint64_t ciphertext_len) {
  // Count a stand-in frame whose ciphertext is one byte (or none), then swap
  // its 3 bytes (c4 01 xx) for the real bin header and length.
  FrameData stand_in{std::string(room_id), direction, seq, nonce, {}};
  // Only the length of this byte matters; its value is never looked at.
  if (ciphertext_len > 0) stand_in.ciphertext.push_back(0);
  const std::uint64_t counted =
      encoded_len([&](CountingWriter& c) { write_frame(c, OuterFrame{std::move(stand_in)}); });
  if (ciphertext_len == 0) return counted;
  // A MessagePack bin length has at most 32 bits, so no header can announce 2^32 bytes or more.
  if (ciphertext_len >= (1ULL << 32)) return kCannotEncode;
  const std::uint64_t header = encoded_len([&](CountingWriter& c) { c.bin_header(ciphertext_len); });
  // For 200 bytes the real header is c4 c8, 2 bytes, so fixed is counted - 1 and the total is
  // counted + 199.
  const std::uint64_t fixed = counted - 3 + header;
  // Compared by subtraction, before the addition that could wrap.
  if (ciphertext_len > kCannotEncode - fixed) return kCannotEncode;
  const std::uint64_t total = fixed + ciphertext_len;
  return total == kCannotEncode ? kCannotEncode : total;
}

std::uint64_t terminal_patch_v2_encoded_len(const TerminalPatchV2& patch) {
  return encoded_len(
      [&](CountingWriter& c) { TerminalPatchV2::serialize_newtype_variant(c, "terminal_patch_v2", patch); });
}

std::uint64_t terminal_snapshot_v2_encoded_len(const TerminalSnapshotV2& snapshot) {
  return encoded_len(
      [&](CountingWriter& c) { TerminalSnapshotV2::serialize_newtype_variant(c, "terminal_snapshot_v2", snapshot); });
}

std::uint64_t transcript_chunk_v2_parts_encoded_len(std::string_view terminal_run_id,
                                                    std::optional<std::uint64_t> before_entry_id,
                                                    std::span<const TerminalTranscriptEntryV2> entries,
                                                    std::span<const CellAttr> attrs) {
  return encoded_len([&](CountingWriter& c) {
    write_transcript_chunk_parts(c, terminal_run_id, before_entry_id, entries, attrs, false);
  });
}

std::uint64_t terminal_transcript_entry_v2_parts_encoded_len(
    std::uint64_t entry_id, std::string_view terminal_run_id, std::uint64_t state_seq,
    TerminalTranscriptEntryKind kind, std::uint16_t cols, std::span<const TerminalRow> rows,
    std::uint64_t captured_at_unix_ms, const std::optional<TerminalTranscriptFrameFragmentV2>& frame_fragment) {
  return encoded_len([&](CountingWriter& c) {
    write_transcript_entry_parts(c, entry_id, terminal_run_id, state_seq, kind, cols, rows, captured_at_unix_ms,
                                 frame_fragment);
  });
}

}  // namespace nimbolux::protocol
