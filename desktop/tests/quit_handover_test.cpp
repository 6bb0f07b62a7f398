#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "nimbolux/desktop/bounded_process.hpp"
#include "nimbolux/desktop/events.hpp"

namespace nd = nimbolux::desktop;

// Session threads emit events and output while the window quits: once detach() returns, neither target
// (the window, about to be destroyed) is called again, and no emit races the hand-over.
TEST(DetachableSink, NoEventReachesTheTargetOnceDetached) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> detached{false};
    std::atomic<int> late{0}, delivered{0};
    auto* window = new std::atomic<int>(0);  // what the target touches: freed right after detach
    const auto touch = [&, window] {
      if (detached.load()) late.fetch_add(1);
      window->fetch_add(1);
      delivered.fetch_add(1);
    };
    auto sink = std::make_shared<nd::DetachableSink>([touch](std::string_view, const nd::Json&) { touch(); },
                                                     [touch](std::string_view, std::span<const std::uint8_t>) { touch(); });
    std::vector<std::thread> sessions;
    std::atomic<bool> stop{false};
    const std::uint8_t byte = 'x';
    for (int t = 0; t < 4; ++t)
      sessions.emplace_back([&, t] {
        while (!stop.load()) {
          if (t % 2) sink->emit_output("s", std::span(&byte, 1));
          else sink->emit(nd::kEventStatus, nd::Json{{"state", "x"}});
        }
      });
    while (delivered.load() < 50) std::this_thread::yield();
    sink->detach();
    detached.store(true);
    delete window;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    for (auto& s : sessions) s.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_FALSE(sink->attached());
  }
}

namespace {

pid_t start_sleeper(bool own_group) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (own_group) ::setpgid(pid, pid);  // either side may get there first
  return pid;
}

}  // namespace

// A git run (its own group) is ended at quit; a browser opener (our group) is left to finish.
TEST(EndChildProcessGroups, KillsGroupLeadersOnly) {
  const pid_t git = start_sleeper(true);
  const pid_t opener = start_sleeper(false);
  ASSERT_GT(git, 0);
  ASSERT_GT(opener, 0);
  EXPECT_EQ(nd::end_child_process_groups(), 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(git, &status, 0), git);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(opener, &status, WNOHANG), 0) << "the opener was ended too";
  ::kill(opener, SIGKILL);
  ::waitpid(opener, &status, 0);
}
