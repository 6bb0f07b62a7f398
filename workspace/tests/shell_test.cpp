/*
 * Runs ShellManager against real shells on the host and checks what they print, how they exit and
 * which processes and threads remain afterwards. Input goes in through write_active; results come
 * back as Opened, Output and Exited events that a drain takes out of the manager, so the helpers
 * gather them in a vector the test keeps. Waiting is done by testing a condition up to a deadline.
 * Environment variables and the count of reader threads belong to the whole process, which is why
 * guards restore the former and the fixture waits for the latter to reach zero around a test.
 */
#include "nimbolux/workspace/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "temp_project.hpp"

namespace nimbolux::workspace {
namespace {

using namespace std::chrono_literals;
using protocol::ShellDescriptor;
using protocol::WorkspaceErrorCode;

// An upper bound, not a delay: a wait ends as soon as its condition holds, so only a failing test
// takes this long.
constexpr auto kDeadline = 10s;

// Sets or unsets a variable for one scope and puts the old value back.
class EnvGuard {
 public:
  // The old value is copied before the change, since setenv and unsetenv may invalidate the
  // pointer getenv returned. Guards for the same variable can be nested, as the inner one puts
  // back what the outer one set.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty means the variable was unset before, and the destructor then unsets it again.
  std::optional<std::string> old_;
};

// Tests the condition before it looks at the clock, so it is tried at least once even with a zero
// limit. The condition may run many times and may have side effects; drain_until relies on that to
// collect events on each try.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds within = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Live shell reader threads of this process, found by their (cut) name.
int reader_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 bytes of a thread name, and this text is exactly 15 long, so whatever
    // follows the last dash is cut off and one comparison matches the readers of different shells.
    if (name == "nimbolux-shell-") ++n;
  }
  return n;
}

// Joins the chunks of one shell in order, so a search also finds text that was split between two
// reads, such as "got " in one event and "42" in the next.
std::string output_text(const std::vector<ShellTransportEvent>& events, const std::string& shell_id) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* o = std::get_if<ShellOutput>(&e); o && o->shell_id == shell_id) {
      out.append(o->bytes.begin(), o->bytes.end());
    }
  }
  return out;
}

bool has_exited(const std::vector<ShellTransportEvent>& events, const std::string& shell_id) {
  for (const auto& e : events) {
    if (const auto* x = std::get_if<ShellExited>(&e); x && x->shell_id == shell_id) return true;
  }
  return false;
}

// Drains into events until done(events) holds; false at the deadline.
bool drain_until(ShellManager& m, std::vector<ShellTransportEvent>& events,
                 const std::function<bool(const std::vector<ShellTransportEvent>&)>& done) {
  // What is drained is gone from the manager, so events must be the same vector from call to call
  // if the test wants the whole history. It is added to, never cleared here.
  return wait_for([&] {
    for (auto& e : m.drain_transport_events()) events.push_back(std::move(e));
    return done(events);
  });
}

// The terminal echoes typed input back as output. The needle must therefore be text that the
// command line itself doesn't contain: typing $((6 * 7)) and waiting for 42 proves that the shell
// ran the line.
bool drain_until_output(ShellManager& m, std::vector<ShellTransportEvent>& events, const std::string& shell_id,
                        const std::string& needle) {
  return drain_until(m, events, [&](const auto& ev) { return output_text(ev, shell_id).find(needle) != std::string::npos; });
}

// Turns "shell-12" into 12. An id without digits after the prefix makes stoull throw, which fails
// the test.
std::uint64_t shell_number(const std::string& id) { return std::stoull(id.substr(std::string("shell-").size())); }

void expect_error(const WorkspaceServiceError& e, const std::string& message, WorkspaceErrorCode code, bool retryable) {
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.retryable, retryable);
}

// Members are built from top to bottom: project_ must come before home_, which takes its path.
// They are destroyed after TearDown, so the guards still hold while readers are being waited for.
class ShellManagerTest : public ::testing::Test {
 protected:
  // The count covers the whole process, so a reader left from an earlier test would spoil the
  // exact counts taken later.
  void SetUp() override { ASSERT_TRUE(wait_for([] { return reader_threads() == 0; })); }
  // Every shell of a test is gone with its manager: no reader may linger.
  void TearDown() override { EXPECT_TRUE(wait_for([] { return reader_threads() == 0; })); }

  // Gives a new manager on each call, all on the same directory and project name.
  ShellManager manager() { return ShellManager(project_.path(), "project-1"); }

