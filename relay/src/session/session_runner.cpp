// <utility> before the Asio headers (GCC 12).
#include <utility>

#include "nimbolux/relay/session/session_runner.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/logging.hpp"
#include "nimbolux/cli/pairing_side_channel.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/relay/local/cli_status.hpp"
#include "nimbolux/relay/session/diagnostics.hpp"
#include "nimbolux/relay/session/input_task.hpp"
#include "nimbolux/relay/local/local_input.hpp"
#include "nimbolux/relay/local/local_input_thread.hpp"
#include "nimbolux/relay/local/local_terminal.hpp"
#include "nimbolux/relay/session/output_schedule.hpp"
#include "nimbolux/relay/session/output_task.hpp"
#include "nimbolux/relay/local/palette.hpp"
#include "nimbolux/relay/session/pty_output.hpp"
#include "nimbolux/relay/session/status_tasks.hpp"
#include "nimbolux/relay/tool/tool_output_stages.hpp"
#include "nimbolux/relay/session/workspace_link.hpp"
#include "nimbolux/relay/session/workspace_terminal.hpp"
#include "nimbolux/workspace/project_root.hpp"
#include "nimbolux/workspace/service.hpp"

namespace nimbolux::relay {

InitialPtySize choose_initial_pty_size(std::optional<WindowSize> terminal, std::optional<std::uint16_t> env_cols,
                                       std::optional<std::uint16_t> env_rows) {
  WindowSize found{.rows = 24, .cols = 80};
  if (terminal && terminal->rows != 0 && terminal->cols != 0) {
    found = *terminal;
  } else if (env_cols && env_rows && *env_cols != 0 && *env_rows != 0) {
    found = WindowSize{.rows = *env_rows, .cols = *env_cols};
  }
  return InitialPtySize{.found = found, .pty = local_input::clamp_local_size(found)};
}

ChildTerminalEnv relayed_tool_env(const ToolProfile& tool) {
  ChildTerminalEnv env;
  chrome::configure_child_terminal_env(env, tool);
  // Shells drop every link variable; the tool does too, so no link token reaches it.
  for (const char* name : cli::gui_bridge::kLinkEnvVars) env.remove.push_back(name);
  return env;
}

namespace {

std::string signal_description(int signal) {
  const char* text = ::strsignal(signal);
  if (text == nullptr || *text == '\0') return "Signal " + std::to_string(signal);
  // glibc answers unknown numbers with "Unknown signal N" or "Real-time signal N"; both name it.
  return protocol::text::to_utf8_lossy(std::string(text));
}

}  // namespace

ToolExitStatus tool_exit_status(const workspace::PtyExitStatus& status) {
  if (status.signal) return ToolExitStatus{.code = 1, .signal = signal_description(*status.signal)};
  return ToolExitStatus{.code = static_cast<std::uint32_t>(status.code.value_or(1)), .signal = std::nullopt};
}

int tool_exit_code(const workspace::PtyExitStatus& status) {
  if (status.signal) return 128 + *status.signal;
  return status.code.value_or(1);
}

std::string tool_exit_text(const workspace::PtyExitStatus& status) {
  if (status.signal) return "Terminated by " + signal_description(*status.signal);
  const int code = status.code.value_or(1);
  if (code == 0) return "Success";
  return "Exited with code " + std::to_string(code);
}

bool terminal_diagnostics_on(const ToolProfile& tool, bool debug_variable_present) {
  return tool.diagnostics || debug_variable_present;
}

Result<workspace::PtyExitStatus> wait_tool_and_end_its_group(workspace::PtyChild& child) {
  NIMBOLUX_CHECK(child.wait_exited());
  // Unreaped, the tool still holds its group id: the signal reaches its jobs only.
  (void)child.kill_process_group();
  return child.wait();
}

namespace {

Awaitable<void> startup_resize_kick(pid_t group, Sender<TerminalV2Control> controls,
                                    std::function<void(std::string_view, std::string_view)> log,
                                    Clock::duration first, Clock::duration second, CancelToken token) {
  for (Clock::duration delay : {first, second}) {
    const bool slept = co_await sleep_for(delay, token);
    if (!slept) co_return;
    if (controls.try_send(TerminalV2Control{TerminalV2Control::FreezeScrollback{}}) != SendStatus::sent) co_return;
    const std::string_view line = "size: startup resize kick; re-sent SIGWINCH to child process group";
    write_session_log(log, "INFO", line);
    ::kill(-group, SIGWINCH);
    if (controls.try_send(TerminalV2Control{TerminalV2Control::ScheduleScrollbackThaw{}}) != SendStatus::sent) co_return;
  }
}

}  // namespace

std::optional<Task<Done>> start_startup_resize_kick(const Executor& executor, std::optional<std::uint32_t> pid,
                                                    Sender<TerminalV2Control> controls,
                                                    std::function<void(std::string_view, std::string_view)> log,
                                                    Clock::duration first, Clock::duration second) {
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const pid_t group = static_cast<pid_t>(*pid);
  return spawn(executor, [group, controls = std::move(controls), log = std::move(log), first,
                          second](CancelToken token) mutable {
    return startup_resize_kick(group, std::move(controls), std::move(log), first, second, std::move(token));
  });
}

namespace {

void runner_log(std::string_view level, std::string_view line) { cli::logging::write_log_line(level, line); }

// The debug notation of a list of texts: ["a", "b"].
std::string quoted_args_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Keystrokes reach the PTY through the one writer that the reader thread
// also uses for its query replies.
class SlotPtyInputWriter final : public PtyInputWriter {
 public:
  explicit SlotPtyInputWriter(std::shared_ptr<PtyWriterSlot> slot) : slot_(std::move(slot)) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    return slot_->locked("PTY writer", [&](std::optional<workspace::PtyWriter>& writer) -> Result<void> {
      if (!writer) return fail("PTY writer is closed");
      return writer->write_all(bytes);
    });
  }
  Result<void> flush() override { return {}; }

