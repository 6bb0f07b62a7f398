// nimbolux-sim-phone paired with a desktop side through the test relay: it
// sends hello, resume and its size, prints the screen it is sent, and sends
// typed lines as input.
#include <gtest/gtest.h>

#include "desktop_side.hpp"
#include "nimbolux/terminal/terminal_core.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::phone {
namespace {

using namespace std::chrono_literals;

// The tool as a child: lines written to its input, its output read with deadlines.
class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> args) : child_(NIMBOLUX_SIM_PHONE, std::move(args)) {}

  void write_line(const std::string& line) { ASSERT_TRUE(child_.write_line(line)); }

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
      if (!child_.read_more(output_, deadline)) return std::nullopt;
    }
  }

  // The exit status, waiting at most `limit`; -1 when it has not ended.
  int wait_exit(std::chrono::milliseconds limit = 60s) { return child_.wait_exit(limit); }

  const std::string& unread() const { return output_; }

 private:
  relay::testing::ChildProcess child_;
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
