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

ChildTerminalEnv relayed_tool_env(std::string_view kind) {
  ChildTerminalEnv env;
  chrome::configure_child_terminal_env(env, kind);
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

bool terminal_diagnostics_on(std::string_view kind, bool debug_variable_present) {
  return kind == "codex" || kind == "opencode" || debug_variable_present;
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
    auto written = slot_->with([&](std::optional<workspace::PtyWriter>& writer) -> Result<void> {
      if (!writer) return fail("PTY writer is closed");
      return writer->write_all(bytes);
    });
    if (!written) return fail("PTY writer lock poisoned");
    return std::move(*written);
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

// Everything started so far, ended on every way out of the run: a failure
// after the tool started must not leave it running against an unread PTY.
struct StartedParts {
  workspace::PtyChild* child = nullptr;
  std::shared_ptr<PtyMasterSlot> pty_master;
  std::optional<ReaderStop> reader_stop;
  std::optional<PtyOutputThread> reader;
  std::vector<Task<Done>> background;  // status bar, workspace event pump, GUI command pump
  std::optional<Task<Result<void>>> input_task;
  bool chrome_drawn = false;
  std::shared_ptr<TerminalStatusBar> status_bar;

  // The tool and its group, the master, the reader and the tasks.
  void abandon() {
    if (child) {
      (void)child->kill_process_group();
      (void)child->kill();
    }
    if (pty_master) pty_master->with([](std::optional<workspace::PtyMaster>& m) { m.reset(); });
    if (reader_stop) reader_stop->signal();
    if (reader) join_pty_output_thread(*reader);
    cancel_tasks();
    clear_chrome();
  }
  void cancel_tasks() {
    if (input_task) input_task->cancel();
    for (auto& t : background) t.cancel();
  }
  void clear_chrome() {
    if (!chrome_drawn) return;
    chrome_drawn = false;
    if (status_bar) status_bar->clear_hint();
    chrome::clear_terminal_chrome();
  }
};

// GCC 12 takes the frame of this long coroutine for a mismatched new/delete
// pair once the session's records grow past some inlining limit: Asio
// allocates and frees the frame through its own operator pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Awaitable<Result<int>> run_pty_relay_impl(PairedSession session, RelayLimits limits) {
  const Executor executor = co_await asio::this_coro::executor;
  const cli::TargetCommand target = session.target;
  const std::string kind = target.kind.str();
  if (session.blocking_pool == nullptr) co_return fail("relay session started without a blocking pool");

  // 1, 2: the local terminal and its colours.
  LocalTerminalModeGuard terminal_guard;
  const palette::LocalTerminalPalette local_palette = palette::local_terminal_palette();

  // 3, 4: the size and the first chrome.
  const InitialPtySize size =
      choose_initial_pty_size(chrome::terminal_window_size(STDOUT_FILENO),
                              cli::gui_bridge::read_env_u16(cli::gui_bridge::kEnvBridgeCols),
                              cli::gui_bridge::read_env_u16(cli::gui_bridge::kEnvBridgeRows));
  const auto title_context = TerminalChromeTitleContext::for_target(target);
  StartedParts parts;
  parts.status_bar = std::make_shared<TerminalStatusBar>();
  chrome::init_terminal_chrome(WorkMode::RemoteMode, size.found, title_context);
  parts.chrome_drawn = true;

  // 5 to 8: the tool.
  const ChildTerminalEnv env = relayed_tool_env(kind);
  const workspace::PtySpawnOptions spawn_options{.pixel_width = size.pty.pixel_width,
                                                 .pixel_height = size.pty.pixel_height};
  auto spawned =
      workspace::PtySession::spawn_with_envs(target, size.pty.rows, size.pty.cols, env.set, env.remove, spawn_options);
  if (!spawned) {
    parts.clear_chrome();
    co_return fail(std::move(spawned).error());
  }
  workspace::PtySession pty = std::move(spawned).value();
  parts.child = &pty.child;
  const std::optional<std::uint32_t> tool_pid = pty.pid;
  const Clock::time_point session_start = Clock::now();

  auto end_signal = std::make_shared<std::atomic<int>>(0);
  const auto ending_signals = watch_ending_signals(executor, *parts.child, target.program, end_signal);

  runner_log("INFO", "cli started " + target.program + " " + quoted_args_list(target.args) + " in PTY; waiting for app input");
  runner_log("INFO", "size: initial PTY " + std::to_string(size.pty.cols) + "x" + std::to_string(size.pty.rows) +
                         " (cols x rows) taken from the local terminal");

  // 10: the reader and the writer of the master.
  auto reader = pty.master.try_clone_reader();
  if (!reader) {
    parts.abandon();
    co_return fail(std::move(reader).error().context("failed to clone PTY reader"));
  }
  auto writer = pty.master.take_writer();
  if (!writer) {
    parts.abandon();
    co_return fail(std::move(writer).error().context("failed to open PTY writer"));
  }
  auto pty_writer = std::make_shared<PtyWriterSlot>(std::move(writer).value());
  parts.pty_master = std::make_shared<PtyMasterSlot>(std::move(pty.master));

  // 11, 12: queues and shared state.
  SessionQueues queues = make_session_queues(limits);
  auto work_mode = std::make_shared<Guarded<PtyWorkMode>>();
  auto remote_cols = std::make_shared<std::atomic<std::uint16_t>>(size.pty.cols);
  auto remote_rows = std::make_shared<std::atomic<std::uint16_t>>(size.pty.rows);
  const bool diagnostics = terminal_diagnostics_on(kind, std::getenv("NIMBOLUX_TERMINAL_DEBUG") != nullptr);
  const std::optional<std::string> diagnostics_label = diagnostics ? std::optional<std::string>(kind) : std::nullopt;
  asio::thread_pool* pool = session.blocking_pool;
  // The modes the tool's output switches (reader thread) and the wheel rewrite reads (input task).
  auto mouse_modes = std::make_shared<MouseModesSlot>();

  parts.background.push_back(spawn(executor, [bar = parts.status_bar, work_mode, found = size.found,
                                              title_context](CancelToken token) -> Awaitable<void> {
    std::function<WorkMode()> mode = [work_mode] { return work_mode::current_pty_work_mode(*work_mode); };
    auto running = status_bar_task(mode, *bar, found, title_context, std::move(token));
    co_await std::move(running);
  }));

  // 13: the reader thread with the kind's stages; the tool's colour queries are answered from
  // what the local terminal told us (codex falls back to the light palette).
  PtyReaderInputs reader_in;
  reader_in.reader = std::move(reader).value();
  parts.reader_stop.emplace(reader_in.stop);
  reader_in.pty_writer = pty_writer;
  reader_in.events = queues.pty_events_tx;
  reader_in.remote_cols = remote_cols;
  reader_in.remote_rows = remote_rows;
  reader_in.read_max = limits.pty_read_max;
  const bool pipe_mode = cli::gui_bridge::gui_bridge_pipe_mode();
  reader_in.pipe_mode = pipe_mode;
  reader_in.stages = tool_output_stages_for(kind, local_palette, mouse_modes,
                                            [bar = parts.status_bar](std::span<const std::uint8_t> bytes) {
                                              bar->observe_child_output(bytes);
                                            });
  parts.reader.emplace(start_pty_output_thread(std::move(reader_in)));

  // 11, 14, 15: the local window and keyboard.
  WindowChangeInputs window;
  window.work_mode = work_mode;
  window.controls = queues.controls_tx;
  window.remote_cols = remote_cols;
  window.remote_rows = remote_rows;
  parts.background.push_back(spawn(executor, [window](CancelToken token) { return sigwinch_task(window, token); }));
  auto child_killer = std::make_shared<ChildKillerSlot>(parts.child);
  std::optional<LocalInputThread> local_input;  // stopped before the terminal guard restores
  if (::isatty(STDIN_FILENO) || pipe_mode) {
    LocalInputInputs keys;
    keys.kind = kind;
    keys.tool_pid = tool_pid;
    keys.work_mode = work_mode;
    keys.status_bar = parts.status_bar;
    keys.title_context = title_context;
    keys.initial = size.found;
    keys.controls = queues.controls_tx;
    keys.remote_cols = remote_cols;
    keys.remote_rows = remote_rows;
    keys.reconnect = queues.reconnect_tx;
    keys.session_kind = std::make_shared<Guarded<std::string>>(kind);
    keys.child_killer = child_killer;
    keys.pty_master = parts.pty_master;
    keys.pty_writer = pty_writer;
    keys.clear_host = kind != "shell";
    keys.pipe_mode = pipe_mode;
    local_input.emplace(std::move(keys));
  }
  std::optional<ResizeFileWatcher> resize_file;
  const char* resize_path = std::getenv(cli::gui_bridge::kEnvBridgeResizeFile);
  if (pipe_mode && resize_path != nullptr && *resize_path != '\0') {
    resize_file.emplace(resize_path, ResizeFileWatcher::Size{size.pty.cols, size.pty.rows});
  }

  // 17, 18: the session's metadata and its workspace.
  auto metadata = cli_metadata_for_target(target);
  if (!metadata) {
    parts.abandon();
    co_return fail(std::move(metadata).error());
  }
  std::filesystem::path project_dir = target.project.value_or(std::filesystem::path());
  if (!target.project) {
    std::error_code ec;
    project_dir = std::filesystem::current_path(ec);
  }
  auto root = workspace::canonicalize(project_dir);
  if (!root) {
    parts.abandon();
    co_return fail(workspace::WorkspaceServiceError::io(root.error()).message);
  }
  auto service = std::make_shared<workspace::WorkspaceService>(*root, workspace::project_id_for(*root));

  // 19: the workspace event pump, the output task and the input task.
  parts.background.push_back(spawn(executor, [service, events = queues.pty_events_tx](CancelToken token) mutable {
    return workspace_event_pump(service, std::move(events), std::move(token));
  }));
  parts.background.push_back(spawn(executor, [controls = queues.controls_tx](CancelToken token) mutable {
    return gui_command_pump(std::move(controls), std::move(token));
  }));

  // Which of the tool's wait and the two tasks ended, in the order they did.
  auto [ended_tx, ended_rx] = unbounded_channel<EndedPart>();

  OutputTaskInputs out;
  out.writer = transport_writer(std::move(session.writer));
  out.palette = local_palette.core;
  out.cols = size.pty.cols;
  out.rows = size.pty.rows;
  out.codex_or_opencode = kind == "codex" || kind == "opencode";
  out.diagnostics_label = diagnostics_label;
  out.metadata = std::move(metadata).value();
  out.terminal_run_id = terminal_run_id();
  out.writer_updates = std::move(queues.writer_updates_rx);
  out.controls = std::move(queues.controls_rx);
  out.pty_events = std::move(queues.pty_events_rx);
  out.flags = session.flags;
  out.secure = session.output_session;
  out.work_mode = work_mode;
  out.pty_master = parts.pty_master;
  out.reconnect = queues.reconnect_tx;
  // The output task ends the session once its exit batch is out; the runner
  // too, once that task is done (or failed): nothing rejoins after it.
  CancelSource session_over;
  out.session_over = session_over;
  out.limits = limits;
  out.hooks.set_status_hint = [bar = parts.status_bar](std::string_view hint) { bar->set_hint(hint); };
  out.hooks.patch_diagnostic_line = [raw = diagnostics::raw_output_bytes_requested(
                                           std::getenv("NIMBOLUX_TERMINAL_DEBUG"))](
                                          std::string_view label, std::span<const std::uint8_t> fed,
                                          const terminal::TerminalCore& core, const protocol::TerminalPatchV2& patch) {
    return std::optional<std::string>(diagnostics::terminal_patch_diagnostic_line(label, fed, core, patch, raw));
  };
  out.hooks.shared_shell = make_workspace_shell_port(service);
  auto cli_status = std::make_shared<Guarded<std::optional<Task<Done>>>>();
  out.hooks.start_cli_status = [executor, pool, cli_status, program = target.program, tool_pid,
                                flags = out.flags](Sender<protocol::CliStatus> tx) {
    CliStatusTaskOptions options;
    options.wanted = [flags] { return flags->app_attached.load(); };
    Task<Done> task = spawn(executor, [pool, tx = std::move(tx), program, tool_pid,
                                       options = std::move(options)](CancelToken token) mutable {
      return cli_status_task(*pool, tx, program, tool_pid, std::move(token), options);
    });
    cli_status->with([&](std::optional<Task<Done>>& slot) { slot = std::move(task); });
  };
  Task<Result<void>> output_task =
      spawn(executor, [out = std::move(out), ended = ended_tx](CancelToken) mutable -> Awaitable<Result<void>> {
        auto running = run_relay_output_task(std::move(out));
        Result<void> result = co_await std::move(running);
        ended.try_send(EndedPart::output_task);
        co_return result;
      });

  auto input = std::make_shared<InputTaskInputs>();
  input->session_over = session_over.token();
  input->reader = std::move(session.reader);
  input->reconnector = transport_reconnector(*session.reconnect, queues.writer_updates_tx);
  input->reconnect_tx = queues.reconnect_tx;
  input->reconnect_rx = std::move(queues.reconnect_rx);
  input->controls = queues.controls_tx;
  input->pty_events = queues.pty_events_tx;
  input->secure = SecureChannel{.room_id = session.room_id,
                                .handshake = session.reconnect->handshake,
                                .output = session.output_session,
                                .input = session.input_session,
                                .keys = session.keys};
  input->flags = session.flags;
  input->work_mode = work_mode;
  input->pty_writer = std::make_shared<Guarded<PtyInputWriterPtr>>(std::make_unique<SlotPtyInputWriter>(pty_writer));
  input->remote_cols = remote_cols;
  input->remote_rows = remote_rows;
  input->session_kind = kind;
  input->diagnostics_label = diagnostics_label;
  input->session_start = session_start;
  input->limits = limits;
  input->hooks = default_input_task_hooks();
  input->hooks.disconnected_hint = [bar = parts.status_bar](bool shown) {
    if (shown) bar->set_hint(kRelayDisconnectedHint);
    else bar->clear_hint();
  };
  if (tool_stage_switches(kind).track_mouse) input->hooks.rewrite_wheel = wheel_rewrite_hook(mouse_modes);
  input->hooks.effective_size = [kind](input_rules::AppSize requested) {
    const std::uint16_t cols = effective_remote_resize_cols_for_session(kind, requested.cols);
    auto [c, r] = effective_remote_size(cols, requested.rows, chrome::terminal_window_size(STDOUT_FILENO));
    return input_rules::AppSize{.cols = c, .rows = r};
  };
  input->hooks.redraw_remote_chrome = [bar = parts.status_bar, title_context](input_rules::AppSize s) {
    chrome::render_terminal_chrome_for_status_bar(WorkMode::RemoteMode, *bar,
                                                  WindowSize{.rows = s.rows, .cols = s.cols}, title_context);
  };
  input->hooks.clear_host = [](input_rules::AppSize s) {
    chrome::clear_host_terminal_for_remote_clamp(s.cols, s.rows, chrome::terminal_window_size(STDOUT_FILENO));
  };
  input->hooks.emit_remote_size = [](input_rules::AppSize s) {
    cli::relay::pairing::emit_remote_size_for_gui(s.cols, s.rows);
  };
  // Kicks run as tasks of the session, cancelled at teardown with the others.
  auto kicks = std::make_shared<Guarded<std::vector<Task<Done>>>>();
  input->hooks.startup_kick = [executor, tool_pid, kicks, controls = queues.controls_tx] {
    auto kick = start_startup_resize_kick(executor, tool_pid, controls);
    if (kick) kicks->with([&](std::vector<Task<Done>>& all) { all.push_back(std::move(*kick)); });
  };
  input->hooks.workspace_request = [executor, pool, service,
                                    events = queues.pty_events_tx](protocol::WorkspaceRequestEnvelope request) {
    start_workspace_request(executor, *pool, service, events, std::move(request));
  };
  parts.input_task.emplace(
      spawn(executor, [input, ended = ended_tx](CancelToken token) mutable -> Awaitable<Result<void>> {
        auto running = run_relay_input_task(*input, token);
        Result<void> result = co_await std::move(running);
        ended.try_send(EndedPart::input_task);
        co_return result;
      }));

  // The runner keeps only the sender it needs for the exit.
  Sender<PtyEvent> exit_tx = std::move(queues.pty_events_tx);
  queues = SessionQueues{};

  // 20: the tool's exit, observed before it is reaped so that its group can
  // still be ended (on the blocking pool: the wait blocks its thread).
  workspace::PtyChild* child = parts.child;
  Task<Result<workspace::PtyExitStatus>> waiting =
      spawn(executor, [child, pool, ended = ended_tx](CancelToken) mutable -> Awaitable<Result<workspace::PtyExitStatus>> {
        auto blocking = run_blocking(*pool, [child] { return wait_tool_and_end_its_group(*child); });
        Result<workspace::PtyExitStatus> status = co_await std::move(blocking);
        ended.try_send(EndedPart::tool);
        co_return status;
      });
  ended_tx = Sender<EndedPart>();

  // A task that ends while the tool lives leaves nobody reading the PTY or
  // the relay: the tool is ended and that task's error becomes the result.
  std::optional<Error> early_error;
  std::optional<std::optional<Result<void>>> output_result;  // set once the output task has ended
  for (;;) {
    auto receiving = ended_rx.async_receive();
    std::optional<EndedPart> part = co_await std::move(receiving);
    if (!part || *part == EndedPart::tool) break;
    std::optional<Result<void>> r;
    if (*part == EndedPart::input_task) {
      auto joining = parts.input_task->join();
      r = co_await std::move(joining);
      parts.input_task.reset();
    } else {
      auto joining = output_task.join();
      r = co_await std::move(joining);
      output_result = r;
    }
    if (early_error) continue;
    const char* which = *part == EndedPart::input_task ? "relay input task" : "relay output task";
    early_error = r && !*r ? std::move(*r).error() : Error(std::string(which) + " ended before the tool exited");
    runner_log("ERROR", early_error->chain() + "; ending " + target.program);
    (void)child->kill_process_group();
    (void)child->kill();
  }
  auto joining_wait = waiting.join();
  std::optional<Result<workspace::PtyExitStatus>> exit = co_await std::move(joining_wait);
  if (!exit || !*exit) {
    Error error = exit ? std::move(*exit).error() : Error("the wait was abandoned");
    session_over.cancel();
    parts.abandon();
    co_return fail(std::move(error).context("child process wait failed"));
  }
  const workspace::PtyExitStatus status = **exit;
  ending_signals->cancel();

  // Teardown. 1, 2: logged; the group was ended before the tool was reaped.
  runner_log("INFO", "child process " + target.program + " exited: " + tool_exit_text(status));
  // 3, 4: the master closed, the reader woken and joined (output still waiting is read first).
  parts.pty_master->with([](std::optional<workspace::PtyMaster>& master) { master.reset(); });
  parts.reader_stop->signal();
  join_pty_output_thread(*parts.reader, limits.reader_join);
  parts.reader.reset();
  // 5, 6: the exit after all the output, then the runner's sender dropped.
  const bool told_to_end = end_signal->load() != 0;
  auto exit_sending = exit_tx.async_send(PtyEvent{PtyEvent::Exit{tool_exit_status(status), !told_to_end}});
  (void)co_await std::move(exit_sending);
  exit_tx = Sender<PtyEvent>();
  // 7: the output task, at most the limit; a task still running is left to run.
  if (!output_result) {
    // process_exit may wait for a resumed phone first (not after a signal).
    const auto limit = limits.output_task_join + (told_to_end ? Clock::duration(0) : limits.exit_delivery_wait);
    auto joining = output_task.join_until(Clock::now() + limit);
    output_result = co_await std::move(joining);
  }
  session_over.cancel();
  // 8 to 10. The cancelled tasks are let finish (briefly): none of them may
  // outlive the runtime with a connection or a timer of its own.
  parts.cancel_tasks();
  std::optional<Task<Done>> status_task;
  cli_status->with([&](std::optional<Task<Done>>& slot) { status_task = std::move(slot); });
  if (status_task) parts.background.push_back(std::move(*status_task));
  kicks->with([&](std::vector<Task<Done>>& all) {
    for (auto& kick : all) parts.background.push_back(std::move(kick));
    all.clear();
  });
  for (auto& task : parts.background) task.cancel();
  const auto finish_by = Clock::now() + kCancelledTaskGrace;
  if (parts.input_task) {
    auto joining = parts.input_task->join_until(finish_by);
    (void)co_await std::move(joining);
  }
  for (auto& task : parts.background) {
    auto joining = task.join_until(finish_by);
    (void)co_await std::move(joining);
  }
  (void)service->shells().close_all();
  if (local_input) local_input->stop_and_join();
  // 11, 12.
  pty_writer.reset();
  parts.clear_chrome();

  // 13.
  if (early_error) co_return fail(std::move(*early_error));
  // Nothing from the task: still running after the limit (left to run), a success.
  if (*output_result && !**output_result) co_return fail(std::move(**output_result).error());
  // Told to end by a signal, the child reports that signal as its own end.
  co_return told_to_end ? 128 + end_signal->load() : tool_exit_code(status);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Awaitable<Result<int>> run_pty_relay(PairedSession session, RelayLimits limits) {
  return run_pty_relay_impl(std::move(session), std::move(limits));
}

}  // namespace nimbolux::relay
