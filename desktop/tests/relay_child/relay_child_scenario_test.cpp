// The relay child as a person or the desktop runs it: the real program in a
// pseudo-terminal against the test relay, up to the moment a phone would join.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/testing/gui_bridge_test_listener.hpp"
#include "nimbolux/phone/simulated_phone.hpp"
#include "exec_arrays.hpp"
#include "preview_images.hpp"
#include "test_relay_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nimbolux::relay::testing::ExecArrays;
using nimbolux::relay::testing::forkpty_exec;
using nimbolux::relay::testing::TestRelayProcess;
namespace gb = nimbolux::cli::gui_bridge;
namespace phone = nimbolux::phone;
namespace protocol = nimbolux::protocol;

// Generous: the machine running the tests may be busy.
constexpr auto kWait = 30s;

class ScenarioDir {
 public:
  ScenarioDir() {
    std::string pattern = (fs::temp_directory_path() / "nimbolux-scenario-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    fs::create_directories(path_ / "project");
    fs::create_directories(path_ / "home");
  }
  ~ScenarioDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path project() const { return path_ / "project"; }
  fs::path home() const { return path_ / "home"; }
  fs::path nimbolux_dir() const { return project() / ".nimbolux"; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// `nimbolux __relay-session ...` with its standard streams on a fresh
// pseudo-terminal and only the environment given.
class ChildInPty {
 public:
  ChildInPty(const std::vector<std::string>& args, const std::vector<std::string>& env,
             winsize size = winsize{24, 80, 0, 0}) {
    std::vector<std::string> argv{NIMBOLUX_APP, "__relay-session"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ExecArrays program(std::move(argv), env);
    pid_ = forkpty_exec(program, master_, size);
  }
  ~ChildInPty() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  ChildInPty(const ChildInPty&) = delete;
  ChildInPty& operator=(const ChildInPty&) = delete;

  pid_t pid() const { return pid_; }

  // Reads until `text` has appeared in the output, the output ends or the time is up.
  bool wait_for_output(std::string_view text, Clock::duration limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // The same for output that arrives from byte `from` on.
  bool wait_for_output_after(std::size_t from, std::string_view text, Clock::duration limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(text, from) == std::string::npos) {
      if (!read_some(deadline)) return output_.find(text, from) != std::string::npos;
    }
    return true;
  }

  // The exit status once the child has ended (its output read to the end).
  std::optional<int> wait_exit(Clock::duration limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (read_some(deadline)) {
    }
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(10'000);
    }
    return status_;
  }

  void type(std::string_view keys) { (void)::write(master_, keys.data(), keys.size()); }
  const std::string& output() const { return output_; }
  int master() const { return master_; }

 private:
  // False when the output ended or the deadline passed.
  bool read_some(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child and its terminal are gone
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

std::vector<std::string> child_env(const ScenarioDir& dir, const std::string& lang = "C.UTF-8") {
  return {"PATH=/usr/bin:/bin", "HOME=" + dir.home().string(),
          "XDG_CONFIG_HOME=" + (dir.home() / ".config").string(), "SHELL=/bin/sh", "TERM=xterm-256color",
          "LANG=" + lang};
}

std::vector<std::string> shell_args(const ScenarioDir& dir, const std::string& relay_url) {
  return {"shell", "--project", dir.project().string(), "--relay", relay_url};
}

// The URL of the pairing escape sequence ESC ] 9779 ; URL BEL.
std::optional<std::string> pairing_url_in(const std::string& output) {
  const auto start = output.find("\x1b]9779;");
  if (start == std::string::npos) return std::nullopt;
  const auto end = output.find('\a', start);
  if (end == std::string::npos) return std::nullopt;
  return output.substr(start + 7, end - start - 7);
}

// Polls the file until it holds `text`.
bool eventually_in_file(const fs::path& path, std::string_view text, Clock::duration limit = kWait) {
  const auto deadline = Clock::now() + limit;
  while (read_file(path).find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    ::usleep(20'000);
  }
  return true;
}

std::string room_of(const std::string& pairing_url) {
  const auto start = pairing_url.find("&room=") + 6;
  return pairing_url.substr(start, pairing_url.find('&', start) - start);
}

// `bash` with a private startup file, so that the prompt is known and plain,
// and whatever more the scenario puts into it.
std::vector<std::string> bash_env(const ScenarioDir& dir, const std::string& lang = "C.UTF-8",
                                  const std::string& bashrc = "") {
  std::vector<std::string> env = child_env(dir, lang);
  std::ofstream(dir.home() / ".bashrc") << "PS1='$ '\n" << bashrc;
  return env;
}

// The desktop's relay-state listener: the child reports to it once a phone is accepted.
const std::string kStateToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The variables of a child that the desktop started for its tab `session_id`
// and whose relay states it hears on `listener` (without a session id when empty).
std::vector<std::string> desktop_env(gb::testing::Listener& listener, const std::string& session_id = "") {
  std::vector<std::string> env{"NIMBOLUX_GUI_STATE_ADDR=" + listener.address(),
                               "NIMBOLUX_GUI_STATE_TOKEN=" + kStateToken};
  if (!session_id.empty()) env.push_back("NIMBOLUX_GUI_SESSION_ID=" + session_id);
  return env;
}

// What a scenario's child runs, and with what around it:
//   ChildSetup().run({"shell"}).with_env(desktop_env(listener, "tab-1"))
struct ChildSetup {
  std::vector<std::string> tool{"shell", "--cmd", "bash"};  // before --project and --relay
  std::vector<std::string> env;                               // added to bash_env's
  std::string lang = "C.UTF-8";
  std::string bashrc;  // more lines of bash's startup file
  winsize size{24, 80, 0, 0};

  ChildSetup& run(std::vector<std::string> words) { tool = std::move(words); return *this; }
  ChildSetup& with_env(std::vector<std::string> more) { env = std::move(more); return *this; }
  ChildSetup& in_locale(std::string name) { lang = std::move(name); return *this; }
  ChildSetup& with_bashrc(std::string lines) { bashrc = std::move(lines); return *this; }
  ChildSetup& sized(winsize terminal) { size = terminal; return *this; }
};

// How far the phone gets before the scenario goes on: its sealed session;
// then its hello answered; then its resume accepted.
enum class PhoneUntil { session, hello_answered, resumed };

// One relayed session as a scenario meets it: the child in a pseudo-terminal
// against the relay, its pairing link read and its room joined, and then a
// phone that pairs through the link.
//
//   TestRelayProcess relay;
//   Scenario s(relay);
//   ASSERT_TRUE(s.start());
//   ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
//   s.app().send_input("exit\r");
class Scenario {
 public:
  explicit Scenario(TestRelayProcess& relay) : relay_(relay) {}

  ::testing::AssertionResult start(const ChildSetup& setup = {}) {
    std::vector<std::string> args = setup.tool;
    for (const std::string& a : {std::string("--project"), dir.project().string(), std::string("--relay"),
                                 relay_.ws_url()})
      args.push_back(a);
    std::vector<std::string> env = bash_env(dir, setup.lang, setup.bashrc);
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    child_.emplace(args, env, setup.size);
    if (!child_->wait_for_output("\a")) return ::testing::AssertionFailure() << "no pairing URL: " << child_->output();
    auto parsed = phone::parse_pairing_url(pairing_url_in(child_->output()).value_or(""));
    if (!parsed.ok()) return ::testing::AssertionFailure() << "pairing URL: " << parsed.error().chain();
    link = *parsed;
    if (!relay_.wait_for("joined cli " + link.room, kWait))
      return ::testing::AssertionFailure() << "the child never joined its room: " << child_->output();
    return ::testing::AssertionSuccess();
  }

  // The phone of the pairing link, made at the first call.
  phone::SimulatedPhone& app(phone::PhoneOptions options = {}) {
    if (!app_) app_.emplace(link, std::move(options));
    return *app_;
  }

  ::testing::AssertionResult phone_joins(PhoneUntil until, phone::PhoneOptions options = {}) {
    phone::SimulatedPhone& p = app(std::move(options));
    if (!p.connect().ok() || !p.wait_for_session(kWait))
      return ::testing::AssertionFailure() << "no sealed session: " << child_->output();
    if (until == PhoneUntil::session) return ::testing::AssertionSuccess();
    if (!p.send_hello().ok() ||
        !p.wait_until([](const phone::PhoneState& s) { return s.hello_ack.has_value(); }, kWait))
      return ::testing::AssertionFailure() << "hello not answered: " << child_->output();
    if (until == PhoneUntil::hello_answered) return ::testing::AssertionSuccess();
    if (!p.send_resume().ok() ||
        !p.wait_until([](const phone::PhoneState& s) { return !s.resume_accepted.empty(); }, kWait))
      return ::testing::AssertionFailure() << "resume not accepted: " << child_->output();
    return ::testing::AssertionSuccess();
  }

  ChildInPty& child() { return *child_; }
  fs::path log_file() const { return dir.nimbolux_dir() / "cli.log"; }
  std::string log() const { return read_file(log_file()); }

  ScenarioDir dir;
  phone::PairingLink link;

 private:
  TestRelayProcess& relay_;
  std::optional<ChildInPty> child_;
  std::optional<phone::SimulatedPhone> app_;  // gone before the child
};

TEST(RelayChildScenario, IncompatibleRelaysStopTheChildWithTheUpgradeMessage) {
  struct Case {
    std::string health;
    std::string lang;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","version":"0.0.9","protocol_version":0})", "C.UTF-8",
       "relay session error: Upgrade the relay server: 0.0.9 (unsupported relay protocol 0)"},
      {R"({"status":"ok","version":"0.0.9","protocol_version":0})", "zh_CN.UTF-8",
       "relay session error: 请升级 relay server: 0.0.9 (unsupported relay protocol 0)"},
      {R"({"status":"ok","version":"0.3.0","protocol_version":2,"min_cli_version":"0.2.0"})", "C.UTF-8",
       "relay session error: Upgrade nimbolux CLI: nimbolux CLI 0.1.3 requires at least 0.2.0 (server 0.3.0)"},
      {R"({"status":"ok","version":"0.3.0","protocol_version":2})", "zh_CN.UTF-8",
       "relay session error: 请升级 nimbolux CLI: nimbolux CLI 0.1.3 requires at least unknown (server 0.3.0)"},
  };
  TestRelayProcess relay;
  ASSERT_GT(relay.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health + " " + c.lang);
    ASSERT_TRUE(relay.command("health 200 " + c.health));
    ScenarioDir dir;
    ChildInPty child(shell_args(dir, relay.ws_url()), child_env(dir, c.lang));
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_NE(child.output().find(c.message), std::string::npos) << child.output();
    EXPECT_FALSE(fs::exists(dir.nimbolux_dir() / "session_shell.json"));
    EXPECT_EQ(relay.count("joined cli"), 0u);
  }
}

TEST(RelayChildScenario, ARelayThatIsDownEndsTheChildBeforeAnySessionFile) {
  // Health unreachable is no reason to stop; the refused connection is.
  TestRelayProcess relay;
  ASSERT_TRUE(relay.command("stop"));
  ScenarioDir dir;
  ChildInPty child(shell_args(dir, relay.ws_url()), child_env(dir));
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_NE(child.output().find("relay session error: initial relay connection failed; /bin/sh was not started. "
                                "Start or check the relay, then run nimbolux again: failed to connect relay ws://"),
            std::string::npos)
      << child.output();
  EXPECT_FALSE(fs::exists(dir.nimbolux_dir() / "session_shell.json"));
}

TEST(RelayChildScenario, TheChildPublishesThePairingUrlRejoinsTheSameRoomAndEndsOnARelayError) {
  // A health endpoint answering 404 does not stop the session.
  TestRelayProcess relay({"--health-status", "404"});
  ASSERT_GT(relay.port(), 0);
  ScenarioDir dir;
  ChildInPty child(shell_args(dir, relay.ws_url()), child_env(dir));
  ASSERT_TRUE(child.wait_for_output("\a")) << child.output();
  const auto url = pairing_url_in(child.output());
  ASSERT_TRUE(url) << child.output();
  EXPECT_TRUE(url->starts_with("nimbolux://pair?relay=ws%3A%2F%2F127.0.0.1%3A")) << *url;
  const std::string room = room_of(*url);
  ASSERT_TRUE(relay.wait_for("joined cli " + room, kWait));

  const fs::path session_file = dir.nimbolux_dir() / "session_shell.json";
  const fs::path url_file = dir.nimbolux_dir() / "pairing_url_shell.txt";
  const fs::path png = dir.nimbolux_dir() / "pairing" / ("shell-" + room + ".png");
  // The files follow the escape sequence: the image's path is the last thing printed.
  ASSERT_TRUE(child.wait_for_output(".png")) << child.output();
  EXPECT_EQ(mode_of(session_file), 0600u);
  EXPECT_NE(read_file(session_file).find(room), std::string::npos);
  EXPECT_EQ(mode_of(url_file), 0600u);
  EXPECT_EQ(read_file(url_file), *url);
  // Started by hand (no desktop session): the QR image is written for the person at the terminal.
  EXPECT_EQ(mode_of(png), 0600u);
  EXPECT_NE(child.output().find(png.string()), std::string::npos) << child.output();
  const std::string log = read_file(dir.nimbolux_dir() / "cli.log");
  EXPECT_NE(log.find("INFO nimbolux: secure pairing URL:"), std::string::npos) << log;
  EXPECT_EQ(log.find("nimbolux://"), std::string::npos) << log;
  const auto token_at = url->find("&token=") + 7;
  EXPECT_EQ(log.find(url->substr(token_at, url->find('&', token_at) - token_at)), std::string::npos) << log;

  // The relay drops the child: it rejoins the same room after about a second.
  const auto dropped = Clock::now();
  ASSERT_TRUE(relay.command("drop cli"));
  ASSERT_TRUE(relay.wait_for("joined cli " + room, kWait));
  EXPECT_GE(Clock::now() - dropped, 900ms);
  EXPECT_EQ(read_file(url_file), *url);
  EXPECT_TRUE(eventually_in_file(dir.nimbolux_dir() / "cli.log", "reconnected to relay while waiting for app join"));
  EXPECT_NE(read_file(dir.nimbolux_dir() / "cli.log")
                .find("WARN nimbolux: relay transport closed before app joined; reconnecting and keeping pairing QR active"),
            std::string::npos);

  ASSERT_TRUE(relay.command("error cli rate_limited slow down"));
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_NE(child.output().find("relay session error: relay rejected connection (rate_limited retryable): slow down"),
            std::string::npos)
      << child.output();
}

TEST(RelayChildScenario, MissingProjectFoldersAreMadePrivateWhateverTheUmask) {
  TestRelayProcess relay;
  ScenarioDir dir;
  const fs::path project = dir.project() / "new" / "deeper";
  const mode_t before = ::umask(0);
  ChildInPty child({"shell", "--project", project.string(), "--relay", relay.ws_url()}, child_env(dir));
  ::umask(before);
  ASSERT_TRUE(child.wait_for_output("\a")) << child.output();
  EXPECT_EQ(mode_of(dir.project() / "new"), 0700u);
  EXPECT_EQ(mode_of(project), 0700u);
  EXPECT_EQ(mode_of(project / ".nimbolux"), 0700u);
  child.type("\x03");
  EXPECT_EQ(child.wait_exit(), 1);
}

TEST(RelayChildScenario, CtrlCWhileWaitingForThePhoneCancels) {
  TestRelayProcess relay;
  ScenarioDir dir;
  std::vector<std::string> env = child_env(dir);
  // A desktop-launched child: the desktop shows the QR code, so no image is written.
  env.push_back("NIMBOLUX_GUI_SESSION_ID=tab-7");
  ChildInPty child(shell_args(dir, relay.ws_url()), env);
  ASSERT_TRUE(child.wait_for_output("\a")) << child.output();
  const auto url = pairing_url_in(child.output());
  ASSERT_TRUE(url);
  EXPECT_TRUE(eventually_in_file(dir.nimbolux_dir() / "pairing_url_shell_tab-7.txt", *url));
  child.type("\x03");
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_FALSE(fs::exists(dir.nimbolux_dir() / "pairing"));
  EXPECT_NE(child.output().find("relay session error: cancelled by user"), std::string::npos) << child.output();
}

TEST(RelayChildScenario, AValidPhoneEstablishesTheSecureSession) {
  TestRelayProcess relay;
  gb::testing::Listener desktop;
  Scenario s(relay);
  ASSERT_TRUE(s.start(ChildSetup().run({"shell"}).with_env(desktop_env(desktop, "tab-9"))));
  ASSERT_TRUE(s.phone_joins(PhoneUntil::session));
  ChildInPty& child = s.child();
  const ScenarioDir& dir = s.dir;

  auto peer = desktop.accept(kWait);
  ASSERT_TRUE(peer) << child.output();
  auto line = peer->read_line(kWait);
  ASSERT_TRUE(line) << child.output();
  auto envelope = gb::decode_gui_relay_state_line(*line);
  ASSERT_TRUE(envelope.ok()) << *line;
  EXPECT_EQ(envelope->token, kStateToken);
  EXPECT_EQ(envelope->snapshot.state, gb::GuiRelayState::Syncing);

  // The session runner takes over from here: the phone's keys reach the shell, which ends the session.
  ASSERT_TRUE(s.app().send_input("exit\r").ok());
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  EXPECT_NE(read_file(dir.nimbolux_dir() / "cli.log").find("INFO nimbolux: secure session established gui_session=tab-9"),
            std::string::npos);
  const std::string recent = read_file(dir.home() / ".config" / "nimbolux" / "recent.json");
  EXPECT_NE(recent.find(dir.project().string()), std::string::npos) << recent;
  EXPECT_NE(recent.find(relay.ws_url()), std::string::npos) << recent;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RelayChildScenario, BadFramesBeforePairingAreIgnoredAndARealPhoneStillPairs) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start(ChildSetup().run({"shell"})));
  ChildInPty& child = s.child();
  const auto& link = s.link;

  // Anyone who knows the room: frames that do not decode, a peer that is no
  // phone, a phone without a salt, and a phone that does not know the token.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(relay.command("send cli c1"));
  protocol::FramePeerJoined as_cli;
  as_cli.role = protocol::Role::cli;
  ASSERT_TRUE(relay.command("send cli " + hex_of(protocol::encode_frame(protocol::OuterFrame{as_cli}))));
  phone::SimulatedPhone stranger(link);
  auto no_salt = phone::app_join_frame(link, stranger.identity());
  no_salt.connection_salt.reset();
  ASSERT_TRUE(stranger.connect_with(no_salt).ok());
  ASSERT_TRUE(relay.wait_for("joined app " + link.room, kWait));
  auto wrong_proof = phone::app_join_frame(link, stranger.identity());
  (*wrong_proof.pairing_token_proof)[0] ^= 1;
  ASSERT_TRUE(stranger.connect_with(wrong_proof).ok());
  ASSERT_TRUE(relay.wait_for("joined app " + link.room, kWait));

  const fs::path log_file = s.log_file();
  EXPECT_TRUE(eventually_in_file(log_file, "further refused relay frames are not logged while waiting for app join"));
  EXPECT_FALSE(child.wait_exit(1s).has_value()) << child.output();
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("WARN nimbolux: ignoring relay frame while waiting for app join: failed to decode relay frame"),
            std::string::npos)
      << log;
  // Bounded: a stranger cannot fill the log.
  EXPECT_EQ(occurrences(log, "ignoring relay frame while waiting for app join"), 16u) << log;
  EXPECT_EQ(log.find("secure session established"), std::string::npos);

  // The real phone still pairs, and the session runs to its end.
  ASSERT_TRUE(s.phone_joins(PhoneUntil::session));
  ASSERT_TRUE(s.app().send_input("exit\r").ok());
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  EXPECT_NE(read_file(log_file).find("secure session established"), std::string::npos);
}

bool any_line_is(const phone::PhoneState& s, std::string_view text) {
  const auto lines = s.screen_lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(RelayChildScenario, APairedPhoneDrivesTheShellToItsEnd) {
  TestRelayProcess relay;
  Scenario s(relay);
  const ScenarioDir& dir = s.dir;
  std::ofstream(dir.project() / "notes.txt") << "n";
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& st) { return st.received.count("terminal_snapshot_v2") != 0; },
                             kWait));

