// A short-lived helper process whose whole run, output included, is bounded in
// time and size: the login shell of the environment import and the version
// probes of tool detection.
//
// The pipes are read while the process runs, so a big output cannot stall it,
// and reading ends at the time limit even when a process it left behind still
// holds a pipe open. At the limit the whole process group is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nimbolux::desktop {

inline constexpr std::chrono::milliseconds kProcessPollInterval{40};

struct BoundedRun {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no "/"
  std::chrono::milliseconds limit{5000};
  std::size_t max_output = 4 * 1024 * 1024;  // per stream
  bool capture_stderr = false;               // else standard error goes to the null device
};

struct BoundedResult {
  bool started = false;
  bool exited = false;         // ended by itself within the limit
  int exit_code = -1;          // when exited normally
  bool signaled = false;       // ended by a signal (not ours)
  bool timed_out = false;      // killed at the limit, or a pipe still open at the limit
  bool output_overflow = false;
  std::string out;
  std::string err;
};

// Starts argv with standard input on the null device, in a process group of
// its own, and waits for it and the end of its output under the limit.
BoundedResult run_bounded(const BoundedRun& run);

// At quit: kills, with their whole group, the children of this process that lead a process group of
// their own (git runs, tool probes, relay children), so none outlives the application or keeps a
// command waiting. A browser opener, which shares our group, is left to finish. Returns how many.
std::size_t end_child_process_groups();

}  // namespace nimbolux::desktop