  testing::TempDir project_;
  EnvGuard shell_{"SHELL", "/bin/sh"};
  // No start-up files of the user's: an interactive bash reads ~/.bashrc,
  // which may take seconds.
  EnvGuard home_{"HOME", project_.path().string()};
};

TEST_F(ShellManagerTest, EchoesInputAndReportsExit) {
  struct Case {
    std::string last_line;
    // A shell ended by a signal is expected to report 128 plus the signal number, so kill -9 gives
    // 128 + 9 = 137. A bare exit passes on the status of the command before it, here 0 from true.
    std::optional<std::int32_t> code;
  } cases[] = {{"exit 3\n", 3}, {"true; exit\n", 0}, {"kill -9 $$\n", 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    auto m = manager();
    auto created = m.create(80, 24);
    ASSERT_TRUE(created.ok()) << created.error().message;
    const std::string id = created->descriptor.shell_id;
    // The snapshot shows the shell as it was opened, with nothing counted and no exit. The title
    // is "Shell 1" in each round although the ids go on counting, because titles are numbered per
    // manager.
    EXPECT_EQ(*created, (protocol::ShellSnapshot{ShellDescriptor{id, "Shell 1", 80, 24, 0, false, std::nullopt}, 0, 0,
                                                 {}, false}));
    EXPECT_EQ(m.active_shell_id(), id);

    // The first drain opens with the shell's descriptor.
    auto first = m.drain_transport_events();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(std::holds_alternative<ShellOpened>(first[0]));
    EXPECT_EQ(std::get<ShellOpened>(first[0]).descriptor.shell_id, id);
    EXPECT_EQ(std::get<ShellOpened>(first[0]).descriptor.title, "Shell 1");

    // The first drain may already hold output such as a prompt, so its events are kept as the
    // start of the history.
    std::vector<ShellTransportEvent> events = first;
    ASSERT_TRUE(m.write_active("echo \"got $((6 * 7))\"\n").ok());
    ASSERT_TRUE(drain_until_output(m, events, id, "got 42"));
    ASSERT_TRUE(m.write_active(c.last_line).ok());
    ASSERT_TRUE(drain_until(m, events, [&](const auto& ev) { return has_exited(ev, id); }));

    // Opened once and first, output in between, Exited once and last.
    ASSERT_TRUE(std::holds_alternative<ShellExited>(events.back()));
    EXPECT_EQ(std::get<ShellExited>(events.back()), (ShellExited{id, c.code}));
    // Skips index 0, the Opened, and the last index, the Exited. With 5 events it looks at 1, 2
    // and 3.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_TRUE(std::holds_alternative<ShellOutput>(events[i])) << i;
    }
    EXPECT_TRUE(m.drain_transport_events().empty());
    EXPECT_TRUE(m.list().empty());
    EXPECT_EQ(m.active_shell_id(), std::nullopt);
    // An exited shell is not a write target, even though nobody closed it.
    auto w = m.write_active("echo too late\n");
    ASSERT_FALSE(w.ok());
    expect_error(w.error(), "shell was not found", WorkspaceErrorCode::not_found, false);
  }
}

// A drainer that drains only when the bell has rung sees the shell open, its output, its exit
// and a closed shell's exit: nothing waits for a drain without a ring.
TEST_F(ShellManagerTest, TheBellRingsForEverythingTheNextDrainHas) {
  struct Bell {
    std::mutex mu;
    std::condition_variable cv;
    int rings = 0;
  };
  // The callback holds its own reference, so the mutex and counter live as long as the manager may
  // still ring.
  auto bell = std::make_shared<Bell>();
  ShellManager m = manager();
  // Set before create, or the ring for the opening could be missed and the first wait would time
  // out.
  m.set_event_bell([bell] {
    std::lock_guard lock(bell->mu);
    ++bell->rings;
    bell->cv.notify_all();
  });
  std::vector<ShellTransportEvent> events;
  // Waits for a ring and drains, until done(events) holds; false when no ring comes in time.
  auto drain_on_rings = [&](const std::function<bool(const std::vector<ShellTransportEvent>&)>& done) {
    while (!done(events)) {
      std::unique_lock lock(bell->mu);
      // The counter is tested as well as the signal, so a ring that came before this wait began
      // still counts.
      if (!bell->cv.wait_for(lock, kDeadline, [&] { return bell->rings > 0; })) return false;
      // Reset before the drain, not after. A ring that arrives while draining then stays counted
      // and causes one more round; a later reset would wipe it out and leave its events waiting.
      bell->rings = 0;
      // The callback takes this same mutex, so it is released before calling into the manager;
      // otherwise a ringing thread would be held up for the whole drain.
      lock.unlock();
      for (auto& e : m.drain_transport_events()) events.push_back(std::move(e));
    }
    return true;
  };
  auto created = m.create(80, 24);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  ASSERT_TRUE(drain_on_rings([&](const auto& ev) {
    return !ev.empty() && std::holds_alternative<ShellOpened>(ev.front());
  }));
  ASSERT_TRUE(m.write_active("echo bell-$((6*7))\n").ok());
  ASSERT_TRUE(drain_on_rings([&](const auto& ev) { return output_text(ev, id).find("bell-42") != std::string::npos; }));
  ASSERT_TRUE(m.write_active("exit 5\n").ok());
  ASSERT_TRUE(drain_on_rings([&](const auto& ev) { return has_exited(ev, id); }));

  auto second = m.create(80, 24);
  ASSERT_TRUE(second.ok());
  const std::string second_id = second->descriptor.shell_id;
  // Closed without draining its opening, so the exit must become visible through a ring of its own
  // or one still pending.
  ASSERT_TRUE(m.close(second_id).ok());
  EXPECT_TRUE(drain_on_rings([&](const auto& ev) { return has_exited(ev, second_id); }));
}

