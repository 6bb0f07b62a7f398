// nimbolux_relayed_bench: the relayed session measured end to end. The real
// relay child runs bash in a pseudo-terminal against the test relay, with the
// simulated phone attached; the figures:
//   - output throughput: `cat` of a file and `yes` output in the relayed
//     session (until the phone's screen shows what follows it) as a share of
//     the pacing bound, beside the same `cat` in a plain pseudo-terminal;
//   - the child's CPU time per MiB of that output beside a tmux server's
//     (with a client attached) on the same output, measured in the same run;
//   - the child's resident memory every 100 MB of tool output and its peak,
//     and its peak in a fresh session over `yes` output (many one-cell rows,
//     the shape whose rows cost most beside their bytes);
//   - keystroke → tool latency (the tool stamps each arrival) and tool output
//     → phone screen latency, p50 and p99;
//   - how long a phone's request (heartbeat, directory listing) waits for its
//     answer while the tool does not read a paste, p50 and p99, and how long
//     a heartbeat waits while a 10 MB paste (more than the child holds) sits
//     unread;
//   - an idle child's and a lightly used child's CPU and memory, and those of
//     many lightly used sessions together.
// Also the stamping tool itself: nimbolux_relayed_bench --stamp FILE.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbolux/phone/simulated_phone.hpp"
#include "exec_arrays.hpp"
#include "test_relay_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace phone = nimbolux::phone;
using namespace std::chrono_literals;
using nimbolux::relay::testing::ExecArrays;
using nimbolux::relay::testing::forkpty_exec;
using nimbolux::relay::testing::TestRelayProcess;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kLong = 600s;  // a loaded machine is slow, not stuck
// The child's pacing bucket (its size and refill, bytes of sealed frames).
constexpr double kPacingBytes = 2'097'152;

constexpr const char* kUsage = R"(usage: nimbolux_relayed_bench [options]
The relayed session end to end (the relay child, the test relay and the
simulated phone on this machine); each figure is printed beside its goal.
  --cat-mb N        MiB of text for the cat throughput run (default 64)
  --output-mb N     MiB of output for the memory run (default 1024)
  --yes-mb N        MiB of `yes` output for its own session (default 200)
  --keys N          keystrokes for the latency figures (default 60)
  --sessions N      lightly used sessions side by side (default 10; the goal is for 100)
  --light-seconds N seconds each idle and light figure is measured (default 10)
  --only LIST       only these parts, comma-separated, of: latency,stall,paste,cat,memory,yes,light
  --app PATH        the nimbolux program to measure (default: this build's)
  --tls 1           the relay serves wss:// with a certificate made for the run (as real relays do)
  --help            this text
)";

// CLOCK_MONOTONIC in nanoseconds: the same clock in this process and the tool.
std::int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "nimbolux_relayed_bench: %s\n", why.c_str());
  std::exit(1);
}

// A program on a fresh pseudo-terminal (80 x 24) whose output a thread drains:
// the first 64 KiB are kept (the pairing URL is there), the rest only counted.
class DrainedPty {
 public:
  DrainedPty(std::vector<std::string> argv, const std::vector<std::string>& env) {
    const ExecArrays program(std::move(argv), env.empty() ? std::nullopt : std::optional(env));
    pid_ = forkpty_exec(program, master_, winsize{24, 80, 0, 0});
    if (pid_ < 0) die("forkpty failed");
    reader_ = std::thread([this] { drain(); });
  }
  ~DrainedPty() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }

  pid_t pid() const { return pid_; }
  std::uint64_t bytes() const { return bytes_.load(); }
  bool output_ended() const { return ended_.load(); }
  std::string head() const {
    std::lock_guard lock(mu_);
    return head_;
  }
  void wait_output_end() {
    if (reader_.joinable()) reader_.join();
  }

 private:
  void drain() {
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n <= 0) break;  // EIO once the program and its terminal are gone
      if (bytes_ < 65536) {
        std::lock_guard lock(mu_);
        head_.append(buf.data(), static_cast<std::size_t>(n));
      }
      bytes_ += static_cast<std::uint64_t>(n);
    }
    ended_ = true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::string head_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

