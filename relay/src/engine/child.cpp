// The relay child's entry: process preparation, arguments, one runtime.
#include <malloc.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "nimbolux/cli/args.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/relay/engine/session.hpp"

namespace nimbolux::relay {

Result<int> run_relay_child(std::span<const std::string> args) {
  cli::gui_bridge::init_gui_relay_state_reporter();
  cli::gui_bridge::init_gui_workspace_terminal_bridge();
  const cli::CliLanguage language = cli::language_from_system_locale();

  auto parsed = cli::parse_relay_args(args, language);
  if (!parsed.ok()) return fail(Error(parsed.error().text).context("failed to parse relay arguments"));
  cli::Cli line = std::move(parsed).value();
  if (!line.command) return fail("no subcommand provided");
  auto target = cli::TargetCommand::from_command(std::move(*line.command));
  if (!target.ok()) return fail(std::move(target).error());
  if (!target->relay) return fail("relay session requires --relay <url>");
  std::string relay_url = target->relay->url;

  // Before any thread exists. One allocator arena: with an arena per thread
  // (or two), rows freed on one thread leave holes the next thread's rows do
  // not fill, and resident memory stays far above what the bounded stores
  // hold. A fixed mmap threshold: large short-lived buffers (output batches,
  // sealed frames) go back to the system when freed instead of raising the
  // threshold and leaving holes in the heap.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::optional<Runtime> runtime;
  try {
    // Two task threads, whatever the core count: the output task's feeds leave one free for
    // the input side (with one, a phone's keystroke waits behind a feed of fast output), and
    // every further thread is only more hand-offs between threads (and idle memory) for a
    // child that runs one session.
    // Blocking work, up to 8 threads made as needed: the tool's wait for the whole session,
    // workspace requests side by side, CLI status.
    runtime.emplace(2, 8);
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("failed to build the asynchronous runtime for the relay session"));
  }
  auto session = [target = std::move(*target), relay_url = std::move(relay_url),
                  blocking = &runtime->blocking_pool()](CancelToken) mutable {
    return run_secure_pty_relay(std::move(target), std::move(relay_url), *blocking);
  };
  Result<int> result = runtime->block_on(std::move(session));
  runtime->shutdown();
  // The process ends right after this: the desktop should still see the last state.
  cli::gui_bridge::flush_gui_relay_state(std::chrono::milliseconds(1000));
  return result;
}

}  // namespace nimbolux::relay