  // A keystroke line reaches the shell; its output reaches the phone's screen.
  auto typed = app.send_input("echo hi\r");
  ASSERT_TRUE(typed.ok());
  EXPECT_TRUE(app.wait_until([](const phone::PhoneState& s) { return any_line_is(s, "hi"); }, kWait))
      << app.screen_text();
  const std::uint64_t seq = *typed;
  EXPECT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.last_input_ack >= seq; }, kWait));

  // The same input again under its number is acknowledged, not written twice.
  auto counted = app.send_input("echo once >> count.txt\r");
  ASSERT_TRUE(counted.ok());
  ASSERT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.last_input_ack >= *counted; }, kWait));
  const std::size_t acks = app.state().input_acks.size();
  const std::string stream = app.state().input_stream_id;
  const std::string again = "echo once >> count.txt\r";
  ASSERT_TRUE(app.send(protocol::PlainMsg(protocol::InputEventV2{
                           stream, *counted, std::vector<std::uint8_t>(again.begin(), again.end())}))
                  .ok());
  EXPECT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.input_acks.size() > acks; }, kWait));

  // The workspace answers over the same channel.
  const auto metadata = app.state().cli_metadata;
  ASSERT_TRUE(metadata && metadata->project_id);
  auto request = app.send_workspace_request(
      *metadata->project_id, protocol::request_op::ListDirectory{.path = "", .offset = 0, .limit = 100});
  ASSERT_TRUE(request.ok());
  auto response = app.await_workspace_response(*request, kWait);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  const auto* listed = std::get_if<protocol::WorkspaceResponse>(&response->result);
  ASSERT_NE(listed, nullptr);

  // A job left in the background does not outlive the session.
  ASSERT_TRUE(app.send_input("set +m; sleep 300 & echo $! > job.pid\r").ok());
  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_TRUE(app.wait_until([](const phone::PhoneState& s) { return s.process_exit.has_value(); }, kWait));
  const auto exit = app.state().process_exit;
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  EXPECT_EQ(read_file(dir.project() / "count.txt"), "once\n");
  const pid_t job = static_cast<pid_t>(std::stol("0" + read_file(dir.project() / "job.pid")));
  ASSERT_GT(job, 0);
  const bool job_gone = ::kill(job, 0) != 0 || read_file("/proc/" + std::to_string(job) + "/stat").find(") Z") !=
                                                     std::string::npos;
  EXPECT_TRUE(job_gone);
  if (!job_gone) ::kill(job, SIGKILL);
  const std::string log = read_file(dir.nimbolux_dir() / "cli.log");
  EXPECT_NE(log.find("child process bash exited: Success"), std::string::npos) << log;
  EXPECT_NE(log.find("workspace_request op=list_directory"), std::string::npos) << log;
}