 private:
  std::shared_ptr<PtyWriterSlot> slot_;
};

// SIGTERM and SIGHUP end the session as the tool's exit does: its whole
// group killed, process_exit out where a link exists, the terminal restored.
// Cancelled (or dropped) before the child handle goes.
std::shared_ptr<asio::signal_set> watch_ending_signals(const Executor& executor, workspace::PtyChild& child,
                                                       const std::string& program,
                                                       const std::shared_ptr<std::atomic<int>>& end_signal) {
  auto signals = std::make_shared<asio::signal_set>(executor, SIGTERM, SIGHUP);
  signals->async_wait([end_signal, child = &child, program](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    end_signal->store(signal);
    runner_log("WARN", std::string("received ") + (signal == SIGTERM ? "SIGTERM" : "SIGHUP") + "; ending " + program);
    (void)child->kill_process_group();
    (void)child->kill();
  });
  return signals;
}

enum class EndedPart { tool, output_task, input_task };

// How long cancelled tasks get to end at teardown.
constexpr std::chrono::seconds kCancelledTaskGrace{2};

// The chrome drawn on the local terminal, cleared on every way out.
class DrawnChrome {
 public:
  DrawnChrome(WindowSize found, const TerminalChromeTitleContext& title) {
    chrome::init_terminal_chrome(WorkMode::RemoteMode, found, title);
  }
  ~DrawnChrome() { clear(); }
  DrawnChrome(const DrawnChrome&) = delete;
  DrawnChrome& operator=(const DrawnChrome&) = delete;

  void clear() {
    if (!drawn_) return;
    drawn_ = false;
    status_bar->clear_hint();
    chrome::clear_terminal_chrome();
  }

  const std::shared_ptr<TerminalStatusBar> status_bar = std::make_shared<TerminalStatusBar>();

 private:
  bool drawn_ = true;
};

// The tool in its pseudo-terminal. On a way out before it was reaped its
// group and itself are killed: it must not run on against an unread PTY.
class RunningTool {
 public:
  explicit RunningTool(workspace::PtySession pty) : pty_(std::move(pty)) {}
  ~RunningTool() { end(); }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  workspace::PtyChild& child() { return pty_.child; }
  workspace::PtyMaster& master() { return pty_.master; }
  std::optional<std::uint32_t> pid() const { return pty_.pid; }
  void reaped() { reaped_ = true; }
  void end() {
    if (reaped_) return;
    (void)pty_.child.kill_process_group();
    (void)pty_.child.kill();
  }

 private:
  workspace::PtySession pty_;
  bool reaped_ = false;
};

// The master behind its lock; closed (every user then sees it gone) on the way out.
class SharedMaster {
 public:
  explicit SharedMaster(workspace::PtyMaster master) : slot(std::make_shared<PtyMasterSlot>(std::move(master))) {}
  ~SharedMaster() { close(); }
  SharedMaster(const SharedMaster&) = delete;
  SharedMaster& operator=(const SharedMaster&) = delete;

