#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "nimbolux/cli/args.hpp"
#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/i18n.hpp"
#include "app.hpp"
#include "nimbolux/result.hpp"

namespace {

using nimbolux::Error;
using nimbolux::Result;
namespace cli = nimbolux::cli;

// The relay child up to the point where the relayed session would start.
// A help or version request is a refusal like any other: the desktop shows
// whatever the child prints in the session's tab, and the child must not
// look like a session that ended normally.
Result<void> relay_child(std::span<const std::string> args, cli::CliLanguage language) {
  auto parsed = cli::parse_relay_args(args, language);
  if (!parsed.ok()) {
    return nimbolux::fail(Error(parsed.error().text).context("failed to parse relay arguments"));
  }
  cli::Cli line = std::move(parsed).value();
  if (!line.command) return nimbolux::fail("no subcommand provided");
  auto target = cli::TargetCommand::from_command(std::move(*line.command));
  if (!target.ok()) return nimbolux::fail(std::move(target).error());
  if (!target->relay) return nimbolux::fail("relay session requires --relay <url>");
  return nimbolux::fail("the relayed session is not available in this build yet");
}

// A write to a closed pipe is an error for the writer, never the end of the
// process; descriptors 0-2 always exist, so nothing opened later takes their place.
void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  if (argc > 1 && std::strcmp(argv[1], "__relay-session") == 0) {
    std::vector<std::string> args(argv + 2, argv + argc);
    auto run = relay_child(args, cli::language_from_system_locale());
    if (!run.ok()) {
      std::fprintf(stderr, "relay session error: %s\n", run.error().chain().c_str());
      return 1;
    }
    return 0;
  }
  return nimbolux::desktop::run();
}