// The relay saw the child's connection to the room end with a normal WebSocket close.
void expect_closed_cleanly(TestRelayProcess& relay, const std::string& room) {
  const auto ended = relay.wait_for("closed cli " + room, kWait);
  EXPECT_EQ(ended.value_or("no close frame"), "closed cli " + room + " 1000");
  EXPECT_TRUE(relay.wait_for("left cli " + room, kWait));
  EXPECT_EQ(relay.count("cut cli " + room), 0u);
}

// However the tool ends, the child sends the process exit, closes its one
// connection with a WebSocket close and never joins the room again; in a row,
// so that a rejoin racing the end would show.
TEST(RelayChildScenario, EverySessionEndClosesTheConnectionAndNothingRejoins) {
  TestRelayProcess relay;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("session " + std::to_string(run));
    Scenario s(relay);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.phone_joins(PhoneUntil::hello_answered));
    ASSERT_TRUE(s.app().send_input("exit\r").ok());
    EXPECT_TRUE(s.app().wait_until([](const phone::PhoneState& st) { return st.process_exit.has_value(); }, kWait));
    EXPECT_EQ(s.child().wait_exit(), 0) << s.child().output();

    expect_closed_cleanly(relay, s.link.room);
    EXPECT_EQ(relay.count("joined cli " + s.link.room), 0u) << "the child joined again after the exit";
    const std::string log = s.log();
    EXPECT_EQ(log.find("reconnected to relay"), std::string::npos) << log;
  }
}

