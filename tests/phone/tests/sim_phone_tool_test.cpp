// nimbolux-sim-phone paired with a desktop side through the test relay: it
// sends hello, resume and its size, prints the screen it is sent, and sends
// typed lines as input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop_side.hpp"
#include "nimbolux/terminal/terminal_core.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::phone {
namespace {

using namespace std::chrono_literals;

// The tool as a child: lines written to its input, its output read with deadlines.
class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string program = NIMBOLUX_SIM_PHONE;
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ToolProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Output up to and including the first line containing `text`; nothing at the deadline.
  std::optional<std::string> wait_for(std::string_view text, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto at = output_.find(text); at != std::string::npos) {
        const auto nl = output_.find('\n', at);
        if (nl != std::string::npos) {
          std::string seen = output_.substr(0, nl + 1);
          output_.erase(0, nl + 1);
          return seen;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The exit status, waiting at most `limit`; -1 when it has not ended.
  int wait_exit(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20'000);
    }
    return -1;
  }

  const std::string& unread() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

TEST(SimPhoneTool, PairsPrintsTheScreenAndSendsTypedLines) {
  relay::testing::TestRelayProcess relay_server;
  testing::DesktopSide desktop(relay_server.ws_url());
  ASSERT_TRUE(desktop.join());
  ASSERT_TRUE(relay_server.wait_for("joined cli " + desktop.material().room));

  ToolProcess tool({"--pairing-url", desktop.pairing_url(), "--cols", "90", "--rows", "20"});
  ASSERT_TRUE(desktop.await_phone());
  ASSERT_TRUE(tool.wait_for("paired")) << tool.unread();
  ASSERT_TRUE(desktop.next_of<protocol::HelloV2>());
  ASSERT_TRUE(desktop.next_of<protocol::ResumeV2>());
  auto resize = desktop.next_of<protocol::ResizeEventV2>();
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->cols, 90);
  EXPECT_EQ(resize->rows, 20);

  terminal::TerminalCore core(terminal::TerminalCoreConfig{"run-1", 64, 90, 20});
  const std::string output = "hello from the desktop";
  ASSERT_TRUE(core.feed_vt_bytes_transport_batch(
      std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size())));
  auto snapshot = core.snapshot_messages(true);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(desktop.send_all(*snapshot));
  ASSERT_TRUE(tool.wait_for("hello from the desktop")) << tool.unread();

  tool.write_line("echo hi");
  auto input = desktop.next_of<protocol::InputEventV2>();
  ASSERT_TRUE(input);
  EXPECT_EQ(std::string(input->bytes.begin(), input->bytes.end()), "echo hi\r");
  EXPECT_EQ(input->input_seq, 1u);

  tool.write_line("/quit");
  EXPECT_EQ(tool.wait_exit(), 0);
}

TEST(SimPhoneTool, ABrokenPairingUrlIsAUsageError) {
  ToolProcess tool({"--pairing-url", "nimbolux://pair?relay=ws%3A%2F%2Fh&room=r"});
  EXPECT_EQ(tool.wait_exit(), 2);
}

}  // namespace
}  // namespace nimbolux::phone
