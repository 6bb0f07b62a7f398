// The tool's output through the reader thread with the session's stages, as
// the runner builds them per kind: the welcome card redrawn, queries answered
// into the PTY and kept off both terminals, the mouse modes the input task's
// wheel rewrite follows, and the window title the status bar puts back.
#include "nimbolux/relay/tool/tool_output_stages.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbolux/relay/local/chrome.hpp"
#include "terminal_test_support.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> stage_bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string stage_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::string repeat_piece(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The tool's side of a PTY (raw: replies arrive byte for byte) and a reader
// thread over the master with the kind's stages; both terminals collected.
class StagesReaderRig {
 public:
  StagesReaderRig(std::string_view kind, const palette::LocalTerminalPalette& detected, std::uint16_t cols = 80,
                  ToolOutputObserver observe = {}) {
    master_ = workspace::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_EQ(grantpt(master_.get()), 0);
    EXPECT_EQ(unlockpt(master_.get()), 0);
    slave_ = workspace::UniqueFd(::open(ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    EXPECT_EQ(tcgetattr(slave_.get(), &raw), 0);
    cfmakeraw(&raw);
    EXPECT_EQ(tcsetattr(slave_.get(), TCSANOW, &raw), 0);

    auto [tx, rx] = channel<PtyEvent>(256);
    events_ = std::move(rx);
    PtyReaderInputs in;
    in.reader = workspace::PtyReader(workspace::UniqueFd(::dup(master_.get())));
    in.stop = stop_;
    in.events = std::move(tx);
    in.pty_writer = std::make_shared<PtyWriterSlot>(workspace::PtyWriter(workspace::UniqueFd(::dup(master_.get()))));
    in.remote_cols = std::make_shared<std::atomic<std::uint16_t>>(cols);
    in.remote_rows = std::make_shared<std::atomic<std::uint16_t>>(24);
    in.host_rows = [] { return std::uint16_t{0}; };
    in.write_local = [this](std::span<const std::uint8_t> b) -> Result<void> {
      std::lock_guard lock(mu_);
      local_.append(b.begin(), b.end());
      return {};
    };
    auto log = [this](std::string_view level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(level) + " " + std::string(line));
    };
    in.log = log;
    in.stages = tool_output_stages_for(tool_profile(kind), detected, modes, std::move(observe), log);
    thread_ = start_pty_output_thread(std::move(in));
  }
  ~StagesReaderRig() { end(); }

  std::shared_ptr<MouseModesSlot> modes = std::make_shared<MouseModesSlot>();

  void tool_writes(std::string_view text) {
    ASSERT_EQ(::write(slave_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The phone's part up to and including `marker` (what came within 10 s).
  std::string remote_until(std::string_view marker) {
    const auto give_up = Clock::now() + 10s;
    while (remote_.find(marker) == std::string::npos && Clock::now() < give_up) {
      auto e = events_.try_receive();
      if (!e) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const auto& out = std::get<PtyEvent::Output>(e->value);
      remote_.append(out.bytes.begin(), out.bytes.end());
    }
    return remote_;
  }
  // What the reader wrote back into the PTY, as the tool reads it.
  std::string tool_reads() { return testing::read_available(slave_.get(), 100ms); }
  std::string local() {
    std::lock_guard lock(mu_);
    return local_;
  }
  bool logged(std::string_view line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  // The tool is gone: the final flush runs and the thread ends.
  void end() {
    if (!thread_.thread.joinable()) return;
    slave_ = workspace::UniqueFd();
    stop_.signal();
    join_pty_output_thread(thread_, 20s, [](std::string_view, std::string_view) {});
  }

 private:
  workspace::UniqueFd master_;
  workspace::UniqueFd slave_;
  ReaderStop stop_;
  Receiver<PtyEvent> events_;
  PtyOutputThread thread_;
  std::mutex mu_;
  std::string local_;
  std::string remote_;
  std::vector<std::string> lines_;
};

palette::LocalTerminalPalette terminal_answered(std::uint32_t background) {
  palette::LocalTerminalPalette p;
  p.reply = palette::fixed_palette(0xeeeeee, background, 0xeeeeee);
  return p;
}

TEST(ToolOutputStagesTest, SwitchesCompareTheWholeKind) {
  struct Case {
    const char* kind;
    ToolStageSwitches want;
  };
  const Case cases[] = {
      {"codex", {.normalise_welcome = true, .answer_queries = true, .track_mouse = false}},
      {"opencode", {.normalise_welcome = false, .answer_queries = true, .track_mouse = true}},
      {"claude", {}},
      {"codexx", {}},
      {"shell", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_profile(c.kind).output_stages, c.want) << c.kind;
}

TEST(ToolOutputStagesTest, CodexWelcomeCardIsRedrawnToThePtyWidthOnBothTerminals) {
  const std::string tl = "\u256d", h = "\u2500", tr = "\u256e", v = "\u2502", bl = "\u2570", br = "\u256f";
  const std::string card = tl + repeat_piece(h, 48) + tr + "\n" + v + " >_ OpenAI Codex" + std::string(32, ' ') + v +
                           "\n" + bl + repeat_piece(h, 48) + br + "\n";
  struct Case {
    const char* kind;
    bool redrawn;
  };
  for (const Case c : {Case{"codex", true}, Case{"claude", false}}) {
    SCOPED_TRACE(c.kind);
    StagesReaderRig rig(c.kind, {}, 30);
    rig.tool_writes("ready\n");
    rig.tool_writes(card.substr(0, 40));  // the card comes in pieces
    rig.tool_writes(card.substr(40) + "END");
    const std::string remote = rig.remote_until("END");
    const std::string top = tl + repeat_piece(h, 27) + tr;  // 30 columns: C - 3 rules
    if (c.redrawn) {
      EXPECT_NE(remote.find("\r" + top + "\x1b[0m\n"), std::string::npos);
      EXPECT_EQ(remote.find(repeat_piece(h, 48)), std::string::npos);
      EXPECT_TRUE(rig.logged("INFO codex welcome: normalized 1 card(s) to 30 columns"));
    } else {
      EXPECT_EQ(remote, "ready\n" + card + "END");
    }
    rig.end();
    EXPECT_EQ(rig.local(), remote);
  }
}

TEST(ToolOutputStagesTest, ACardHeldWhenTheToolEndsIsDeliveredByTheFinalFlush) {
  StagesReaderRig rig("codex", {});
  rig.tool_writes("x\n");
  rig.remote_until("x\n");
  rig.tool_writes("\u256d\u2500\u2500 unfinished");
  rig.end();
  EXPECT_EQ(rig.local(), "x\n\u256d\u2500\u2500 unfinished");
}

TEST(ToolOutputStagesTest, QueriesAreAnsweredIntoThePtyPerKindAndPalette) {
  // The tool asks for the background colour and the cursor position.
  const std::string queries = "\x1b]11;?\x1b\\\x1b[6n";
  struct Case {
    const char* kind;
    palette::LocalTerminalPalette detected;
    std::string replies;  // what the tool reads back
    std::string local;    // what the child's own terminal shows
  };
  const Case cases[] = {
      // The terminal's own colour; the position from the session.
      {"opencode", terminal_answered(0x1e1e2e), "\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b[1;1R", "END"},
      // codex without an answer from the terminal: the light fallback.
      {"codex", {}, "\x1b]11;rgb:ffff/ffff/ffff\x07\x1b[1;1R", "END"},
      // Other tools: the colour from the terminal's answer, the position query to the local terminal.
      {"claude", terminal_answered(0x102030), "\x1b]11;rgb:1010/2020/3030\x07", "\x1b[6nEND"},
      // No palette: the colour query is removed unanswered.
      {"shell", {}, "", "\x1b[6nEND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    StagesReaderRig rig(c.kind, c.detected);
    rig.tool_writes(queries + "END");
    EXPECT_EQ(rig.remote_until("END"), "END");  // the phone never sees a query
    EXPECT_EQ(rig.tool_reads(), c.replies);     // written before the chunk's other parts
    EXPECT_EQ(rig.local(), c.local);
  }
}

TEST(ToolOutputStagesTest, PhoneWheelReportsFollowTheMouseModesTheToolSwitched) {
  std::vector<std::string> lines;
  StagesReaderRig rig("opencode", {});
  auto rewrite = wheel_rewrite_hook(rig.modes, [&](std::string_view level, std::string_view line) {
    lines.push_back(std::string(level) + " " + std::string(line));
  });
  struct Step {
    const char* tool_output;  // what the tool wrote before the phone's input
    const char* phone;
    const char* to_tool;
  };
  const Step steps[] = {
      {"", "\x1b[<64;10;5Mq", "q"},                                    // no mouse mode yet: removed
      {"\x1b[?1000;1015h", "\x1b[<65;10;5M", "\x1b[97;10;5M"},         // urxvt
      {"\x1b[?1006h", "\x1b[<64;0;5M", "\x1b[<64;1;5M"},               // SGR, column 0 made 1
      {"\x1b[?1000l", "\x1b[<0;10;5M\x1b[<65;1;1M", "\x1b[<0;10;5M"},  // off again: clicks stay
  };
  int marker = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.phone);
    const std::string end = "#" + std::to_string(marker++);
    rig.tool_writes(std::string(s.tool_output) + end);
    rig.remote_until(end);  // the reader has fed the modes
    EXPECT_EQ(stage_text(rewrite(stage_bytes(s.phone))), s.to_tool);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO terminal_input_wheel_rewrite encoding=Urxvt reports=1 bytes=10"),
            lines.end());
  EXPECT_EQ(lines.size(), 4u);  // one line per input with a wheel report

  // A broken lock reads as SGR.
  rig.modes->poison();
  EXPECT_EQ(stage_text(rewrite(stage_bytes("\x1b[<65;0;5M"))), "\x1b[<65;1;5M");
}

TEST(ToolOutputStagesTest, OnlyOpencodeFeedsTheSharedMouseModes) {
  StagesReaderRig rig("claude", {});
  rig.tool_writes("\x1b[?1000hEND");
  rig.remote_until("END");
  EXPECT_EQ(rig.modes->with([](MouseReportModes& m) { return m.encoding(); }), MouseReportEncoding::disabled);
}

TEST(ToolOutputStagesTest, TheHintWhileTheRelayIsAwayGivesWayToTheToolsTitle) {
  testing::CapturePipe terminal;
  TerminalWriter writer(terminal.write_fd());
  TerminalStatusBar bar(writer);
  StagesReaderRig rig("opencode", {}, 80, [&](std::span<const std::uint8_t> b) { bar.observe_child_output(b); });
  rig.tool_writes("\x1b]2;vim notes.txt\x07\x1b]10;?\x07" "END");
  EXPECT_EQ(rig.remote_until("END"), "\x1b]2;vim notes.txt\x07" "END");
  EXPECT_EQ(rig.local(), "END");  // the chrome owns the local title

  bar.set_hint(kRelayDisconnectedHint);  // the relay dropped
  bar.set_hint("second hint");           // the first one stays
  EXPECT_EQ(terminal.take(), "\x1b]2;nimbolux: disconnected, reconnecting...\x07");
  bar.clear_hint();  // the relay is back
  EXPECT_EQ(terminal.take(), "\x1b]2;vim notes.txt\x07");
}

}  // namespace
}  // namespace nimbolux::relay