bool any_shell_line_is(const phone::PhoneState& s, std::string_view text) {
  const auto lines = s.shell_screen_lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(RelayChildScenario, ThePhoneOpensTypesIntoAndClosesTheSharedShell) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));  // the hello offers the terminal streams
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& st) { return st.cli_metadata.has_value(); }, kWait));

  // Opened through the workspace, the shell shows up as the second terminal.
  auto created = app.send_workspace_request(*app.state().cli_metadata->project_id,
                                            protocol::request_op::ShellCreate{.cols = 80, .rows = 24});
  ASSERT_TRUE(created.ok());
  auto response = app.await_workspace_response(*created, kWait);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  ASSERT_NE(std::get_if<protocol::WorkspaceResponse>(&response->result), nullptr);
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& s) { return s.shell_terminal.has_snapshot; }, kWait))
      << child.output();

  auto typed = app.send_shell_input("echo h$((5-4))i\r");
  ASSERT_TRUE(typed.ok());
  EXPECT_TRUE(app.wait_until([](const phone::PhoneState& s) { return any_shell_line_is(s, "h1i"); }, kWait));
  EXPECT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.last_shell_input_ack >= *typed; }, kWait));
  // The tool's own screen is another terminal.
  EXPECT_FALSE(app.state().screen_contains("h1i")) << app.screen_text();

  ASSERT_TRUE(app.send_shell_close().ok());
  EXPECT_TRUE(app.wait_until([](const phone::PhoneState& s) { return s.shell_exit.has_value(); }, kWait));

  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  for (const auto& e : app.state().errors) EXPECT_FALSE(e.starts_with("apply to the shared shell")) << e;
}

// The desktop's side panel drives the same shared shell through its own link: its commands
// reach the child as they come (the child waits for them rather than polling) and the shell's
// start and output come back.
TEST(RelayChildScenario, TheDesktopsCommandsDriveTheSharedShellThroughItsLink) {
  using Cmd = gb::GuiWorkspaceTerminalCommand;
  using Ev = gb::GuiWorkspaceTerminalEvent;
  const std::string token(64, 'e');
  const std::string key(64, '7');
  gb::testing::Listener desktop;
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start(ChildSetup().with_env({std::string(gb::kEnvTerminalAddr) + "=" + desktop.address(),
                                             std::string(gb::kEnvTerminalToken) + "=" + token,
                                             std::string(gb::kEnvTerminalKey) + "=" + key})));
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  auto peer = desktop.accept_shell(key, kWait);
  ASSERT_TRUE(peer) << s.child().output();
  auto send = [&](const Cmd& c) {
    return peer->send(*gb::encode_gui_workspace_terminal_line(token, gb::GuiWorkspaceTerminalMessage{c}));
  };
  // Reads events until `done` holds for one; false at the deadline.
  auto until_event = [&](const std::function<bool(const Ev&)>& done) {
    const auto give_up = Clock::now() + kWait;
    while (Clock::now() < give_up) {
      auto line = peer->read_line(1s);
      if (!line) continue;
      auto envelope = gb::decode_gui_workspace_terminal_line(*line);
      if (!envelope.ok()) continue;
      if (const auto* e = std::get_if<Ev>(&envelope->message.value); e && done(*e)) return true;
    }
    return false;
  };
  ASSERT_TRUE(send(Cmd{Cmd::Attach{}}));
  ASSERT_TRUE(until_event([](const Ev& e) { return std::holds_alternative<Ev::Started>(e.value); }))
      << s.child().output();
  const std::string typed = "echo from-desktop-$((6*7))\r";
  ASSERT_TRUE(send(Cmd{Cmd::Input{gb::Bytes(typed.begin(), typed.end())}}));
  std::string seen;
  EXPECT_TRUE(until_event([&](const Ev& e) {
    if (const auto* o = std::get_if<Ev::Output>(&e.value)) seen.append(o->bytes.begin(), o->bytes.end());
    return seen.find("from-desktop-42") != std::string::npos;
  })) << seen;
  ASSERT_TRUE(send(Cmd{Cmd::Close{}}));
  EXPECT_TRUE(until_event([](const Ev& e) { return std::holds_alternative<Ev::Exit>(e.value); }));
  ASSERT_TRUE(s.app().send_input("exit\r").ok());
  EXPECT_EQ(s.child().wait_exit(), 0) << s.child().output();
}

