// The executor of workspace requests for one project: project and deadline
// checks, an idempotency cache, dispatch of every operation to the file,
// git and shell services, and the queue of workspace events.
//
//   WorkspaceService service(root, project_id);
//   protocol::WorkspaceResponseEnvelope response = service.execute(std::move(request));
//   for (auto& event : service.drain_events()) send(event);
//
// Errors never leave execute: every failure is the Err side of the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nimbolux/protocol/workspace_event.hpp"
#include "nimbolux/protocol/workspace_request.hpp"
#include "nimbolux/protocol/workspace_response.hpp"
#include "nimbolux/workspace/file_service.hpp"
#include "nimbolux/workspace/git.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/shell.hpp"

namespace nimbolux::workspace {

inline constexpr std::chrono::seconds kIdempotencyTtl{600};
inline constexpr std::size_t kIdempotencyMaxKeys = 256;

// The clocks the service reads; tests replace them. The monotonic clock ages
// cache entries, the system clock checks deadlines and names remote events.
struct ServiceClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> system = [] { return std::chrono::system_clock::now(); };
};

// Unix milliseconds of a system-clock reading, saturating at 2^64-1; none
// before 1970.
std::optional<std::uint64_t> unix_millis(std::chrono::system_clock::time_point t);

// "Fetch", "Pull" or "Push".
std::string_view remote_display_name(protocol::GitRemoteOperation kind);

// Progress events of a remote operation that succeeded: one per summary line,
// the last one completing the operation; none without lines.
std::vector<protocol::GitProgressEvent> remote_success_events(const std::string& operation_id,
                                                              const std::vector<std::string>& lines);
// The one event of a remote operation that failed.
protocol::GitProgressEvent remote_failure_event(const std::string& operation_id, protocol::GitRemoteOperation kind,
                                                const WorkspaceServiceError& error);

// The fixed answer to the capabilities request.
protocol::WorkspaceCapabilities service_capabilities();

class WorkspaceService {
 public:
  // No file-system or process work; cannot fail. root must be canonical.
  WorkspaceService(std::filesystem::path root, std::string project_id, ServiceClocks clocks = {});
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  // One request to its response. Blocking; safe from several threads at once.
  protocol::WorkspaceResponseEnvelope execute(protocol::WorkspaceRequestEnvelope request);

  // Every queued event, oldest first; the queue is left empty.
  std::vector<protocol::WorkspaceEventEnvelope> drain_events();
  // Queues a git progress event under the next event number.
  void push_event(protocol::GitProgressEvent event);
  // Rung when drain_events or the shells' drain has something new (see EventBell).
  void set_event_bell(std::function<void()> ring);

  // The first listed shell as an empty snapshot, or a new shell.
  WorkspaceResult<protocol::ShellSnapshot> ensure_shell_snapshot(std::uint16_t cols, std::uint16_t rows);
  WorkspaceResult<protocol::ShellDescriptor> ensure_workspace_shell(std::uint16_t cols, std::uint16_t rows);
  // Closes the active shell, if any.
  Result<void, WorkspaceServiceError> close_workspace_shell();

  const std::filesystem::path& root() const { return root_; }
  const std::string& project_id() const { return project_id_; }
  const FileService& files() const { return files_; }
  const GitService& git() const { return git_; }
  // The relay session drives the shared shell through it.
  ShellManager& shells() { return shells_; }

 private:
  using OpResult = protocol::WorkspaceResult;
  struct CachedResult {
    std::chrono::steady_clock::time_point stored_at;
    OpResult result;
  };

  OpResult dispatch(protocol::WorkspaceRequest& operation);
  OpResult git_remote(protocol::GitRemoteOperation kind);
  std::optional<OpResult> cache_lookup(const std::string& key);
  void cache_store(const std::string& key, const OpResult& result);

  std::filesystem::path root_;
  std::string project_id_;
  FileService files_;
  GitService git_;
  ShellManager shells_;
  ServiceClocks clocks_;

  std::mutex cache_mutex_;  // before order_mutex_
  std::unordered_map<std::string, CachedResult> idempotency_cache_;
  std::mutex order_mutex_;
  std::deque<std::string> idempotency_order_;

  std::mutex seq_mutex_;  // before events_mutex_
  std::uint64_t last_event_seq_ = 0;
  std::mutex events_mutex_;
  std::deque<protocol::WorkspaceEventEnvelope> events_;
  EventBell bell_;
};

}  // namespace nimbolux::workspace