TEST_F(ShellManagerTest, OneLiveShellUntilItsOutputEnds) {
  auto m = manager();
  auto a = m.create(80, 24);
  ASSERT_TRUE(a.ok());
  const std::string a_id = a->descriptor.shell_id;

  auto second = m.create(80, 24);
  ASSERT_FALSE(second.ok());
  // Busy is marked retryable because the same call succeeds once the first shell has ended, as
  // shown below.
  expect_error(second.error(), "workspace is busy", WorkspaceErrorCode::busy, true);
  ASSERT_EQ(m.list().size(), 1u);

  ASSERT_TRUE(m.write_active("echo bye; exit 0\n").ok());
  // No drain happens in this wait: the shell must leave the list by itself once its output has
  // ended.
  ASSERT_TRUE(wait_for([&] { return m.list().empty(); }));
  EXPECT_EQ(m.active_shell_id(), std::nullopt);

  // Allowed before any drain has removed the exited shell.
  auto b = m.create(100, 30);
  ASSERT_TRUE(b.ok()) << b.error().message;
  const std::string b_id = b->descriptor.shell_id;
  // Just one higher, so the create that was refused as busy used up no number.
  EXPECT_EQ(shell_number(b_id), shell_number(a_id) + 1);
  ASSERT_EQ(m.list().size(), 1u);
  EXPECT_EQ(m.list()[0].shell_id, b_id);
  EXPECT_EQ(m.active_shell_id(), b_id);

  // The exited shell is reported whole before the new one opens.
  auto events = m.drain_transport_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::get<ShellOpened>(events[0]).descriptor.shell_id, a_id);
  std::size_t i = 1;
  while (i < events.size() && std::holds_alternative<ShellOutput>(events[i])) {
    EXPECT_EQ(std::get<ShellOutput>(events[i]).shell_id, a_id);
    ++i;
  }
  EXPECT_NE(output_text(events, a_id).find("bye"), std::string::npos);
  // Makes sure both events[i] and events[i + 1] exist before they are read as the Exited of the
  // old shell and the Opened of the new one.
  ASSERT_LT(i + 1, events.size());
  EXPECT_EQ(std::get<ShellExited>(events[i]), (ShellExited{a_id, 0}));
  // The opened notice carries the descriptor as it is now (output may have
  // been counted since creation).
  const ShellDescriptor opened = std::get<ShellOpened>(events[i + 1]).descriptor;
  EXPECT_EQ(opened.shell_id, b_id);
  EXPECT_EQ(opened.cols, 100);
  EXPECT_EQ(opened.rows, 30);
  EXPECT_FALSE(opened.exited);
}