  void close() {
    slot->with([](std::optional<workspace::PtyMaster>& master) { master.reset(); });
  }

  const std::shared_ptr<PtyMasterSlot> slot;
};

// The PTY reader thread; woken and joined (bounded) on the way out.
class ReaderThread {
 public:
  explicit ReaderThread(PtyReaderInputs inputs) : stop_(inputs.stop), thread_(start_pty_output_thread(std::move(inputs))) {}
  ~ReaderThread() { stop_and_join(std::chrono::seconds(2)); }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  void stop_and_join(std::chrono::milliseconds limit) {
    if (joined_) return;
    joined_ = true;
    stop_.signal();
    join_pty_output_thread(thread_, limit);
  }

 private:
  ReaderStop stop_;
  PtyOutputThread thread_;
  bool joined_ = false;
};

// A task of the session, cancelled on the way out (not awaited there: the
// ordered end awaits them, briefly).
template <class T>
class SessionTask {
 public:
  SessionTask() = default;
  explicit SessionTask(Task<T> task) : task_(std::move(task)) {}
  ~SessionTask() { cancel(); }
  SessionTask(SessionTask&& other) noexcept : task_(std::exchange(other.task_, std::nullopt)) {}
  SessionTask& operator=(SessionTask&& other) noexcept {
    cancel();
    task_ = std::exchange(other.task_, std::nullopt);
    return *this;
  }

  void cancel() {
    if (task_) task_->cancel();
  }
  Task<T>* get() { return task_ ? &*task_ : nullptr; }
  void reset() { task_.reset(); }

 private:
  std::optional<Task<T>> task_;
};

// GCC 12 takes the frames of these long coroutines for a mismatched new/delete
// pair once the session's records grow past some inlining limit: Asio
// allocates and frees the frame through its own operator pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// One relayed session from the paired connection to the tool's exit. Its parts
// are members in the order they start; a way out of start() or run() leaves
// the rest to the destructors, which end them in reverse: the tasks
// cancelled, the local keyboard stopped, the reader joined, the master
// closed, the tool killed, the chrome cleared, the terminal restored. The tool
// is ended first of all, by the guard declared last. The end after the tool
// exits is run() itself: ordered, and awaiting what must finish.
class RelaySession {
 public:
  RelaySession(PairedSession paired, RelayLimits limits)
      : paired_(std::move(paired)),
        limits_(std::move(limits)),
        target_(paired_.target),
        tool_profile_(tool_profile(target_.kind.str())) {}

  Awaitable<Result<void>> start();
  Awaitable<Result<int>> run();

 private:
  Result<void> start_tool();
  Result<void> open_master();
  void start_shared_state();
  void start_reader();
  void start_local_terminal();
  Result<void> open_workspace();
  OutputTaskInputs output_task_inputs();
  std::shared_ptr<InputTaskInputs> input_task_inputs();
  void start_tasks();
  Awaitable<std::optional<Error>> await_tool_exit();
  Awaitable<void> finish_tasks();

  PairedSession paired_;
  RelayLimits limits_;
  const cli::TargetCommand target_;
  const ToolProfile& tool_profile_;
  std::string kind_ = target_.kind.str();
  Executor executor_;
  BlockingPool* pool_ = nullptr;

  std::optional<LocalTerminalModeGuard> terminal_guard_;
  palette::LocalTerminalPalette local_palette_;
  InitialPtySize size_;
  TerminalChromeTitleContext title_context_;
  std::optional<DrawnChrome> chrome_;

  std::optional<RunningTool> tool_;
  Clock::time_point session_start_;
  std::shared_ptr<std::atomic<int>> end_signal_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<asio::signal_set> ending_signals_;

  std::shared_ptr<PtyWriterSlot> pty_writer_;
  std::optional<SharedMaster> master_;

  SessionQueues queues_;
  std::shared_ptr<Guarded<PtyWorkMode>> work_mode_;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_cols_;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_rows_;
  std::optional<std::string> diagnostics_label_;
  // The modes the tool's output switches (reader thread) and the wheel rewrite reads (input task).
  std::shared_ptr<MouseModesSlot> mouse_modes_ = std::make_shared<MouseModesSlot>();
  bool pipe_mode_ = false;

