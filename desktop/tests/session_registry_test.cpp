#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "nimbolux/desktop/session_commands.hpp"
#include "session_fixture.hpp"

namespace nimbolux::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using testing::SessionTest;

// The session kind is dereferenced without a check, which holds because "shell" is a kind that
// make accepts. The two trailing optional fields stay empty.
cli::TargetCommand command(std::string program, std::vector<std::string> args) {
  return cli::TargetCommand{std::move(program), std::move(args), *cli::SessionKind::make("shell"), std::nullopt,
                            std::nullopt};
}

cli::TargetCommand sh(const std::string& script) { return command("/bin/sh", {"-c", script}); }

// On /proc/self/fd the iterator's own open directory is counted too. That adds the same one to
// each call, so two counts can still be compared.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class Registry : public SessionTest {};

// The rows run in order against one session, so their order matters: those that need a live "a"
// come before "close", and those that expect it gone come after.
TEST_F(Registry, CommandsOnUnknownClosedAndEndedSessions) {
  auto& m = manager();
  // The shell blocks in read, so it is still running when the rows reach it.
  ASSERT_TRUE(m.wire_session("a", sh("read x; exit 0"), 24, 80, std::nullopt).ok());
  struct Case {
    const char* name;
    std::function<Result<Json>()> call;
    std::string want;  // the answer's JSON, or "error: ..."
  } cases[] = {
      {"write to unknown", [&] { return write_session(m, "zz", "x"); }, "error: unknown session zz"},
      {"resize unknown", [&] { return resize_session(m, "zz", 1, 1); }, "error: unknown session zz"},
      {"close unknown", [&] { return close_session(m, "zz"); }, "null"},
      {"relay state unknown", [&] { return get_relay_state(m, "zz"); }, "null"},
      {"relay state of a local session", [&] { return get_relay_state(m, "a"); }, "null"},
      {"empty write", [&] { return write_session(m, "a", ""); }, "null"},
      {"zero sizes", [&] { return resize_session(m, "a", 0, 0); }, "null"},
      {"shared shell of a local session", [&] { return attach_workspace_terminal(m, "a"); },
       "error: session a has no workspace terminal bridge"},
      {"close", [&] { return close_session(m, "a"); }, "null"},
      {"close twice", [&] { return close_session(m, "a"); }, "null"},
      {"write after close", [&] { return write_session(m, "a", "x"); }, "error: unknown session a"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    // Success and failure are folded into one string, so a row that fails where an answer was
    // wanted shows its error text in the mismatch.
    EXPECT_EQ(r.ok() ? r->dump() : "error: " + r.error().message, c.want) << c.name;
  }
  // The killed session still reports its end.
  EXPECT_EQ(wait_status("a")["code"], 128 + SIGKILL);
}

// A normal exit reports its own code, while death by a signal reports 128 plus the signal number:
// SIGKILL is 9 and gives 137, SIGTERM is 15 and gives 143. In the scripts $$ is the shell itself,
// so the session's own process is the one that dies.
TEST_F(Registry, ExitCodesOfEndedProcessesAndAnEndedSessionStaysRegistered) {
  struct Case {
    const char* id;
    std::string script;
    int code;
  } cases[] = {{"three", "exit 3", 3}, {"zero", "true", 0}, {"killed", "kill -9 $$", 137}, {"term", "kill $$", 143}};
  for (const auto& c : cases) ASSERT_TRUE(manager().wire_session(c.id, sh(c.script), 24, 80, std::nullopt).ok());
  // Comparing the dumped text checks the whole payload, so an extra field or a different key order
  // fails as well.
  for (const auto& c : cases) EXPECT_EQ(wait_status(c.id).dump(), Json({{"id", c.id}, {"state", "exited"}, {"code", c.code}}).dump());
  // Nobody called close_session here. The end of the process alone does not drop the id, and a
  // resize that comes late still answers ok.
  EXPECT_TRUE(manager().has_session("three"));
  EXPECT_TRUE(resize_session(manager(), "three", 10, 10).ok());
}

TEST(PtyInput, QueuesUpToTheBoundWhileTheReaderReadsNothing) {
  int p[2];
  // Both ends are non-blocking: a full pipe returns control to the writer thread, and the read
  // loop further down gets -1 instead of hanging when the pipe is empty.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  workspace::UniqueFd read_end(p[0]);
  auto input = std::make_shared<PtyInput>(workspace::UniqueFd(p[1]));
  // The thread holds its own shared_ptr, so the PtyInput outlives run() even if the test body
  // returns early. write() only queues; this thread moves the bytes into the pipe.
  std::thread writer([input] { input->run(); });
  const auto start = Clock::now();
  ASSERT_TRUE(input->write(std::string(4 * 1024 * 1024, 'x')).ok());
  // The pipe takes at most its buffer; the rest stays queued.
  ASSERT_TRUE(testing::eventually([&] { return input->queued() < 4u * 1024 * 1024; }));
  // This brings the total handed over to exactly kPtyInputBound. What the pipe already took has
  // left the queue, so it fits.
  ASSERT_TRUE(input->write(std::string(kPtyInputBound - 4 * 1024 * 1024, 'y')).ok());
  // The room left is only what the pipe absorbed, by default 64 KiB on Linux, so one more MiB goes
  // over the bound and is refused.
  auto over = input->write(std::string(1024 * 1024, 'z'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "failed to write to PTY");
  // Nothing has been read so far, so a write that waited for the reader would run past this limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Order is kept: the reader sees the x's first, then the y's.
  char buf[65536];
  std::string got;
  // Ten bytes beyond the x's make sure that some y's have arrived. A read that finds the pipe
  // empty is simply tried again.
  while (got.size() < 4u * 1024 * 1024 + 10) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  // Also proves that no x was lost or doubled: the first other byte sits at index 4194304, exactly
  // the length of the first write.
  EXPECT_EQ(got.find_first_not_of('x'), 4u * 1024 * 1024);
  EXPECT_EQ(got.back(), 'y');
  // A failed write makes every later one fail.
  read_end = workspace::UniqueFd();
  // The writer thread is the one that meets the closed pipe, so a write or two may still be queued
  // with success before the failure shows. Hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !input->write("a").ok(); }));
  // stop() has to come before join(), since the thread ends only when run() returns.
  input->stop();
  writer.join();
}

// Each session has its own input queue, so one full queue must not delay writes or resizes,
// neither on that session nor on another.
TEST_F(Registry, AChildThatStopsReadingHoldsUpNoCommand) {
  auto& m = manager();
  // sleep never reads its terminal, so what is written to it piles up in the queue.
  ASSERT_TRUE(m.wire_session("deaf", command("sleep", {"60"}), 24, 80, std::nullopt).ok());
  ASSERT_TRUE(m.wire_session("other", sh("read x; echo got:$x"), 24, 80, std::nullopt).ok());
  const auto start = Clock::now();
  ASSERT_TRUE(m.write_session("deaf", std::string(kPtyInputBound, 'x')).ok());
  // The terminal turns the carriage return into a newline by default, which is what completes the
  // shell's read.
  EXPECT_TRUE(m.write_session("other", "hi\r").ok());
  EXPECT_TRUE(m.resize_session("deaf", 30, 100).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(wait_output("other", "got:hi"));
  // One byte more than the bound cannot fit even into an empty queue, so this fails however much
  // "other" has already read.
  auto over = m.write_session("other", std::string(kPtyInputBound + 1, 'y'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "failed to write to PTY");
  // Closing must work with the input still queued; it does not wait for the child to take it.
  m.close_session("deaf");
  EXPECT_EQ(wait_status("deaf")["code"], 137);
}

TEST_F(Registry, ConcurrentRegistrationsOfOneIdFileOneProcess) {
  auto& m = manager();
  std::vector<std::future<bool>> tries;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives each attempt its own thread. With the default policy the calls
    // could be deferred and run one after another in get(), with no race to test.
    tries.push_back(std::async(std::launch::async, [&] {
      return m.wire_session("same", sh("echo once; exec sleep 30"), 24, 80, std::nullopt).ok();
    }));
  }
  int filed = 0;
  for (auto& t : tries) filed += t.get();
  EXPECT_EQ(filed, 1);
  m.close_session("same");
  wait_status("same");
  // Once no session thread runs, no further status event can arrive, so the count that follows is
  // final. A second event would mean that a losing attempt had started a process too.
  EXPECT_TRUE(testing::eventually([&] { return m.running_threads() == 0; }));
  EXPECT_EQ(sink_->named(kEventStatus).size(), 1u);
}

TEST_F(Registry, CloseEndsThePumpEvenWhenAStrayProcessHoldsTheTerminal) {
  auto& m = manager();
  // setsid moves the first sleep into a session of its own, out of reach of a kill aimed at the
  // shell's group, yet it still holds the terminal open. The pump therefore cannot count on seeing
  // end of file.
  ASSERT_TRUE(m.wire_session("held", sh("setsid sleep 30 & echo stray:$!; exec sleep 30"), 24, 80, std::nullopt).ok());
  // Waiting for the newline ensures the whole process id was printed; otherwise the pattern could
  // match only its first digits.
  ASSERT_TRUE(wait_output("held", "\n"));
  std::smatch match;
  // The match results point into this string, so it needs a name and must outlive them.
  const std::string out = sink_->output_of("held");
  ASSERT_TRUE(std::regex_search(out, match, std::regex("stray:([0-9]+)")));
  const pid_t stray = std::stoi(match[1]);
  m.close_session("held");
  const auto closed = Clock::now();
  EXPECT_EQ(wait_status("held")["code"], 137);
  // Far below the 30 seconds the stray sleep lasts, so the pump cannot have ended by waiting for
  // it.
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(5));
  ::kill(stray, SIGKILL);
}

TEST_F(Registry, FiftySessionsOpenedAndClosedWhilePrintingLeaveNothingBehind) {
  // Both counts are taken before this test first calls manager(), so they hold nothing that
  // belongs to it.
  const std::size_t fds_before = count_entries("/proc/self/fd");
  const std::size_t threads_before = count_entries("/proc/self/task");
  {
    auto& m = manager();
    for (int i = 0; i < 50; ++i) {
      const std::string id = "p" + std::to_string(i);
      ASSERT_TRUE(m.wire_session(id, sh("while :; do echo printing-printing-printing; done"), 24, 80, std::nullopt).ok());
      // Each odd step closes the session opened just before it, while that one is printing: i = 1
      // closes p0, i = 3 closes p2. The 25 odd ones are left for close_all.
      if (i % 2 == 1) m.close_session("p" + std::to_string(i - 1));
    }
    m.close_all();
    for (int i = 0; i < 50; ++i) wait_status("p" + std::to_string(i));
    EXPECT_TRUE(testing::eventually([&] { return m.running_threads() == 0; }));
  }
  // Whatever the manager itself holds must go before the comparison. The reference m has left its
  // scope by now, so nothing dangles.
  manager_.reset();
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
  // An ended thread can stay in /proc for a moment, so this count is polled, while the descriptors
  // must be closed as soon as reset() returns.
  EXPECT_TRUE(testing::eventually([&] { return count_entries("/proc/self/task") == threads_before; }));
}

// ---------------------------------------------------------------------------
// Relay children.

class RelayChild : public SessionTest {
 protected:
  // Retries until the child's link is up. The result of the last attempt is kept, so a timeout
  // hands the caller the real error, not just false.
  Result<Json> attach_when_ready(const std::string& id) {
    Result<Json> r = fail("never tried");
    testing::eventually([&] {
      r = attach_workspace_terminal(manager(), id);
      return r.ok();
    });
    return r;
  }
};

TEST_F(RelayChild, AQrCodeIsShownOnlyWhenTheOutputAndTheFileAgree) {
  const std::string url = "nimbolux://pair?relay=ws%3A%2F%2Fstand-in&room=r1&pubkey=pk&token=tk&kind=claude";
  // Only in the output: shown once the file had its time.
  ASSERT_TRUE(create("osc", "claude", dir_.string(), "stand-in:osc=50,sleep=30000").ok());
  // In the output and, differently, in the file: nothing is shown.
  ASSERT_TRUE(create("split", "claude", dir_.string(), "stand-in:osc=50,other-file=60,sleep=30000").ok());
  // The event for "osc" shows that its waiting time has passed. The further sleep gives "split",
  // which was started later, the same chance to show something wrongly.
  ASSERT_TRUE(sink_->wait_for([](const std::vector<testing::Recorded>& ev) {
    return std::any_of(ev.begin(), ev.end(),
                       [](const auto& e) { return e.name == kEventPairing && e.payload["id"] == "osc"; });
  }));
  ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kPairingAgreementWait).count()));
  std::vector<std::string> shown;
  for (const auto& e : sink_->named(kEventPairing)) shown.push_back(e.payload["id"].get<std::string>() + " " +
                                                                   e.payload["url"].get<std::string>());
  // Comparing the whole list catches both a code shown for "split" and a second one for "osc".
  EXPECT_EQ(shown, std::vector<std::string>{"osc " + url});
}