// The child's own terminal settings that a session may change and must give back.
bool same_terminal_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(RelayChildScenario, LocalKeysDriveTheShellAndCtrlGSwitchesWhoOwnsIt) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  ChildInPty& child = s.child();
  const auto& link = s.link;
  // Waiting for the phone, the terminal is still as the child found it.
  termios before{};
  ASSERT_EQ(::tcgetattr(child.master(), &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(s.phone_joins(PhoneUntil::hello_answered));

  // The session's terminal is raw: keys reach the tool one by one, unechoed.
  const auto raw_by = Clock::now() + kWait;
  termios during{};
  while (::tcgetattr(child.master(), &during) == 0 && (during.c_lflag & (ICANON | ECHO)) != 0 && Clock::now() < raw_by)
    ::usleep(20'000);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  ASSERT_TRUE(child.wait_for_output("\x1b[?1004l")) << child.output();
  ASSERT_TRUE(child.wait_for_output("\x1b]2;shell·project 【Remote/App on】Ctrl+G to toggle\a")) << child.output();

  // Ctrl+G: LocalMode. The title says so and the child leaves the relay with a WebSocket close.
  child.type("\x07");
  ASSERT_TRUE(child.wait_for_output("Local/App off")) << child.output();
  expect_closed_cleanly(relay, link.room);
  // Keys typed here reach bash (the product only appears when bash ran the line).
  child.type("echo mark$((6*7))\r");
  ASSERT_TRUE(child.wait_for_output("mark42")) << child.output();

  // Ctrl+G again: RemoteMode, and the child joins the same room again.
  const std::size_t from = child.output().size();
  child.type("\x07");
  const auto remote_by = Clock::now() + kWait;
  while (child.output().find("Remote/App on", from) == std::string::npos && Clock::now() < remote_by)
    child.wait_for_output("\x01never", 100ms);
  EXPECT_NE(child.output().find("Remote/App on", from), std::string::npos) << child.output().substr(from);
  EXPECT_TRUE(relay.wait_for("joined cli " + link.room, kWait));

  // Local keys still reach the tool in RemoteMode; the session ends with bash.
  child.type("exit\r");
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  const std::string& out = child.output();
  const auto first_reset = out.find("\x1b[?1004l");
  ASSERT_NE(first_reset, std::string::npos);
  EXPECT_NE(out.find("\x1b[?1004l", out.find("mark42")), std::string::npos) << "the mode reset again at the end";
  termios after{};
  ASSERT_EQ(::tcgetattr(child.master(), &after), 0);
  EXPECT_TRUE(same_terminal_settings(before, after));
  const std::string log = s.log();
  EXPECT_NE(log.find("size: entering LocalMode from Ctrl-G"), std::string::npos);
  // The close ended the reading side as an end of stream, not as a failure.
  EXPECT_EQ(log.find("websocket receive failed"), std::string::npos) << log;
  expect_closed_cleanly(relay, link.room);
}


// The pixel size of the child's own terminal reaches the tool: when it starts,
// and again when Ctrl+G hands the terminal back after the window changed.
TEST(RelayChildScenario, TheToolSeesThePixelSizeOfTheChildsTerminal) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start(ChildSetup().sized(winsize{24, 80, 640, 384})));
  ASSERT_TRUE(s.phone_joins(PhoneUntil::hello_answered));
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();

  // Perl is part of every Debian system; it reads the window-size record as the tool would.
  const std::string probe =
      "perl -e 'ioctl(STDIN, 0x5413, $w = \"\\0\" x 8); @s = unpack(\"S4\", $w); print \"px=$s[2]x$s[3]\\n\"'\r";
  ASSERT_TRUE(app.send_input(probe).ok());
  EXPECT_TRUE(child.wait_for_output("px=640x384")) << child.output();

  winsize wider{30, 100, 1000, 600};
  ASSERT_EQ(::ioctl(child.master(), TIOCSWINSZ, &wider), 0);
  child.type("\x07");
  ASSERT_TRUE(child.wait_for_output("Local/App off")) << child.output();
  ASSERT_TRUE(relay.wait_for("left cli " + s.link.room, kWait));
  // The output task resizes the tool's PTY after the chrome and the room's leave the test waits
  // on, so a probe typed at once can still read the old size (seen under a loaded sanitizer run):
  // probe until the new size shows.
  const std::size_t first = child.output().size();
  bool resized = false;
  for (const auto by = Clock::now() + kWait; !resized && Clock::now() < by;) {
    const std::size_t from = child.output().size();
    child.type(probe);
    resized = child.wait_for_output_after(from, "px=1000x600", 2s);
  }
  EXPECT_TRUE(resized) << child.output().substr(first);
  child.type("exit\r");
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
}

// Every window title the child's terminal was given, in order.
std::vector<std::string> titles_in(const std::string& output) {
  std::vector<std::string> titles;
  for (std::size_t at = output.find("\x1b]2;"); at != std::string::npos; at = output.find("\x1b]2;", at + 1)) {
    const auto end = output.find('\a', at);
    if (end == std::string::npos) break;
    titles.push_back(output.substr(at + 4, end - at - 4));
  }
  return titles;
}

TEST(RelayChildScenario, TheTitleNamesTheSessionInTheLocaleShowsARelayOutageAndEndsAsNimbolux) {
  TestRelayProcess relay;
  Scenario s(relay);
  // bash names its window at every prompt: the title the child puts back once the relay returns.
  ASSERT_TRUE(s.start(
      ChildSetup().in_locale("zh_CN.UTF-8").with_bashrc("PROMPT_COMMAND='printf \"\\033]2;bash-title\\007\"'\n")));
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();

  const std::string chrome = "shell·project 【远程/App开】按 Ctrl+G 切换";
  ASSERT_TRUE(child.wait_for_output("\x1b]2;" + chrome + "\a")) << child.output();
  EXPECT_EQ(titles_in(child.output()).front(), chrome);
  // Once the phone shows what bash printed after its first prompt, the child has seen bash's title.
  ASSERT_TRUE(app.send_input("echo re$((1+1))ady\r").ok());
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& s) { return any_line_is(s, "re2ady"); }, kWait))
      << app.screen_text();
  // The tool's own title stays off the child's terminal while the chrome shows.
  EXPECT_EQ(child.output().find("bash-title"), std::string::npos);

  // The relay drops the child: the hint shows until the child is back in the room,
  // then the tool's title returns, and the chrome with the next tick.
  const std::size_t before_drop = child.output().size();
  ASSERT_TRUE(relay.command("drop cli"));
  const std::string hint = "\x1b]2;nimbolux: disconnected, reconnecting...\a";
  ASSERT_TRUE(child.wait_for_output(hint)) << child.output().substr(before_drop);
  ASSERT_TRUE(relay.wait_for("joined cli " + s.link.room, kWait));
  ASSERT_TRUE(child.wait_for_output("\x1b]2;bash-title\a")) << child.output().substr(before_drop);
  const auto hint_at = child.output().find(hint, before_drop);
  const auto tool_title_at = child.output().find("\x1b]2;bash-title\a", before_drop);
  EXPECT_LT(hint_at, tool_title_at);
  // No chrome between the hint and its end: the first hint holds the title.
  EXPECT_EQ(child.output().substr(hint_at, tool_title_at - hint_at).find("App"), std::string::npos);
  EXPECT_TRUE(child.wait_for_output_after(tool_title_at, chrome)) << child.output().substr(tool_title_at);

  // Local keys end bash; the last title is the program's own name.
  child.type("exit\r");
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  EXPECT_EQ(titles_in(child.output()).back(), "nimbolux");
}

// The desktop's relay-state listener, read on a thread of its own: every state
// the child reports, in order, across reconnections of the reporter.
class RelayStatesSeen {
 public:
  explicit RelayStatesSeen(gb::testing::Listener& listener)
      : reader_([this, &listener](std::stop_token stop) { read(listener, stop); }) {}

  std::vector<gb::GuiRelayState> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Consecutive repeats folded into one.
  std::vector<gb::GuiRelayState> changes() const {
    auto all = states();
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
  bool wait_for_last(gb::GuiRelayState state, Clock::duration limit = kWait) const {
    return gb::testing::eventually(
        [&] {
          const auto all = states();
          return !all.empty() && all.back() == state;
        },
        limit);
  }
  // Waits until `state` is among the states heard from position `from` on.
  bool wait_for_since(std::size_t from, gb::GuiRelayState state, Clock::duration limit = kWait) const {
    return gb::testing::eventually(
        [&] {
          const auto all = states();
          return all.size() > from && std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), state) !=
                                          all.end();
        },
        limit);
  }

 private:
  void read(gb::testing::Listener& listener, std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto peer = listener.accept(200ms);
      while (peer && !stop.stop_requested()) {
        auto line = peer->read_line(200ms);
        if (!line) {
          // A quiet link is kept; a closed one is accepted again.
          if (gb::testing::wait_readable(peer->fd(), 0ms)) break;
          continue;
        }
        auto envelope = gb::decode_gui_relay_state_line(*line);
        if (!envelope.ok() || envelope->token != kStateToken) continue;
        std::lock_guard lock(mu_);
        states_.push_back(envelope->snapshot.state);
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<gb::GuiRelayState> states_;
  std::jthread reader_;
};

// What `cat` receives from the phone: one numbered line per `lines`, each
// character a keystroke of its own.
std::vector<std::string> numbered_keystrokes(int from, int to) {
  std::vector<std::string> keys;
  for (int n = from; n < to; ++n) {
    char line[16];  // room for any int, not only the three digits used
    std::snprintf(line, sizeof line, "%03d\r", n);
    for (const char* c = line; *c; ++c) keys.emplace_back(1, *c);
  }
  return keys;
}

// Types each key as its own input; keys typed while the link is down stay
// kept by the phone and go out again after the next resume.
void type_keys(phone::SimulatedPhone& app, const std::vector<std::string>& keys) {
  for (const auto& k : keys) (void)app.send_input(k);
}

// The phone comes back as the app does: the same identity on a new
// connection, its resume with the last acknowledged input, then what was kept.
::testing::AssertionResult phone_comes_back(phone::SimulatedPhone& app) {
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    if (app.connect().ok() && app.wait_for_session(5s)) break;
    if (Clock::now() >= deadline) return ::testing::AssertionFailure() << "no session after the reconnection";
  }
  const std::size_t resumes = app.state().resume_accepted.size();
  if (!app.send_hello().ok() || !app.send_resume().ok()) return ::testing::AssertionFailure() << "resume not sent";
  if (!app.wait_until([&](const phone::PhoneState& s) { return s.resume_accepted.size() > resumes; }, kWait))
    return ::testing::AssertionFailure() << "resume not accepted";
  if (!app.resend_unacknowledged().ok()) return ::testing::AssertionFailure() << "kept input not sent again";
  return ::testing::AssertionSuccess();
}

