// Running a helper program to completion: its arguments handed over exactly,
// its input fed and both output streams read at the same time (neither can
// fill up and stall it), a deadline after which it dies with its whole
// process group. No shell is involved.
//
//   ProcessRequest req{.program = "git", .args = {"status", "-z"}, .cwd = root};
//   ProcessResult r = run_process(req);
//   if (r.error == 0 && !r.timed_out && r.exit_code == 0) use(r.out);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbolux::workspace {

struct ProcessRequest {
  // Looked up through PATH unless it holds a '/'; it is also argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1] onwards
  // Set on top of the inherited environment (a name given twice: the last wins).
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited variables left out.
  std::vector<std::string> env_unset;
  std::filesystem::path cwd;  // empty: the caller's
  // Written to standard input, which is closed after it; without it standard
  // input is /dev/null.
  std::optional<std::string> input;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // Bytes of standard output read and dropped before any is kept (paging
  // far into a long output costs no memory for what comes before).
  std::size_t output_skip = 0;
  // Bytes kept of each output stream; what comes after is read and dropped.
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();
  // Bytes kept of standard error when it differs from output_limit; what
  // comes after is read and dropped.
  std::optional<std::size_t> error_limit;
  // Past output_limit on standard output the process group is killed at once
  // (the caller has all it wants) instead of being read to its end. Standard
  // error never stops it: past its limit it is read and dropped.
  bool stop_at_limit = false;
  // A session of its own instead of only a process group: without a
  // controlling terminal nothing it starts (ssh, a credential helper) can
  // wait on one for an answer that never comes.
  bool new_session = false;
};

struct ProcessResult {
  // errno of a failure to start or to watch the program, or of feeding its
  // input; EINVAL when an argument, variable, program or folder name holds a
  // NUL byte (nothing is started then: a C string would cut it short).
  int error = 0;
  bool nul_refused = false;
  bool timed_out = false;  // killed with its group at the deadline
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool out_overflow = false;
  bool err_overflow = false;

  bool success() const { return error == 0 && !timed_out && exit_code == 0; }
};

// Starts the program in a process group of its own with only the three
// standard descriptors and default signal handling, and waits for it. Never
// throws for a failure of the program; the result says what happened.
ProcessResult run_process(const ProcessRequest& request);

}  // namespace nimbolux::workspace
