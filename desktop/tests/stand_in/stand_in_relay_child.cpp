// A relay child for the session manager's tests: it takes the command line
// the desktop gives a real relay child, reads the five link variables and
// talks to the desktop through the real reporter, shared-shell bridge and
// pairing side channel. What it does comes from its relay argument,
// "stand-in:" followed by comma-separated steps run in order (also as the path of a ws:// URL, such as
// "ws://127.0.0.1:1/stand-in:url=0", for the page's fields that take relay addresses only):
//
//   url=N / osc=N / file=N   after N ms publish the pairing URL (both ways / output / file)
//   other-file=N             after N ms write another URL to the pairing-URL file
//   state=NAME               report a relay state (wait, syncing, paired, error)
//   sleep=N                  wait N ms
//   nohup                    ignore SIGHUP from here on
//   serve                    until standard input ends or "quit": answer each input line
//                            with "got:LINE" and serve shared-shell commands (attach starts
//                            shell "w1", input comes back as its output, close ends it)
//   stall                    stop reading anything, for good
//   stall-link               take the shared-shell link with a raw socket, say "ready", never read
//   exit=K                   end with status K
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"
#include "nimbolux/cli/pairing_side_channel.hpp"

namespace gb = nimbolux::cli::gui_bridge;
namespace pairing = nimbolux::cli::relay::pairing;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::optional<gb::LinkAddress> env_address(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : gb::parse_link_address(v);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

gb::GuiRelayState state_named(const std::string& name) {
  if (name == "syncing") return gb::GuiRelayState::Syncing;
  if (name == "paired") return gb::GuiRelayState::Paired;
  if (name == "error") return gb::GuiRelayState::Error;
  return gb::GuiRelayState::Wait;
}

struct Child {
  std::string kind = "shell";
  std::filesystem::path project = std::filesystem::current_path();
  std::string script;
  std::unique_ptr<gb::RelayStateReporter> reporter;
  std::unique_ptr<gb::SharedShellBridge> bridge;
  bool shell_running = false;

  std::string url() const { return "nimbolux://pair?relay=ws%3A%2F%2Fstand-in&room=r1&pubkey=pk&token=tk&kind=" + kind; }

  void serve_command(const gb::GuiWorkspaceTerminalCommand& c) {
    using C = gb::GuiWorkspaceTerminalCommand;
    if (std::holds_alternative<C::Attach>(c.value) && !shell_running) {
      shell_running = true;
      bridge->publish({gb::GuiWorkspaceTerminalEvent::Started{"w1"}});
    } else if (const auto* in = std::get_if<C::Input>(&c.value); in != nullptr && shell_running) {
      bridge->publish({gb::GuiWorkspaceTerminalEvent::Output{"w1", in->bytes}});
    } else if (std::holds_alternative<C::Close>(c.value) && shell_running) {
      shell_running = false;
      bridge->publish({gb::GuiWorkspaceTerminalEvent::Exit{"w1", 0}});
    }
  }

  void serve() {
    std::string line;
    for (;;) {
      while (bridge) {
        auto c = bridge->try_recv();
        if (!c) break;
        serve_command(*c);
      }
      pollfd pfd{0, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\r' || buf[i] == '\n') {
          if (line == "quit") return;
          if (!line.empty()) std::printf("got:%s\r\n", line.c_str());
          std::fflush(stdout);
          line.clear();
        } else {
          line += buf[i];
        }
      }
    }
  }

  void stall_link() {
    auto addr = env_address(gb::kEnvTerminalAddr);
    if (!addr) return;
    const int fd = ::socket(addr->storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->length) != 0) return;
    auto line = gb::encode_gui_workspace_terminal_line(env_or_empty(gb::kEnvTerminalToken),
                                                       {gb::GuiWorkspaceTerminalEvent{gb::GuiWorkspaceTerminalEvent::Ready{}}});
    if (line.ok()) (void)::send(fd, line->data(), line->size(), MSG_NOSIGNAL);
    for (;;) sleep_ms(1000);  // never reads: the desktop's writes must give up by themselves
  }

  int run() {
    for (const auto& step : split(script, ',')) {
      const auto eq = step.find('=');
      const std::string op = step.substr(0, eq);
      const std::string arg = eq == std::string::npos ? std::string() : step.substr(eq + 1);
      if (op == "url" || op == "osc" || op == "file") {
        sleep_ms(std::atol(arg.c_str()));
        if (op != "file") pairing::emit_pairing_url_for_gui(url());
        if (op != "osc") {
          auto k = nimbolux::cli::SessionKind::make(kind);
          if (k.ok()) pairing::write_gui_pairing_url_file(project, *k, url());
        }
      } else if (op == "other-file") {
        sleep_ms(std::atol(arg.c_str()));
        auto k = nimbolux::cli::SessionKind::make(kind);
        if (k.ok()) pairing::write_gui_pairing_url_file(project, *k, url() + "&other=1");
      } else if (op == "state" && reporter) {
        reporter->publish(state_named(arg), std::nullopt, std::nullopt, std::nullopt);
      } else if (op == "sleep") {
        sleep_ms(std::atol(arg.c_str()));
      } else if (op == "nohup") {
        ::signal(SIGHUP, SIG_IGN);
      } else if (op == "serve") {
        serve();
      } else if (op == "stall") {
        for (;;) sleep_ms(1000);
      } else if (op == "stall-link") {
        stall_link();
      } else if (op == "exit") {
        return std::atoi(arg.c_str());
      }
    }
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Child child;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 1) child.kind = args[i] == "tool" && args.size() > 2 ? args[2] : args[i];
    if (args[i] == "--project" && i + 1 < args.size()) child.project = args[i + 1];
    if (args[i] == "--relay" && i + 1 < args.size()) child.script = args[i + 1];
  }
  if (const auto at = child.script.find("stand-in:"); at != std::string::npos) child.script = child.script.substr(at + 9);
  // What the desktop gave it, for the tests to compare.
  std::string joined;
  for (const auto& a : args) joined += a + "|";
  std::printf("stand-in %s\r\nargv:%s\r\nsid:%s;cwd:%s\r\n", child.kind.c_str(), joined.c_str(),
              env_or_empty(gb::kEnvSessionId).c_str(), std::filesystem::current_path().c_str());
  std::fflush(stdout);
  if (auto addr = env_address(gb::kEnvStateAddr); addr && !env_or_empty(gb::kEnvStateToken).empty()) {
    child.reporter = std::make_unique<gb::RelayStateReporter>(*addr, env_or_empty(gb::kEnvStateToken));
  }
  const bool stalls_link = child.script.find("stall-link") != std::string::npos;
  if (auto addr = env_address(gb::kEnvTerminalAddr); addr && !stalls_link) {
    child.bridge = std::make_unique<gb::SharedShellBridge>(*addr, env_or_empty(gb::kEnvTerminalToken),
                                                         env_or_empty(gb::kEnvTerminalKey));
  }
  return child.run();
}
