/*
 * Compares computed MessagePack sizes with fixed numbers and with the bytes the writers produce,
 * so that a length function and its writer cannot drift apart unnoticed. Rows without runs serve
 * as filler, since the line id alone then changes their size.
 */
#include "nimbolux/protocol/encoded_size.hpp"

#include <gtest/gtest.h>

#include <random>

namespace nimbolux::protocol {
namespace {

TerminalRow empty_row(std::uint64_t line_id) { return TerminalRow{line_id, false, {}}; }

// An id up to 127 takes one byte, 128 takes two and 2^32 takes nine, hence 26, 27 and 26 + 8 = 34.
TEST(EncodedSize, RowWithoutRuns) {
  EXPECT_EQ(terminal_row_v2_encoded_len(empty_row(0)), 26u);
  EXPECT_EQ(terminal_row_v2_encoded_len(empty_row(127)), 26u);
  EXPECT_EQ(terminal_row_v2_encoded_len(empty_row(128)), 27u);
  EXPECT_EQ(terminal_row_v2_encoded_len(empty_row(1ULL << 32)), 34u);
}

TEST(EncodedSize, TranscriptChunkParts) {
  EXPECT_EQ(transcript_chunk_v2_parts_encoded_len("", std::nullopt, {}, {}), 82u);
  // `more` is not passed to the length function, because true and false take one byte each.
  for (bool more : {false, true}) {
    TranscriptChunkV2 chunk{"run", 7, {}, {CellAttr{}}, more};
    chunk.entries.push_back(TerminalTranscriptEntryV2{1, "run", 2, TerminalTranscriptEntryKind::screen_frame, 80,
                                                      {empty_row(3)}, 4, std::nullopt});
    const auto bytes = encode([&](BufferWriter& w) {
      begin_newtype_variant(w, "transcript_chunk_v2");
      TranscriptChunkV2::serialize(w, chunk);
    });
    EXPECT_EQ(transcript_chunk_v2_parts_encoded_len(chunk.terminal_run_id, chunk.before_entry_id, chunk.entries,
                                                    chunk.attrs),
              bytes.size());
  }
}

TEST(EncodedSize, TranscriptEntryParts) {
  using K = TerminalTranscriptEntryKind;
  const TerminalTranscriptFrameFragmentV2 frag{1, 0, 1};
  const TerminalRow row0 = empty_row(0);
  EXPECT_EQ(terminal_transcript_entry_v2_parts_encoded_len(1, "", 1, K::normal_scrollback, 80, {}, 0, std::nullopt),
            95u);
  EXPECT_EQ(terminal_transcript_entry_v2_parts_encoded_len(1, "", 1, K::normal_scrollback, 80, {}, 0, frag), 153u);
  // One empty row adds 26 bytes, and "screen_frame" is five letters shorter than
  // "normal_scrollback": 95 + 26 - 5 = 116.
  EXPECT_EQ(terminal_transcript_entry_v2_parts_encoded_len(1, "", 1, K::screen_frame, 80, {&row0, 1}, 0,
                                                           std::nullopt),
            116u);
  // Equal to the entry writer for assorted values.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; ++i) {
    // Shifting by a random amount spreads the integers over the encoded widths; unshifted 64-bit
    // draws would nearly always need nine bytes. Run ids of up to 39 letters cross the 31 byte
    // limit of the short string form.
    TerminalTranscriptEntryV2 e{rng() >> (rng() % 64), std::string(rng() % 40, 'x'), rng() >> (rng() % 64),
                                K(rng() % 3), static_cast<std::uint16_t>(rng()), {}, rng() >> (rng() % 64),
                                std::nullopt};
    for (std::uint64_t k = rng() % 4; k > 0; --k) e.rows.push_back(empty_row(rng() >> (rng() % 64)));
    if (rng() % 2) e.frame_fragment = TerminalTranscriptFrameFragmentV2{rng(), 1, 2};
    const auto bytes = encode([&](BufferWriter& w) { TerminalTranscriptEntryV2::serialize_element(w, e); });
    EXPECT_EQ(terminal_transcript_entry_v2_parts_encoded_len(e.entry_id, e.terminal_run_id, e.state_seq, e.kind,
                                                             e.cols, e.rows, e.captured_at_unix_ms, e.frame_fragment),
              bytes.size());
  }
}

TEST(EncodedSize, PatchAndSnapshotAddTheirKindNames) {
  TerminalPatchV2 patch;
  patch.terminal_run_id = "run";
  patch.attrs_base_len = 3;
  TerminalSnapshotV2 snap;
  snap.screen_rows = {empty_row(1), empty_row(200)};
  CountingWriter pc, sc;
  terminal_patch_v2_body_encoded_len(pc, patch);
  terminal_snapshot_v2_body_encoded_len(sc, snap);
  // The wrapper is a one-byte map header, a one-byte string header and the name: 1 + 1 + 17 for
  // `terminal_patch_v2`, and 1 + 1 + 20 for `terminal_snapshot_v2`.
  EXPECT_EQ(terminal_patch_v2_encoded_len(patch), pc.sink.total + 19);
  EXPECT_EQ(terminal_snapshot_v2_encoded_len(snap), sc.sink.total + 22);
}

}  // namespace
}  // namespace nimbolux::protocol