TEST_F(RelayChild, StandInRelayedEndToEnd) {
  auto& m = manager();
  auto created = create("tab", "claude", dir_.string(), "stand-in:url=100,state=syncing,state=paired,serve");
  ASSERT_TRUE(created.ok()) << created.error().message;
  // Before the child reports: revision 0, wait.
  auto first = get_relay_state(m, "tab");
  // The child may already have reported by the time of this call, so a later revision is accepted
  // as well.
  EXPECT_TRUE(first->dump() == R"({"id":"tab","revision":0,"state":"wait"})" ||
              first->at("revision").get<int>() > 0);

  // The URL comes from the output and from the file; they agree, so it is shown once.
  ASSERT_TRUE(sink_->wait_named(kEventPairing, 1)) << [&] {
    std::string all;
    for (const auto& e : sink_->events()) all += e.name + " " + e.payload.dump().substr(0, 300) + "\n";
    return all;
  }();
  ASSERT_EQ(sink_->named(kEventPairing).size(), 1u);
  EXPECT_EQ(sink_->named(kEventPairing).front().payload["url"],
            "nimbolux://pair?relay=ws%3A%2F%2Fstand-in&room=r1&pubkey=pk&token=tk&kind=claude");
  // The reporter may fold syncing into the newer paired: the last event is paired.
  ASSERT_TRUE(sink_->wait_for([](const std::vector<testing::Recorded>& ev) {
    return !ev.empty() && std::any_of(ev.begin(), ev.end(), [](const auto& e) {
      return e.name == kEventRelay && e.payload["state"] == "paired";
    });
  }));
  // The revision is 2 even if the syncing event was folded away: syncing was change 1 and paired
  // is change 2.
  EXPECT_EQ(sink_->named(kEventRelay).back().payload.dump(), R"({"id":"tab","revision":2,"state":"paired"})");
  EXPECT_EQ(get_relay_state(m, "tab")->dump(), R"({"id":"tab","revision":2,"state":"paired"})");

  // Keystrokes reach the child.
  ASSERT_TRUE(write_session(m, "tab", "hello\r").ok());
  EXPECT_TRUE(wait_output("tab", "got:hello"));

  // The shared shell: attach, type, see the output.
  auto attached = attach_when_ready("tab");
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  EXPECT_EQ(attached->at("available"), true);
  // Counts over the whole recorded history, so n is a running total since the start of the test,
  // not a number of new events.
  auto has_kind = [&](const char* kind, std::size_t n) {
    return sink_->wait_for([&](const std::vector<testing::Recorded>& ev) {
      std::size_t count = 0;
      for (const auto& e : ev) count += e.name == kEventWorkspaceTerminal && e.payload["kind"] == kind;
      return count >= n;
    });
  };
  ASSERT_TRUE(has_kind("started", 1));
  const std::vector<std::uint8_t> typed{'l', 's', '\r'};
  ASSERT_TRUE(write_workspace_terminal(m, "tab", typed).ok());
  // The echo has to be in before the second attach, whose answer is expected to contain it.
  ASSERT_TRUE(has_kind("output", 1));
  auto again = attach_workspace_terminal(m, "tab");
  ASSERT_TRUE(again.ok());
  // Attaching again returns what the shell has printed so far: 108, 115, 13 are the bytes of "ls"
  // and the carriage return, and the single output event makes the last sequence number 1.
  EXPECT_EQ(again->dump(), R"({"available":true,"shell_id":"w1","data":[108,115,13],"last_output_seq":1,"exited":false,"exit_code":null})");
  ASSERT_TRUE(resize_workspace_terminal(m, "tab", 0, 0).ok());
  ASSERT_TRUE(detach_workspace_terminal(m, "tab").ok());
  ASSERT_TRUE(close_workspace_terminal(m, "tab").ok());
  ASSERT_TRUE(has_kind("exit", 1));

  ASSERT_TRUE(write_session(m, "tab", "quit\r").ok());
  // Code 0 shows that the child left by itself after "quit"; a killed one would report 137.
  EXPECT_EQ(wait_status("tab")["code"], 0);
  // The ended session keeps its last relay state.
  EXPECT_EQ(get_relay_state(m, "tab")->at("state"), "paired");
}

