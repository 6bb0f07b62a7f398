// Keys typed on the relay child's own terminal, and the local sources of
// resizes around the tool.
//
//   LocalInputThread keys(std::move(inputs));   // stdin → filter → Ctrl+G / Ctrl-C → the PTY
//   ...tool exited...
//   keys.stop_and_join();                       // before the terminal's attributes come back
//
// The thread waits with poll() on standard input and a stop eventfd, so the
// join at teardown does not depend on a key press. Bytes the filter holds
// back (a lone Esc, Alt+] …) go to the tool once the keyboard has been quiet
// for a moment: a terminal's answer arrives in one burst, a typed key does
// not wait for the next one.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/session_log.hpp"
#include "nimbolux/relay/local/chrome.hpp"
#include "nimbolux/relay/session/output_task.hpp"
#include "nimbolux/relay/session/pty_output.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/relay/engine/transport.hpp"
#include "nimbolux/relay/session/window_size.hpp"
#include "nimbolux/relay/tool/tool_profile.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/pty_session.hpp"

namespace nimbolux::relay {

inline constexpr std::size_t kLocalInputReadMax = 8192;
// How long the keyboard must be quiet before held bytes count as typed.
inline constexpr std::chrono::milliseconds kLocalInputQuiet{20};
inline constexpr std::chrono::milliseconds kResizeFilePeriod{150};

// The tool's kill handle; the runner empties it before the child goes away.
using ChildKillerSlot = Guarded<workspace::PtyChild*>;

struct LocalInputInputs {
  int in_fd = STDIN_FILENO;
  ReaderStop stop;
  ToolProfile tool;
  std::optional<std::uint32_t> tool_pid;
  std::shared_ptr<Guarded<PtyWorkMode>> work_mode;
  std::shared_ptr<TerminalStatusBar> status_bar;  // its writer takes every local sequence
  TerminalChromeTitleContext title_context;
  WindowSize initial;  // the runner's raw window size, before clamping
  Sender<TerminalV2Control> controls;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_cols;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_rows;
  Sender<transport::ReconnectSignal> reconnect;
  std::shared_ptr<ChildKillerSlot> child_killer;
  std::shared_ptr<PtyMasterSlot> pty_master;
  std::shared_ptr<PtyWriterSlot> pty_writer;
  bool pipe_mode = false;
  std::size_t read_max = kLocalInputReadMax;
  Clock::duration quiet = kLocalInputQuiet;
  std::function<Clock::time_point()> now;                 // empty: the steady clock
  std::function<std::optional<WindowSize>()> local_size;  // empty: standard output's window
  SessionLog log;                                         // empty: the session log
};

// The thread's body: until the end of input, the stop, an error, or the
// Ctrl-C rule ending the tool.
Result<void> run_local_input(LocalInputInputs inputs);

class LocalInputThread {
 public:
  explicit LocalInputThread(LocalInputInputs inputs);
  // stop_and_join() when not done yet.
  ~LocalInputThread();
  LocalInputThread(const LocalInputThread&) = delete;
  LocalInputThread& operator=(const LocalInputThread&) = delete;

  // Wakes the thread and joins it within `limit`, else detaches it (it may
  // be stuck writing to a tool that no longer reads). Either way it can no
  // longer reach the tool's kill handle afterwards.
  void stop_and_join(std::chrono::milliseconds limit = std::chrono::seconds(2));
  bool finished() const { return finished_->load(); }

 private:
  ReaderStop stop_;
  std::shared_ptr<ChildKillerSlot> child_killer_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  SessionLog log_;
  std::thread thread_;
};

// A change of the local window.
struct WindowChangeInputs {
  std::shared_ptr<Guarded<PtyWorkMode>> work_mode;
  Sender<TerminalV2Control> controls;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_cols;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_rows;
  std::function<std::optional<WindowSize>()> local_size;  // empty: standard output's window
  SessionLog log;
};

// In LocalMode the tool follows the local window (the size clamped, stored
// as the remote size, LocalResize between a scrollback freeze and thaw);
// in RemoteMode the phone's size stays. The size applied, if any.
std::optional<WindowSize> apply_local_window_change(const WindowChangeInputs& inputs);

// Until cancelled: every SIGWINCH applies the window change. A listener
// that cannot be installed is logged and ends the task.
Awaitable<void> sigwinch_task(WindowChangeInputs inputs, CancelToken token);

// The size the desktop writes to its resize file in pipe mode ("cols rows"),
// read every period; the last size that differs from the one before is
// kept, starting from the session's initial size. Nothing resizes the PTY
// from it.
class ResizeFileWatcher {
 public:
  using Size = std::pair<std::uint16_t, std::uint16_t>;  // cols, rows

  // Starts the watching thread, detached.
  ResizeFileWatcher(std::filesystem::path path, Size initial, Clock::duration period = kResizeFilePeriod);
  // The thread ends within one period.
  ~ResizeFileWatcher();
  ResizeFileWatcher(const ResizeFileWatcher&) = delete;
  ResizeFileWatcher& operator=(const ResizeFileWatcher&) = delete;

  Size remembered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nimbolux::relay
