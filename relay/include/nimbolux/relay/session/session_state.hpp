// What the tasks of one relayed session share: the elements of their queues,
// the flags of the secure channel, the work mode, and the queues themselves.
// The tasks meet only here — by queues and a few locked or atomic values —
// never by reaching into each other's state.
//
//   auto shared = std::make_shared<SecureChannelFlags>();
//   SessionQueues queues = make_session_queues();
//   queues.pty_events_tx.blocking_send(PtyEvent{PtyEvent::Output{bytes}});   // reader thread
//   queues.controls_tx.try_send(TerminalV2Control{TerminalV2Control::PeerReset{}});
//
// A lock of the session may be poisoned (a holder failed half-way); every use
// then takes the path its caller names, never the half-changed value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/relay/engine/transport.hpp"
#include "nimbolux/relay/session/window_size.hpp"
#include "nimbolux/relay/session/work_mode.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/shell.hpp"

namespace nimbolux::relay {

// ---------------------------------------------------------------------------
// A value under a lock that can be poisoned.

namespace guarded_detail {
template <class R>
struct LockedResult {
  using type = Result<R>;
};
template <class V, class E>
struct LockedResult<Result<V, E>> {
  using type = Result<V, E>;
};
}  // namespace guarded_detail

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // f(value) under the lock: its result (true for a void f), or nothing when
  // the lock is poisoned.
  template <class F>
  auto with(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mu_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      std::forward<F>(f)(value_);
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      return std::optional<R>(std::forward<F>(f)(value_));
    }
  }

  // f(value) under the lock as a Result: f's own Result passed on as it is,
  // or "<name> lock poisoned" when the lock is poisoned.
  template <class F>
  auto locked(std::string_view name, F&& f) {
    using R = std::invoke_result_t<F, T&>;
    using Out = typename guarded_detail::LockedResult<R>::type;
    std::lock_guard lock(mu_);
    if (poisoned_) return Out(fail(std::string(name) + " lock poisoned"));
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(value_);
      return Out();
    } else {
      return Out(std::forward<F>(f)(value_));
    }
  }

  // A holder failed: every later use sees the lock broken.
  void poison() {
    std::lock_guard lock(mu_);
    poisoned_ = true;
  }
  bool poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

// ---------------------------------------------------------------------------
// Sizes and exit status.

// The tool's exit as the child's wait reports it: the code (1 when a signal
// ended it) and the name of that signal.
struct ToolExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> signal{};
  bool operator==(const ToolExitStatus&) const = default;
};

// ---------------------------------------------------------------------------
// Queue elements.

// Into the output task on the bounded PTY-event queue.
struct PtyEvent {
  // Tool output for the phone (the remote part after the output stages).
  struct Output {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Output&) const = default;
  };
  // One ready message, sent unchanged (acknowledgements, answers, workspace responses and events).
  struct Message {
    protocol::PlainMsg message;
    bool operator==(const Message&) const = default;
  };
  struct WorkspaceShell {
    workspace::ShellTransportEvent event;
    bool operator==(const WorkspaceShell&) const = default;
  };
  // The tool has exited: the output task sends process_exit and ends.
  struct Exit {
    ToolExitStatus status;
    // With the link down or the phone away, process_exit waits (bounded) for
    // a resumed phone; not when the child itself was told to end.
    bool wait_for_phone = true;
    bool operator==(const Exit&) const = default;
  };

  std::variant<Output, Message, WorkspaceShell, Exit> value;
  bool operator==(const PtyEvent&) const = default;
};