TEST_F(RelayChild, StalledSharedShellLinkFailsInBoundedTimeWhileOtherCommandsAnswer) {
  auto& m = manager();
  ASSERT_TRUE(create("stall", "claude", dir_.string(), "stand-in:stall-link").ok());
  ASSERT_TRUE(create("free", "shell", std::nullopt, std::nullopt).ok());
  // No report yet: the state the session started with.
  EXPECT_EQ(get_relay_state(m, "stall")->dump(), R"({"id":"stall","revision":0,"state":"wait"})");
  // Detach serves as a probe here: it answers an error until the bridge is ready.
  ASSERT_TRUE(testing::eventually([&] { return detach_workspace_terminal(m, "stall").ok(); }));
  auto writing = std::async(std::launch::async, [&] {
    // The clock starts inside the task, so the start of the thread is not counted.
    const auto start = Clock::now();
    auto r = write_workspace_terminal(m, "stall", std::vector<std::uint8_t>(16 * 1024 * 1024, 'z'));
    return std::make_pair(std::move(r), Clock::now() - start);
  });
  // While that write waits, the other commands answer at once.
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(get_relay_state(m, "stall").ok());
    EXPECT_TRUE(write_session(m, "free", "echo x\r").ok());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto [result, took] = writing.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "failed to write workspace terminal command");
  // Two seconds without progress, plus the encoding of what was written before.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The connection was shut: the bridge is no longer ready.
  EXPECT_TRUE(testing::eventually([&] {
    auto r = detach_workspace_terminal(m, "stall");
    return !r.ok() && r.error().message == "workspace terminal bridge is not ready";
  }));
}

