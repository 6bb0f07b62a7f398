// The relay child as the phone meets it: the real program against the test
// relay, paired with the simulated phone tool, while its tool stops reading,
// while its own standard output loses its reader, and when it is told to end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_relay_process.hpp"

namespace nimbolux::relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TestRelayProcess;
using SteadyClock = std::chrono::steady_clock;

// Generous: the machine running the tests may be busy.
constexpr auto kWait = 30s;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ChildDir {
 public:
  ChildDir() {
    std::string pattern = (fs::temp_directory_path() / "nimbolux-relay-child-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    fs::create_directories(project());
    fs::create_directories(path_ / "home");
  }
  ~ChildDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path project() const { return path_ / "project"; }
  std::string log() const { return file_text(project() / ".nimbolux" / "cli.log"); }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (path_ / "home").string(),
            "XDG_CONFIG_HOME=" + (path_ / "home" / ".config").string(), "SHELL=/bin/sh", "TERM=xterm-256color",
            "LANG=C.UTF-8"};
  }

 private:
  fs::path path_;
};

// A program's output, read with deadlines.
class Output {
 public:
  explicit Output(ChildProcess& child) : child_(child) {}
  // Reads until `text` appears after what earlier waits consumed; consumes up to it.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = kWait) {
    const auto deadline = SteadyClock::now() + limit;
    for (;;) {
      if (const auto at = seen_.find(text, from_); at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      if (!child_.read_more(seen_, deadline)) return false;
    }
  }
  const std::string& seen() const { return seen_; }
  // The rest of the next line that begins with `prefix`.
  std::optional<std::string> line_after(std::string_view prefix, std::chrono::milliseconds limit = kWait) {
    if (!wait_for(prefix, limit) || !wait_for("\n", limit)) return std::nullopt;
    const auto start = seen_.rfind(prefix, from_) + prefix.size();
    return seen_.substr(start, from_ - 1 - start);
  }

 private:
  ChildProcess& child_;
  std::string seen_;
  std::size_t from_ = 0;
};

// `nimbolux __relay-session tool sh --cmd /bin/sh -- -c SCRIPT` on pipes (no terminal),
// its pairing URL read from its output, and the simulated phone paired with it.
class RelayedTool {
 public:
  RelayedTool(const std::string& script, std::vector<std::string> phone_args = {})
      : child_(NIMBOLUX_APP,
               {"__relay-session", "tool", "sh", "--cmd", "/bin/sh", "--project", dir_.project().string(), "--relay",
                relay_.ws_url(), "--", "-c", script},
               dir_.env()),
        child_out_(child_) {
    if (!child_out_.wait_for("\x1b]9779;")) return;
    if (!child_out_.wait_for("\a")) return;
    const std::string& seen = child_out_.seen();
    const auto start = seen.find("\x1b]9779;") + 7;
    const std::string url = seen.substr(start, seen.find('\a', start) - start);
    std::vector<std::string> args{"--pairing-url", url};
    args.insert(args.end(), phone_args.begin(), phone_args.end());
    phone_.emplace(NIMBOLUX_SIM_PHONE, args);
    phone_out_.emplace(*phone_);
    paired_ = phone_out_->wait_for("paired\n") && phone_out_->wait_for("resume accepted");
  }

  ~RelayedTool() {
    stop_drain_ = true;
    if (drain_.joinable()) drain_.join();
  }

  bool paired() const { return paired_; }
  // Reads and drops the child's output from now on, as a terminal would show it.
  void drain_child_output() {
    drain_ = std::thread([this] {
      std::string sink;
      while (!stop_drain_) {
        (void)child_.read_more(sink, SteadyClock::now() + 100ms);
        sink.clear();
      }
    });
  }
  ChildProcess& child() { return child_; }
  Output& child_output() { return child_out_; }
  Output& phone() { return *phone_out_; }
  void type(const std::string& line) { ASSERT_TRUE(phone_->write_line(line)); }
  const ChildDir& dir() const { return dir_; }
  TestRelayProcess& relay() { return relay_; }

 private:
  ChildDir dir_;
  TestRelayProcess relay_;
  ChildProcess child_;
  Output child_out_;
  std::optional<ChildProcess> phone_;
  std::optional<Output> phone_out_;
  bool paired_ = false;
  std::atomic<bool> stop_drain_{false};
  std::thread drain_;
};