TEST_F(ShellManagerTest, ZeroSizeOpensOneByOneAndResizeClamps) {
  auto m = manager();
  auto created = m.create(0, 0);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  // The descriptor repeats the size that was asked for, zeros included, while the terminal itself
  // opens at 1 by 1, as stty shows below.
  EXPECT_EQ(created->descriptor.cols, 0);
  EXPECT_EQ(created->descriptor.rows, 0);
  EXPECT_EQ(m.list().at(0).cols, 0);

  std::vector<ShellTransportEvent> events;
  ASSERT_TRUE(m.write_active("echo \"size=$(stty size)\"\n").ok());
  ASSERT_TRUE(drain_until_output(m, events, id, "size=1 1"));

  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
    // stty prints rows first, so 132 columns by 40 rows reads "40 132". Unlike create, resize
    // stores the clamped size: 0 by 50 becomes 1 by 50 in the descriptor too.
    std::string stty;
  } cases[] = {{0, 0, 1, 1, "size=1 1"}, {132, 40, 132, 40, "size=40 132"}, {0, 50, 1, 50, "size=50 1"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(m.resize(id, c.cols, c.rows).ok());
    const ShellDescriptor d = m.list().at(0);
    EXPECT_EQ(d.cols, c.want_cols);
    EXPECT_EQ(d.rows, c.want_rows);
    // Without this, the "size=1 1" from before the loop would satisfy the first case whatever the
    // resize did.
    events.clear();
    ASSERT_TRUE(m.write_active("echo \"size=$(stty size)\"\n").ok());
    EXPECT_TRUE(drain_until_output(m, events, id, c.stty)) << c.stty;
  }

  ASSERT_TRUE(m.resize_active(90, 20).ok());
  EXPECT_EQ(m.list().at(0).cols, 90);
  EXPECT_EQ(m.list().at(0).rows, 20);
}

TEST_F(ShellManagerTest, UnknownShellsAndMissingLiveShell) {
  auto m = manager();
  // Takes any result type, since these calls need not return the same one. A failed ASSERT leaves
  // just this lambda, not the test.
  const auto check = [](const auto& r) {
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), "shell was not found", WorkspaceErrorCode::not_found, false);
  };
  check(m.write_active("ls\n"));
  check(m.resize_active(80, 24));
  check(m.close("shell-999999"));
  check(m.resize("shell-999999", 80, 24));
  // Closing everything when there is nothing to close succeeds, unlike closing an unknown id.
  EXPECT_TRUE(m.close_all().ok());
  EXPECT_TRUE(m.list().empty());
  EXPECT_TRUE(m.drain_transport_events().empty());

  auto created = m.create(80, 24);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  EXPECT_TRUE(m.close(id).ok());
  // A closed id is forgotten at once, even with its exit not yet drained, so a second close is an
  // error and not a repeated success.
  check(m.close(id));
  check(m.resize(id, 80, 24));
  check(m.write_active("ls\n"));
}

// A closed shell's exit carries no code, unless its reader saw the hang-up or
// the kill land before the close read the descriptor: then the code of that.
void expect_closed_exit(const ShellTransportEvent& event, const std::string& shell_id) {
  const auto* exited = std::get_if<ShellExited>(&event);
  // The pointer is null when the event is of another kind, so this check must stop the function
  // before the pointer is used.
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->shell_id, shell_id);
  if (exited->exit_code) {
    // The two codes are 128 + 1 = 129 for the hang-up and 128 + 9 = 137 for the kill.
    EXPECT_TRUE(*exited->exit_code == 128 + SIGHUP || *exited->exit_code == 128 + SIGKILL) << *exited->exit_code;
  }
}

TEST_F(ShellManagerTest, CloseOfAnUndrainedShellReportsOnlyItsExitFirst) {
  auto m = manager();
  auto a = m.create(80, 24);
  ASSERT_TRUE(a.ok());
  const std::string a_id = a->descriptor.shell_id;
  ASSERT_TRUE(m.write_active("echo never drained\n").ok());
  ASSERT_TRUE(m.close(a_id).ok());
  EXPECT_TRUE(m.list().empty());

  auto b = m.create(80, 24);
  ASSERT_TRUE(b.ok());
  auto events = m.drain_transport_events();
  // At least two, not exactly two: output of the new shell may already follow its Opened.
  ASSERT_GE(events.size(), 2u);
  expect_closed_exit(events[0], a_id);
  EXPECT_EQ(std::get<ShellOpened>(events[1]).descriptor.shell_id, b->descriptor.shell_id);
  // Closing throws away the queued Opened and output of the old shell, so a consumer may get an
  // Exited for an id it never saw open.
  EXPECT_EQ(output_text(events, a_id), "");

  // Closing a drained shell: one Exited, nothing more.
  ASSERT_TRUE(m.close(b->descriptor.shell_id).ok());
  auto after = m.drain_transport_events();
  ASSERT_EQ(after.size(), 1u);
  expect_closed_exit(after[0], b->descriptor.shell_id);
  EXPECT_TRUE(m.drain_transport_events().empty());
}

