// <utility> before the Asio headers (GCC 12).
#include <utility>

#include "nimbolux/relay/local/local_input_thread.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/pairing_side_channel.hpp"
#include "nimbolux/cli/state_files.hpp"
#include "nimbolux/relay/local/input_filter.hpp"
#include "nimbolux/relay/local/local_input.hpp"

namespace nimbolux::relay {
namespace {

constexpr char kCtrlC = 0x03;

// A given source decides alone: when it returns nothing, the real terminal is not asked instead.
// Without a source, the size comes from the terminal on standard output, not from the input
// descriptor.
std::optional<WindowSize> local_window(const std::function<std::optional<WindowSize>()>& source) {
  if (source) return source();
  return chrome::terminal_window_size(STDOUT_FILENO);
}

std::string local_window_text(WindowSize s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

// Either pointer may be null. The two stores are separate, so a reader on another thread can
// briefly see the new columns with the old rows.
void store_remote_size(const std::shared_ptr<std::atomic<std::uint16_t>>& cols,
                       const std::shared_ptr<std::atomic<std::uint16_t>>& rows, WindowSize size) {
  if (cols) cols->store(size.cols);
  if (rows) rows->store(size.rows);
}

// One Ctrl+G: the mode flips, then its effects in order. A closed queue drops its messages.
void switch_mode_once(LocalInputInputs& in) {
  // Measured once, so the switch decision and the host clear below work from the same local size.
  const std::optional<WindowSize> local = local_window(in.local_size);
  local_input::SwitchContext context{
      .min_cols = in.tool.min_cols, .local = local, .initial = in.initial, .clear_host_on = in.tool.clear_host};
  local_input::SwitchEffects fx = local_input::switch_work_mode(*in.work_mode, context);
  TerminalStatusBar& bar = *in.status_bar;
  if (fx.entered == WorkMode::LocalMode) {
    chrome::force_render_terminal_chrome_for_status_bar(WorkMode::LocalMode, bar, in.initial, in.title_context);
  } else {
    chrome::render_terminal_chrome_for_status_bar(WorkMode::RemoteMode, bar, in.initial, in.title_context);
  }
  for (const std::string& line : fx.info_lines) write_session_log(in.log, "INFO", line);
  if (fx.clear_host && fx.remote_size) {
    chrome::clear_host_terminal_for_remote_clamp(fx.remote_size->cols, fx.remote_size->rows, local, bar.writer());
  }
  if (in.pipe_mode && fx.pipe_notice) {
    bar.writer().write(cli::relay::pairing::remote_size_osc(fx.pipe_notice->cols, fx.pipe_notice->rows));
  }
  // Stored before the controls are queued, so whoever handles one of them can already read the new
  // size.
  if (fx.remote_size) store_remote_size(in.remote_cols, in.remote_rows, *fx.remote_size);
  for (TerminalV2Control& control : fx.controls) (void)in.controls.try_send(std::move(control));
  if (fx.reconnect_signal) (void)in.reconnect.try_send(transport::ReconnectSignal{});
}

// The tool's group, the tool itself, and the master, each skipped when its lock is broken.
void kill_tool(LocalInputInputs& in) {
  // A pid of 0 would turn the call into kill(0), which hits the relay's own process group, and a
  // value above INT32_MAX would not fit pid_t. A pid of 4321 is signalled as -4321, meaning its
  // whole group.
  if (in.tool_pid && *in.tool_pid > 0 && *in.tool_pid <= static_cast<std::uint32_t>(INT32_MAX)) {
    ::kill(-static_cast<pid_t>(*in.tool_pid), SIGKILL);
  }
  // The pointer inside can be null, because stop_and_join clears it under the same lock.
  if (in.child_killer) {
    in.child_killer->with([](workspace::PtyChild*& child) {
      if (child) (void)child->kill();
    });
  }
  // The reset destroys the master but leaves the optional in place, so other users of this lock
  // must check for an empty one.
  if (in.pty_master) in.pty_master->with([](std::optional<workspace::PtyMaster>& master) { master.reset(); });
}

// tool_killed makes run_local_input end its loop without reporting an error.
enum class Delivered { forwarded, tool_killed };

// The Ctrl-C rule, then the bytes into the PTY (dropped when its lock is broken).
Result<Delivered> deliver(LocalInputInputs& in, local_input::CtrlCRule& ctrl_c, std::string_view bytes) {
  if (bytes.empty()) return Delivered::forwarded;
  // The rule is asked once per chunk, so several Ctrl+C bytes from one read count as one press.
  if (bytes.find(kCtrlC) != std::string_view::npos) {
    const Clock::time_point now = in.now ? in.now() : Clock::now();
    if (ctrl_c.should_kill(in.tool, now)) {
      kill_tool(in);
      // The chunk that triggers the kill is not written to the PTY. When the rule says no, its
      // Ctrl+C goes to the tool like any other byte.
      return Delivered::tool_killed;
    }
  }
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Two layers come back: the outer one is empty when the lock is broken, the inner one is the
  // result of the write. A missing writer counts as success, so only a failed write ends the input
  // loop.
  auto written = in.pty_writer->with([&](std::optional<workspace::PtyWriter>& writer) -> Result<void> {
    if (!writer) return {};
    return writer->write_all(data);
  });
  if (written && !*written) return fail(std::move(*written).error().context("failed to write local input to the PTY"));
  return Delivered::forwarded;
}

int poll_timeout_ms(Clock::duration quiet) {
  // Rounds up so that poll does not wake before the quiet time is over: 1.2 ms becomes 2. The
  // clamp matters too, as a negative timeout would make poll wait without limit.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(quiet).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

}  // namespace

// Runs until a stop signal, end of input, a tool kill or an error, and only the error gives a
// failed result. Each round waits, filters what was read, applies the mode toggles and passes the
// remaining bytes to deliver.
Result<void> run_local_input(LocalInputInputs in) {
  LocalInputFilter filter;
  local_input::CtrlCRule ctrl_c;
  // At least one byte, because a read of size 0 returns 0, which the loop below takes for end of
  // input.
  std::vector<char> buf(std::max<std::size_t>(in.read_max, 1));
  for (;;) {
    pollfd fds[2] = {{in.in_fd, POLLIN, 0}, {in.stop.fd(), POLLIN, 0}};
    // With nothing held back there is nothing to time out for, so poll sleeps until a descriptor
    // is ready. A held Esc, for example, makes it wake after in.quiet to release the byte.
    const int timeout = filter.pending.empty() ? -1 : poll_timeout_ms(in.quiet);
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("failed to poll standard input: ") + std::strerror(errno));
    }
    // Checked ahead of the input, so on a stop unread input and held bytes are left undelivered.
    if (fds[1].revents != 0) return {};
    if (n == 0) {
      // Quiet since the held bytes: they were typed (Esc, Alt+[ …), not a terminal's answer.
      const std::string held = filter.flush();
      auto delivered = deliver(in, ctrl_c, held);
      if (!delivered) return fail(std::move(delivered).error());
      if (*delivered == Delivered::tool_killed) return {};
      // Nothing is ready to read after a timeout, so falling through to read could block where the
      // stop descriptor is not watched.
      continue;
    }
    const ssize_t got = ::read(in.in_fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(std::string("failed to read standard input: ") + std::strerror(errno));
    }
    if (got == 0) return {};
    FilteredInput filtered = filter.filter(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    // Toggles take effect before the rest of the chunk is delivered, wherever they stood in it.
    // Two in one read switch twice, with all effects, rather than cancelling out.
    for (std::size_t i = 0; i < filtered.mode_toggles; ++i) switch_mode_once(in);
    auto delivered = deliver(in, ctrl_c, filtered.bytes);
    if (!delivered) return fail(std::move(delivered).error());
    if (*delivered == Delivered::tool_killed) return {};
  }
}

// The three members are set from inputs before the body moves it away; teardown needs them while
// the thread owns the rest.
LocalInputThread::LocalInputThread(LocalInputInputs inputs)
    : stop_(inputs.stop), child_killer_(inputs.child_killer), log_(inputs.log) {
  // The lambda's call operator is const, so inputs captured by value could not be moved out;
  // through the pointer they can. Nothing captures this, which lets a detached thread outlive the
  // object.
  auto holder = std::make_shared<LocalInputInputs>(std::move(inputs));
  thread_ = std::thread([holder, finished = finished_] {
    // Copied first, since the next line moves the contents out of holder.
    const SessionLog log = holder->log;
    Result<void> result = run_local_input(std::move(*holder));
    if (!result) write_session_log(log, "WARN", "local input ended: " + result.error().chain());
    finished->store(true);
  });
}

LocalInputThread::~LocalInputThread() { stop_and_join(); }

// std::thread has no timed join, so the finished flag is polled every 5 ms until the limit. A
// second call, such as the destructor's after an explicit one, finds no joinable thread and
// returns.
void LocalInputThread::stop_and_join(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  stop_.signal();
  const auto deadline = Clock::now() + limit;
  while (!finished_->load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asked again after the loop, so a thread that finished right at the deadline is still joined.
  if (finished_->load()) {
    thread_.join();
  } else {
    thread_.detach();
    write_session_log(log_, "WARN", "local input thread still blocked at teardown; detached");
  }
  // A detached thread must not reach a child that is about to go away.
  if (child_killer_) child_killer_->with([](workspace::PtyChild*& child) { child = nullptr; });
}

std::optional<WindowSize> apply_local_window_change(const WindowChangeInputs& in) {
  if (work_mode::current_pty_work_mode(*in.work_mode) != WorkMode::LocalMode) return std::nullopt;
  const std::optional<WindowSize> local = local_window(in.local_size);
  if (!local) return std::nullopt;
  // Clamped before use, so the log, the shared size, the queued resize and the return value all
  // agree.
  const WindowSize size = local_input::clamp_local_size(*local);
  write_session_log(in.log, "INFO", "size: local window changed in LocalMode; applied PTY resize to " + local_window_text(size));
  store_remote_size(in.remote_cols, in.remote_rows, size);
  Sender<TerminalV2Control> controls = in.controls;
  (void)controls.try_send(TerminalV2Control{TerminalV2Control::FreezeScrollback{}});
  (void)controls.try_send(TerminalV2Control{TerminalV2Control::LocalResize{size}});
  (void)controls.try_send(TerminalV2Control{TerminalV2Control::ScheduleScrollbackThaw{}});
  return size;
}

namespace {

// A select branch that fires on the next signal of the set.
class SignalBranch {
 public:
  using value_type = std::monostate;
  explicit SignalBranch(asio::signal_set& signals) : signals_(signals) {}

  // Reports nothing at once; a signal that came between two waits is queued by the signal set and
  // completes the next async_wait, so it is not lost.
  std::optional<value_type> try_now() { return std::nullopt; }
  void attach(const detail::WakePtr& wake, int branch, const Executor&) {
    // Captures no this, because the handler may run after the branch is gone. A cancelled wait
    // arrives with an error code and claims nothing.
    signals_.async_wait([wake, branch](const boost::system::error_code& ec, int) {
      if (!ec) wake->claim(branch);
    });
  }
  void detach() { signals_.cancel(); }
  value_type take() { return {}; }

 private:
  asio::signal_set& signals_;
};

Awaitable<void> sigwinch_task_impl(WindowChangeInputs in, CancelToken token) {
  const Executor executor = co_await asio::this_coro::executor;
  // Lives outside the loop, so the handler stays installed while a change is being applied.
  asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGWINCH, ec);
  if (ec) {
    write_session_log(in.log, "WARN", "failed to install SIGWINCH handler: " + ec.message());
    co_return;
  }
  for (;;) {
    auto waiting = select(SelectOrder::priority, cancelled(token), SignalBranch(signals));
    auto fired = co_await std::move(waiting);
    // Index 0 is the cancelled(token) branch, the first one given to select.
    if (fired.index() == 0) co_return;
    (void)apply_local_window_change(in);
  }
}

}  // namespace

Awaitable<void> sigwinch_task(WindowChangeInputs inputs, CancelToken token) {
  return sigwinch_task_impl(std::move(inputs), std::move(token));
}

// Owned jointly by the watcher and its detached thread, so it stays valid for whichever of them
// ends last.
struct ResizeFileWatcher::Shared {
  std::atomic<bool> stop{false};
  Guarded<Size> remembered;
  explicit Shared(Size initial) : remembered(initial) {}
};

ResizeFileWatcher::ResizeFileWatcher(std::filesystem::path path, Size initial, Clock::duration period)
    : shared_(std::make_shared<Shared>(initial)) {
  std::thread([shared = shared_, path = std::move(path), period] {
    while (!shared->stop.load()) {
      // Read without following a link or waiting on a pipe; read errors are ignored.
      const auto text = cli::json::read_text_file(path);
      // A failed read, a missing text or a line that does not parse leaves the last good size in
      // place.
      if (text && *text) {
        if (const auto size = cli::gui_bridge::parse_resize_line(**text)) {
          shared->remembered.with([&](Size& kept) { kept = *size; });
        }
      }
      std::this_thread::sleep_for(period);
    }
  }).detach();
}

// Does not wait: the thread sees the flag at its next check, which can be a whole period later.
ResizeFileWatcher::~ResizeFileWatcher() { shared_->stop.store(true); }

ResizeFileWatcher::Size ResizeFileWatcher::remembered() const {
  // A broken lock yields Size{} instead of the last size.
  return shared_->remembered.with([](Size& kept) { return kept; }).value_or(Size{});
}

}  // namespace nimbolux::relay
