// Interactive shells in pseudo-terminals inside the project directory, shared
// by the phone and the desktop. At most one shell is live at a time: from its
// creation until its output ends. Its exit is then reported once and the
// shell is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbolux/protocol/workspace_records.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::workspace {

// One read of a shell's output is at most this many bytes; a shell queues at
// most kShellOutputQueueChunks of them before its reader waits.
inline constexpr std::size_t kShellReadChunkBytes = 32768;
inline constexpr std::size_t kShellOutputQueueChunks = 64;
// Closing a shell hangs it up and gives it this long to pass that on to its
// jobs and exit before everything left is killed.
inline constexpr std::chrono::milliseconds kShellHangUpGrace{500};

// Notices for the relay transport, in the order Opened, Output..., Exited per
// shell.
struct ShellOpened {
  protocol::ShellDescriptor descriptor;
  bool operator==(const ShellOpened&) const = default;
};
struct ShellOutput {
  std::string shell_id;
  std::vector<std::uint8_t> bytes;  // one read, at most kShellReadChunkBytes
  bool operator==(const ShellOutput&) const = default;
};
struct ShellExited {
  std::string shell_id;
  std::optional<std::int32_t> exit_code;
  bool operator==(const ShellExited&) const = default;
};
using ShellTransportEvent = std::variant<ShellOpened, ShellOutput, ShellExited>;

// Rung whenever something new waits to be drained (a shell opened, its output, its exit, a
// queued event), so that a drainer can wait for it instead of polling. Safe from any thread;
// the ring must not block.
class EventBell {
 public:
  void set(std::function<void()> ring) {
    std::lock_guard lock(mu_);
    ring_ = std::move(ring);
  }
  void ring() const {
    std::lock_guard lock(mu_);
    if (ring_) ring_();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> ring_;
};

// A cheap handle: copies share the shells. When the last copy goes, every
// shell is closed.
class ShellManager {
 public:
  // root must be canonical (the ProjectRoot's); it is every shell's working
  // directory. project_id is kept for the owner.
  ShellManager(std::filesystem::path root, std::string project_id);

  const std::filesystem::path& root() const;
  const std::string& project_id() const;

  // Starts $SHELL (or /bin/sh) in a cols x rows pseudo-terminal (zeros open
  // as 1, the descriptor keeps what was asked). "workspace is busy" while a
  // live shell exists.
  WorkspaceResult<protocol::ShellSnapshot> create(std::uint16_t cols, std::uint16_t rows);
  // Descriptors of the shells that have not exited (at most one).
  std::vector<protocol::ShellDescriptor> list() const;
  // Kills and forgets one shell; its exit is reported by the next drain.
  WorkspaceResult<void> close(std::string_view shell_id);
  WorkspaceResult<void> resize(std::string_view shell_id, std::uint16_t cols, std::uint16_t rows);
  // The live shell, if any.
  std::optional<std::string> active_shell_id() const;
  WorkspaceResult<void> write_active(std::span<const std::uint8_t> bytes);
  WorkspaceResult<void> write_active(std::string_view text);
  WorkspaceResult<void> resize_active(std::uint16_t cols, std::uint16_t rows);
  // Closes every shell, stopping at the first error.
  WorkspaceResult<void> close_all();
  // Everything that happened since the last drain; never waits for output.
  std::vector<ShellTransportEvent> drain_transport_events();
  // Rung when the next drain has something (replaces the earlier ring; empty: none).
  void set_event_bell(std::function<void()> ring);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nimbolux::workspace