std::uint64_t proc_status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// The process's proportional share of resident memory: pages shared with other
// processes (the program's own, its libraries) counted once among them all.
std::uint64_t proc_pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

// User and system CPU seconds of one process (its children not counted), to the
// nanosecond from the process's CPU clock: /proc's clock ticks (10 ms) would make an
// idle child's share of a core over a few seconds move in steps of a tenth of a percent.
double proc_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &t) == 0)
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool any_line_is(const phone::PhoneState& s, std::string_view text) {
  for (const auto& row : s.terminal.screen)
    if (nimbolux::terminal::testing::row_text(row) == text) return true;
  return false;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The stamping tool: raw input; for each byte its arrival time, then a marker
// line whose write time is stamped too. "q" ends it.
int stamp_tool(const char* path) {
  termios raw{};
  ::tcgetattr(0, &raw);
  const termios saved = raw;
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return 1;
  const char ready[] = "STAMP-READY\r\n";
  (void)::write(1, ready, sizeof ready - 1);
  for (int k = 0;; ++k) {
    char c = 0;
    if (::read(0, &c, 1) != 1 || c == 'q') break;
    const std::int64_t arrived = mono_ns();
    char marker[32];
    const int n = std::snprintf(marker, sizeof marker, "M%05d\r\n", k);
    const std::int64_t written = mono_ns();
    (void)::write(1, marker, static_cast<std::size_t>(n));
    std::fprintf(out, "%d %lld %lld\n", k, static_cast<long long>(arrived), static_cast<long long>(written));
    std::fflush(out);
  }
  std::fclose(out);
  ::tcsetattr(0, TCSANOW, &saved);
  return 0;
}

struct Options {
  std::string app = NIMBOLUX_APP;
  std::uint64_t cat_mb = 64;
  std::uint64_t output_mb = 1024;
  std::uint64_t yes_mb = 200;
  int keys = 60;
  int sessions = 10;
  int light_seconds = 10;
  std::string only;  // empty: every part
  bool tls = false;
  fs::path cert;  // with tls: the relay's certificate and its key
  fs::path key;

  std::vector<std::string> relay_args() const {
    if (!tls) return {};
    return {"--tls-cert", cert.string(), "--tls-key", key.string()};
  }
  std::string relay_url(const TestRelayProcess& relay) const {
    return tls ? relay.ws_url("wss", "localhost") : relay.ws_url();
  }

  bool runs(std::string_view part) const {
    if (only.empty()) return true;
    std::string_view rest = only;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == part) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  }
};

// The bytes a tool's output puts on its pseudo-terminal: each newline gains a carriage return.
std::uint64_t pty_bytes_of(std::uint64_t bytes, std::uint64_t newlines) { return bytes + newlines; }

// 80-column numbered text lines up to `mb` MiB; their number.
std::uint64_t write_text_file(const fs::path& path, std::uint64_t mb) {
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t total = mb * 1024 * 1024;
  std::string line;
  std::uint64_t n = 0;
  for (std::uint64_t written = 0; written < total; written += line.size(), ++n) {
    line = "line " + std::to_string(n) + " the quick brown fox jumps over the lazy dog 0123456789 ";
    line.resize(79, '.');
    line += '\n';
    out << line;
  }
  return n;
}