TEST_F(RelayChild, LargeSharedShellInputGoesInPiecesOfAtMost64KiB) {
  auto& m = manager();
  ASSERT_TRUE(create("big", "claude", dir_.string(), "stand-in:serve").ok());
  ASSERT_TRUE(testing::eventually([&] { return attach_workspace_terminal(m, "big").ok(); }));
  // 200 KiB is 204800 bytes, which makes three pieces of 65536 and a last one of 8192: the four
  // expected below.
  std::vector<std::uint8_t> typed(200 * 1024);
  // The values wrap at 256, for example i = 37 gives 259 and is stored as 3. The changing pattern
  // makes a dropped or shifted byte visible.
  for (std::size_t i = 0; i < typed.size(); ++i) typed[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_workspace_terminal(m, "big", typed).ok());
  // The stand-in answers every input command with one output event of its bytes.
  std::vector<std::uint8_t> echoed;
  std::size_t pieces = 0;
  ASSERT_TRUE(sink_->wait_for([&](const std::vector<testing::Recorded>& ev) {
    // The predicate runs again on the full history whenever it is checked, so both results start
    // afresh; otherwise earlier pieces would be counted twice.
    echoed.clear();
    pieces = 0;
    for (const auto& e : ev) {
      if (e.name != kEventWorkspaceTerminal || e.payload["kind"] != "output") continue;
      ++pieces;
      EXPECT_LE(e.payload["data"].size(), 65536u);
      for (const auto& b : e.payload["data"]) echoed.push_back(b.get<std::uint8_t>());
    }
    return echoed.size() >= typed.size();
  }));
  EXPECT_EQ(pieces, 4u);
  EXPECT_EQ(echoed, typed);
}

TEST_F(RelayChild, ToolsInheritNoLinkOfAnotherSession) {
  // This session comes first so that its link is already open when the local shell is started and
  // could inherit it.
  ASSERT_TRUE(create("relayed", "claude", dir_.string(), "stand-in:serve").ok());
  // $$ is the shell, so ls lists the descriptors that shell was given. A socket among them appears
  // as a link target starting with "socket:".
  ASSERT_TRUE(manager().wire_session("local", sh("ls -l /proc/$$/fd; echo listed"), 24, 80, std::nullopt).ok());
  ASSERT_TRUE(wait_output("local", "listed"));
  EXPECT_EQ(sink_->output_of("local").find("socket:"), std::string::npos);
}

TEST_F(RelayChild, TheApplicationsOwnRelayChildReportsItsError) {
  manager(NIMBOLUX_APP);
  ASSERT_TRUE(create("real", "claude", dir_.string(), "ws://127.0.0.1:9").ok());
  // The test relies on no relay answering at that local port, so the child fails to connect and
  // exits with 1.
  EXPECT_EQ(wait_status("real")["code"], 1);
  EXPECT_NE(sink_->output_of("real").find("relay session error"), std::string::npos);
}

}  // namespace
}  // namespace nimbolux::desktop