  SessionTask<Done> status_bar_task_;
  std::optional<workspace::PtyReader> pty_reader_;
  std::optional<ReaderThread> reader_;
  SessionTask<Done> sigwinch_task_;
  std::optional<LocalInputThread> local_input_;
  std::optional<ResizeFileWatcher> resize_file_;

  protocol::CliMetadata metadata_;
  std::shared_ptr<workspace::WorkspaceService> service_;
  SessionTask<Done> event_pump_;
  SessionTask<Done> gui_command_pump_;

  // Which of the tool's wait and the two tasks ended, in the order they did.
  Sender<EndedPart> ended_tx_;
  Receiver<EndedPart> ended_rx_;
  // The output task ends the session once its exit batch is out; the session
  // too, once that task is done (or failed): nothing rejoins after it.
  CancelSource session_over_;
  // Started by the hooks of the tasks, on other threads.
  std::shared_ptr<Guarded<std::optional<Task<Done>>>> cli_status_ =
      std::make_shared<Guarded<std::optional<Task<Done>>>>();
  std::shared_ptr<Guarded<std::vector<Task<Done>>>> kicks_ = std::make_shared<Guarded<std::vector<Task<Done>>>>();
  SessionTask<Result<void>> output_task_;
  std::optional<std::optional<Result<void>>> output_result_;  // set once the output task has ended
  SessionTask<Result<void>> input_task_;
  // The runner keeps only the sender it needs for the exit.
  Sender<PtyEvent> exit_tx_;
  SessionTask<Result<workspace::PtyExitStatus>> tool_wait_;

