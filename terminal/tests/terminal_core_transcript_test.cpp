/*
 * Checks how a core answers requests for pages of its transcript. Output is fed in batches until
 * entries pile up in the store, and pages are then requested from the newest entry backwards, each
 * request passing the oldest id of the page before. A page ends either at the requested number of
 * entries or at the relay's byte budget, and the tests cover both. Put together, the pages must
 * give back the store without gaps or repeats.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbolux/protocol/encoded_size.hpp"
#include "terminal_core_phone.hpp"

namespace nimbolux::terminal {
namespace {

using protocol::RequestTranscriptV2;
using protocol::TranscriptChunkV2;
using testing::bytes_of;
using testing::make_core;
using testing::text_of;

using testing::feed;

// A core with `n` small normal-scrollback entries: one line scrolled off per batch.
TerminalCore with_entries(int n) {
  // The first line break moves the cursor to the bottom of the two rows, so every later one
  // scrolls exactly one row off. The first row to leave is the blank one, and the text of each
  // batch leaves only with the next batch.
  TerminalCore core = make_core(20, 2);
  feed(core, "\r\n");
  for (int i = 0; i < n; ++i) feed(core, "line" + std::to_string(i) + "\r\n");
  return core;
}

std::vector<std::uint64_t> ids(const TranscriptChunkV2& c) {
  std::vector<std::uint64_t> out;
  for (const auto& e : c.entries) out.push_back(e.entry_id);
  return out;
}

std::uint64_t chunk_len(const TranscriptChunkV2& c) {
  // The chunk is wrapped as a whole message because the budget applies to the message, not to the
  // entries alone.
  return protocol::plain_msg_encoded_len(protocol::PlainMsg(c));
}

// The bound is exclusive and a page lists its entries oldest first. If the newest id is 20, asking
// for five gives 16 to 20, and asking for five before 16 gives 11 to 15. has_more speaks only of
// entries older than the page, so an empty page at or below the oldest id reports false.
TEST(TerminalCoreTranscript, PagesBackwardsThroughSmallEntries) {
  TerminalCore core = with_entries(20);
  const auto& stored = core.transcript().entries;
  ASSERT_EQ(stored.size(), 20u);  // the blank first line, then line0..line18 (line19 is on screen)
  const std::uint64_t newest = stored.back().entry_id;

  struct Case {
    const char* name;
    std::optional<std::uint64_t> before;
    std::uint32_t max;
    std::vector<std::uint64_t> want;
    bool has_more;
  };
  const std::uint64_t oldest = stored.front().entry_id;
  const Case cases[] = {
      {"newest five", std::nullopt, 5, {newest - 4, newest - 3, newest - 2, newest - 1, newest}, true},
      {"the five before", newest - 4, 5, {newest - 9, newest - 8, newest - 7, newest - 6, newest - 5}, true},
      {"zero means one", std::nullopt, 0, {newest}, true},
      {"above every id", newest + 100, 2, {newest - 1, newest}, true},
      {"at the oldest", oldest, 5, {}, false},
      {"below the oldest", 0, 5, {}, false},
      {"the last page", oldest + 3, 10, {oldest, oldest + 1, oldest + 2}, false},
      {"everything", std::nullopt, 100, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run id in the request differs from the core's on purpose: it does not filter the answer,
    // which carries the core's own run id.
    const TranscriptChunkV2 chunk = core.transcript_chunk(RequestTranscriptV2{"another-run", c.before, c.max});
    // This case lists no ids in the table, so only the number of entries is compared.
    if (std::string(c.name) == "everything") {
      EXPECT_EQ(chunk.entries.size(), stored.size());
    } else {
      EXPECT_EQ(ids(chunk), c.want);
    }
    EXPECT_EQ(chunk.has_more, c.has_more);
    EXPECT_EQ(chunk.terminal_run_id, "run-1");
    EXPECT_EQ(chunk.before_entry_id, c.before);
    // The page brings the full attribute table, so its rows can be resolved without any earlier
    // message.
    EXPECT_EQ(chunk.attrs, std::vector<protocol::CellAttr>(core.attrs().begin(), core.attrs().end()));
    EXPECT_LE(chunk_len(chunk), kTerminalRelayBudget);
  }
  const TranscriptChunkV2 newest_page = core.transcript_chunk(RequestTranscriptV2{"run-1", std::nullopt, 1});
  ASSERT_EQ(newest_page.entries.size(), 1u);
  EXPECT_EQ(newest_page.entries[0], stored.back().to_wire());
  EXPECT_EQ(text_of(newest_page.entries[0].rows[0]), "line18");
}

TEST(TerminalCoreTranscript, EmptyStoreGivesAnEmptyPage) {
  TerminalCore core = make_core(20, 4);
  const TranscriptChunkV2 chunk = core.transcript_chunk(RequestTranscriptV2{"run-1", std::nullopt, 10});
  EXPECT_TRUE(chunk.entries.empty());
  EXPECT_FALSE(chunk.has_more);
}

TEST(TerminalCoreTranscript, LargeEntriesFillAPageBeforeMaxEntries) {
  TerminalCore core = make_core(4096, 4);
  std::string line;
  // Each cell takes three bytes of UTF-8, so one row holds 12,288 bytes of text and a batch of 20
  // rows 245,760.
  for (int c = 0; c < 4096; ++c) line += "\xe2\x96\x88";
  for (int batch = 0; batch < 4; ++batch) {
    std::string out;
    for (int r = 0; r < 20; ++r) out += line + "\r\n";
    feed(core, out);
  }
  const auto& stored = core.transcript().entries;
  ASSERT_GT(stored.size(), 4u);

  std::optional<std::uint64_t> before;
  std::vector<std::uint64_t> seen;
  // The bound only ends the loop if paging stops making progress.
  for (int page = 0; page < 100; ++page) {
    const TranscriptChunkV2 chunk = core.transcript_chunk(RequestTranscriptV2{"run-1", before, 50});
    ASSERT_FALSE(chunk.entries.empty());
    // Fewer than the 50 requested entries means that size, not count, ended the page.
    EXPECT_LT(chunk.entries.size(), 50u);
    const std::uint64_t len = chunk_len(chunk);
    EXPECT_LE(len, kTerminalRelayBudget);
    // Full: the next older entry would not have fitted.
    if (chunk.has_more) {
      // The page is extended by the entry just before its oldest one. If that still fitted, the
      // core would have stopped too early.
      TranscriptChunkV2 more = chunk;
      auto it = std::find_if(stored.begin(), stored.end(),
                             [&](const auto& e) { return e.entry_id == chunk.entries.front().entry_id; });
      ASSERT_NE(it, stored.begin());
      more.entries.insert(more.entries.begin(), (it - 1)->to_wire());
      EXPECT_GT(chunk_len(more), kTerminalRelayBudget);
    }
    const std::vector<std::uint64_t> page_ids = ids(chunk);
    // Pages arrive newest first while each is ordered oldest first, so a page goes in front of
    // what was collected.
    seen.insert(seen.begin(), page_ids.begin(), page_ids.end());
    if (!chunk.has_more) break;
    // The bound is exclusive, so passing the oldest id seen neither repeats nor skips an entry.
    before = chunk.entries.front().entry_id;
  }
  std::vector<std::uint64_t> all;
  for (const auto& e : stored) all.push_back(e.entry_id);
  EXPECT_EQ(seen, all);
}

TEST(TerminalCoreTranscript, FragmentsOfOneFrameMayLandOnDifferentPages) {
  TerminalCore core = make_core(4096, 64);
  // With this on, a full main screen is stored as a frame. At 4096 x 64 cells that frame is too
  // large for one entry and is split into fragments.
  core.set_primary_screen_frames(true);
  feed(core, testing::box_drawing_screen(4096, 64));
  const auto& stored = core.transcript().entries;
  ASSERT_GT(stored.size(), 1u);
  const TranscriptChunkV2 first = core.transcript_chunk(RequestTranscriptV2{"run-1", std::nullopt, 100});
  ASSERT_FALSE(first.entries.empty());
  ASSERT_TRUE(first.has_more);
  const auto& frag = first.entries.back().frame_fragment;
  ASSERT_TRUE(frag);
  // Paging starts from the newest entry, so the first page must end with the last fragment: for
  // four fragments, index 3.
  EXPECT_EQ(frag->fragment_index + 1, frag->fragment_count);
  const TranscriptChunkV2 second =
      core.transcript_chunk(RequestTranscriptV2{"run-1", first.entries.front().entry_id, 100});
  ASSERT_FALSE(second.entries.empty());
  // The second page ends with a fragment of the same frame, which shows that a page may cut a
  // frame apart and that a reader has to join the fragments by frame_id.
  EXPECT_EQ(second.entries.back().frame_fragment->frame_id, frag->frame_id);
}

}  // namespace
}  // namespace nimbolux::terminal