TEST(RelayChildScenario, TypingSurvivesARelayRestartAndThePhoneLeavingAWhile) {
  std::optional<TestRelayProcess> relay(std::in_place);
  const int port = relay->port();
  ASSERT_GT(port, 0);
  gb::testing::Listener desktop;
  RelayStatesSeen seen(desktop);
  Scenario s(*relay);
  ASSERT_TRUE(s.start(ChildSetup().with_env(desktop_env(desktop, "tab-3"))));
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();
  const ScenarioDir& dir = s.dir;
  ASSERT_TRUE(seen.wait_for_last(gb::GuiRelayState::Paired)) << child.output();

  const fs::path typed = dir.project() / "typed.txt";
  ASSERT_TRUE(app.send_input("cat > typed.txt\r").ok());
  // The redirection exists once the shell has handed the terminal to cat.
  ASSERT_TRUE(gb::testing::eventually([&] { return fs::exists(typed); }, kWait));

  // The relay dies mid-typing, without a word to either side; the phone types
  // on while it is down and comes back once it listens on the same port again.
  type_keys(app, numbered_keystrokes(0, 15));
  relay.reset();
  type_keys(app, numbered_keystrokes(15, 20));
  relay.emplace(std::vector<std::string>{"--port", std::to_string(port)});
  ASSERT_EQ(relay->port(), port);
  ASSERT_TRUE(phone_comes_back(app));
  type_keys(app, numbered_keystrokes(20, 35));
  ASSERT_TRUE(eventually_in_file(typed, "034\n")) << read_file(typed);

  // The phone leaves the room for a while: the desktop hears that it waits.
  app.disconnect();
  ASSERT_TRUE(seen.wait_for_last(gb::GuiRelayState::Wait)) << child.output();
  type_keys(app, numbered_keystrokes(35, 40));
  ASSERT_TRUE(phone_comes_back(app));
  ASSERT_TRUE(seen.wait_for_last(gb::GuiRelayState::Paired)) << child.output();
  type_keys(app, numbered_keystrokes(40, 50));
  const auto last = app.send_input("\x04");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.last_input_ack >= *last; }, kWait));

  // Every keystroke once, in order.
  std::string expected;
  for (const auto& k : numbered_keystrokes(0, 50)) expected += k == "\r" ? "\n" : k;
  EXPECT_TRUE(eventually_in_file(typed, "049\n"));
  EXPECT_EQ(read_file(typed), expected);

  // Waiting while the relay was gone, and again while the phone was away.
  using S = gb::GuiRelayState;
  EXPECT_EQ(seen.changes(), (std::vector<S>{S::Syncing, S::Paired, S::Wait, S::Paired, S::Wait, S::Paired}));
  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  const std::string log = s.log();
  EXPECT_NE(log.find("reconnected to relay"), std::string::npos) << log;
  EXPECT_NE(log.find("app terminal disconnected gui_session=tab-3"), std::string::npos) << log;
}

// The states heard, for a failure's message.
std::string states_heard(const RelayStatesSeen& seen) {
  std::string out;
  for (const auto state : seen.states()) out += std::string(gb::relay_state_name(state)) + " ";
  return out;
}

// Whether, once heard from position `from` on, `state` is all the desktop
// heard for `quiet` (a report sent before `from` may still land after it).
bool stays_at(const RelayStatesSeen& seen, std::size_t from, gb::GuiRelayState state, Clock::duration quiet) {
  std::this_thread::sleep_for(quiet);
  const auto all = seen.states();
  if (all.size() <= from) return false;
  const auto first = std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), state);
  return first != all.end() && std::all_of(first, all.end(), [&](gb::GuiRelayState s) { return s == state; });
}

// The desktop's status follows the link: a lost relay connection is heard as
// waiting, and the phone is live again only once it is back in the room.
TEST(RelayChildScenario, TheDesktopHearsALostLinkAsWaitingUntilThePhoneIsBack) {
  using S = gb::GuiRelayState;
  TestRelayProcess relay;
  gb::testing::Listener desktop;
  RelayStatesSeen seen(desktop);
  Scenario s(relay);
  const auto child_log = [&] { return s.log(); };
  ASSERT_TRUE(s.start(ChildSetup().with_env(desktop_env(desktop))));
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();
  const std::string joined = "joined cli " + s.link.room;
  ASSERT_TRUE(seen.wait_for_last(S::Paired)) << child_log();
  ASSERT_TRUE(child.wait_for_output("Remote/App on")) << child.output();

  // The relay drops the child while the phone stays: live again once the
  // child is back in the room with the phone. (A waiting state this short may
  // be folded into the next one on its way to the desktop, so what marks the
  // drop as heard is a report of being live sent after it: the one heard
  // before it would do at once, and the drop's would then land later.)
  std::size_t from = seen.states().size();
  ASSERT_TRUE(relay.command("drop cli"));
  ASSERT_TRUE(relay.wait_for(joined, kWait));
  ASSERT_TRUE(seen.wait_for_since(from, S::Paired)) << child_log();
  EXPECT_NE(child_log().find("app terminal disconnected"), std::string::npos);

  // The relay stops under both and starts again without the phone: the child
  // is back in the room, and the desktop still hears only that it waits.
  from = seen.states().size();
  ASSERT_TRUE(relay.command("stop"));
  ASSERT_TRUE(seen.wait_for_since(from, S::Wait)) << child_log();
  ASSERT_TRUE(relay.command("start"));
  ASSERT_TRUE(relay.wait_for(joined, kWait));
  EXPECT_TRUE(stays_at(seen, from, S::Wait, 1500ms)) << "from " << from << ": " << states_heard(seen) << child_log();
  // Live again once the phone has rejoined and resumed.
  ASSERT_TRUE(phone_comes_back(app));
  ASSERT_TRUE(seen.wait_for_last(S::Paired)) << child_log();

  // Ctrl+G: the child leaves the relay for the local terminal and the phone
  // is off; back in RemoteMode the phone, still in the room, is live again.
  from = seen.states().size();
  child.type("\x07");
  ASSERT_TRUE(child.wait_for_output("Local/App off")) << child.output();
  ASSERT_TRUE(seen.wait_for_since(from, S::Wait)) << child_log();
  EXPECT_TRUE(stays_at(seen, from, S::Wait, 500ms)) << "from " << from << ": " << states_heard(seen) << child_log();
  child.type("\x07");
  ASSERT_TRUE(relay.wait_for(joined, kWait));
  ASSERT_TRUE(seen.wait_for_last(S::Paired)) << child_log();

  child.type("exit\r");
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
}

}  // namespace

