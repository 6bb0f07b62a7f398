#include "nimbolux/relay/session/pty_output.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "nimbolux/cli/logging.hpp"
#include "nimbolux/relay/engine/session_log.hpp"
#include "nimbolux/relay/local/terminal_writer.hpp"

namespace nimbolux::relay {

OutputSplit PassThroughStages::filter(std::span<const std::uint8_t> chunk, const StageSizes&) {
  OutputSplit split;
  split.local.assign(chunk.begin(), chunk.end());
  split.remote.assign(chunk.begin(), chunk.end());
  return split;
}

OutputSplit PassThroughStages::finish(const StageSizes&) { return {}; }

ReaderStop::ReaderStop()
    : fd_(std::make_shared<workspace::UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

void ReaderStop::signal() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the reader.
  [[maybe_unused]] const ssize_t n = ::write(fd_->get(), &one, sizeof one);
}

namespace {

// The tool's local output shares the one writer of the child's own terminal
// with the chrome and the status bar, so their sequences never interleave.
Result<void> write_stdout(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!terminal_writer().write(text)) return fail("failed to write PTY output to stdout");
  return {};
}

std::uint16_t stdout_rows() {
  winsize ws{};
  if (::isatty(STDOUT_FILENO) == 0 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  if (ws.ws_row == 0 || ws.ws_col == 0) return 0;
  return ws.ws_row;
}

StageSizes current_sizes(const PtyReaderInputs& in) {
  StageSizes s;
  s.pty_cols = in.remote_cols ? in.remote_cols->load() : 0;
  s.pty_rows = in.remote_rows ? in.remote_rows->load() : 0;
  if (in.pipe_mode) s.host_rows = s.pty_rows;
  else s.host_rows = in.host_rows ? in.host_rows() : stdout_rows();
  return s;
}

// Steps 8 to 10 for one split. False: the PTY-event queue is closed. A local
// terminal that fails (its reader gone) is logged once and left alone: the
// phone's part keeps flowing, and so does the tool.
Result<bool> deliver(PtyReaderInputs& in, OutputSplit split, bool log_replies, bool& local_failed) {
  if (!split.replies.empty() && in.pty_writer) {
    // Nothing written: a broken lock or a writer already closed drops the replies.
    std::optional<Result<bool>> written =
        in.pty_writer->with([&](std::optional<workspace::PtyWriter>& writer) -> Result<bool> {
          if (!writer) return false;
          NIMBOLUX_CHECK(writer->write_all(std::span<const std::uint8_t>(split.replies)));
          return true;
        });
    if (written && !*written) return fail(std::move(*written).error());
    if (written && **written && log_replies) {
      write_session_log(in.log, "INFO", "answered terminal query with " + std::to_string(split.replies.size()) + " bytes");
    }
  }
  if (!split.local.empty() && !local_failed) {
    auto written = in.write_local ? in.write_local(split.local) : write_stdout(split.local);
    if (written) {
      if (in.observe_local) in.observe_local(split.local);
    } else {
      local_failed = true;
      write_session_log(in.log, "WARN",
                        written.error().chain() + "; the local terminal gets no more output, the phone still does");
    }
  }
  if (!split.remote.empty()) {
    if (!in.events.blocking_send(PtyEvent{PtyEvent::Output{std::move(split.remote)}})) return false;
  }
  return true;
}

// Waits until the PTY is readable or the stop is signalled. True: read.
Result<bool> wait_readable(const PtyReaderInputs& in) {
  for (;;) {
    pollfd fds[2] = {{in.reader.fd(), POLLIN, 0}, {in.stop.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to poll PTY output");
    // Output still waiting is read before a stop is honoured.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

// A read that left the buffer part empty, during a burst of output, is topped up with what
// follows within a short wait: a tool that writes in small pieces (`yes` through a pipe: a few
// hundred bytes a read) would otherwise cost a local write, a wake-up of the output task and
// the work around them for every piece, far more than its bytes. A keystroke's echo waits
// one quiet pause at most.
constexpr auto kTopUpQuiet = std::chrono::microseconds(250);
constexpr auto kTopUpLimit = std::chrono::milliseconds(1);

// More output for the buffer after `n` bytes, while it keeps coming. A failed or empty read
// ends the top-up; the next read sees it again.
std::size_t top_up(PtyReaderInputs& in, std::span<std::uint8_t> buffer, std::size_t n) {
  const auto limit = Clock::now() + kTopUpLimit;
  while (n < buffer.size()) {
    const auto now = Clock::now();
    if (now >= limit) break;
    const auto wait = std::min<Clock::duration>(kTopUpQuiet, limit - now);
    timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())};
    // Little so far: the pause is slept whole, so that one wake-up reads what came in it.
    const bool trickle = n < buffer.size() / 4;
    if (trickle) ::nanosleep(&ts, nullptr);
    timespec none{0, 0};
    pollfd fd{in.reader.fd(), POLLIN, 0};
    if (::ppoll(&fd, 1, trickle ? &none : &ts, nullptr) != 1 || (fd.revents & POLLIN) == 0) break;
    Result<std::size_t> more = in.reader.read(buffer.subspan(n));
    if (!more || *more == 0) break;
    n += *more;
  }
  return n;
}

}  // namespace

Result<void> run_pty_output_reader(PtyReaderInputs in) {
  if (!in.stages) in.stages = std::make_unique<PassThroughStages>();
  std::vector<std::uint8_t> buffer(in.read_max == 0 ? 1 : in.read_max);
  bool first_read_done = false;
  bool local_failed = false;
  for (;;) {
    const bool readable = NIMBOLUX_TRY(wait_readable(in));
    if (!readable) break;
    std::size_t n = NIMBOLUX_TRY(in.reader.read(buffer));
    if (n == 0) break;
    if (n < buffer.size()) n = top_up(in, buffer, n);
    const std::span<const std::uint8_t> chunk(buffer.data(), n);
    if (!first_read_done) {
      write_session_log(in.log, "INFO",
                        "PTY output first read: " + std::to_string(n) + " bytes " +
                            cli::logging::format_byte_classes(chunk));
    }
    OutputSplit split = in.stages->filter(chunk, current_sizes(in));
    if (!first_read_done) {
      write_session_log(in.log, "INFO",
                 "PTY output filtered: local=" + std::to_string(split.local.size()) +
                     " remote=" + std::to_string(split.remote.size()));
    }
    const bool open = NIMBOLUX_TRY(deliver(in, std::move(split), true, local_failed));
    if (!open) return {};
    first_read_done = true;
  }
  // The final flush: what the stages still hold; a closed queue is ignored.
  OutputSplit rest = in.stages->finish(current_sizes(in));
  NIMBOLUX_TRY(deliver(in, std::move(rest), false, local_failed));
  return {};
}

PtyOutputThread start_pty_output_thread(PtyReaderInputs inputs) {
  PtyOutputThread t;
  auto holder = std::make_shared<PtyReaderInputs>(std::move(inputs));
  t.thread = std::thread([holder, finished = t.finished, failed_hard = t.failed_hard] {
    try {
      (void)run_pty_output_reader(std::move(*holder));
    } catch (...) {
      failed_hard->store(true);
    }
    finished->store(true);
  });
  return t;
}

void join_pty_output_thread(PtyOutputThread& t, std::chrono::milliseconds limit,
                            const std::function<void(std::string_view, std::string_view)>& log) {
  auto write = [&](std::string_view level, std::string_view line) { write_session_log(log, level, line); };
  if (!t.thread.joinable()) return;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (t.finished->load()) {
      t.thread.join();
      if (t.failed_hard->load()) write("ERROR", "PTY output thread panicked: reader thread failed");
      return;
    }
    if (Clock::now() >= deadline) {
      t.thread.detach();
      write("WARN", "PTY output thread still blocked after child exit; detaching to restore local terminal");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace nimbolux::relay
