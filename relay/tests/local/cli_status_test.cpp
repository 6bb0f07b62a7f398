/*
 * Checks the path from ps text to a status: lines become ProcessRow values, select_rows keeps the
 * relay child, the tool and the tool's descendants, and summarize adds them up. The other tests
 * cover the short run id, the project folder and id sent as metadata, and the interval ticker,
 * which is given its times and so needs no sleeping.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>

#include "nimbolux/relay/local/cli_status.hpp"
#include "nimbolux/relay/engine/interval.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "terminal_test_support.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using process_stats::parse_ps_line;
using process_stats::parse_ps_output;
using process_stats::select_rows;
using process_stats::summarize;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(PsLines, FieldsAndSkippedLines) {
  struct Case {
    const char* line;
    std::optional<ProcessRow> row;  // {memory, pid, ppid, cpu}
  };
  // A line reads pid, ppid, CPU percent, memory in KiB, while the row starts with memory in bytes:
  // 2048 KiB become 2097152, and 12.34 percent becomes 123 tenths. Extra fields are ignored and
  // missing ones reject the line. 2^54 KiB would be 2^64 bytes, one too many for 64 bits, so it
  // clamps to the maximum.
  const Case cases[] = {
      {"123 1 12.34 2048", ProcessRow{2097152, 123, 1, 123}},
      {"   123    1\t 12.34   2048  ", ProcessRow{2097152, 123, 1, 123}},
      {"+123 +1 +0.5 +2", ProcessRow{2048, 123, 1, 5}},
      {"7 0 0.0 0 extra fields", ProcessRow{0, 7, 0, 0}},
      {"4294967295 1 0 1", ProcessRow{1024, 4294967295u, 1, 0}},
      {"1 1 0 18014398509481983", ProcessRow{18014398509481983ull * 1024, 1, 1, 0}},  // 2^54 − 1
      {"1 1 0 18014398509481984", ProcessRow{kMax64, 1, 1, 0}},
      {"123 1 12.34", std::nullopt},
      {"PID PPID %CPU RSS", std::nullopt},
      {"+ 1 0 0", std::nullopt},
      {"-1 1 0 0", std::nullopt},
      {"4294967296 1 0 0", std::nullopt},
      {"1 1 1,5 0", std::nullopt},
      {"1 1 0 -5", std::nullopt},
      {"12a 1 0 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_line(c.line), c.row) << c.line;
}

TEST(PsLines, CpuTenthsRoundHalfAwayFromZeroAndClamp) {
  struct Case {
    const char* cpu;
    std::uint16_t tenths;
  };
  // 0.15 is 1.5 tenths and rounds to 2, and 9000 would be 90000 tenths, more than 16 bits hold. A
  // negative or nan CPU value gives 0 and keeps the row, unlike a negative pid or memory, which
  // rejects the line.
  const Case cases[] = {{"0.05", 1},   {"0.04", 0},    {"9000", 65535}, {"6553.5", 65535}, {"6553.4", 65534},
                        {"0.15", 2},   {"99.94", 999}, {"-3", 0},       {"nan", 0},        {"inf", 65535},
                        {"1e2", 1000}, {"0", 0}};
  for (const auto& c : cases) {
    const auto row = parse_ps_line(std::string("1 1 ") + c.cpu + " 0");
    ASSERT_TRUE(row) << c.cpu;
    EXPECT_EQ(row->cpu, c.tenths) << c.cpu;
  }
}

TEST(PsLines, WholeOutput) {
  // The header, the blank line and the row with three fields drop out without stopping the parse.
  // The last row counts although no newline ends it.
  const auto rows = parse_ps_output("  PID  PPID %CPU   RSS\r\n  1 0 0.1 10\r\n\n2 1 0.2\n3 1 0.3 30");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ProcessRow{10240, 1, 0, 1}));
  EXPECT_EQ(rows[1], (ProcessRow{30720, 3, 1, 3}));
  EXPECT_TRUE(parse_ps_output("").empty());
}

std::set<std::uint32_t> pids_of(const std::vector<ProcessRow>& rows) {
  std::set<std::uint32_t> out;
  for (const auto& r : rows) out.insert(r.pid);
  return out;
}

TEST(PsSelection, TheToolAndItsDescendantsAndTheChildItself) {
  const std::vector<ProcessRow> rows = {
      {1, 1, 0, 0},     {10, 100, 1, 1},    // the relay child
      {20, 500, 100, 2},                    // the tool
      {30, 501, 500, 3}, {40, 502, 501, 4},  // its child and grandchild
      {50, 600, 100, 5},                    // another child of the relay child
      {60, 700, 1, 6},   {70, 800, 801, 7}, {80, 801, 800, 8},  // unrelated, and a cycle
      {90, 900, 900, 9},                    // its own parent
  };
  // 600 is left out although the relay child is its parent: only the tool's descendants are
  // followed. The cycle 700, 800, 801 part must end without reaching the tool.
  EXPECT_EQ(pids_of(select_rows(rows, 100, 500u)), (std::set<std::uint32_t>{100, 500, 501, 502}));
  EXPECT_EQ(pids_of(select_rows(rows, 100, std::nullopt)), (std::set<std::uint32_t>{100}));
  // The tool gone from the list: its descendants still count, through their ppid.
  const std::vector<ProcessRow> orphaned = {{10, 100, 1, 1}, {30, 501, 500, 3}, {40, 502, 501, 4}};
  EXPECT_EQ(pids_of(select_rows(orphaned, 100, 500u)), (std::set<std::uint32_t>{100, 501, 502}));

  const auto status = summarize(select_rows(rows, 100, 500u), "claude", 1234);
  EXPECT_EQ(status.cpu_percent_x10, 1 + 2 + 3 + 4);
  EXPECT_EQ(status.memory_bytes, 10u + 20 + 30 + 40);
  EXPECT_EQ(status.process_name, "claude");
  EXPECT_EQ(status.collected_at_unix_ms, 1234u);
  EXPECT_EQ(status.rx_bytes_per_sec, 0u);
  EXPECT_EQ(status.tx_bytes_per_sec, 0u);
}

TEST(PsSelection, AWalkIsBoundedByTheRowCount) {
  // A chain of 2,000 processes down from the tool: every one is found, and a
  // long chain that never reaches the tool ends.
  std::vector<ProcessRow> rows;
  // Pids 2 to 2001, each the child of the one before. Pid 1 is the tool but has no row of its own,
  // hence 2000 rows and not 2001.
  for (std::uint32_t pid = 2; pid < 2002; ++pid) rows.push_back({1, pid, pid - 1, 0});
  EXPECT_EQ(select_rows(rows, 99999, 1u).size(), 2000u);
  EXPECT_EQ(select_rows(rows, 99999, 5000u).size(), 0u);
}

TEST(PsSelection, SumsSaturate) {
  // Wrapping sums would give 11 bytes and a tiny CPU value; both must stop at their type's maximum
  // instead.
  const std::vector<ProcessRow> rows = {{kMax64, 1, 0, 65535}, {5, 2, 1, 65535}, {7, 3, 1, 1}};
  const auto status = summarize(rows, "x", 0);
  EXPECT_EQ(status.cpu_percent_x10, 65535);
  EXPECT_EQ(status.memory_bytes, kMax64);
  const auto none = summarize({}, "x", 5);
  EXPECT_EQ(none.cpu_percent_x10, 0);
  EXPECT_EQ(none.memory_bytes, 0u);
}

TEST(TerminalRunId, BytesModuloTheAlphabet) {
  // 255 is 4 * 62 + 7 and gives 7; 62 wraps to 0, and 61 is the last letter, z.
  EXPECT_EQ(terminal_run_id_from_bytes({62, 255, 0, 61}), "070z");
  EXPECT_EQ(terminal_run_id_from_bytes({10, 35, 36, 124}), "AZa0");
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto id = terminal_run_id();
    ASSERT_EQ(id.size(), 4u);
    for (char c : id) EXPECT_NE(alphabet.find(c), std::string::npos) << id;
    seen.insert(id);
  }
  // Random ids may repeat by chance, so this asks only that the 20 are not all the same.
  EXPECT_GT(seen.size(), 1u);
}

TEST(CliMetadata, ResolvedFolderAndProjectId) {
  EXPECT_EQ(workspace::project_id_for("/p"), "00d74baf14ea415c6164614838c91f83");
  EXPECT_EQ(workspace::project_id_for("/p/\xff"), "8a06ecf291c2ae36ea14b00dc2026b13");  // the text with U+FFFD
  testing::TempFolder tmp;
  std::filesystem::create_directories(tmp.path() / "real");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto target = cli::TargetCommand::for_kind("shell", tmp.path() / "link", std::nullopt);
  ASSERT_TRUE(target);
  auto metadata = cli_metadata_for_target(*target);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->project_path, (tmp.path() / "real").string());
  EXPECT_EQ(metadata->project_id, workspace::project_id_for(tmp.path() / "real"));

  std::ofstream(tmp.path() / "file") << "x";
  target->project = tmp.path() / "file";
  auto not_dir = cli_metadata_for_target(*target);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().chain(), "project root is not a directory");

  target->project = tmp.path() / "missing";
  auto missing = cli_metadata_for_target(*target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), workspace::WorkspaceServiceError::io(ENOENT).message);
}

TEST(IntervalTicker, FirstTickAtOnceAndNoCatchUp) {
  const auto t0 = IntervalTicker::Clock::time_point{} + 100s;
  IntervalTicker t(1s, t0);
  EXPECT_TRUE(t.due(t0));
  t.take(t0);
  EXPECT_FALSE(t.due(t0 + 999ms));
  EXPECT_EQ(t.next_tick(), t0 + 1s);
  // The next tick counts from the planned t0 + 1s, not from the moment taken, so small delays do
  // not add up.
  t.take(t0 + 1s + 2ms);  // a timer's usual lateness keeps the schedule
  EXPECT_EQ(t.next_tick(), t0 + 2s);
  t.take(t0 + 7s + 500ms);  // five ticks missed: one now, the next a period later
  EXPECT_EQ(t.next_tick(), t0 + 8s + 500ms);
  // The old schedule would have a tick here. After the long gap it was dropped and restarted from
  // 7.5 s.
  EXPECT_FALSE(t.due(t0 + 8s));
}

}  // namespace
}  // namespace nimbolux::relay