TEST_F(ShellManagerTest, CloseAllClosesTheLiveShell) {
  auto m = manager();
  auto a = m.create(80, 24);
  ASSERT_TRUE(a.ok());
  (void)m.drain_transport_events();
  ASSERT_TRUE(m.close_all().ok());
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(m.active_shell_id(), std::nullopt);
  auto events = m.drain_transport_events();
  // The opening was drained above, and output that came since is dropped by the close, which
  // leaves the exit alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ShellExited>(events[0]).shell_id, a->descriptor.shell_id);
  // The manager stays usable after close_all; a new shell can start straight away.
  EXPECT_TRUE(m.create(80, 24).ok());
  EXPECT_TRUE(m.close_all().ok());
}

TEST_F(ShellManagerTest, IdsCountAcrossManagersAndFailedStarts) {
  auto first = manager();
  auto a = first.create(80, 24);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(first.close_all().ok());

  testing::TempDir other_project;
  // A manager on another project, to show that the counter is shared in the process and not kept
  // per manager.
  ShellManager second(other_project.path(), "project-2");
  const std::string missing = (project_.path() / "no-such-shell").string();
  {
    // Lives just for this block, so the create after it finds /bin/sh again.
    EnvGuard bad_shell("SHELL", missing);
    auto failed = second.create(80, 24);
    ASSERT_FALSE(failed.ok());
    expect_error(failed.error(), "failed to spawn " + missing + ": No such file or directory (os error 2)",
                 WorkspaceErrorCode::internal, true);
    // A failed start leaves no trace in the list or the events; only the number is spent.
    EXPECT_TRUE(second.list().empty());
    EXPECT_EQ(second.active_shell_id(), std::nullopt);
    EXPECT_TRUE(second.drain_transport_events().empty());
  }
  auto b = second.create(80, 24);
  ASSERT_TRUE(b.ok());
  // The failed start consumed a number; numbers are never reused.
  EXPECT_EQ(shell_number(b->descriptor.shell_id), shell_number(a->descriptor.shell_id) + 2);
}

TEST_F(ShellManagerTest, ProgramComesFromShellVariable) {
  // The script prints its mark and then becomes /bin/sh, so the shell stays alive to take input
  // after the mark is out.
  const auto script = project_.write("my-shell", "#!/bin/sh\necho custom-shell-started\nexec /bin/sh\n");
  // A freshly written file has no execute permission, and without it the script could not be
  // started.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  struct Case {
    std::optional<std::string> shell;
    // The shell's own name, $0, tells which program was really started.
    std::string command, want;
  } cases[] = {
      {std::nullopt, "echo \"zero=$0\"\n", "zero=/bin/sh"},
      {"", "echo \"zero=$0\"\n", "zero=/bin/sh"},
      {"/bin/\xff", "echo \"zero=$0\"\n", "zero=/bin/sh"},
      {script.string(), "", "custom-shell-started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Overrides the fixture's value for one round and puts it back before the next.
    EnvGuard shell("SHELL", c.shell);
    auto m = manager();
    auto created = m.create(80, 24);
    ASSERT_TRUE(created.ok()) << created.error().message;
    std::vector<ShellTransportEvent> events;
    ASSERT_TRUE(m.write_active(c.command).ok());
    EXPECT_TRUE(drain_until_output(m, events, created->descriptor.shell_id, c.want)) << output_text(events, created->descriptor.shell_id);
  }
}

TEST_F(ShellManagerTest, EnvironmentAndWorkingDirectory) {
  // The child must see its own terminal type instead of this one, while the unrelated variable set
  // next passes through unchanged.
  EnvGuard term("TERM", "dumb");
  EnvGuard kept("NIMBOLUX_SHELL_TEST_KEPT", "kept");
  EnvGuard token("NIMBOLUX_GUI_STATE_TOKEN", "state-token");
  EnvGuard addr("NIMBOLUX_GUI_STATE_ADDR", "127.0.0.1:1");
  EnvGuard term_token("NIMBOLUX_GUI_WORKSPACE_TERMINAL_TOKEN", "terminal-token");
  EnvGuard term_addr("NIMBOLUX_GUI_WORKSPACE_TERMINAL_ADDR", "127.0.0.1:2");
  auto m = manager();
  auto created = m.create(200, 24);
  ASSERT_TRUE(created.ok());
  std::vector<ShellTransportEvent> events;
  // The form ${NAME-none} prints "none" only when the variable is unset; one passed on with an
  // empty value would print nothing and fail the comparison.
  ASSERT_TRUE(m.write_active("echo \"env=$TERM|$NIMBOLUX_SHELL_TEST_KEPT|${NIMBOLUX_GUI_STATE_TOKEN-none}|"
                             "${NIMBOLUX_GUI_STATE_ADDR-none}|${NIMBOLUX_GUI_WORKSPACE_TERMINAL_TOKEN-none}|"
                             "${NIMBOLUX_GUI_WORKSPACE_TERMINAL_ADDR-none}|$(pwd)\"\n")
                  .ok());
  // Comparing with the output of pwd works because the project path is canonical, with no symbolic
  // links left in it.
  const std::string want = "env=xterm-256color|kept|none|none|none|none|" + project_.path().string();
  EXPECT_TRUE(drain_until_output(m, events, created->descriptor.shell_id, want))
      << output_text(events, created->descriptor.shell_id);
}