namespace {

// Whether a process has a library of this name mapped.
TEST(RelayChildScenario, AJoinTheRelayRecordedAndReplaysAfterThePhoneRejoinedIsRefused) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  ChildInPty& child = s.child();
  const auto& link = s.link;
  phone::SimulatedPhone& app = s.app();
  const auto start = [&](std::uint64_t round) {
    ASSERT_TRUE(app.wait_for_session(kWait));
    ASSERT_TRUE(app.send_hello().ok());
    ASSERT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.received.count("hello_ack_v2") &&
                                                                          s.received.at("hello_ack_v2") >= round; },
                               kWait))
        << child.output();
    ASSERT_TRUE(app.send_resume().ok());
  };
  const auto type_line = [&](const std::string& line) {
    auto typed = app.send_input(line);
    ASSERT_TRUE(typed.ok());
    EXPECT_TRUE(app.wait_until([&](const phone::PhoneState& s) { return s.last_input_ack >= *typed; }, kWait))
        << app.screen_text();
  };
  // The first phone connection, which the relay records: its join and every frame it sends.
  ASSERT_TRUE(app.connect().ok());
  start(1);
  type_line("echo first >> typed.txt\r");

  // The relay forces the phone to rejoin: it comes back with a fresh salt, so under new keys.
  ASSERT_TRUE(app.reconnect_with_fresh_salt().ok());
  ASSERT_TRUE(relay.wait_for("joined app " + link.room, kWait));
  ASSERT_TRUE(relay.wait_for("joined app " + link.room, kWait));
  start(2);
  type_line("echo second >> typed.txt\r");

  // Now it replays the first join and its frames to the desktop side.
  ASSERT_TRUE(relay.command("replay 1"));
  EXPECT_TRUE(eventually_in_file(s.log_file(), "replayed peer_joined"));

  // The keys stay the phone's current ones: its typing still arrives and is answered.
  type_line("echo third >> typed.txt\r");
  EXPECT_TRUE(eventually_in_file(s.dir.project() / "typed.txt", "third"));
  EXPECT_EQ(read_file(s.dir.project() / "typed.txt"), "first\nsecond\nthird\n");
  for (const auto& e : app.state().errors) ADD_FAILURE() << "phone: " << e;
  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
}

bool maps_library(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The child is the desktop's executable without its window: the window's
// libraries are never mapped, and the image libraries only once a thumbnail
// is asked for.
TEST(RelayChildScenario, TheChildMapsNoWindowLibraryAndImageLibrariesOnlyForAThumbnail) {
  TestRelayProcess relay;
  Scenario s(relay);
  const auto png = nimbolux::workspace::testing::make_image(".png", 600, 300);
  std::ofstream(s.dir.project() / "wide.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  ChildInPty& child = s.child();
  phone::SimulatedPhone& app = s.app();
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& st) { return st.cli_metadata.has_value(); }, kWait));

  const char* const window_libraries[] = {"libgtk-3.so", "libwebkit2gtk-", "libjavascriptcoregtk-",
                                          "libayatana-appindicator3.so"};
  for (const char* library : window_libraries) EXPECT_FALSE(maps_library(child.pid(), library)) << library;
  EXPECT_FALSE(maps_library(child.pid(), "libvips.so"));

  auto request = app.send_workspace_request(
      *app.state().cli_metadata->project_id,
      protocol::request_op::ReadFile{.path = "wide.png", .max_bytes = 1 << 20,
                                     .image_variant = protocol::ImageVariant::thumbnail});
  ASSERT_TRUE(request.ok());
  auto response = app.await_workspace_response(*request, kWait);
  ASSERT_TRUE(response.ok()) << response.error().chain();
  const auto* answer = std::get_if<protocol::WorkspaceResponse>(&response->result);
  ASSERT_NE(answer, nullptr);
  const auto* preview = std::get_if<protocol::FilePreview>(answer);
  ASSERT_NE(preview, nullptr);
  const auto* image = std::get_if<protocol::ImagePreview>(preview);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->mime, "image/jpeg");
  EXPECT_EQ(image->width, 512u);
  EXPECT_EQ(image->height, 256u);
  EXPECT_TRUE(maps_library(child.pid(), "libvips.so"));
  for (const char* library : window_libraries) EXPECT_FALSE(maps_library(child.pid(), library)) << library;

  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_TRUE(app.wait_until([](const phone::PhoneState& s) { return s.process_exit.has_value(); }, kWait));
}

namespace {

// How many of the phone's inputs the child has acknowledged, waited for.
::testing::AssertionResult acknowledged(phone::SimulatedPhone& app, std::uint64_t seq) {
  if (app.wait_until([&](const phone::PhoneState& st) { return st.last_input_ack >= seq; }, kWait))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "input " << seq << " never acknowledged (" << app.state().last_input_ack
                                       << ")";
}

// The sum of the counts in every "size: N more app sizes" line, and the lines.
std::pair<std::uint64_t, std::size_t> folded_sizes(const std::string& log) {
  std::uint64_t sum = 0;
  std::size_t lines = 0;
  for (auto at = log.find("size: "); at != std::string::npos; at = log.find("size: ", at + 1)) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(log.c_str() + at + 6, &end, 10);
    if (end != log.c_str() + at + 6 && std::string_view(end).starts_with(" more app sizes not applied")) {
      sum += n;
      ++lines;
    }
  }
  return {sum, lines};
}

}  // namespace

// A phone that pairs after another one numbers its input from 1 again on the
// same stream and is heard; the first phone, rejoining under fresh keys, is
// still the same phone: what it sends again is not written twice.
TEST(RelayChildScenario, ANewPhoneIsHeardFromItsFirstInputAndARejoiningOneIsNotRepeated) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  phone::PhoneOptions legacy;
  legacy.input_stream_id = "legacy";  // the default stream, which every phone may use
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed, legacy));
  const fs::path typed = s.dir.project() / "typed.txt";
  for (const char* line : {"echo a1 >> typed.txt\r", "echo a2 >> typed.txt\r"}) {
    auto seq = s.app().send_input(line);
    ASSERT_TRUE(seq.ok());
    ASSERT_TRUE(acknowledged(s.app(), *seq));
  }
  // The same phone comes back under fresh keys and sends its last input again.
  ASSERT_TRUE(s.app().reconnect_with_fresh_salt().ok());
  ASSERT_TRUE(s.app().wait_for_session(kWait));
  ASSERT_TRUE(s.app().send_hello().ok() && s.app().send_resume().ok());
  const std::size_t acks = s.app().state().input_acks.size();
  ASSERT_TRUE(s.app().send(protocol::PlainMsg(protocol::InputEventV2{"legacy", 2, {'x', '\r'}})).ok());
  ASSERT_TRUE(s.app().wait_until([&](const phone::PhoneState& st) { return st.input_acks.size() > acks; }, kWait));
  s.app().disconnect();

  // Another phone pairs with the same link and types on the same stream from 1.
  phone::SimulatedPhone other(s.link, legacy);
  ASSERT_TRUE(other.connect().ok());
  ASSERT_TRUE(other.wait_for_session(kWait));
  ASSERT_TRUE(other.send_hello().ok() && other.send_resume().ok());
  std::uint64_t last = 0;
  for (const char* line : {"echo b1 >> typed.txt\r", "echo b2 >> typed.txt\r", "echo b3 >> typed.txt\r"})
    last = other.send_input(line).value_or(0);
  ASSERT_EQ(last, 3u);
  ASSERT_TRUE(acknowledged(other, last));
  EXPECT_TRUE(eventually_in_file(typed, "b3\n")) << read_file(typed);
  EXPECT_EQ(read_file(typed), "a1\na2\nb1\nb2\nb3\n");
  EXPECT_NE(s.log().find("a new phone joined; its input is numbered afresh"), std::string::npos);
  ASSERT_TRUE(other.send_input("exit\r").ok());
  EXPECT_EQ(s.child().wait_exit(), 0) << s.child().output();
}

