#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/relay/engine/session.hpp"
#include "nimbolux/result.hpp"
#include "window_module.hpp"

namespace {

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

// Started by the desktop, the child writes its failure in the window's language, as it writes the
// failure itself; on a command line it keeps the one prefix scripts look for.
const char* relay_error_prefix() {
  namespace gb = nimbolux::cli::gui_bridge;
  if (gb::gui_session_id() && gb::gui_language() == nimbolux::cli::CliLanguage::Chinese) return "中继会话出错: ";
  return "relay session error: ";
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  if (argc > 1 && std::strcmp(argv[1], "__relay-session") == 0) {
    std::vector<std::string> args(argv + 2, argv + argc);
    auto run = nimbolux::relay::run_relay_child(args);
    if (!run.ok()) {
      std::fprintf(stderr, "%s%s\n", relay_error_prefix(), run.error().chain().c_str());
      return 1;
    }
    return *run;  // the tool's own end, as a shell reports it
  }
  return nimbolux::desktop::run_window_module();
}