// A shell printing without end, never drained: its reader fills the queue and
// waits; draining lets it go on; closing it must end the reader at once.
TEST_F(ShellManagerTest, FullQueueHoldsTheReaderAndCloseReleasesIt) {
  auto m = manager();
  auto created = m.create(80, 24);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  // Reads the count of chunks read so far, or 0 when no shell is live. It looks at the list and
  // not at the events, so it can watch the reader without making room in the queue.
  const auto seq = [&] { auto l = m.list(); return l.empty() ? 0 : l[0].last_output_seq; };
  ASSERT_TRUE(m.write_active("while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz; done\n").ok());

  // 64 chunks queued, the 65th read and held.
  const auto full = kShellOutputQueueChunks + 1;
  ASSERT_TRUE(wait_for([&] { return seq() >= full; }));
  // Gives a reader that fails to stop time to go past the limit, so the equality below means it is
  // truly held.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seq(), full);

  auto events = m.drain_transport_events();
  // One Opened and 64 chunks make 65 events. The chunk in the reader's hand is not among them,
  // though the sequence number already counts it.
  ASSERT_EQ(events.size(), 1 + kShellOutputQueueChunks);
  EXPECT_TRUE(std::holds_alternative<ShellOpened>(events[0]));
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto& out = std::get<ShellOutput>(events[i]);
    EXPECT_EQ(out.shell_id, id);
    EXPECT_GT(out.bytes.size(), 0u);
    EXPECT_LE(out.bytes.size(), kShellReadChunkBytes);
  }
  // After the drain the reader fills the queue again: 64 drained, 64 queued and 1 held make 129,
  // which is 2 * 65 - 1.
  ASSERT_TRUE(wait_for([&] { return seq() >= 2 * full - 1; }));

  ASSERT_EQ(reader_threads(), 1);
  ASSERT_TRUE(m.close(id).ok());
  EXPECT_TRUE(wait_for([] { return reader_threads() == 0; }, 3000ms));
  auto after = m.drain_transport_events();
  // The full queue is discarded by the close, so 64 waiting chunks don't come before the exit.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::get<ShellExited>(after[0]).shell_id, id);
}

// A background job keeps the terminal open after the shell is killed; the
// reader must end anyway.
TEST_F(ShellManagerTest, CloseEndsTheReaderWhileAJobHoldsTheTerminal) {
  auto m = manager();
  auto created = m.create(80, 24);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  std::vector<ShellTransportEvent> events;
  // The job sleeps far longer than the 3 seconds allowed below, so the reader can't end merely
  // because the job did.
  ASSERT_TRUE(m.write_active("sleep 30 & echo \"job=$!\"\n").ok());
  ASSERT_TRUE(drain_until(m, events, [&](const auto& ev) {
    // The line end is part of the pattern so that a pid cut between two chunks, "job=123" of
    // 12345, is not taken as complete. The optional \r is there because a terminal usually sends
    // \r\n.
    return std::regex_search(output_text(ev, id), std::regex("job=[0-9]+\r?\n"));
  }));
  std::smatch match;
  const std::string text = output_text(events, id);
  ASSERT_TRUE(std::regex_search(text, match, std::regex("job=([0-9]+)")));
  const pid_t job = std::stoi(match[1]);

  ASSERT_TRUE(m.close(id).ok());
  EXPECT_TRUE(wait_for([] { return reader_threads() == 0; }, 3000ms));
  ::kill(job, SIGKILL);
}

// Gone, or a zombie nobody has reaped yet.
bool shell_process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is looked for. In "412 (sleep) Z 1" it is at index 10, and the state letter follows at
  // index 12.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

