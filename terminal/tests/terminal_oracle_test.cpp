/*
 * Replays the output of real programs through a terminal core and checks that a simulated phone,
 * which sees only encoded messages, ends up with the same view. Each trace is cut into random
 * batches; after each batch the messages are encoded, measured, applied to the phone and compared
 * with the core. A second phone lags behind and resumes from time to time, and at the end the
 * transcript is paged back and matched with the rows that patches had sent. Another test damages a
 * recorded message stream to prove that the comparison can fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nimbolux/terminal/terminal_core.hpp"
#include "nimbolux/protocol/encoded_size.hpp"
#include "nimbolux/terminal/testing/pty_trace.hpp"
#include "nimbolux/terminal/testing/terminal_applier.hpp"

namespace nimbolux::terminal::testing {
namespace {

using protocol::PlainMsg;
using protocol::TerminalRow;

// Encodes a message the core produced, checks that its size function agrees with the bytes and
// stays within the relay budget, and hands the phone what it would decode.
::testing::AssertionResult deliver(PhoneTerminal& phone, const PlainMsg& msg) {
  const std::vector<std::uint8_t> bytes = protocol::encode_plain_msg(msg);
  // For patches, snapshots and transcript chunks the type's own size function replaces the general
  // count, so that function is the one held against the real bytes.
  std::uint64_t counted = protocol::plain_msg_encoded_len(msg);
  if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&msg.value)) counted = protocol::terminal_patch_v2_encoded_len(*p);
  if (const auto* s = std::get_if<protocol::TerminalSnapshotV2>(&msg.value))
    counted = protocol::terminal_snapshot_v2_encoded_len(*s);
  if (const auto* c = std::get_if<protocol::TranscriptChunkV2>(&msg.value))
    counted = protocol::transcript_chunk_v2_parts_encoded_len(c->terminal_run_id, c->before_entry_id, c->entries,
                                                             c->attrs);
  if (counted != bytes.size())
    return ::testing::AssertionFailure() << msg.wire_name() << " counted " << counted << " bytes, encoded "
                                         << bytes.size();
  if (bytes.size() > kTerminalRelayBudget)
    return ::testing::AssertionFailure() << msg.wire_name() << " of " << bytes.size() << " bytes exceeds the budget";
  // The phone gets the bytes, not the message object, so anything lost in encoding shows up as a
  // difference in its view.
  auto applied = apply_encoded(phone, bytes);
  if (!applied.ok()) return ::testing::AssertionFailure() << msg.wire_name() << ": " << applied.error().chain();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult deliver_all(PhoneTerminal& phone, const std::vector<PlainMsg>& msgs) {
  // Stops at the first message that fails, leaving the later ones unapplied. An empty list
  // succeeds, as when a resume has nothing to send.
  for (const PlainMsg& m : msgs)
    if (auto r = deliver(phone, m); !r) return r;
  return ::testing::AssertionSuccess();
}

// The phone's view equals the core's view as emitted; `history_rows` of the newest history
// rows are compared (all when SIZE_MAX).
::testing::AssertionResult same_view(const PhoneTerminal& phone, const TerminalCore& core,
                                     std::size_t history_rows = 64) {
  // Sizes are compared first because the rows below are matched by index.
  if (phone.cols != core.cols() || phone.rows != core.rows())
    return ::testing::AssertionFailure() << "size " << phone.cols << "x" << phone.rows << " vs " << core.cols() << "x"
                                         << core.rows();
  // The core keeps its rows packed, so they are unpacked into the form the phone holds.
  const std::vector<TerminalRow> rows = protocol::unpack_rows(core.screen_rows());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!(phone.screen.at(i) == rows[i]))
      return ::testing::AssertionFailure() << "screen row " << i << ": phone has line " << phone.screen[i].line_id
                                           << " '" << row_text(phone.screen[i]) << "', core has line "
                                           << rows[i].line_id << " '" << row_text(rows[i]) << "'";
  if (phone.cursor != core.cursor())
    return ::testing::AssertionFailure() << "cursor " << phone.cursor.row << "," << phone.cursor.col << " vs "
                                         << core.cursor().row << "," << core.cursor().col;
  if (phone.title != core.title()) return ::testing::AssertionFailure() << "title '" << phone.title << "' vs '" << core.title() << "'";
  if (phone.modes != core.modes()) return ::testing::AssertionFailure() << "modes differ";
  // Giving both end iterators makes tables of different length unequal, so a missing last entry is
  // noticed too.
  if (!std::equal(phone.attrs.begin(), phone.attrs.end(), core.attrs().begin(), core.attrs().end()))
    return ::testing::AssertionFailure() << "attribute tables of " << phone.attrs.size() << " and "
                                         << core.attrs().size() << " entries differ";
  // The newest history rows are the rows the phone was sent last.
  const auto& history = core.history();
  // The two histories may differ in length, so only the part both have is compared, counted from
  // the newest row: k = 1 is the last element of each. If either is empty, no history is compared.
  const std::size_t n = std::min({history.size(), phone.scrollback.size(), history_rows});
  for (std::size_t k = 1; k <= n; ++k) {
    const protocol::TerminalRow row = protocol::unpack_row(*history[history.size() - k]);
    if (!(row == phone.scrollback[phone.scrollback.size() - k]))
      return ::testing::AssertionFailure() << "history row " << k << " from the newest differs: '"
                                           << row_text(row) << "' vs '"
                                           << row_text(phone.scrollback[phone.scrollback.size() - k]) << "'";
  }
  return ::testing::AssertionSuccess();
}

// A row's text and attributes, independent of the table that numbers them.
std::vector<std::pair<protocol::CellAttr, std::string>> resolved(const TerminalRow& row,
                                                                 const std::vector<protocol::CellAttr>& attrs) {
  // Yields one pair per cell with the attribute itself in place of its id, so rows that were sent
  // with different tables can be compared.
  std::vector<std::pair<protocol::CellAttr, std::string>> out;
  for (const auto& run : row.cells)
    for (const auto& cell : run.cells) out.emplace_back(attrs.at(run.attr_id), cell.text);
  return out;
}

struct Variant {
  // Drives the batch sizes, so the same seed over a trace of the same length gives the same cuts.
  std::uint64_t seed;
  bool incremental_attrs;
  bool primary_screen_frames;
  bool resize_midway;
};

// Batch sizes as a pseudo-terminal delivers them: mostly small reads, some large ones.
std::size_t next_batch(std::mt19937_64& rng, std::size_t left) {
  // Four draws in ten give 1 to 16 bytes, five give 17 to 600 and one gives 601 to 4096. The
  // result is cut to what is left, so with 10 bytes left a draw of 300 becomes 10. The caller asks
  // only while bytes remain, so the result is at least 1 and the replay always advances.
  const std::uint64_t pick = rng() % 10;
  std::size_t n;
  if (pick < 4) n = 1 + rng() % 16;
  else if (pick < 9) n = 17 + rng() % 584;
  else n = 601 + rng() % 3496;
  return std::min(n, left);
}

// Runs one trace through one core under the given variant. The assertions inside end only this
// function, so the caller has to check for a fatal failure before going on.
void replay(const Trace& trace, const Variant& v) {
  SCOPED_TRACE(trace.name + " seed " + std::to_string(v.seed));
  TerminalCore core(TerminalCoreConfig{"oracle-run", kDefaultRetainedPatchLimit, trace.cols, trace.rows});
  core.set_incremental_attrs(std::make_shared<std::atomic<bool>>(v.incremental_attrs));
  core.set_primary_screen_frames(v.primary_screen_frames);
  std::mt19937_64 rng(v.seed);

  PhoneTerminal phone;
  // The phone starts from a snapshot, since patches apply only on top of a known state.
  auto first = core.snapshot_messages(false);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(deliver_all(phone, *first));
  ASSERT_TRUE(same_view(phone, core));

  // Every row the phone was ever sent into its history, by line id.
  std::map<std::uint64_t, std::vector<std::pair<protocol::CellAttr, std::string>>> appended;
  // Must run after the messages were delivered to the phone: the rows refer to attribute ids that
  // the same patch may have introduced, and phone.attrs has them only then.
  auto note_appended = [&](const std::vector<PlainMsg>& msgs) {
    for (const PlainMsg& m : msgs)
      if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&m.value))
        for (const auto& op : p->ops)
          if (const auto* a = std::get_if<protocol::PatchOp::AppendScrollback>(&op.value))
            for (const auto& row : a->rows) appended[row->line_id] = resolved(protocol::unpack_row(*row), phone.attrs);
  };

  // A phone that lost its connection a while ago and resumes from what it had applied.
  PhoneTerminal behind = phone;
  std::size_t batches = 0;
  bool resized = false;
  for (std::size_t at = 0; at < trace.bytes.size();) {
    const std::size_t n = next_batch(rng, trace.bytes.size() - at);
    auto batch = core.feed_vt_bytes_transport_batch(std::span(trace.bytes).subspan(at, n));
    ASSERT_TRUE(batch.ok()) << "at byte " << at << ": " << batch.error();
    // Taking the messages consumes the batch, so they are kept in a variable for both the delivery
    // and the bookkeeping.
    std::vector<PlainMsg> msgs = std::move(*batch).into_messages();
    ASSERT_TRUE(deliver_all(phone, msgs)) << "at byte " << at;
    ASSERT_TRUE(same_view(phone, core)) << "after bytes " << at << ".." << at + n;
    note_appended(msgs);
    at += n;
    ++batches;

    if (batches % 7 == 0) {
      // Nothing to replay for a phone that is up to date.
      auto up_to_date = core.resume_messages(protocol::ResumeV2{core.terminal_run_id(), phone.state_seq, phone.snapshot_id});
      ASSERT_TRUE(up_to_date.ok());
      EXPECT_TRUE(up_to_date->empty());
      // The phone that fell behind catches up by replay or a fresh snapshot.
      auto catch_up = core.resume_messages(protocol::ResumeV2{behind.terminal_run_id, behind.state_seq, behind.snapshot_id});
      ASSERT_TRUE(catch_up.ok()) << catch_up.error();
      // Replayed patches are ones the connected phone has already applied, so it takes the answer
      // only when that begins with a snapshot.
      if (!catch_up->empty() && std::holds_alternative<protocol::TerminalSnapshotV2>(catch_up->front().value)) {
        // A fresh snapshot moves the run on: the phone that stayed connected takes it too.
        ASSERT_TRUE(deliver_all(phone, *catch_up));
      }
      ASSERT_TRUE(deliver_all(behind, *catch_up)) << "resume at byte " << at;
      ASSERT_TRUE(same_view(behind, core)) << "resumed phone at byte " << at;
      ASSERT_TRUE(same_view(phone, core));
      // The acknowledgement names the state the phone has just been checked to hold.
      core.ack_render(protocol::RenderAckV2{core.terminal_run_id(), phone.snapshot_id, phone.state_seq});
      // The lagging phone is brought level here, so the next resume covers only the batches after
      // this point.
      behind = phone;
    }
    // The resize happens once, after the first batch that reaches half of the trace: for 1000
    // bytes, as soon as at is 500 or more.
    if (v.resize_midway && !resized && at * 2 >= trace.bytes.size()) {
      resized = true;
      protocol::ResizeEventV2 ev;
      ev.resize_seq = 1;
      // The width grows while the height shrinks, so one event exercises both. The trace needs
      // more than five rows for this.
      ev.cols = static_cast<std::uint16_t>(trace.cols + 17);
      ev.rows = static_cast<std::uint16_t>(trace.rows - 5);
      auto answer = core.resize_messages(ev);
      ASSERT_TRUE(answer.ok()) << answer.error();
      ASSERT_TRUE(deliver_all(phone, *answer));
      // The answer must acknowledge resize number 1 exactly once.
      EXPECT_EQ(phone.resize_acks, std::vector<std::uint64_t>{1});
      ASSERT_TRUE(same_view(phone, core)) << "after the resize";
      // The lagging phone continues from the resized state, so its next resume does not reach back
      // across the resize.
      behind = phone;
    }
  }

  // During the replay only the newest 64 history rows are compared after each batch; here the
  // comparison covers all that both sides hold.
  EXPECT_TRUE(same_view(phone, core, SIZE_MAX));
  // The trace can end between two resumes, so the lagging phone catches up once more before its
  // final comparison.
  auto last_resume = core.resume_messages(protocol::ResumeV2{behind.terminal_run_id, behind.state_seq, behind.snapshot_id});
  ASSERT_TRUE(last_resume.ok());
  if (!last_resume->empty() && std::holds_alternative<protocol::TerminalSnapshotV2>(last_resume->front().value)) {
    ASSERT_TRUE(deliver_all(phone, *last_resume));
  }
  ASSERT_TRUE(deliver_all(behind, *last_resume));
  EXPECT_TRUE(same_view(behind, core, SIZE_MAX));
  std::printf("%-14s seed %llu: %zu batches, %llu patches, %llu snapshots, %zu history rows, %zu attrs, %zu entries\n",
              trace.name.c_str(), static_cast<unsigned long long>(v.seed), batches,
              static_cast<unsigned long long>(phone.patches_applied),
              static_cast<unsigned long long>(phone.snapshots_applied), core.history().size(), core.attrs().size(),
              core.transcript().entries.size());

  // Page the transcript back from the newest entry; every page fits and applies.
  std::optional<std::uint64_t> before;
  std::size_t pages = 0;
  for (;;) {
    // The run id in the request is arbitrary, and the limit of 50 may be cut short by the byte
    // budget.
    protocol::TranscriptChunkV2 chunk = core.transcript_chunk(protocol::RequestTranscriptV2{"any", before, 50});
    ASSERT_TRUE(deliver(phone, PlainMsg(chunk)));
    ++pages;
    if (chunk.entries.empty() || !chunk.has_more) break;
    before = chunk.entries.front().entry_id;
    // Guards against a bound that stops moving back, which would otherwise keep the loop running
    // forever.
    ASSERT_LT(pages, 10000u);
  }
  // The phone files entries by id, so a repeated entry would not raise its count, and a skipped
  // one would lower it.
  EXPECT_EQ(phone.transcript.size(), core.transcript().entries.size());
  // Scrollback entries hold the rows the patches carried into the history, under the same ids.
  std::size_t rows_checked = 0;
  for (const auto& [id, got] : phone.transcript) {
    // Screen frames are left out because they copy what was on display, and those rows need not
    // have been scrolled into the history.
    if (got.entry.kind != protocol::TerminalTranscriptEntryKind::normal_scrollback) continue;
    for (const TerminalRow& row : got.entry.rows) {
      auto sent = appended.find(row.line_id);
      ASSERT_NE(sent, appended.end()) << "transcript entry " << id << " holds line " << row.line_id
                                      << " that no patch appended";
      // Each side is resolved with the table it arrived with, because equal looks matter here and
      // equal attribute numbers do not.
      EXPECT_EQ(resolved(row, *got.attrs), sent->second) << "line " << row.line_id;
      ++rows_checked;
    }
  }
  // Once any row was appended, at least one must have been checked; without this the loop above
  // could pass by finding nothing to compare.
  if (!appended.empty()) {
    EXPECT_GT(rows_checked, 0u);
  }
}

// The first two switches appear in all four combinations, and the resize is added to one variant
// with incremental attributes and one without.
const Variant kVariants[] = {
    {1, false, false, false},
    {2, true, true, false},
    {3, true, false, true},
    {4, false, true, true},
};

// The oracle has teeth: a phone that misses, reorders or misreads one patch ends up refusing a
// message or holding a view other than the core's.
TEST(TerminalOracle, NoticesALostReorderedOrAlteredPatch) {
  std::string out = "\x1b]0;log\x07";
  // The colour changes with each line through eight values, so patches have to bring new attribute
  // entries, which two of the tamperings below need.
  for (int i = 0; i < 60; ++i)
    out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m of the log\r\n";
  TerminalCore core(TerminalCoreConfig{"teeth", kDefaultRetainedPatchLimit, 40, 10});
  core.set_incremental_attrs(std::make_shared<std::atomic<bool>>(true));
  std::vector<PlainMsg> msgs = *core.snapshot_messages(false);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  // Slices of 97 bytes pay no regard to line ends or escape sequences, so some are cut in the
  // middle.
  for (std::size_t at = 0; at < bytes.size(); at += 97) {
    auto batch = core.feed_vt_bytes_transport_batch(bytes.subspan(at, std::min<std::size_t>(97, bytes.size() - at)));
    ASSERT_TRUE(batch.ok());
    for (PlainMsg& m : std::move(*batch).into_messages()) msgs.push_back(std::move(m));
  }
  // Message 0 is the snapshot. Six messages leave positions 2 and 3, which are removed or swapped
  // below, clear of both the snapshot and the last patch.
  ASSERT_GE(msgs.size(), 6u);
  {
    // The undamaged stream has to pass first, or the failures expected below would prove nothing.
    PhoneTerminal phone;
    ASSERT_TRUE(deliver_all(phone, msgs));
    ASSERT_TRUE(same_view(phone, core, SIZE_MAX));
  }

  // Only for positions that hold a patch; std::get throws for another kind, such as the snapshot
  // at position 0.
  auto patch_at = [](std::vector<PlainMsg>& m, std::size_t i) -> protocol::TerminalPatchV2& {
    return std::get<protocol::TerminalPatchV2>(m.at(i).value);
  };
  auto first_replace = [](protocol::TerminalPatchV2& p) -> protocol::PatchOp::ReplaceRow* {
    for (auto& op : p.ops)
      if (auto* r = std::get_if<protocol::PatchOp::ReplaceRow>(&op.value)) return r;
    return nullptr;
  };
  // The first replaced line of a patch, changed (the core's stored row itself stays as it is).
  auto edit_line = [&](protocol::TerminalPatchV2& p, const std::function<void(TerminalRow&)>& edit) {
    // The patch given must contain a replaced row, as first_replace otherwise returns null.
    protocol::PatchOp::ReplaceRow* replace = first_replace(p);
    // Copied messages still refer to the same packed rows, so the row is unpacked, edited and
    // packed anew, and only this patch is pointed at the result.
    TerminalRow line = protocol::unpack_row(protocol::packed_or_empty(replace->line));
    edit(line);
    replace->line = protocol::pack_row(line);
  };
  // The first patch that carries new attribute entries, and the last patch.
  std::size_t with_attrs = 0;
  // The search starts after the snapshot, which leaves 0 free to mean that no such patch was
  // found.
  for (std::size_t i = 1; i < msgs.size() && !with_attrs; ++i)
    if (!patch_at(msgs, i).attrs.empty()) with_attrs = i;
  ASSERT_GT(with_attrs, 0u);
  const std::size_t last = msgs.size() - 1;

  // Some of these damage the chain of patches, others only the content. A missing last patch has
  // no successor that could be refused, so only the comparison of views can reveal it.
  const std::vector<std::pair<const char*, std::function<void(std::vector<PlainMsg>&)>>> tamperings = {
      {"lost", [&](auto& m) { m.erase(m.begin() + 2); }},
      {"reordered", [&](auto& m) { std::swap(m[2], m[3]); }},
      {"lost last", [&](auto& m) { m.pop_back(); }},
      {"other text", [&](auto& m) { edit_line(patch_at(m, last), [](TerminalRow& r) { r.cells.at(0).cells.at(0).text = "#"; }); }},
      {"other line id", [&](auto& m) { edit_line(patch_at(m, last), [](TerminalRow& r) { r.line_id += 1000; }); }},
      {"other attribute", [&](auto& m) { patch_at(m, with_attrs).attrs.back().bold ^= true; }},
      {"attributes left out", [&](auto& m) { patch_at(m, with_attrs).attrs.clear(); }},
  };
  for (const auto& [name, tamper] : tamperings) {
    // Each tampering works on a fresh copy and a fresh phone, so the damage does not add up.
    std::vector<PlainMsg> copy = msgs;
    tamper(copy);
    PhoneTerminal phone;
    // Either outcome counts as noticed: a refused message or, if all were accepted, a view that
    // differs from the core's.
    EXPECT_FALSE(deliver_all(phone, copy) && same_view(phone, core, SIZE_MAX)) << name;
  }
}

// Each program is run in a test of its own, so that they run side by side.
class RealProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(RealProgram, PhoneFollowsTheCoreInRandomBatches) {
  TempDir dir;
  std::vector<std::string> missing;
  std::vector<TraceProgram> programs = real_programs(dir.path(), missing);
  // A program that is not available on this machine is absent from the list, and its test is
  // skipped instead of failing.
  auto program = std::find_if(programs.begin(), programs.end(),
                              [](const TraceProgram& p) { return p.name == GetParam(); });
  if (program == programs.end()) GTEST_SKIP() << GetParam() << " cannot run here; not installed: " << missing.front();

  auto trace = capture_trace(*program, dir.path());
  ASSERT_TRUE(trace.ok()) << trace.error().chain();
  // An unfinished program is reported but does not end the test, so the bytes captured so far are
  // still replayed.
  EXPECT_TRUE(trace->finished) << "the program did not finish; " << trace->bytes.size() << " bytes so far";
  // The bounds show that the program really produced output and that the trace stays below 131,072
  // bytes.
  EXPECT_GT(trace->bytes.size(), 300u);
  EXPECT_LT(trace->bytes.size(), 128u * 1024);
  // NIMBOLUX_SAVE_TRACES=DIR keeps a copy of the trace (the benchmarks' data is made so).
  if (const char* out = std::getenv("NIMBOLUX_SAVE_TRACES"))
    std::ofstream(std::filesystem::path(out) / (trace->name + ".vt"), std::ios::binary)
        .write(reinterpret_cast<const char*>(trace->bytes.data()), static_cast<std::streamsize>(trace->bytes.size()));

  // The program runs once and all variants replay the same bytes, so differences between them come
  // from the settings and the batch cuts.
  for (const Variant& v : kVariants) {
    replay(*trace, v);
    if (HasFatalFailure()) return;
  }
}

// These names must match those given by real_programs, since a name not found there ends in the
// skip above. They also become the test names, which allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Traces, RealProgram,
                         ::testing::Values("bash_ls_color", "vi_edit", "top", "redraw_loop", "build_log", "reset"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nimbolux::terminal::testing
