/*
 * Checks how a pairing URL gets from a child process to the user interface. Bytes go through a
 * scanner that accepts the URL from one escape sequence, a second route polls a small text file,
 * and an agreement object compares what the two routes report before a URL is shown. The pump
 * tests run the real reader on a thread over a pipe and compare the recorded events, in order,
 * with the expected JSON. Time reaches the agreement as an argument, while the pump and the poll
 * run on real threads that have to be joined.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "session_threads.hpp"
#include "test_support.hpp"

namespace nimbolux::desktop {
namespace {

using testing::RecordingSink;
namespace fs = std::filesystem;

// The returned span points into the caller's text and copies nothing. Passing a temporary string
// works here because it lives until the end of the full expression that contains the feed() call.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kUrl = "nimbolux://pair?relay=r&room=1&pubkey=p&token=t&kind=claude";

TEST(PairingScanner, TakesTheUrlOnlyFromTheChildsEscapeSequence) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::optional<std::string> url;
    int found_at;  // index of the read that completes it
  };
  const std::string osc = "\x1b]9779;" + kUrl + "\x07";
  const std::string forged = "nimbolux://pair?relay=evil&room=x&pubkey=p&token=t&kind=claude";
  const Case cases[] = {
      {"whole sequence", {osc}, kUrl, 0},
      {"sequence split across reads", {"xx \x1b]97", "79;nimbolux://pa", "ir?a=1", "\x07 "}, "nimbolux://pair?a=1", 3},
      // A relay's text printed by the child is plain text, whatever it looks like.
      {"plain text is no pairing URL", {forged + "\r\n", forged + " "}, std::nullopt, -1},
      {"plain text before the sequence is passed over", {forged + "\r\n" + osc}, kUrl, 0},
      {"a sequence without the pairing prefix is skipped", {"\x1b]9779;https://x\x07" + osc}, kUrl, 0},
      {"a blank inside is refused", {"\x1b]9779;nimbolux://pair?a b\x07"}, std::nullopt, -1},
      {"invalid UTF-8 is refused, a later valid one taken", {"\x1b]9779;nimbolux://pair?\xff\xfe\x07" + osc}, kUrl, 0},
  };
  // All reads are fed even after a hit, so a second report would overwrite `at` and fail the
  // comparison. For the split sequence the reads 0 to 2 give nothing and the BEL in read 3
  // completes the URL, hence found_at 3.
  for (const auto& c : cases) {
    PairingScanner scanner(true);
    std::optional<std::string> got;
    int at = -1;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      if (auto url = scanner.feed(as_bytes(c.reads[i]))) {
        got = url;
        at = static_cast<int>(i);
      }
    }
    EXPECT_EQ(got, c.url) << c.name;
    EXPECT_EQ(at, c.found_at) << c.name;
    if (got) {
      EXPECT_FALSE(scanner.active()) << c.name;
      // The same complete sequence that matched before must now be ignored, which shows that a
      // finished scanner stays off.
      EXPECT_EQ(scanner.feed(as_bytes(osc)), std::nullopt) << c.name << ": scans only once";
    }
  }
}

TEST(PairingScanner, KeepsLittleOfPlainOutputAndDropsAnEndlessSequence) {
  PairingScanner scanner(true);
  EXPECT_EQ(scanner.feed(as_bytes(std::string(100000, 'x'))), std::nullopt);
  // The sequence's opening, from ESC to the semicolon, is 7 bytes long. A scanner has to keep a
  // possible partial opening between reads, but not the 100000 bytes of plain text before it.
  EXPECT_LT(scanner.buffered(), 16u);
  // A sequence that never ends is given up past the limit; a later one is found.
  EXPECT_EQ(scanner.feed(as_bytes("\x1b]9779;nimbolux://pair?" + std::string(70000, 'a'))), std::nullopt);
  EXPECT_LT(scanner.buffered(), 16u);
  EXPECT_EQ(scanner.feed(as_bytes("\x1b]9779;" + kUrl + "\x07")), kUrl);
}

TEST(PairingUrlAgreement, BothDiscoverersMustAgree) {
  using Source = PairingUrlAgreement::Source;
  // One fixed start time serves all blocks. Deadlines are reached by adding to it, so nothing here
  // sleeps.
  const auto t0 = std::chrono::steady_clock::now();
  {
    PairingUrlAgreement a(true);
    EXPECT_EQ(a.report(Source::output, kUrl, t0), std::nullopt);  // waits for the file
    EXPECT_EQ(a.report(Source::file, kUrl, t0), kUrl);
    EXPECT_EQ(a.report(Source::file, kUrl, t0), std::nullopt);  // shown once
  }
  {
    PairingUrlAgreement a(true);
    EXPECT_EQ(a.report(Source::file, kUrl, t0), std::nullopt);
    // Two different URLs settle the matter with no winner: neither is returned now, and the
    // release after the full wait returns none either.
    EXPECT_EQ(a.report(Source::output, "nimbolux://pair?other", t0), std::nullopt);
    EXPECT_TRUE(a.conflicting());
    EXPECT_TRUE(a.settled());
    EXPECT_EQ(a.release_waiting(t0 + kPairingAgreementWait), std::nullopt);
  }
  {
    // One discoverer alone is shown once the other had its time, or has ended.
    PairingUrlAgreement a(true);
    EXPECT_EQ(a.report(Source::output, kUrl, t0), std::nullopt);
    // Half the wait releases nothing, while exactly the full wait does, so the deadline itself
    // counts as reached.
    EXPECT_EQ(a.release_waiting(t0 + kPairingAgreementWait / 2), std::nullopt);
    EXPECT_EQ(a.release_waiting(t0 + kPairingAgreementWait), kUrl);
    PairingUrlAgreement b(true);
    EXPECT_EQ(b.report(Source::file, kUrl, t0), std::nullopt);
    // The end of the other source releases the waiting URL at once, without any time having
    // passed.
    EXPECT_EQ(b.source_ended(Source::output), kUrl);
    // Built with false, the agreement has no file to wait for, and the first report from the
    // output is returned directly.
    PairingUrlAgreement output_only(false);
    EXPECT_EQ(output_only.report(Source::output, kUrl, t0), kUrl);
  }
}

TEST(PairingScanner, InactiveScannerNeverReports) {
  PairingScanner scanner(false);
  EXPECT_EQ(scanner.feed(as_bytes(kUrl + "\n")), std::nullopt);
  // An inactive scanner must not collect bytes either, or a long session would hold output that
  // nobody scans.
  EXPECT_EQ(scanner.buffered(), 0u);
}

// A control whose process ended with the given code (or still runs).
class FixedControl : public SessionControl {
 public:
  explicit FixedControl(std::optional<std::int32_t> code) : code_(code) {}
  Result<void> resize(std::uint16_t, std::uint16_t) override { return {}; }
  Result<void> kill() override { return {}; }
  std::optional<std::int32_t> exit_code() override {
    ++asked;
    return code_;
  }
  std::atomic<int> asked{0};

 private:
  std::optional<std::int32_t> code_;
};

// Runs one pump from start to end and keeps what it emitted. The sink and flags are shared with
// the pump's thread; `events` is filled after that thread has ended, so tests can index it without
// waiting.
struct PumpRun {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
  std::vector<testing::Recorded> events;

  // Writes the chunks into a pipe one after another (each read whole) and runs the pump to its end.
  void run(const std::vector<std::string>& chunks, bool relay, std::optional<std::int32_t> code) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    workspace::UniqueFd write_end(p[1]);
    auto control = std::make_shared<FixedControl>(code);
    // The read end is captured by value and handed to the pump, which owns it from then on. The
    // other captures are references to locals and parameters, valid because the thread is joined
    // before run() returns.
    std::thread pump([&, reader = p[0]] {
      run_output_pump(PumpInputs{"tab-1", workspace::UniqueFd(reader), flags, control, relay, sink, nullptr, {}});
    });
    // The next chunk is written once the output event of the previous one has arrived. Without
    // this wait the pipe could join two chunks into one read, and the split points the tests rely
    // on would be lost.
    std::size_t seen = 0;
    for (const auto& c : chunks) {
      ASSERT_EQ(::write(write_end.get(), c.data(), c.size()), static_cast<ssize_t>(c.size()));
      ++seen;
      ASSERT_TRUE(sink->wait_named(kEventOutput, seen));
    }
    // Closing the write end gives the pump its end of file. It has to come before join(), which
    // would otherwise wait for a read that never returns.
    write_end = workspace::UniqueFd();
    pump.join();
    events = sink->events();
  }
};

TEST(OutputPump, PairingGoesBeforeItsReadsOutputAndStatusIsLast) {
  PumpRun run;
  run.run({"hello \x1b]9779;nimbolux://pa", "ir?room=1", "\x07 more"}, true, 3);
  // Three reads give three output events, the pairing event comes just before the output of the
  // read that completed the URL, and the status makes five.
  ASSERT_EQ(run.events.size(), 5u);
  const char* names[] = {"session://output", "session://output", "session://pairing", "session://output",
                         "session://status"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(run.events[i].name, names[i]) << i;
  EXPECT_EQ(run.events[2].payload.dump(), R"({"id":"tab-1","url":"nimbolux://pair?room=1"})");
  // The bytes are never altered: the BEL stays in the output.
  EXPECT_EQ(run.events[3].payload.dump(), R"({"id":"tab-1","data":[7,32,109,111,114,101]})");
  EXPECT_EQ(run.events[4].payload.dump(), R"({"id":"tab-1","state":"exited","code":3})");
  EXPECT_FALSE(run.flags->live.load());
}

TEST(OutputPump, LocalSessionNeverReportsPairing) {
  PumpRun run;
  run.run({kUrl + "\n"}, false, 0);
  EXPECT_TRUE(run.sink->named(kEventPairing).empty());
  // Exit code 0 is a real code and stays in the payload; the key is dropped only when there is no
  // code at all.
  EXPECT_EQ(run.sink->named(kEventStatus).at(0).payload.dump(), R"({"id":"tab-1","state":"exited","code":0})");
}

TEST(OutputPump, StatusWithoutCodeWhileTheChildStillRuns) {
  PumpRun run;
  // With no chunks the pump meets end of file at once, so the status is its single event.
  run.run({}, true, std::nullopt);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].payload.dump(), R"({"id":"tab-1","state":"exited"})");
}

// Gives each test its own folder, named after the process id and the test, so that test processes
// running side by side don't share files.
class PairingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nimbolux-poll-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = dir_ / "pairing_url_claude_s1.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // put() returns. Earlier content is replaced.
  void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  fs::path path_;
};

TEST_F(PairingFile, ReadsOnlyATrimmedUrlFromASmallRegularFile) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> url;
  } cases[] = {
      {"url and newline", kUrl + "\n", kUrl},
      {"more text after the url is kept", "  " + kUrl + " tail\n", kUrl + " tail"},
      {"short text", "nimbolux://pai", std::nullopt},
      {"foreign text", "https://example.com/pair?x=1", std::nullopt},
      {"not UTF-8", kUrl + "\xff", std::nullopt},
      {"over 64 KiB", kUrl + std::string(65536, ' '), std::nullopt},
  };
  // Each row overwrites the same file. In the 64 KiB row trimming would leave a valid URL, so the
  // refusal must come from the file's size.
  for (const auto& c : cases) {
    put(c.content);
    EXPECT_EQ(read_pairing_url_file(path_), c.url) << c.name;
  }
  fs::remove(path_);
  EXPECT_EQ(read_pairing_url_file(path_), std::nullopt) << "missing";
}

TEST_F(PairingFile, RefusesSymbolicLinksAndFolders) {
  const fs::path target = dir_ / "elsewhere.txt";
  // The link's target holds a valid URL, so a reader that followed the link would return it and
  // fail the test.
  std::ofstream(target) << kUrl;
  fs::create_symlink(target, path_);
  EXPECT_EQ(read_pairing_url_file(path_), std::nullopt);
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(read_pairing_url_file(path_), std::nullopt);
}

TEST_F(PairingFile, PollFindsALateFileOnceAndStopsWithTheFlag) {
  auto sink = std::make_shared<RecordingSink>();
  auto flags = std::make_shared<SessionFlags>();
  // With 100000 attempts 5 ms apart the count would take over eight minutes to run out, so in this
  // test the poll ends through the URL.
  std::thread poll([&] { run_pairing_url_poll("s1", path_, flags, sink, std::chrono::milliseconds(5), 100000); });
  put("nimbolux://pai");  // too short: read again later
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(sink->events().empty());
  put(kUrl + "\n");
  poll.join();  // ends at the first URL
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].payload.dump(), R"({"id":"s1","url":")" + kUrl + R"("})");

  // A cleared flag ends a poll that has found nothing.
  fs::remove(path_);
  // The flag is cleared before the thread starts and the file is gone, so join() returns soon only
  // if the poll looks at the flag.
  flags->live.store(false);
  std::thread stopped([&] { run_pairing_url_poll("s1", path_, flags, sink, std::chrono::milliseconds(5), 100000); });
  stopped.join();
  // The attempt count ends a poll too.
  auto live = std::make_shared<SessionFlags>();
  run_pairing_url_poll("s1", path_, live, sink, std::chrono::milliseconds(1), 3);
  // The one event is still that of the first poll; the stopped poll and the exhausted one added
  // nothing.
  EXPECT_EQ(sink->events().size(), 1u);
}

}  // namespace
}  // namespace nimbolux::desktop