// Into the output task on the unbounded terminal-control queue.
struct TerminalV2Control {
  // After a transport reconnect or a new secure session: metadata again, deferred reset if resumed.
  struct PeerReset {
    bool operator==(const PeerReset&) const = default;
  };
  struct Resume {
    protocol::ResumeV2 resume;
    bool operator==(const Resume&) const = default;
  };
  struct RenderAck {
    protocol::RenderAckV2 ack;
    bool operator==(const RenderAck&) const = default;
  };
  struct RequestSnapshot {
    protocol::RequestSnapshotV2 request;
    bool operator==(const RequestSnapshot&) const = default;
  };
  struct RequestTranscript {
    protocol::RequestTranscriptV2 request;
    bool operator==(const RequestTranscript&) const = default;
  };
  // The app's (or RemoteMode's) size: the terminal model and the PTY.
  struct Resize {
    protocol::ResizeEventV2 event;
    WindowSize size;
    bool operator==(const Resize&) const = default;
  };
  // A terminal-stream message of the app for the shared shell.
  struct WorkspaceTerminal {
    protocol::TerminalStreamV2 stream;
    bool operator==(const WorkspaceTerminal&) const = default;
  };
  // A command of the desktop for the shared shell.
  struct WorkspaceShell {
    cli::gui_bridge::GuiWorkspaceTerminalCommand command;
    bool operator==(const WorkspaceShell&) const = default;
  };
  // LocalMode's size: the PTY and the model, nothing sent.
  struct LocalResize {
    WindowSize size;
    bool operator==(const LocalResize&) const = default;
  };
  struct EnterLocalMode {
    bool operator==(const EnterLocalMode&) const = default;
  };
  struct EnterRemoteMode {
    bool operator==(const EnterRemoteMode&) const = default;
  };
  // Opens the settle window after a resize.
  struct ScheduleScrollbackThaw {
    bool operator==(const ScheduleScrollbackThaw&) const = default;
  };
  // Stops history capture before a resize.
  struct FreezeScrollback {
    bool operator==(const FreezeScrollback&) const = default;
  };

  std::variant<PeerReset, Resume, RenderAck, RequestSnapshot, RequestTranscript, Resize, WorkspaceTerminal,
               WorkspaceShell, LocalResize, EnterLocalMode, EnterRemoteMode, ScheduleScrollbackThaw, FreezeScrollback>
      value;
  bool operator==(const TerminalV2Control&) const = default;
};

// ---------------------------------------------------------------------------
// The writer half as the output task sees it: the transport's, or a test's.

class RelayWriter {
 public:
  virtual ~RelayWriter() = default;
  // One binary WebSocket message within `limit`.
  virtual Awaitable<Result<void>> send(transport::WsMessage message, Clock::duration limit) = 0;
  // Closes the connection, waiting at most `limit`; every outcome is ignored.
  virtual Awaitable<void> close(Clock::duration limit) = 0;
};

using RelayWriterPtr = std::unique_ptr<RelayWriter>;

// The transport's writer half behind the interface.
RelayWriterPtr transport_writer(transport::WriterHalf half);

// transport::reconnect_relay_transport for a writer-update queue of
// RelayWriterPtr: the same attempts and errors.
Awaitable<Result<transport::ReaderHalf>> reconnect_relay_writer(const transport::RelayTransportReconnect& reconnect,
                                                                Sender<RelayWriterPtr>& writer_updates,
                                                                CancelToken cancel = {});

// ---------------------------------------------------------------------------
// Shared state of the secure channel and the work mode.

struct AppResumeGate {
  bool resumed = false;
};

// Poisoned: not resumed.
bool is_resumed(Guarded<AppResumeGate>& gate);
// Poisoned: nothing changes.
void set_resumed(Guarded<AppResumeGate>& gate, bool resumed);

// Created fresh for every session; shared by the output and input tasks.
struct SecureChannelFlags {
  std::atomic<bool> app_attached{true};
  Guarded<AppResumeGate> resume_gate;
  // Shared with the terminal core, which reads it on every patch.
  std::shared_ptr<std::atomic<bool>> incremental_attrs_enabled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> terminal_streams_enabled{false};
  std::atomic<std::uint64_t> peer_generation{1};
  std::atomic<bool> snapshot_request_pending{false};
};

struct PtyWorkMode {
  WorkMode mode = WorkMode::RemoteMode;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cached_app_size;  // cols, rows
  bool awaiting_app_size = true;

  // In RemoteMode while awaiting: caches (cols, rows), stops awaiting, true.
  bool accept_app_size(std::uint16_t cols, std::uint16_t rows);
};

namespace work_mode {
// Poisoned: RemoteMode.
WorkMode current_pty_work_mode(Guarded<PtyWorkMode>& work_mode);
}  // namespace work_mode

// ---------------------------------------------------------------------------
// The queues of one session.

struct SessionQueues {
  Sender<PtyEvent> pty_events_tx;  // bounded: senders wait for room
  Receiver<PtyEvent> pty_events_rx;
  Sender<TerminalV2Control> controls_tx;
  Receiver<TerminalV2Control> controls_rx;
  Sender<transport::ReconnectSignal> reconnect_tx;
  Receiver<transport::ReconnectSignal> reconnect_rx;
  Sender<RelayWriterPtr> writer_updates_tx;
  Receiver<RelayWriterPtr> writer_updates_rx;
};

SessionQueues make_session_queues(const RelayLimits& limits = {});

}  // namespace nimbolux::relay