// A background job sits in a process group of its own, out of reach of the
// kill of the shell's group: closing hangs the shell up first (a shell with
// job control hangs up its jobs before it exits) and then kills what is left
// of the shell's session.
TEST_F(ShellManagerTest, CloseHangsUpTheShellAndItsBackgroundJobs) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash";
  EnvGuard bash("SHELL", "/bin/bash");
  auto m = manager();
  auto created = m.create(80, 24);
  ASSERT_TRUE(created.ok());
  const std::string id = created->descriptor.shell_id;
  std::vector<ShellTransportEvent> events;
  ASSERT_TRUE(m.write_active("sleep 300 & echo \"job=$!\"\n").ok());
  ASSERT_TRUE(drain_until(m, events, [&](const auto& ev) {
    return std::regex_search(output_text(ev, id), std::regex("job=[0-9]+\r?\n"));
  }));
  std::smatch match;
  const std::string text = output_text(events, id);
  ASSERT_TRUE(std::regex_search(text, match, std::regex("job=([0-9]+)")));
  const pid_t job = std::stoi(match[1]);
  // Shows that the job was alive before the close; without it, a job that never ran would pass the
  // test.
  ASSERT_FALSE(shell_process_gone(job));

  ASSERT_TRUE(m.close(id).ok());
  const bool gone = wait_for([&] { return shell_process_gone(job); }, 5000ms);
  EXPECT_TRUE(gone) << "the background job outlived its shell";
  // Sent only if the job is still there, since the number of a finished process may be given to
  // another one.
  if (!gone) ::kill(job, SIGKILL);
  EXPECT_TRUE(wait_for([] { return reader_threads() == 0; }, 3000ms));
}

// Pids of a shell, its background job and (when asked for) a process that
// holds the shell's terminal open, from a stand-in service killed outright.
struct KilledServiceShell {
  pid_t shell = 0;
  pid_t job = 0;
  pid_t holder = 0;
};

// Takes a maker and not a manager, because fork copies just the calling thread: a manager with
// running threads would be broken in the child. The child reports the pids through a pipe, and the
// parent kills it once they have arrived.
KilledServiceShell start_shell_and_kill_its_service(const std::function<ShellManager()>& make, bool hold_terminal) {
  KilledServiceShell pids;
  int report[2];
  if (::pipe(report) != 0) return pids;
  const pid_t service = ::fork();
  if (service < 0) return pids;
  if (service == 0) {
    // The stand-in service: starts a shell with a job, reports both, waits.
    ::close(report[0]);
    auto m = make();
    auto created = m.create(80, 24);
    // Leaves with _exit so that neither destructors nor the test runner's exit handlers run in the
    // child.
    if (!created.ok()) ::_exit(1);
    const std::string id = created->descriptor.shell_id;
    std::vector<ShellTransportEvent> events;
    // The full stop after the second pid plays the part of the line end elsewhere: the pattern
    // matches only when the number is complete.
    if (!m.write_active("sleep 300 & echo \"pids=$$,$!.\"\n").ok()) ::_exit(1);
    if (!drain_until(m, events, [&](const auto& ev) {
          return std::regex_search(output_text(ev, id), std::regex("pids=[0-9]+,[0-9]+\\."));
        })) {
      ::_exit(1);
    }
    std::smatch match;
    const std::string text = output_text(events, id);
    if (!std::regex_search(text, match, std::regex("pids=([0-9]+),([0-9]+)\\."))) ::_exit(1);
    pid_t holder = 0;
    // When not asked for, the holder is reported as 0, so the line has three numbers either way.
    if (hold_terminal) {
      // A copy of the service that keeps every descriptor, the terminal's
      // master among them, and outlives it.
      holder = ::fork();
      if (holder < 0) ::_exit(1);
      if (holder == 0) {
        for (;;) ::pause();
      }
    }
    const std::string line = match[1].str() + " " + match[2].str() + " " + std::to_string(holder) + "\n";
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    // Must not return: that would destroy the manager and end the shell in the orderly way, while
    // the tests need a service that had no chance to clean up.
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string got;
  char buf[64];
  // Stops at the newline rather than at the end of the pipe, because the service and the holder
  // keep the write end open. If the service exits early, read returns 0 and the text stays
  // incomplete.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  ::close(report[0]);
  ::kill(service, SIGKILL);
  // Reaps the killed service, so that it is really gone before the tests begin to wait for its
  // shell.
  int status = 0;
  ::waitpid(service, &status, 0);
  // Anything short of three numbers gives back zeros instead of a half-filled result.
  if (std::sscanf(got.c_str(), "%d %d %d", &pids.shell, &pids.job, &pids.holder) != 3) return {};
  return pids;
}

// A service killed outright closes the terminal with it: the shell is hung
// up by the kernel. (Its background jobs only if the shell passes the hang-up
// on before it sees the terminal end, which bash does not always do.)
TEST_F(ShellManagerTest, ShellDiesWithTheService) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash";
  EnvGuard bash("SHELL", "/bin/bash");
  const auto pids = start_shell_and_kill_its_service([this] { return manager(); }, false);
  ASSERT_GT(pids.shell, 0) << "the stand-in service did not start its shell";
  const bool gone = wait_for([&] { return shell_process_gone(pids.shell); }, 5000ms);
  EXPECT_TRUE(gone) << "the shell outlived its service";
  ::kill(pids.shell, SIGKILL);
  ::kill(pids.job, SIGKILL);
}

