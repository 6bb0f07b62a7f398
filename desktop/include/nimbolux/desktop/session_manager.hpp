// The desktop's registry of running sessions: each session is a process in a
// pseudo-terminal of the application (the tool itself, or the application's
// own executable as relay child) whose output, end, pairing URL, relay state
// and shared-shell traffic become events for the page.
//
// A session's threads (output pump, input writer and, for a relay child, the
// two link listeners and the pairing-URL file poll) end by themselves; the
// manager joins them when it is destroyed, after closing every session, so
// no child outlives the application.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/pty_session.hpp"

namespace nimbolux::desktop {

// ---------------------------------------------------------------------------
// Timing and size constants of the session threads.

inline constexpr std::size_t kPumpReadBytes = 16384;
inline constexpr std::size_t kPairingScanTrim = 65536;     // scan buffer kept below this
inline constexpr std::string_view kPairingPrefix = "nimbolux://pair?";
inline constexpr std::string_view kPairingSequenceStart = "\x1b]9779;";  // the child's pairing escape, ended by BEL
// How long one discoverer's URL waits for the other's before it is shown alone.
inline constexpr std::chrono::milliseconds kPairingAgreementWait{1000};
inline constexpr std::chrono::milliseconds kPumpPollSlice{100};
inline constexpr std::chrono::milliseconds kPumpDrainAfterClose{500};  // then the pump gives up the terminal
inline constexpr std::chrono::milliseconds kExitCodeWait{2000};        // for the child after its output ended
inline constexpr std::size_t kPtyInputBound = 8 * 1024 * 1024;         // queued input bytes per session
inline constexpr std::chrono::milliseconds kPairingPollInterval{200};
inline constexpr int kPairingPollAttempts = 301;
inline constexpr std::size_t kPairingFileMaxBytes = 65536;
inline constexpr std::chrono::milliseconds kAcceptPause{50};
inline constexpr std::chrono::milliseconds kReceiveTimeout{250};
inline constexpr std::chrono::milliseconds kFirstTokenWithin{2000};  // else the connection is dropped
inline constexpr std::size_t kListenerReadBytes = 8192;
inline constexpr std::size_t kRelayStateLineLimit = 65536;          // newline included
inline constexpr std::size_t kWorkspaceTerminalLineLimit = 524288;  // newline included
inline constexpr std::size_t kWorkspaceTerminalOutputKeep = 2097152;
inline constexpr std::size_t kWorkspaceTerminalInputPiece = 65536;
inline constexpr std::chrono::milliseconds kWorkspaceCommandWriteBound{2000};  // without progress

// ---------------------------------------------------------------------------
// Session control.

class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Zeros are raised to 1.
  virtual Result<void> resize(std::uint16_t rows, std::uint16_t cols) = 0;
  // SIGKILL to the process group, then to the child.
  virtual Result<void> kill() = 0;
  // Never waits; 128 + signal for a child killed by a signal; nothing while it runs.
  virtual std::optional<std::int32_t> exit_code() = 0;
};

class PtyControl final : public SessionControl {
 public:
  explicit PtyControl(workspace::PtySession session) : session_(std::move(session)) {}
  Result<void> resize(std::uint16_t rows, std::uint16_t cols) override;
  Result<void> kill() override;
  std::optional<std::int32_t> exit_code() override;

 private:
  std::mutex mu_;
  workspace::PtySession session_;
};

// ---------------------------------------------------------------------------
// Shared state of one session.

// `live` goes false once, at the end of output or at close_session; `closed`
// tells the pump that close_session ran, so it stops waiting for an output
// end that a stray process holding the terminal may never give.
struct SessionFlags {
  std::atomic<bool> live{true};
  std::atomic<bool> closed{false};
};

struct RelayStateHolder {
  std::mutex mu;
  std::optional<cli::gui_bridge::GuiRelayStateSnapshot> snapshot;
};

// A writing handle on one shared-shell connection; its mutex keeps the
// lines of concurrent commands whole.
struct LinkWriter {
  std::mutex mu;
  workspace::UniqueFd fd;
};

struct WorkspaceTerminalState {
  std::mutex mu;
  std::string token;
  std::string key;  // answers the child's challenge
  std::shared_ptr<LinkWriter> writer;  // the bridge is ready exactly while present
  std::optional<std::uint64_t> writer_connection;
  std::uint64_t next_connection = 1;
  std::optional<std::string> shell_id;
  std::vector<std::uint8_t> output;  // at most kWorkspaceTerminalOutputKeep bytes
  std::uint64_t output_seq = 0;
  std::optional<std::int32_t> exit_code;
  bool exited = false;
};

// Input for the pseudo-terminal, written in order by the session's writer
// thread so that a child that stops reading holds up nobody else.
class PtyInput {
 public:
  explicit PtyInput(workspace::UniqueFd fd) : fd_(std::move(fd)) {}
  // Queues the bytes; "failed to write to PTY" over the bound or after a failed write.
  Result<void> write(std::string_view bytes);
  void stop();
  void run();  // the writer thread
  std::size_t queued();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string queue_;
  std::size_t in_flight_ = 0;  // taken by the writer thread, not yet written
  bool failed_ = false;
  bool stopped_ = false;
  workspace::UniqueFd fd_;
};

