// A process started in a new pseudo-terminal, and the handles to drive it.
// Shared by the workspace shells and the desktop's own sessions.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/unique_fd.hpp"

namespace nimbolux::workspace {

// Reading side of the master. A read of 0 bytes is the end of the output:
// the slave side is closed everywhere (the kernel reports EIO for that).
class PtyReader {
 public:
  explicit PtyReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Writing side of the master; writes everything or fails.
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> write_all(std::span<const std::uint8_t> data);
  Result<void> write_all(std::string_view text);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class PtyMaster {
 public:
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}

  // Rows and columns as given; callers raise zeros to 1 first. Pixel sizes 0: unknown.
  Result<void> resize(std::uint16_t rows, std::uint16_t cols, std::uint16_t pixel_width = 0,
                      std::uint16_t pixel_height = 0);
  Result<std::pair<std::uint16_t, std::uint16_t>> size() const;  // {rows, cols}
  // An independent descriptor on the master for a reader thread.
  Result<PtyReader> try_clone_reader() const;
  // The writer exists once; a second take fails.
  Result<PtyWriter> take_writer();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool writer_taken_ = false;
};

// How the child ended: exactly one of code and signal is set.
struct PtyExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};
  bool success() const { return code == 0; }
  bool operator==(const PtyExitStatus&) const = default;
};

// The started process. Safe to kill from one thread while another waits: the
// process is reaped only under the lock that signals take, so a signal never
// reaches a recycled process id. Destroying an unreaped child kills its
// process group and reaps it, so no zombie or stray process outlives it.
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(PtyChild&& o) noexcept;
  PtyChild& operator=(PtyChild&&) = delete;
  PtyChild(const PtyChild&) = delete;
  ~PtyChild();

  pid_t pid() const { return pid_; }
  // SIGKILL to the process; nothing once it has been reaped.
  Result<void> kill();
  // SIGKILL to the whole process group that the child leads.
  Result<void> kill_process_group();
  // SIGHUP to the child, as a terminal that goes away sends it: a shell
  // passes it on to its jobs before it exits.
  Result<void> hang_up();
  // SIGKILL to every other process of the session the child leads: jobs in
  // process groups of their own that outlived a hang-up.
  Result<void> kill_session();
  // True once the child has exited, waiting at most `limit`; it is not
  // reaped here, so a waiting thread still gets its status.
  bool exits_within(std::chrono::milliseconds limit);
  // Blocks until the child has exited, without reaping it: its process
  // group can still be signalled before wait() takes the status.
  Result<void> wait_exited();
  Result<std::optional<PtyExitStatus>> try_wait();
  Result<PtyExitStatus> wait();

 private:
  Result<std::optional<PtyExitStatus>> reap_locked(bool block);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::optional<PtyExitStatus> status_;
};

using PtyEnv = std::vector<std::pair<std::string, std::string>>;

struct PtySpawnOptions {
  // Sent to the child when the thread that started it ends, the whole
  // process included (0: none). Start such a child from a thread that lives
  // as long as the child may: a short-lived request thread would end it.
  int parent_death_signal = 0;
  // The pseudo-terminal's size in pixels (0: unknown), for tools that draw images.
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

struct PtySession {
  std::optional<std::uint32_t> pid;
  PtyMaster master;
  PtyChild child;

  // Starts target.program (looked up through PATH of the final environment)
  // with target.args in target.project, the current environment without the
  // variables named in remove, plus envs applied in order, as leader of a new
  // session whose controlling terminal is a new pseudo-terminal of rows x cols
  // (zeros raised to 1).
  static Result<PtySession> spawn_with_envs(const cli::TargetCommand& target, std::uint16_t rows,
                                            std::uint16_t cols, const PtyEnv& envs,
                                            std::span<const char* const> remove = {},
                                            PtySpawnOptions options = {});

  // The end of a session: SIGKILL to the process group, then to the child.
  void kill_all();
};

}  // namespace nimbolux::workspace