  // Last, so first on the way out: the tool ended before anything else goes.
  struct EndsTheTool {
    RelaySession* session;
    ~EndsTheTool() {
      session->session_over_.cancel();
      if (session->tool_) session->tool_->end();
    }
  } ends_the_tool_{this};
};

Awaitable<Result<void>> RelaySession::start() {
  executor_ = co_await asio::this_coro::executor;
  pool_ = paired_.blocking_pool;
  if (pool_ == nullptr) co_return fail("relay session started without a blocking pool");

  terminal_guard_.emplace();

  local_palette_ = palette::local_terminal_palette();
  size_ = choose_initial_pty_size(chrome::terminal_window_size(STDOUT_FILENO),
                                  cli::gui_bridge::read_env_u16(cli::gui_bridge::kEnvBridgeCols),
                                  cli::gui_bridge::read_env_u16(cli::gui_bridge::kEnvBridgeRows));
  title_context_ = TerminalChromeTitleContext::for_target(target_);
  chrome_.emplace(size_.found, title_context_);

  if (auto started = start_tool(); !started) co_return started;
  if (auto opened = open_master(); !opened) co_return opened;
  start_shared_state();
  start_reader();
  start_local_terminal();
  if (auto opened = open_workspace(); !opened) co_return opened;
  start_tasks();
  co_return Result<void>();
}

Result<void> RelaySession::start_tool() {
  const ChildTerminalEnv env = relayed_tool_env(tool_profile_);
  const workspace::PtySpawnOptions spawn_options{.pixel_width = size_.pty.pixel_width,
                                                 .pixel_height = size_.pty.pixel_height};
  auto spawned =
      workspace::PtySession::spawn_with_envs(target_, size_.pty.rows, size_.pty.cols, env.set, env.remove, spawn_options);
  if (!spawned) return fail(std::move(spawned).error());
  tool_.emplace(std::move(spawned).value());
  session_start_ = Clock::now();
  ending_signals_ = watch_ending_signals(executor_, tool_->child(), target_.program, end_signal_);

  runner_log("INFO", "cli started " + target_.program + " " + quoted_args_list(target_.args) + " in PTY; waiting for app input");
  runner_log("INFO", "size: initial PTY " + std::to_string(size_.pty.cols) + "x" + std::to_string(size_.pty.rows) +
                         " (cols x rows) taken from the local terminal");
  return {};
}

Result<void> RelaySession::open_master() {
  auto reader = tool_->master().try_clone_reader();
  if (!reader) return fail(std::move(reader).error().context("failed to clone PTY reader"));
  auto writer = tool_->master().take_writer();
  if (!writer) return fail(std::move(writer).error().context("failed to open PTY writer"));
  pty_reader_.emplace(std::move(reader).value());
  pty_writer_ = std::make_shared<PtyWriterSlot>(std::move(writer).value());
  master_.emplace(std::move(tool_->master()));
  return {};
}

void RelaySession::start_shared_state() {
  queues_ = make_session_queues(limits_);
  work_mode_ = std::make_shared<Guarded<PtyWorkMode>>();
  remote_cols_ = std::make_shared<std::atomic<std::uint16_t>>(size_.pty.cols);
  remote_rows_ = std::make_shared<std::atomic<std::uint16_t>>(size_.pty.rows);
  const bool diagnostics = terminal_diagnostics_on(tool_profile_, std::getenv("NIMBOLUX_TERMINAL_DEBUG") != nullptr);
  if (diagnostics) diagnostics_label_ = kind_;
  pipe_mode_ = cli::gui_bridge::gui_bridge_pipe_mode();

  status_bar_task_ = SessionTask<Done>(spawn(executor_, [bar = chrome_->status_bar, work_mode = work_mode_,
                                                         found = size_.found,
                                                         title_context = title_context_](CancelToken token) -> Awaitable<void> {
    std::function<WorkMode()> mode = [work_mode] { return work_mode::current_pty_work_mode(*work_mode); };
    auto running = status_bar_task(mode, *bar, found, title_context, std::move(token));
    co_await std::move(running);
  }));
}

// The reader thread with the kind's stages; the tool's colour queries are answered from
// what the local terminal told us (codex falls back to the light palette).
void RelaySession::start_reader() {
  PtyReaderInputs in;
  in.reader = std::move(*pty_reader_);
  pty_reader_.reset();
  in.pty_writer = pty_writer_;
  in.events = queues_.pty_events_tx;
  in.remote_cols = remote_cols_;
  in.remote_rows = remote_rows_;
  in.read_max = limits_.pty_read_max;
  in.pipe_mode = pipe_mode_;
  in.stages = tool_output_stages_for(tool_profile_, local_palette_, mouse_modes_,
                                     [bar = chrome_->status_bar](std::span<const std::uint8_t> bytes) {
                                       bar->observe_child_output(bytes);
                                     });
  reader_.emplace(std::move(in));
}

// The local window's resizes and keyboard.
void RelaySession::start_local_terminal() {
  WindowChangeInputs window;
  window.work_mode = work_mode_;
  window.controls = queues_.controls_tx;
  window.remote_cols = remote_cols_;
  window.remote_rows = remote_rows_;
  sigwinch_task_ =
      SessionTask<Done>(spawn(executor_, [window](CancelToken token) { return sigwinch_task(window, token); }));
  if (::isatty(STDIN_FILENO) || pipe_mode_) {
    LocalInputInputs keys;
    keys.tool = tool_profile_;
    keys.tool_pid = tool_->pid();
    keys.work_mode = work_mode_;
    keys.status_bar = chrome_->status_bar;
    keys.title_context = title_context_;
    keys.initial = size_.found;
    keys.controls = queues_.controls_tx;
    keys.remote_cols = remote_cols_;
    keys.remote_rows = remote_rows_;
    keys.reconnect = queues_.reconnect_tx;
    keys.child_killer = std::make_shared<ChildKillerSlot>(&tool_->child());
    keys.pty_master = master_->slot;
    keys.pty_writer = pty_writer_;
    keys.pipe_mode = pipe_mode_;
    local_input_.emplace(std::move(keys));
  }
  const char* resize_path = std::getenv(cli::gui_bridge::kEnvBridgeResizeFile);
  if (pipe_mode_ && resize_path != nullptr && *resize_path != '\0') {
    resize_file_.emplace(resize_path, ResizeFileWatcher::Size{size_.pty.cols, size_.pty.rows});
  }
}

// The session's metadata and its workspace.
Result<void> RelaySession::open_workspace() {
  auto metadata = cli_metadata_for_target(target_);
  if (!metadata) return fail(std::move(metadata).error());
  metadata_ = std::move(metadata).value();
  std::filesystem::path project_dir = target_.project.value_or(std::filesystem::path());
  if (!target_.project) {
    std::error_code ec;
    project_dir = std::filesystem::current_path(ec);
  }
  auto root = workspace::canonicalize(project_dir);
  if (!root) return fail(workspace::WorkspaceServiceError::io(root.error()).message);
  service_ = std::make_shared<workspace::WorkspaceService>(*root, workspace::project_id_for(*root));
  return {};
}

OutputTaskInputs RelaySession::output_task_inputs() {
  OutputTaskInputs out;
  out.writer = transport_writer(std::move(paired_.writer));
  out.palette = local_palette_.core;
  out.cols = size_.pty.cols;
  out.rows = size_.pty.rows;
  out.primary_screen_frames = tool_profile_.primary_screen_frames;
  out.diagnostics_label = diagnostics_label_;
  out.metadata = std::move(metadata_);
  out.terminal_run_id = terminal_run_id();
  out.writer_updates = std::move(queues_.writer_updates_rx);
  out.controls = std::move(queues_.controls_rx);
  out.pty_events = std::move(queues_.pty_events_rx);
  out.flags = paired_.flags;
  out.secure = paired_.output_session;
  out.work_mode = work_mode_;
  out.pty_master = master_->slot;
  out.reconnect = queues_.reconnect_tx;
  out.session_over = session_over_;
  out.limits = limits_;
  out.hooks.set_status_hint = [bar = chrome_->status_bar](std::string_view hint) { bar->set_hint(hint); };
  out.hooks.patch_diagnostic_line = [raw = diagnostics::raw_output_bytes_requested(
                                         std::getenv("NIMBOLUX_TERMINAL_DEBUG"))](
                                        std::string_view label, std::span<const std::uint8_t> fed,
                                        const terminal::TerminalCore& core, const protocol::TerminalPatchV2& patch) {
    return std::optional<std::string>(diagnostics::terminal_patch_diagnostic_line(label, fed, core, patch, raw));
  };
  out.hooks.shared_shell = make_workspace_shell_port(service_);
  out.hooks.start_cli_status = [executor = executor_, pool = pool_, cli_status = cli_status_,
                                program = target_.program, tool_pid = tool_->pid(),
                                flags = out.flags](Sender<protocol::CliStatus> tx) {
    CliStatusTaskOptions options;
    options.wanted = [flags] { return flags->app_attached.load(); };
    Task<Done> task = spawn(executor, [pool, tx = std::move(tx), program, tool_pid,
                                       options = std::move(options)](CancelToken token) mutable {
      return cli_status_task(*pool, tx, program, tool_pid, std::move(token), options);
    });
    cli_status->with([&](std::optional<Task<Done>>& slot) { slot = std::move(task); });
  };
  return out;
}

std::shared_ptr<InputTaskInputs> RelaySession::input_task_inputs() {
  auto input = std::make_shared<InputTaskInputs>();
  input->session_over = session_over_.token();
  input->reader = std::move(paired_.reader);
  input->reconnector = transport_reconnector(*paired_.reconnect, queues_.writer_updates_tx);
  input->reconnect_tx = queues_.reconnect_tx;
  input->reconnect_rx = std::move(queues_.reconnect_rx);
  input->controls = queues_.controls_tx;
  input->pty_events = queues_.pty_events_tx;
  input->secure = SecureChannel{.room_id = paired_.room_id,
                                .handshake = paired_.reconnect->handshake,
                                .output = paired_.output_session,
                                .input = paired_.input_session,
                                .keys = paired_.keys};
  input->flags = paired_.flags;
  input->work_mode = work_mode_;
  input->pty_writer = std::make_shared<Guarded<PtyInputWriterPtr>>(std::make_unique<SlotPtyInputWriter>(pty_writer_));
  input->remote_cols = remote_cols_;
  input->remote_rows = remote_rows_;
  input->tool = tool_profile_;
  input->diagnostics_label = diagnostics_label_;
  input->session_start = session_start_;
  input->limits = limits_;
  input->hooks = default_input_task_hooks();
  input->hooks.disconnected_hint = [bar = chrome_->status_bar](bool shown) {
    if (shown) bar->set_hint(kRelayDisconnectedHint);
    else bar->clear_hint();
  };
  if (tool_profile_.output_stages.track_mouse) input->hooks.rewrite_wheel = wheel_rewrite_hook(mouse_modes_);
  input->hooks.effective_size = [min_cols = tool_profile_.min_cols](input_rules::AppSize requested) {
    const std::uint16_t cols = std::max(requested.cols, min_cols);
    auto [c, r] = effective_remote_size(cols, requested.rows, chrome::terminal_window_size(STDOUT_FILENO));
    return input_rules::AppSize{.cols = c, .rows = r};
  };
  input->hooks.redraw_remote_chrome = [bar = chrome_->status_bar, title_context = title_context_](input_rules::AppSize s) {
    chrome::render_terminal_chrome_for_status_bar(WorkMode::RemoteMode, *bar,
                                                  WindowSize{.rows = s.rows, .cols = s.cols}, title_context);
  };
  input->hooks.clear_host = [](input_rules::AppSize s) {
    chrome::clear_host_terminal_for_remote_clamp(s.cols, s.rows, chrome::terminal_window_size(STDOUT_FILENO));
  };
  input->hooks.emit_remote_size = [](input_rules::AppSize s) {
    cli::relay::pairing::emit_remote_size_for_gui(s.cols, s.rows);
  };
  // Kicks run as tasks of the session, cancelled at its end with the others.
  input->hooks.startup_kick = [executor = executor_, tool_pid = tool_->pid(), kicks = kicks_,
                               controls = queues_.controls_tx] {
    auto kick = start_startup_resize_kick(executor, tool_pid, controls);
    if (kick) kicks->with([&](std::vector<Task<Done>>& all) { all.push_back(std::move(*kick)); });
  };
  input->hooks.workspace_request = [executor = executor_, pool = pool_, service = service_,
                                    events = queues_.pty_events_tx](protocol::WorkspaceRequestEnvelope request) {
    start_workspace_request(executor, *pool, service, events, std::move(request));
  };
  return input;
}

// The workspace event pump, the GUI command pump, the output and input tasks,
// and the tool's wait, observed before the tool is reaped so that its group
// can still be ended (on the blocking pool: the wait blocks its thread).
void RelaySession::start_tasks() {
  event_pump_ = SessionTask<Done>(spawn(executor_, [service = service_, events = queues_.pty_events_tx](CancelToken token) mutable {
    return workspace_event_pump(service, std::move(events), std::move(token));
  }));
  gui_command_pump_ = SessionTask<Done>(spawn(executor_, [controls = queues_.controls_tx](CancelToken token) mutable {
    return gui_command_pump(std::move(controls), std::move(token));
  }));

  std::tie(ended_tx_, ended_rx_) = unbounded_channel<EndedPart>();
  output_task_ = SessionTask<Result<void>>(
      spawn(executor_, [out = output_task_inputs(), ended = ended_tx_](CancelToken) mutable -> Awaitable<Result<void>> {
        auto running = run_relay_output_task(std::move(out));
        Result<void> result = co_await std::move(running);
        ended.try_send(EndedPart::output_task);
        co_return result;
      }));
  input_task_ = SessionTask<Result<void>>(
      spawn(executor_, [input = input_task_inputs(), ended = ended_tx_](CancelToken token) mutable -> Awaitable<Result<void>> {
        auto running = run_relay_input_task(*input, token);
        Result<void> result = co_await std::move(running);
        ended.try_send(EndedPart::input_task);
        co_return result;
      }));

  exit_tx_ = std::move(queues_.pty_events_tx);
  queues_ = SessionQueues{};

  workspace::PtyChild* child = &tool_->child();
  tool_wait_ = SessionTask<Result<workspace::PtyExitStatus>>(spawn(
      executor_, [child, pool = pool_, ended = ended_tx_](CancelToken) mutable -> Awaitable<Result<workspace::PtyExitStatus>> {
        auto blocking = run_blocking(*pool, [child] { return wait_tool_and_end_its_group(*child); });
        Result<workspace::PtyExitStatus> status = co_await std::move(blocking);
        ended.try_send(EndedPart::tool);
        co_return status;
      }));
  ended_tx_ = Sender<EndedPart>();
}

// A task that ends while the tool lives leaves nobody reading the PTY or
// the relay: the tool is ended and that task's error becomes the result.
Awaitable<std::optional<Error>> RelaySession::await_tool_exit() {
  std::optional<Error> early_error;
  for (;;) {
    auto receiving = ended_rx_.async_receive();
    std::optional<EndedPart> part = co_await std::move(receiving);
    if (!part || *part == EndedPart::tool) break;
    std::optional<Result<void>> r;
    SessionTask<Result<void>>& ended = *part == EndedPart::input_task ? input_task_ : output_task_;
    auto joining = ended.get()->join();
    r = co_await std::move(joining);
    ended.reset();
    if (*part == EndedPart::output_task) output_result_ = r;
    if (early_error) continue;
    const char* which = *part == EndedPart::input_task ? "relay input task" : "relay output task";
    early_error = r && !*r ? std::move(*r).error() : Error(std::string(which) + " ended before the tool exited");
    runner_log("ERROR", early_error->chain() + "; ending " + target_.program);
    (void)tool_->child().kill_process_group();
    (void)tool_->child().kill();
  }
  co_return early_error;
}

// The cancelled tasks are let finish (briefly): none of them may outlive the
// runtime with a connection or a timer of its own.
Awaitable<void> RelaySession::finish_tasks() {
  std::vector<Task<Done>*> background;
  for (SessionTask<Done>* task : {&status_bar_task_, &sigwinch_task_, &event_pump_, &gui_command_pump_})
    if (Task<Done>* t = task->get()) background.push_back(t);
  input_task_.cancel();
  for (Task<Done>* task : background) task->cancel();
  std::vector<Task<Done>> started_by_hooks;
  cli_status_->with([&](std::optional<Task<Done>>& slot) {
    if (slot) started_by_hooks.push_back(std::move(*slot));
    slot.reset();
  });
  kicks_->with([&](std::vector<Task<Done>>& all) {
    for (auto& kick : all) started_by_hooks.push_back(std::move(kick));
    all.clear();
  });
  for (Task<Done>& task : started_by_hooks) {
    task.cancel();
    background.push_back(&task);
  }
  const auto finish_by = Clock::now() + kCancelledTaskGrace;
  if (Task<Result<void>>* input = input_task_.get()) {
    auto joining = input->join_until(finish_by);
    (void)co_await std::move(joining);
  }
  for (Task<Done>* task : background) {
    auto joining = task->join_until(finish_by);
    (void)co_await std::move(joining);
  }
}

// The ordered end once the tool has exited; the destructors see nothing left to do.
Awaitable<Result<int>> RelaySession::run() {
  auto ending = await_tool_exit();
  std::optional<Error> early_error = co_await std::move(ending);
  auto joining_wait = tool_wait_.get()->join();
  std::optional<Result<workspace::PtyExitStatus>> exit = co_await std::move(joining_wait);
  if (!exit || !*exit) {
    Error error = exit ? std::move(*exit).error() : Error("the wait was abandoned");
    co_return fail(std::move(error).context("child process wait failed"));
  }
  const workspace::PtyExitStatus status = **exit;
  tool_->reaped();
  ending_signals_->cancel();

  // The group was ended before the tool was reaped.
  runner_log("INFO", "child process " + target_.program + " exited: " + tool_exit_text(status));
  // The master closed, the reader woken and joined (output still waiting is read first).
  master_->close();
  reader_->stop_and_join(limits_.reader_join);
  // The exit after all the output, then the runner's sender dropped.
  const bool told_to_end = end_signal_->load() != 0;
  auto exit_sending = exit_tx_.async_send(PtyEvent{PtyEvent::Exit{tool_exit_status(status), !told_to_end}});
  (void)co_await std::move(exit_sending);
  exit_tx_ = Sender<PtyEvent>();
  // The output task, at most the limit; a task still running is left to run.
  if (!output_result_) {
    // process_exit may wait for a resumed phone first (not after a signal).
    const auto limit = limits_.output_task_join + (told_to_end ? Clock::duration(0) : limits_.exit_delivery_wait);
    auto joining = output_task_.get()->join_until(Clock::now() + limit);
    output_result_ = co_await std::move(joining);
  }
  session_over_.cancel();
  auto finishing = finish_tasks();
  co_await std::move(finishing);
  (void)service_->shells().close_all();
  if (local_input_) local_input_->stop_and_join();
  pty_writer_.reset();
  chrome_->clear();

  if (early_error) co_return fail(std::move(*early_error));
  // Nothing from the task: still running after the limit (left to run), a success.
  if (*output_result_ && !**output_result_) co_return fail(std::move(**output_result_).error());
  // Told to end by a signal, the child reports that signal as its own end.
  co_return told_to_end ? 128 + end_signal_->load() : tool_exit_code(status);
}

Awaitable<Result<int>> run_relay_session(PairedSession paired, RelayLimits limits) {
  RelaySession session(std::move(paired), std::move(limits));
  auto starting = session.start();
  Result<void> started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started).error());
  auto running = session.run();
  Result<int> ended = co_await std::move(running);
  co_return ended;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Awaitable<Result<int>> run_pty_relay(PairedSession session, RelayLimits limits) {
  return run_relay_session(std::move(session), std::move(limits));
}

}  // namespace nimbolux::relay