// Live processes whose command line is exactly `command` (words separated by single blanks).
int processes_running(const std::string& command) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = file_text(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    const std::string status = file_text(entry.path() / "status");
    if (status.find("State:\tZ") != std::string::npos) continue;
    if (cmdline == command + " ") ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(RelayChild, AToolThatDoesNotReadLeavesTheLinkServed) {
  // The tool reads nothing for a while; a 100 KB paste fills its terminal.
  RelayedTool session("sleep 8; head -c 100000 > pasted; echo READ-$((40+2)); sleep 30");
  ASSERT_TRUE(session.paired()) << session.child_output().seen();
  session.drain_child_output();
  session.type("/paste 100000");
  const auto sent = SteadyClock::now();
  session.type("/heartbeat");
  ASSERT_TRUE(session.phone().wait_for("heartbeat answered", 4s)) << "the heartbeat waited for the tool";
  session.type("/list .");
  ASSERT_TRUE(session.phone().wait_for("workspace_response", 4s)) << "the listing waited for the tool";
  EXPECT_LT(SteadyClock::now() - sent, 6s);
  // Once the tool reads, it gets the whole paste, once, in order.
  ASSERT_TRUE(session.phone().wait_for("READ-42"));
  const std::string pasted = file_text(session.dir().project() / "pasted");
  ASSERT_EQ(pasted.size(), 100'000u);
  EXPECT_EQ(pasted.substr(0, 64), std::string(63, 'x') + "\n");
  EXPECT_EQ(session.dir().log().find("reconnecting transport"), std::string::npos) << session.dir().log();
}

TEST(RelayChild, AClosedStandardOutputLeavesThePhonesScreenLive) {
  RelayedTool session("exec sh");
  ASSERT_TRUE(session.paired()) << session.child_output().seen();
  session.child().close_output();
  for (int i = 0; i < 3; ++i) {
    session.type("echo LINE-$((40+" + std::to_string(i) + "))");
    ASSERT_TRUE(session.phone().wait_for("LINE-" + std::to_string(40 + i))) << session.dir().log();
  }
  const std::string log = session.dir().log();
  const std::string line = "failed to write PTY output to stdout; the local terminal gets no more output";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
}

TEST(RelayChild, SigtermAndSighupEndTheToolsGroupAndTellThePhone) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    // A job that ignores the terminal's hang-up, as a daemonising tool's would.
    const std::string job = "sleep 300." + std::to_string(::getpid()) + std::to_string(c.signal);
    RelayedTool session("trap '' HUP; (trap '' HUP; exec " + job + ") & echo STARTED; cat > /dev/null");
    ASSERT_TRUE(session.paired()) << session.child_output().seen();
    ASSERT_TRUE(session.phone().wait_for("STARTED"));
    ASSERT_TRUE(eventually([&] { return processes_running(job) == 1; }));
    ::kill(session.child().pid(), c.signal);
    EXPECT_TRUE(session.phone().wait_for("process_exit")) << session.dir().log();
    // As a process the signal ended: the desktop and scripts see how it went.
    EXPECT_EQ(session.child().wait_exit(15s), 128 + c.signal) << session.dir().log();
    EXPECT_TRUE(eventually([&] { return processes_running(job) == 0; }, 5s)) << job << " outlived the child";
    EXPECT_NE(session.dir().log().find(std::string("received ") + c.name + "; ending /bin/sh"), std::string::npos)
        << session.dir().log();
  }
}

TEST(RelayChild, TheExitCodeReachesAPhoneThatIsBackWithinTheWait) {
  RelayedTool session("while [ ! -e go ]; do sleep 0.05; done; exit 7", {"--keep-going", "1"});
  ASSERT_TRUE(session.paired()) << session.child_output().seen();
  // The relay goes away; the tool ends meanwhile; the relay and the phone come back.
  ASSERT_TRUE(session.relay().command("stop"));
  ASSERT_TRUE(session.phone().wait_for("closed:"));
  std::ofstream(session.dir().project() / "go") << "";
  ASSERT_TRUE(eventually([&] { return session.dir().log().find("exited: Exited with code 7") != std::string::npos; }));
  ASSERT_TRUE(session.relay().command("start"));
  // The relay admits the phone only into a room whose desktop side is there.
  ASSERT_TRUE(eventually([&] { return session.relay().count("joined cli") >= 2; }, 15s)) << session.dir().log();
  session.type("/reconnect");
  ASSERT_TRUE(session.phone().wait_for("paired again"));
  session.type("/resume");
  EXPECT_TRUE(session.phone().wait_for("process_exit 7", 15s)) << session.dir().log();
  EXPECT_EQ(session.child().wait_exit(15s), 7) << session.dir().log();
}

TEST(RelayChild, APhoneBackWithTheSameKeysGetsNoPatchBeforeItsResumeIsAnswered) {
  RelayedTool session("while :; do echo tick; sleep 0.05; done", {"--keep-going", "1"});
  ASSERT_TRUE(session.paired()) << session.child_output().seen();
  session.drain_child_output();
  ASSERT_TRUE(session.phone().wait_for("tick"));
  session.type("/reconnect");
  ASSERT_TRUE(session.phone().wait_for("paired again"));
  const auto patches = [&] {
    session.type("/received terminal_patch_v2");
    auto n = session.phone().line_after("received terminal_patch_v2 ");
    return n ? std::stoul(*n) : 0ul;
  };
  std::this_thread::sleep_for(500ms);
  const unsigned long before = patches();
  std::this_thread::sleep_for(1500ms);  // thirty lines of output meanwhile
  EXPECT_EQ(patches(), before) << "patches reached a phone that had not resumed";
  session.type("/resume");
  ASSERT_TRUE(session.phone().wait_for("resume accepted"));
  EXPECT_TRUE(eventually([&] { return patches() > before; }));
}

}  // namespace
}  // namespace nimbolux::relay