double plain_cat_seconds(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  DrainedPty cat({"/bin/cat", file.string()}, {});
  cat.wait_output_end();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RelayedSession {
 public:
  // `shared`: a relay that several sessions join; none: a relay of its own.
  RelayedSession(const fs::path& dir, const Options& options, TestRelayProcess* shared = nullptr)
      : dir_(dir), relay_(shared != nullptr ? shared : &own_relay_.emplace(options.relay_args())) {
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "home");
    std::ofstream(dir / "home" / ".bashrc") << "PS1='$ '\n";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
                                    "SHELL=/bin/sh", "TERM=xterm-256color", "LANG=C.UTF-8"};
    if (options.tls) env.push_back("SSL_CERT_DIR=" + options.cert.parent_path().string());
    child_.emplace(std::vector<std::string>{options.app, "__relay-session", "shell", "--cmd", "bash", "--project",
                                            (dir / "project").string(), "--relay", options.relay_url(*relay_)},
                   env);
    std::optional<phone::PairingLink> link;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!link) {
      const std::string head = child_->head();
      const auto start = head.find("\x1b]9779;");
      const auto end = start == std::string::npos ? start : head.find('\a', start);
      if (end != std::string::npos) {
        auto parsed = phone::parse_pairing_url(head.substr(start + 7, end - start - 7));
        if (!parsed) die("pairing URL: " + parsed.error().chain());
        link = *parsed;
      } else if (std::chrono::steady_clock::now() > deadline || child_->output_ended()) {
        die("no pairing URL from the child: " + head);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (!relay_->wait_for("joined cli " + link->room)) die("the child did not join the relay");
    // The phone keeps a bounded history, or a gigabyte of output would fill this process.
    phone::PhoneOptions phone_options;
    phone_options.scrollback_rows_kept = 10'000;
    app_.emplace(*link, phone_options);
    if (!app_->connect().ok() || !app_->wait_for_session(60s)) die("the phone got no session");
    if (!app_->send_hello().ok() || !app_->send_resume().ok()) die("hello/resume not sent");
    if (!app_->wait_until([](const phone::PhoneState& s) { return !s.resume_accepted.empty(); }, 60s))
      die("resume not accepted");
    type("\r");
    wait_line("$");
  }
  ~RelayedSession() {
    if (app_) (void)app_->send_input("exit\r");
    if (child_) {
      for (int i = 0; i < 500 && !child_->output_ended(); ++i) std::this_thread::sleep_for(10ms);
    }
  }

  void type(std::string_view keys) {
    if (!app_->send_input(keys).ok()) die("input not sent");
  }
  void wait_line(std::string_view text, std::chrono::seconds limit = kLong) {
    if (!app_->wait_until([&](const phone::PhoneState& s) { return any_line_is(s, text); }, limit))
      die("the phone's screen never showed \"" + std::string(text) + "\":\n" + app_->screen_text());
  }
  const DrainedPty& child() const { return *child_; }
  phone::SimulatedPhone& app() { return *app_; }
  fs::path project() const { return dir_ / "project"; }

 private:
  fs::path dir_;
  std::optional<TestRelayProcess> own_relay_;
  TestRelayProcess* relay_;
  std::optional<DrainedPty> child_;
  std::optional<phone::SimulatedPhone> app_;
};

void latency_figures(RelayedSession& session, const fs::path& self, const Options& options) {
  const fs::path stamps = session.project() / "stamps.txt";
  session.type(self.string() + " --stamp " + stamps.string() + "\r");
  session.wait_line("STAMP-READY");
  std::vector<std::int64_t> sent;
  std::vector<std::int64_t> seen;
  for (int k = 0; k < options.keys; ++k) {
    char marker[16];
    std::snprintf(marker, sizeof marker, "M%05d", k);
    sent.push_back(mono_ns());
    session.type("k");
    session.wait_line(marker);
    seen.push_back(mono_ns());
  }
  session.type("q");
  session.wait_line("$");
  std::vector<double> keystroke_ms;
  std::vector<double> output_ms;
  std::ifstream in(stamps);
  int k = 0;
  long long arrived = 0;
  long long written = 0;
  while (in >> k >> arrived >> written) {
    if (k < 0 || k >= options.keys) continue;
    keystroke_ms.push_back(static_cast<double>(arrived - sent[static_cast<std::size_t>(k)]) / 1e6);
    output_ms.push_back(static_cast<double>(seen[static_cast<std::size_t>(k)] - written) / 1e6);
  }
  std::printf("keystroke -> tool (ms, %zu keys):      p50 %7.2f  p99 %7.2f\n", keystroke_ms.size(),
              percentile(keystroke_ms, 0.5), percentile(keystroke_ms, 0.99));
  std::printf("tool output -> phone screen (ms):     p50 %7.2f  p99 %7.2f\n", percentile(output_ms, 0.5),
              percentile(output_ms, 0.99));
}

