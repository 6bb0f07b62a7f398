// The two periodic tasks of the session's own terminal and status: the
// status-bar task renders the window-title chrome every second; the CLI
// status task samples the tool's CPU and memory every three seconds on the
// blocking pool and hands each sample to the output task. Both take their
// first tick at once and never catch up on missed ticks (IntervalTicker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nimbolux/protocol/terminal_records.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/local/chrome.hpp"

namespace nimbolux::relay {

inline constexpr std::chrono::seconds kStatusBarPeriod{1};

// Until cancelled: every tick renders the chrome for the current mode with
// the session's initial window size (the terminal's own size wins).
Awaitable<void> status_bar_task(const std::function<WorkMode()>& current_mode, TerminalStatusBar& bar,
                                WindowSize initial, const TerminalChromeTitleContext& context, CancelToken token,
                                Clock::duration period = kStatusBarPeriod);

struct CliStatusTaskOptions {
  Clock::duration period = std::chrono::seconds(3);
  // One sample; collect_cli_status(tool_pid, name) when empty. A sample that
  // throws loses that tick only.
  std::function<protocol::CliStatus()> sample;
  // Whether a status can reach a phone now; empty: always. A tick without one
  // lists no processes (the output task would drop its status unsent).
  std::function<bool()> wanted;
};

// Sends a sample every period, waiting while the queue is full; ends when
// the receiving side is gone or the token is cancelled.
Awaitable<void> cli_status_task(BlockingPool& pool, Sender<protocol::CliStatus>& tx, std::string process_name,
                                std::optional<std::uint32_t> tool_pid, CancelToken token,
                                CliStatusTaskOptions options = {});

}  // namespace nimbolux::relay