// ---------------------------------------------------------------------------
// Relay wiring.

struct LoopbackLink {
  workspace::UniqueFd listener;  // listening on 127.0.0.1, close-on-exec
  std::string addr;              // "127.0.0.1:port"
  std::string token;             // 64 lowercase hex digits
  std::string key;               // the shared-shell link's: the desktop's proof to the child; empty otherwise
};

struct RelayWiring {
  std::filesystem::path pairing_url_path;
  std::string session_id;  // sanitised, for the child only
  LoopbackLink relay_state;
  LoopbackLink workspace_terminal;
  std::string language{};  // "zh", "en" or empty: the window's, for the child's texts
  // Run once, on the thread that shows it, just before the page is first given the pairing URL: the
  // relay child has joined its room, so the launch reached its relay.
  std::function<void()> on_pairing_url{};
};

enum class LinkRole { RelayState, WorkspaceTerminal };

// A close-on-exec listening socket on 127.0.0.1 with a system-chosen port.
Result<workspace::UniqueFd> bind_loopback_listener();
// Token, listener and address of one link; the role decides the error texts.
Result<LoopbackLink> prepare_loopback_link(
    LinkRole role, const std::function<Result<workspace::UniqueFd>()>& bind = bind_loopback_listener);
// Both links; a failure of the second closes the first.
Result<RelayWiring> prepare_relay_wiring(
    std::filesystem::path pairing_url_path, std::string sanitized_id,
    const std::function<Result<workspace::UniqueFd>(LinkRole)>& bind = [](LinkRole) {
      return bind_loopback_listener();
    });

// The five variables of a relay child, in the order they are set.
workspace::PtyEnv relay_child_env(const RelayWiring& wiring);

// The page's view of a relay state: id, revision, state, then code,
// retryable and message when present.
Json relay_state_dto(std::string_view id, const cli::gui_bridge::GuiRelayStateSnapshot& snapshot);

// ---------------------------------------------------------------------------
// The manager.

struct ManagerOptions {
  // The relay child's program; empty means the running executable.
  std::filesystem::path child_program;
  // Where config.json and recent.json live; empty means the per-user folder.
  std::filesystem::path config_dir;
  std::chrono::milliseconds pairing_poll_interval = kPairingPollInterval;
  int pairing_poll_attempts = kPairingPollAttempts;
};

struct LiveSession {
  std::shared_ptr<PtyInput> writer;
  std::shared_ptr<SessionControl> control;
  std::shared_ptr<SessionFlags> flags;
  std::shared_ptr<RelayStateHolder> relay_state;               // relay sessions only
  std::shared_ptr<WorkspaceTerminalState> workspace_terminal;  // relay sessions only

  LiveSession() = default;
  LiveSession(LiveSession&&) = default;
  LiveSession& operator=(LiveSession&&) = default;
  // Releasing the record stops its writer (queued input is dropped).
  ~LiveSession();
};

class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<EventSink> sink, ManagerOptions options = {});
  // close_all, then waits for every session thread.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  const ManagerOptions& options() const { return options_; }
  // "s1", "s2", ...
  std::string next_session_id();
  bool has_session(const std::string& id);

  // Spawns the command, starts the session's threads and files the session.
  // Refuses an id that is registered: "session {} already exists".
  Result<void> wire_session(const std::string& id, const cli::TargetCommand& command, std::uint16_t rows,
                            std::uint16_t cols, std::optional<RelayWiring> wiring);

  Result<void> write_session(const std::string& id, std::string_view data);
  Result<void> resize_session(const std::string& id, std::uint16_t rows, std::uint16_t cols);
  void close_session(const std::string& id);
  std::optional<Json> get_relay_state(const std::string& id);

  Result<void> send_workspace_terminal_command(const std::string& id,
                                               const cli::gui_bridge::GuiWorkspaceTerminalCommand& command);
  // The snapshot after an Attach: {available, shell_id, data, last_output_seq, exited, exit_code}.
  Result<Json> attach_workspace_terminal(const std::string& id);

  // Closes every session: the application is quitting.
  void close_all();

  // Session threads still running (tests).
  std::size_t running_threads();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void spawn_thread(std::function<void()> body);
  void reap_threads();  // joins the finished ones
  Result<std::shared_ptr<WorkspaceTerminalState>> workspace_state(const std::string& id);

  std::shared_ptr<EventSink> sink_;
  const ManagerOptions options_;
  std::atomic<std::uint64_t> id_counter_{1};

  std::mutex sessions_mu_;
  std::unordered_map<std::string, LiveSession> sessions_;
  std::unordered_set<std::string> reserved_;  // ids being wired

  std::mutex threads_mu_;
  std::list<Worker> threads_;
};

}  // namespace nimbolux::desktop