// A tool that reads nothing while megabytes are pasted: the child goes on
// answering the phone, holds the paste up to its bound, refuses the rest
// visibly and leaves it unacknowledged; once the tool reads, what the phone
// sends again arrives, every byte once and in order.
TEST(RelayChildScenario, APasteTheToolDoesNotReadHoldsOnlyTheInputAndNothingIsLost) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  phone::SimulatedPhone& app = s.app();
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& st) { return st.cli_metadata.has_value(); }, kWait));
  const fs::path go = s.dir.project() / "go";
  const fs::path pasted = s.dir.project() / "pasted.txt";
  auto started = app.send_input("stty -echo; while [ ! -e go ]; do sleep 0.05; done; cat > pasted.txt\r");
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(acknowledged(app, *started));

  // Eight pieces of a megabyte: more than the child holds for a tool.
  std::string expected;
  std::uint64_t last = 0;
  for (int piece = 0; piece < 8; ++piece) {
    std::string chunk;
    while (chunk.size() < 1'000'000) chunk += "piece " + std::to_string(piece) + " " + std::string(54, 'x') + "\n";
    chunk.resize(1'000'000);
    chunk.back() = '\n';
    expected += chunk;
    last = app.send_input(chunk).value_or(0);
  }
  ASSERT_TRUE(eventually_in_file(s.log_file(), "terminal input refused: ")) << s.log();

  // Everything else is answered meanwhile.
  const std::uint64_t beats = app.state().heartbeats;
  ASSERT_TRUE(app.send_heartbeat().ok());
  EXPECT_TRUE(app.wait_until([&](const phone::PhoneState& st) { return st.heartbeats > beats; }, kWait));
  auto listing = app.send_workspace_request(*app.state().cli_metadata->project_id,
                                            protocol::request_op::ListDirectory{.path = "", .offset = 0, .limit = 10});
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(app.await_workspace_response(*listing, kWait).ok());
  EXPECT_LT(app.state().last_input_ack, last);

  // The tool reads; the phone sends again what it has not seen acknowledged.
  std::ofstream(go).put('\n');
  const auto resent_by = Clock::now() + 2 * kWait;
  while (!app.wait_until([&](const phone::PhoneState& st) { return st.last_input_ack >= last; }, 2s)) {
    ASSERT_LT(Clock::now(), resent_by) << "acknowledged up to " << app.state().last_input_ack << " of " << last;
    ASSERT_TRUE(app.resend_unacknowledged().ok());
  }
  ASSERT_TRUE(app.send_input("\x04").ok());  // cat's end of input
  ASSERT_TRUE(eventually_in_file(pasted, expected.substr(expected.size() - 100)));
  EXPECT_TRUE(read_file(pasted) == expected) << read_file(pasted).size() << " bytes of " << expected.size();
  EXPECT_NE(s.log().find("terminal input taken again from seq="), std::string::npos);
  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_EQ(s.child().wait_exit(), 0) << s.child().output();
}

// What the phone types while the child is in LocalMode reaches the tool once
// the child is back in the room, in order and without a reconnection.
TEST(RelayChildScenario, InputTypedOnThePhoneDuringLocalModeArrivesAfterIt) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  phone::SimulatedPhone& app = s.app();
  const fs::path typed = s.dir.project() / "typed.txt";
  auto first = app.send_input("echo one >> typed.txt\r");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(acknowledged(app, *first));

  s.child().type("\x07");
  ASSERT_TRUE(s.child().wait_for_output("Local/App off")) << s.child().output();
  ASSERT_TRUE(relay.wait_for("left cli " + s.link.room, kWait));
  ASSERT_TRUE(app.send_input("echo two >> typed.txt\r").ok());
  s.child().type("\x07");
  ASSERT_TRUE(relay.wait_for("joined cli " + s.link.room, kWait));
  // The phone has heard the child come back before it types on.
  ASSERT_TRUE(app.wait_until([](const phone::PhoneState& st) { return st.relay_event_count("peer_joined cli") >= 2; },
                             kWait));
  auto third = app.send_input("echo three >> typed.txt\r");
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(acknowledged(app, *third));
  EXPECT_TRUE(eventually_in_file(typed, "three\n"));
  EXPECT_EQ(read_file(typed), "one\ntwo\nthree\n");
  // The phone's screen caught up with what bash printed since.
  ASSERT_TRUE(app.send_input("echo sh$((2*3))wn\r").ok());
  EXPECT_TRUE(app.wait_until([](const phone::PhoneState& st) { return any_line_is(st, "sh6wn"); }, kWait))
      << app.screen_text();
  const std::string log = s.log();
  EXPECT_EQ(log.find("input sequence gap"), std::string::npos) << log;
  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_EQ(s.child().wait_exit(), 0) << s.child().output();
}

// A storm of app sizes that change nothing is one line and a count, and every
// size is in the count.
TEST(RelayChildScenario, AStormOfAppSizesIsLoggedOnceWithACount) {
  TestRelayProcess relay;
  Scenario s(relay);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
  phone::SimulatedPhone& app = s.app();
  constexpr int kSizes = 300;
  for (int i = 0; i < kSizes; ++i)
    ASSERT_TRUE(app.send_resize(static_cast<std::uint16_t>(60 + i % 40), static_cast<std::uint16_t>(20 + i % 10)).ok());
  // Every size is in the log once the storm is over: logged, applied or counted.
  const auto accounted = [&] {
    const std::string log = s.log();
    return occurrences(log, "size: applied PTY resize") + occurrences(log, "size: ignored app ") +
           folded_sizes(log).first;
  };
  EXPECT_TRUE(gb::testing::eventually([&] { return accounted() == static_cast<std::size_t>(kSizes); }, kWait))
      << s.log();
  const std::string log = s.log();
  EXPECT_LT(occurrences(log, "size: app reported"), 10u) << log;
  EXPECT_NE(log.find("more app sizes not applied; the last: size: app reported 79x29"), std::string::npos) << log;
  ASSERT_TRUE(app.send_input("exit\r").ok());
  EXPECT_EQ(s.child().wait_exit(), 0) << s.child().output();
}

// The child ends as its tool did: the tool's own code, or 128 + the signal's
// number, as shells report it; the phone gets the code as well.
TEST(RelayChildScenario, TheChildEndsWithItsToolsExitStatus) {
  struct Case {
    std::string keys;
    int child_status;
    std::int32_t phone_code;
  };
  const std::vector<Case> cases = {{"exit 3\r", 3, 3}, {"kill -KILL $$\r", 128 + SIGKILL, 1}};
  TestRelayProcess relay;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Scenario s(relay);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.phone_joins(PhoneUntil::resumed));
    ASSERT_TRUE(s.app().send_input(c.keys).ok());
    EXPECT_EQ(s.child().wait_exit(), c.child_status) << s.child().output();
    EXPECT_TRUE(s.app().wait_until([](const phone::PhoneState& st) { return st.process_exit.has_value(); }, kWait));
    const auto exit = s.app().state().process_exit;
    ASSERT_TRUE(exit && exit->code);
    EXPECT_EQ(*exit->code, c.phone_code);
  }
}