// With its terminal still open elsewhere, only the parent-death signal tells
// the shell its service is gone; being a hang-up, the shell passes it on.
TEST_F(ShellManagerTest, ShellAndItsJobsDieWithTheServiceWhileTheTerminalIsHeldOpen) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash";
  EnvGuard bash("SHELL", "/bin/bash");
  const auto pids = start_shell_and_kill_its_service([this] { return manager(); }, true);
  ASSERT_GT(pids.shell, 0) << "the stand-in service did not start its shell";
  ASSERT_GT(pids.holder, 0);
  // Both waits must finish before the holder is killed. Its death would close the terminal and
  // hang the shell up by the other route, hiding a parent-death signal that never came.
  const bool shell_gone = wait_for([&] { return shell_process_gone(pids.shell); }, 5000ms);
  const bool job_gone = wait_for([&] { return shell_process_gone(pids.job); }, 5000ms);
  ::kill(pids.holder, SIGKILL);
  // Checked after the holder has been killed, so the processes are cleaned up whatever the
  // outcome.
  EXPECT_TRUE(shell_gone) << "the shell outlived its service";
  EXPECT_TRUE(job_gone) << "the shell's job outlived its service";
  ::kill(pids.shell, SIGKILL);
  ::kill(pids.job, SIGKILL);
}

// The shell is not tied to the request thread that asked for it.
TEST_F(ShellManagerTest, ShellOutlivesTheThreadThatCreatedIt) {
  auto m = manager();
  std::optional<WorkspaceResult<protocol::ShellSnapshot>> created;
  // On Linux the parent-death signal fires when the thread that started the child ends, not the
  // whole process. The join makes sure that thread is finished, so a shell started directly from
  // it would be hung up here.
  std::thread([&] { created.emplace(m.create(80, 24)); }).join();
  ASSERT_TRUE(created && created->ok());
  const std::string id = (*created)->descriptor.shell_id;
  // Leaves time for such a signal to arrive and end the shell before it is asked for a sign of
  // life.
  std::this_thread::sleep_for(200ms);
  std::vector<ShellTransportEvent> events;
  ASSERT_TRUE(m.write_active("echo \"alive=$((6*7))\"\n").ok());
  EXPECT_TRUE(drain_until_output(m, events, id, "alive=42"));
  EXPECT_FALSE(has_exited(events, id));
  EXPECT_EQ(m.active_shell_id(), id);
}

TEST_F(ShellManagerTest, DroppingTheLastHandleKillsTheShell) {
  pid_t pid = 0;
  {
    auto m = manager();
    // Copies are handles to the same shells: the one created through m is written to and drained
    // through copy.
    auto copy = m;
    auto created = m.create(80, 24);
    ASSERT_TRUE(created.ok());
    const std::string id = created->descriptor.shell_id;
    std::vector<ShellTransportEvent> events;
    ASSERT_TRUE(copy.write_active("echo \"pid=$$\"\n").ok());
    ASSERT_TRUE(drain_until(copy, events, [&](const auto& ev) {
      return std::regex_search(output_text(ev, id), std::regex("pid=[0-9]+\r?\n"));
    }));
    std::smatch match;
    const std::string text = output_text(events, id);
    ASSERT_TRUE(std::regex_search(text, match, std::regex("pid=([0-9]+)")));
    pid = std::stoi(match[1]);
    {
      // A copy going away leaves the shell running.
      auto third = m;
    }
    EXPECT_EQ(m.active_shell_id(), id);
    // Signal 0 sends nothing and just tests whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  ASSERT_GT(pid, 0);
  // Stricter than shell_process_gone: a zombie still answers signal 0, so this holds only once the
  // shell has been reaped as well.
  EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

}  // namespace
}  // namespace nimbolux::workspace
