// The PTY output reader thread: the only reader of the tool's pseudo-terminal.
// Each chunk passes the output stages, which split it three ways, written in
// this order: query replies back into the PTY, the local part to standard
// output, the remote part as a PTY event for the output task.
//
//   PtyOutputThread t = start_pty_output_thread(std::move(inputs));
//   ...tool exited, master closed...
//   stop.signal();                    // a reader that still sees no end wakes up
//   join_pty_output_thread(t);        // at most 2 s, then detached
//
// The thread waits with poll() on the PTY and a stop eventfd: closing the
// master does not end a read on the reader's own descriptor when something
// else (a shell's job) still holds the slave, so the bounded join needs a
// wake of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/result.hpp"
#include "nimbolux/workspace/pty_session.hpp"
#include "nimbolux/workspace/unique_fd.hpp"

namespace nimbolux::relay {

// What the stages make of one chunk.
struct OutputSplit {
  std::vector<std::uint8_t> replies;  // answers to the tool's own terminal queries
  std::vector<std::uint8_t> local;    // for the child's own terminal
  std::vector<std::uint8_t> remote;   // for the phone
};

// The sizes the stages see on each pass.
struct StageSizes {
  std::uint16_t pty_cols = 0;
  std::uint16_t pty_rows = 0;
  std::uint16_t host_rows = 0;
};

// The welcome normaliser, the mouse-mode tracker and the local output filter
// in one seam.
class OutputStages {
 public:
  virtual ~OutputStages() = default;
  virtual OutputSplit filter(std::span<const std::uint8_t> chunk, const StageSizes& sizes) = 0;
  // At the end of the output: what the stages still hold and may deliver.
  virtual OutputSplit finish(const StageSizes& sizes) = 0;
};

// Every byte to both sides, no replies.
class PassThroughStages final : public OutputStages {
 public:
  OutputSplit filter(std::span<const std::uint8_t> chunk, const StageSizes& sizes) override;
  OutputSplit finish(const StageSizes& sizes) override;
};

// An eventfd that wakes the reader for good.
class ReaderStop {
 public:
  ReaderStop();
  void signal() const;
  int fd() const { return fd_->get(); }

 private:
  std::shared_ptr<workspace::UniqueFd> fd_;
};

using PtyWriterSlot = Guarded<std::optional<workspace::PtyWriter>>;

struct PtyReaderInputs {
  workspace::PtyReader reader{workspace::UniqueFd()};
  ReaderStop stop;
  std::shared_ptr<PtyWriterSlot> pty_writer;
  Sender<PtyEvent> events;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_cols;
  std::shared_ptr<std::atomic<std::uint16_t>> remote_rows;
  std::unique_ptr<OutputStages> stages;  // none: pass-through
  std::size_t read_max = 8192;
  // The local part; empty: standard output under its lock.
  std::function<Result<void>(std::span<const std::uint8_t>)> write_local;
  // Told about every chunk written locally (the status bar).
  std::function<void(std::span<const std::uint8_t>)> observe_local;
  // The host rows outside pipe mode; empty: standard output's window rows, else 0.
  std::function<std::uint16_t()> host_rows;
  bool pipe_mode = false;
  std::function<void(std::string_view level, std::string_view line)> log;
};

// The thread's body: runs until the end of the output, the stop, an error or
// a closed PTY-event queue (which ends it quietly).
Result<void> run_pty_output_reader(PtyReaderInputs inputs);

struct PtyOutputThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failed_hard = std::make_shared<std::atomic<bool>>(false);
};

PtyOutputThread start_pty_output_thread(PtyReaderInputs inputs);

// Waits at most `limit` (checking every 20 ms): joined when finished, else
// detached with a WARN line. An error of the thread is discarded.
void join_pty_output_thread(PtyOutputThread& thread, std::chrono::milliseconds limit = std::chrono::seconds(2),
                            const std::function<void(std::string_view, std::string_view)>& log = {});

}  // namespace nimbolux::relay
