/*
 * Runs two periodic loops until their token is cancelled: one redraws the terminal status bar, the
 * other samples process status on the blocking pool and sends it to a channel. Both sleep until
 * the ticker's next tick and take that tick before working. The sampling loop also ends when a
 * send fails, while an unwanted or failed sample merely waits for the next tick.
 */
#include "nimbolux/relay/session/status_tasks.hpp"

#include "nimbolux/relay/local/cli_status.hpp"
#include "nimbolux/relay/engine/interval.hpp"

namespace nimbolux::relay {

namespace {

Awaitable<void> cli_status_task_impl(BlockingPool& pool, Sender<protocol::CliStatus>& tx,
                                     std::string process_name, std::optional<std::uint32_t> tool_pid,
                                     CancelToken token, CliStatusTaskOptions options) {
  std::function<protocol::CliStatus()> sample = std::move(options.sample);
  if (!sample) {
    // The default sampler captures its arguments by value, since it later runs on a pool thread.
    sample = [process_name, tool_pid] { return process_stats::collect_cli_status(tool_pid, process_name); };
  }
  IntervalTicker ticker(options.period, Clock::now());
  for (;;) {
    const auto when = ticker.next_tick();
    const bool due = co_await sleep_until(when, token);
    if (!due) co_return;
    ticker.take(Clock::now());
    // Asked before the job is queued, so an unwanted sample costs no pool work.
    if (options.wanted && !options.wanted()) continue;
    // Exceptions become an empty result inside the job, so one failed sample skips a tick instead
    // of ending the task.
    std::function<std::optional<protocol::CliStatus>()> job = [sample]() -> std::optional<protocol::CliStatus> {
      try {
        return sample();
      } catch (...) {
        return std::nullopt;
      }
    };
    auto pending = run_blocking(pool, std::move(job));
    auto status = co_await std::move(pending);
    if (!status) continue;
    auto sending = tx.async_send(std::move(*status));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

}  // namespace

Awaitable<void> status_bar_task(const std::function<WorkMode()>& current_mode, TerminalStatusBar& bar,
                                WindowSize initial, const TerminalChromeTitleContext& context, CancelToken token,
                                Clock::duration period) {
  IntervalTicker ticker(period, Clock::now());
  for (;;) {
    const auto when = ticker.next_tick();
    const bool due = co_await sleep_until(when, token);
    if (!due) co_return;
    ticker.take(Clock::now());
    // The mode is fetched again at each tick, so a switch shows at the next redraw.
    chrome::render_terminal_chrome_for_status_bar(current_mode(), bar, initial, context);
  }
}

Awaitable<void> cli_status_task(BlockingPool& pool, Sender<protocol::CliStatus>& tx, std::string process_name,
                                std::optional<std::uint32_t> tool_pid, CancelToken token,
                                CliStatusTaskOptions options) {
  return cli_status_task_impl(pool, tx, std::move(process_name), tool_pid, std::move(token), std::move(options));
}

}  // namespace nimbolux::relay