// The tool sleeps with a 100 KB paste in front of it (more than its terminal
// holds); the phone's heartbeats and listings meanwhile are timed one by one.
void stalled_tool_figures(RelayedSession& session) {
  session.type("sleep 6; head -c 100000 > /dev/null; echo STALL-$((40+4))\r");
  std::this_thread::sleep_for(300ms);
  std::string paste;
  while (paste.size() < 100'000) paste += std::string(63, 'x') + "\n";
  paste.resize(100'000);
  paste.back() = '\n';
  const auto start = std::chrono::steady_clock::now();
  session.type(paste);
  phone::SimulatedPhone& app = session.app();
  const auto metadata = app.state().cli_metadata;
  const std::string project_id = metadata && metadata->project_id ? *metadata->project_id : "";
  std::vector<double> waits_ms;
  while (std::chrono::steady_clock::now() - start < 4s) {
    const std::uint64_t beats = app.state().heartbeats;
    auto sent = std::chrono::steady_clock::now();
    if (!app.send_heartbeat().ok()) die("heartbeat not sent");
    if (!app.wait_until([&](const phone::PhoneState& s) { return s.heartbeats > beats; }, 30s))
      die("a heartbeat went unanswered while the tool did not read");
    waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    nimbolux::protocol::request_op::ListDirectory list;
    list.path = ".";
    sent = std::chrono::steady_clock::now();
    auto id = app.send_workspace_request(project_id, nimbolux::protocol::WorkspaceRequest{list});
    if (!id.ok() || !app.await_workspace_response(*id, 30s).ok())
      die("a listing went unanswered while the tool did not read");
    waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(20ms);
  }
  session.wait_line("STALL-44");
  std::printf("phone request while the tool does not read (ms, %zu): p50 %7.2f  p99 %7.2f (goal p99 < 50)\n",
              waits_ms.size(), percentile(waits_ms, 0.5), percentile(waits_ms, 0.99));
}

// 10 MB pasted in pieces of a megabyte, as the phone sends a large paste,
// while the tool reads nothing: the child holds what it may and refuses the
// rest; heartbeats are timed meanwhile. Then the tool reads, and the phone
// sends again what it has not seen acknowledged until all of it is.
void large_paste_figure(RelayedSession& session) {
  const fs::path go = session.project() / "paste-go";
  session.type("stty -echo; while [ ! -e " + go.string() + " ]; do sleep 0.05; done; head -c 10000000 > /dev/null;"
               " stty echo; echo PASTE-$((40+5))\r");
  std::this_thread::sleep_for(300ms);
  phone::SimulatedPhone& app = session.app();
  std::string piece;
  while (piece.size() < 1'000'000) piece += std::string(63, 'y') + "\n";
  piece.resize(1'000'000);
  std::uint64_t last = 0;
  for (int i = 0; i < 10; ++i) {
    auto sent = app.send_input(piece);
    if (!sent.ok()) die("paste not sent");
    last = *sent;
  }
  std::vector<double> waits_ms;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {
    const std::uint64_t beats = app.state().heartbeats;
    const auto sent = std::chrono::steady_clock::now();
    if (!app.send_heartbeat().ok()) die("heartbeat not sent");
    if (!app.wait_until([&](const phone::PhoneState& s) { return s.heartbeats > beats; }, 60s))
      die("a heartbeat went unanswered while a large paste sat unread");
    waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(20ms);
  }
  std::ofstream(go).put('\n');
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!app.wait_until([&](const phone::PhoneState& s) { return s.last_input_ack >= last; }, 2s)) {
    if (std::chrono::steady_clock::now() > deadline) die("the large paste was never acknowledged in full");
    if (!app.resend_unacknowledged().ok()) die("paste not sent again");
  }
  session.wait_line("PASTE-45");
  std::printf("heartbeat while 10 MB of paste sit unread (ms, %zu): p50 %7.2f  p99 %7.2f (goal p99 < 50)\n",
              waits_ms.size(), percentile(waits_ms, 0.5), percentile(waits_ms, 0.99));
}

// One run of a tool's output in the relayed session: its wall time until the
// phone shows the marker after it, the frame bytes the phone received and the
// child's CPU seconds.
struct RelayedRun {
  double seconds = 0;
  std::uint64_t wire_bytes = 0;
  double cpu_seconds = 0;
};

RelayedRun relayed_run(RelayedSession& session, const std::string& command, std::string_view marker) {
  const pid_t pid = session.child().pid();
  const std::uint64_t wire0 = session.app().state().wire_bytes;
  const double cpu0 = proc_cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  session.type(command + "\r");
  session.wait_line(marker);
  RelayedRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu_seconds = proc_cpu_seconds(pid) - cpu0;
  run.wire_bytes = session.app().state().wire_bytes - wire0;
  return run;
}

// The same output in a tmux session with a client attached (80 x 24): the
// server's CPU seconds over it. Nothing when tmux is not installed.
std::optional<double> tmux_cpu_seconds(const fs::path& dir, const std::string& command) {
  if (::access("/usr/bin/tmux", X_OK) != 0) return std::nullopt;
  const std::string socket = (dir / "tmux.sock").string();
  const std::string tmux = "/usr/bin/tmux -S " + socket;
  // The pane waits for "go", runs the command, then signals "done".
  const std::string pane = tmux + " wait-for go; " + command + "; " + tmux + " wait-for -S done; exec sleep 600";
  DrainedPty client({"/usr/bin/tmux", "-S", socket, "-f", "/dev/null", "new-session", "-x", "80", "-y", "24", pane},
                    {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "SHELL=/bin/sh", "TERM=xterm-256color",
                     "LANG=C.UTF-8"});
  pid_t server = 0;
  for (int i = 0; i < 500 && server <= 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::FILE* p = ::popen((tmux + " display-message -p '#{pid}' 2>/dev/null").c_str(), "r");
    if (p == nullptr) continue;
    char text[32] = {};
    if (std::fgets(text, sizeof text, p) != nullptr) server = static_cast<pid_t>(std::atoi(text));
    ::pclose(p);
  }
  if (server <= 0) die("the tmux server did not start");
  const double cpu0 = proc_cpu_seconds(server);
  if (std::system((tmux + " wait-for -S go").c_str()) != 0 || std::system((tmux + " wait-for done").c_str()) != 0)
    die("tmux wait-for failed");
  const double cpu = proc_cpu_seconds(server) - cpu0;
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
  return cpu;
}

// Throughput as a share of the pacing bound (the fastest the bucket lets this
// run's frames out, its first full bucket counted), and CPU per MiB beside tmux's.
void pacing_and_cpu_figures(std::string_view what, const RelayedRun& run, std::uint64_t pty_bytes,
                            std::optional<double> tmux_cpu) {
  const double mib = static_cast<double>(pty_bytes) / kMiB;
  const double per_pty_byte = static_cast<double>(run.wire_bytes) / static_cast<double>(pty_bytes);
  const double bound_s = std::max(0.0, static_cast<double>(run.wire_bytes) - kPacingBytes) / kPacingBytes;
  std::printf("%s relayed: %.1f MiB on the PTY in %.2f s = %.2f MiB/s; %.3f frame bytes per PTY byte\n",
              std::string(what).c_str(), mib, run.seconds, mib / run.seconds, per_pty_byte);
  if (bound_s > 0) {
    std::printf("%s share of the pacing bound (%.2f MiB/s, %.2f s): %.2f (goal >= 0.90)\n", std::string(what).c_str(),
                kPacingBytes / per_pty_byte / kMiB, bound_s + 0.0, bound_s / run.seconds);
  } else {
    std::printf("%s share of the pacing bound: n/a (its frames fit the first burst)\n", std::string(what).c_str());
  }
  std::printf("%s relay child CPU: %.3f s per MiB (%.2f s)", std::string(what).c_str(), run.cpu_seconds / mib,
              run.cpu_seconds);
  if (tmux_cpu) {
    std::printf("; tmux server %.3f s per MiB -> %.2fx (goal <= 1x)\n", *tmux_cpu / mib,
                *tmux_cpu > 0 ? run.cpu_seconds / *tmux_cpu : 0.0);
  } else {
    std::printf("; tmux not installed, no baseline\n");
  }
}

void throughput_figures(RelayedSession& session, const fs::path& file, std::uint64_t lines, const Options& options,
                        double plain_s) {
  const RelayedRun run = relayed_run(session, "cat " + file.string() + "; echo CAT-$((40+2))", "CAT-42");
  const double mb = static_cast<double>(options.cat_mb);
  std::printf("cat %llu MiB, plain pseudo-terminal:     %8.1f MiB/s (%.2f s)\n",
              static_cast<unsigned long long>(options.cat_mb), mb / plain_s, plain_s);
  std::printf("cat %llu MiB, relayed with the phone:    %8.1f MiB/s (%.2f s)\n",
              static_cast<unsigned long long>(options.cat_mb), mb / run.seconds, run.seconds);
  std::printf("relayed / plain:                      %8.2f (goal >= 0.50)\n", plain_s / run.seconds);
  const auto tmux = tmux_cpu_seconds(file.parent_path(), "cat " + file.string());
  pacing_and_cpu_figures("cat", run, pty_bytes_of(fs::file_size(file), lines), tmux);
}

// Resident memory in MiB: the whole, the anonymous part (heap, stacks) and the
// file-backed part (the program and its libraries).
std::string rss_figure(pid_t pid) {
  char text[96];
  std::snprintf(text, sizeof text, "%6.1f MiB (anon %5.1f, file %5.1f)",
                static_cast<double>(proc_status_kib(pid, "VmRSS:")) / 1024,
                static_cast<double>(proc_status_kib(pid, "RssAnon:")) / 1024,
                static_cast<double>(proc_status_kib(pid, "RssFile:")) / 1024);
  return text;
}

void memory_figures(RelayedSession& session, const Options& options) {
  const pid_t pid = session.child().pid();
  const std::uint64_t base = session.child().bytes();
  const std::uint64_t total = options.output_mb * 1024 * 1024;
  std::printf("relay child RSS after the cat:            %s, peak %.1f MiB\n", rss_figure(pid).c_str(),
              static_cast<double>(proc_status_kib(pid, "VmHWM:")) / 1024);
  // The byte count cuts the last line short: the marker gets a line of its own.
  session.type("yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " + std::to_string(total) +
               "; echo; echo OUT-$((40+3))\r");
  std::uint64_t next = 100;
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (next <= options.output_mb && std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t out_mb = (session.child().bytes() - base) / (1024 * 1024);
    if (out_mb >= next) {
      std::printf("relay child RSS after %5llu MiB of output: %s\n", static_cast<unsigned long long>(next),
                  rss_figure(pid).c_str());
      next += 100;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  session.wait_line("OUT-43");
  std::printf("relay child RSS at the end:               %s\n", rss_figure(pid).c_str());
  std::printf("relay child peak RSS after %llu MiB:   %6.1f MiB (goal <= 64)\n",
              static_cast<unsigned long long>(options.output_mb),
              static_cast<double>(proc_status_kib(pid, "VmHWM:")) / 1024);
}

// A session of its own: the peak belongs to this shape alone.
void yes_figures(const fs::path& dir, const Options& options) {
  RelayedSession session(dir, options);
  const pid_t pid = session.child().pid();
  const std::uint64_t bytes = options.yes_mb * 1024 * 1024;
  const std::string yes = "yes | head -c " + std::to_string(bytes);
  const RelayedRun run = relayed_run(session, yes + "; echo YES-$((40+3))", "YES-43");
  std::printf("relay child RSS after `yes` output:       %s\n", rss_figure(pid).c_str());
  std::printf("relay child peak RSS, `yes` %4llu MiB:    %6.1f MiB (goal <= 64)\n",
              static_cast<unsigned long long>(options.yes_mb),
              static_cast<double>(proc_status_kib(pid, "VmHWM:")) / 1024);
  const auto tmux = tmux_cpu_seconds(dir, yes);
  pacing_and_cpu_figures("yes", run, pty_bytes_of(bytes, bytes / 2), tmux);
}

// Sessions at a prompt typed into a key a second (a letter echoed, then erased).
void type_a_key_a_second(std::vector<RelayedSession*> sessions, int seconds) {
  for (int k = 0; k < seconds; ++k) {
    for (RelayedSession* s : sessions) s->type(k % 2 == 0 ? "x" : "\x7f");
    std::this_thread::sleep_for(1s);
  }
}

double share_of_a_core(const std::vector<pid_t>& pids, const std::function<void()>& meanwhile) {
  double cpu0 = 0;
  for (pid_t p : pids) cpu0 += proc_cpu_seconds(p);
  const auto start = std::chrono::steady_clock::now();
  meanwhile();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = 0;
  for (pid_t p : pids) cpu += proc_cpu_seconds(p);
  return (cpu - cpu0) / wall;
}

// An idle child and a lightly used one, then many lightly used sessions on one relay.
void light_figures(const fs::path& dir, const Options& options) {
  const int seconds = options.light_seconds;
  {
    RelayedSession session(dir / "idle", options);
    const pid_t pid = session.child().pid();
    std::this_thread::sleep_for(2s);  // the start's own work done
    const double idle = share_of_a_core({pid}, [&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
    std::printf("idle child at a prompt (%d s):        %6.2f %% of a core, RSS %s, PSS %.1f MiB, %llu threads "
                "(goal <= 0.3 %%, <= 10 MiB)\n",
                seconds, idle * 100, rss_figure(pid).c_str(), static_cast<double>(proc_pss_kib(pid)) / 1024,
                static_cast<unsigned long long>(proc_status_kib(pid, "Threads:")));
    const double light = share_of_a_core({pid}, [&] { type_a_key_a_second({&session}, seconds); });
    std::printf("child typed a key a second (%d s):    %6.2f %% of a core, RSS %s (goal <= 0.3 %%, <= 10 MiB)\n",
                seconds, light * 100, rss_figure(pid).c_str());
  }
  TestRelayProcess relay(options.relay_args());
  std::vector<std::unique_ptr<RelayedSession>> owned;
  std::vector<RelayedSession*> sessions;
  std::vector<pid_t> pids;
  for (int i = 0; i < options.sessions; ++i) {
    owned.push_back(std::make_unique<RelayedSession>(dir / ("light-" + std::to_string(i)), options, &relay));
    sessions.push_back(owned.back().get());
    pids.push_back(owned.back()->child().pid());
  }
  std::this_thread::sleep_for(2s);
  const double cores = share_of_a_core(pids, [&] { type_a_key_a_second(sessions, seconds); });
  double rss_mib = 0;
  double pss_mib = 0;
  std::vector<double> rss_each;
  std::vector<double> pss_each;
  for (pid_t p : pids) {
    rss_each.push_back(static_cast<double>(proc_status_kib(p, "VmRSS:")) / 1024);
    pss_each.push_back(static_cast<double>(proc_pss_kib(p)) / 1024);
    rss_mib += rss_each.back();
    pss_mib += pss_each.back();
  }
  const double n = options.sessions;
  // The memory goal is what the children use together: the PSS sum splits each shared page among the
  // processes that map it; the RSS sum counts a shared page once in every child.
  std::printf("%d sessions, a key a second each (%d s): %.3f cores (goal <= %.3f)\n", options.sessions, seconds, cores,
              0.5 * n / 100);
  std::printf("  memory of the children together, PSS sum: %.0f MiB (goal <= %.0f MiB)\n", pss_mib, 1024 * n / 100);
  std::printf("  RSS sum (shared pages counted in every child): %.0f MiB\n", rss_mib);
  std::printf("  one child, median: RSS %.1f MiB (goal <= 10 MiB), PSS %.1f MiB\n", percentile(rss_each, 0.5),
              percentile(pss_each, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--stamp") return stamp_tool(argv[2]);
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) die("option " + std::string(name) + " needs a value (--help lists them)");
    const std::string_view text = argv[i + 1];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--cat-mb") options.cat_mb = value;
    else if (name == "--output-mb") options.output_mb = value;
    else if (name == "--yes-mb") options.yes_mb = value;
    else if (name == "--keys") options.keys = static_cast<int>(value);
    else if (name == "--sessions") options.sessions = static_cast<int>(value);
    else if (name == "--light-seconds") options.light_seconds = static_cast<int>(value);
    else if (name == "--only") options.only = text;
    else if (name == "--app") options.app = text;
    else if (name == "--tls") options.tls = value != 0;
    else die("unknown option " + std::string(name) + " (--help lists them)");
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path self = fs::canonical("/proc/self/exe");
  std::string pattern = (fs::temp_directory_path() / "nimbolux-relayed-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  if (options.tls) {
    // The phone (this process) and every child trust the run's own certificate, found by its hash
    // in a folder of its own, as a user's relay's root is found in the system's folder.
    fs::create_directories(dir / "trusted");
    options.cert = dir / "trusted" / "cert.pem";
    options.key = dir / "key.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                                options.key.string() + " -out " + options.cert.string() +
                                " >/dev/null 2>&1 && openssl rehash " + options.cert.parent_path().string();
    if (std::system(command.c_str()) != 0) die("openssl could not make the relay's certificate");
    ::setenv("SSL_CERT_DIR", options.cert.parent_path().c_str(), 1);
    std::printf("the relay serves wss:// (a certificate made for this run)\n");
  }
  if (options.runs("latency") || options.runs("stall") || options.runs("paste") || options.runs("cat") || options.runs("memory")) {
    const fs::path file = dir / "cat.txt";
    const std::uint64_t lines = options.runs("cat") ? write_text_file(file, options.cat_mb) : 0;
    const double plain_s = options.runs("cat") ? plain_cat_seconds(file) : 0;
    RelayedSession session(dir / "session", options);
    std::printf("relayed session (test relay and simulated phone on this machine):\n");
    std::printf("relay child RSS once paired:              %s\n", rss_figure(session.child().pid()).c_str());
    if (options.runs("latency")) latency_figures(session, self, options);
    if (options.runs("stall")) stalled_tool_figures(session);
    if (options.runs("paste")) large_paste_figure(session);
    if (options.runs("cat")) throughput_figures(session, file, lines, options, plain_s);
    if (options.runs("memory")) memory_figures(session, options);
  }
  if (options.runs("yes")) yes_figures(dir / "yes-session", options);
  if (options.runs("light")) light_figures(dir / "light", options);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
