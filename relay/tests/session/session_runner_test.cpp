// The session runner's decisions and its end of the tool: initial sizes, the
// tool's environment, exit texts, the group kill that must land, the startup
// resize kick and the workspace bridge's line and answers.
#include <utility>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/relay/session/session_runner.hpp"
#include "nimbolux/relay/session/workspace_link.hpp"
#include "nimbolux/workspace/project_root.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;

TEST(SessionRunnerInitialSize, TerminalThenBothEnvSizesThenDefaultAndAlwaysClamped) {
  struct Case {
    const char* name;
    std::optional<WindowSize> terminal;
    // Columns come first here but rows come first in WindowSize: 90 and 30 turn into {30, 90, 0,
    // 0}.
    std::optional<std::uint16_t> env_cols, env_rows;
    // `found` is the size as discovered, `pty` the same size after clamping; they differ only in
    // the two clamping cases.
    WindowSize found, pty;
  };
  const WindowSize wide{.rows = 100, .cols = 5000, .pixel_width = 9, .pixel_height = 7};
  // Both clamped sizes fit a limit of 262144 cells. 5000 columns become 4096, which leaves 262144
  // / 4096 = 64 rows. With 300 columns, 873 rows make 261900 cells, while 874 would make 262200.
  // Pixel sizes pass through unchanged.
  const std::vector<Case> cases = {
      {"terminal wins, pixels kept", WindowSize{40, 120, 960, 640}, 90, 30, {40, 120, 960, 640}, {40, 120, 960, 640}},
      {"5000x100 clamps to 4096x64", wide, std::nullopt, std::nullopt, wide, {64, 4096, 9, 7}},
      {"300x1000 clamps rows to 873", WindowSize{1000, 300, 0, 0}, std::nullopt, std::nullopt, {1000, 300, 0, 0},
       {873, 300, 0, 0}},
      {"terminal with zero rows is no terminal", WindowSize{0, 120, 0, 0}, 90, 30, {30, 90, 0, 0}, {30, 90, 0, 0}},
      {"only one env size", std::nullopt, 90, std::nullopt, {24, 80, 0, 0}, {24, 80, 0, 0}},
      {"one env size zero", std::nullopt, 90, 0, {24, 80, 0, 0}, {24, 80, 0, 0}},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, {24, 80, 0, 0}, {24, 80, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InitialPtySize s = choose_initial_pty_size(c.terminal, c.env_cols, c.env_rows);
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.pty, c.pty);
  }
}

TEST(SessionRunnerToolEnv, TerminalSettingsAndNoLinkVariable) {
  const ChildTerminalEnv env = relayed_tool_env(tool_profile("codex"));
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> v;
    // There is no early exit, so if a name were set twice the last value would be returned.
    for (const auto& [k, val] : env.set)
      if (k == name) v = val;
    return v;
  };
  auto removed = [&](std::string_view name) {
    // Comparing a string_view with the C string compares the text, not the pointers.
    return std::any_of(env.remove.begin(), env.remove.end(), [&](const char* r) { return name == r; });
  };
  EXPECT_EQ(value_of("TERM"), "xterm-256color");
  EXPECT_EQ(value_of("DISABLE_AUTO_TITLE"), "true");
  EXPECT_TRUE(removed("COLUMNS"));
  EXPECT_TRUE(removed("COLORFGBG"));
  for (const char* name : cli::gui_bridge::kLinkEnvVars) EXPECT_TRUE(removed(name)) << name;
  EXPECT_FALSE(value_of(cli::gui_bridge::kEnvTerminalToken));
}

TEST(SessionRunnerExit, StatusAndTextForCodesAndSignals) {
  using workspace::PtyExitStatus;
  EXPECT_EQ(tool_exit_text(PtyExitStatus{.code = 0}), "Success");
  EXPECT_EQ(tool_exit_text(PtyExitStatus{.code = 3}), "Exited with code 3");
  // The text is built from the signal's description, "Killed" for SIGKILL, hence the odd wording.
  EXPECT_EQ(tool_exit_text(PtyExitStatus{.signal = SIGKILL}), "Terminated by Killed");
  EXPECT_EQ(tool_exit_status(PtyExitStatus{.code = 3}), (ToolExitStatus{.code = 3}));
  // Death by a signal is given code 1 next to the signal's text, so whoever looks at the code
  // alone still sees a failure.
  EXPECT_EQ(tool_exit_status(PtyExitStatus{.signal = SIGTERM}), (ToolExitStatus{.code = 1, .signal = "Terminated"}));
}

TEST(SessionRunnerDiagnostics, KindsAndThePresentVariable) {
  EXPECT_TRUE(terminal_diagnostics_on(tool_profile("codex"), false));
  EXPECT_TRUE(terminal_diagnostics_on(tool_profile("opencode"), false));
  // One letter more than a known name: the kind must match exactly, a common prefix is not enough.
  EXPECT_FALSE(terminal_diagnostics_on(tool_profile("codexx"), false));
  EXPECT_FALSE(terminal_diagnostics_on(tool_profile("shell"), false));
  // The second argument switches diagnostics on even for a kind that has them off.
  EXPECT_TRUE(terminal_diagnostics_on(tool_profile("shell"), true));
}

class RunnerTempDir {
 public:
  RunnerTempDir() {
    // mkdtemp replaces the XXXXXX in this buffer, so the string must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbolux-runner-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~RunnerTempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gone, or a zombie nobody has reaped yet: not running any more.
bool process_ended(pid_t pid) {
  // The file reads "pid (name) state ..."; when it cannot be opened the process counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself contain ')', so the last one is taken. In "12 (a) b) Z" it is at index 8,
  // and the state letter is two further on, at 10.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The shell ignores SIGHUP and its background sleep inherits that, so the hangup at the tool's
// exit does not end the job. SIGKILL cannot be ignored, so a kill sent to the whole group does.
TEST(SessionRunnerToolEnd, TheGroupKillReachesAJobLeftBehindByTheTool) {
  RunnerTempDir dir;
  const auto pid_file = dir.path() / "job.pid";
  auto target = cli::TargetCommand::for_custom(
      "custom", "/bin/sh", {"-c", "trap '' HUP; sleep 300 & echo $! > '" + pid_file.string() + "'; exit 0"}, dir.path(),
      std::nullopt);
  ASSERT_TRUE(target.ok());
  auto session = workspace::PtySession::spawn_with_envs(*target, 24, 80, {});
  ASSERT_TRUE(session.ok()) << session.error().chain();
  auto status = wait_tool_and_end_its_group(session->child);
  ASSERT_TRUE(status.ok());
  // The shell's own exit code is returned, untouched by the kill that follows.
  EXPECT_EQ(status->code, 0);
  std::ifstream in(pid_file);
  pid_t job = 0;
  in >> job;
  // Must stop the test here: the final kill with pid 0 would hit the test's own process group.
  ASSERT_GT(job, 0);
  // The killed job may take a moment to disappear, so its end is polled for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!process_ended(job) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(job));
  ::kill(job, SIGKILL);  // never leave it behind, whatever the outcome
}

TEST(SessionRunnerStartupKick, TwoKicksInOrderAndNoneWithoutAProcess) {
  auto [tx, rx] = unbounded_channel<TerminalV2Control>();
  std::vector<std::string> lines;
  // Guards `lines`, which the kicks fill from the runtime's threads.
  std::mutex mu;
  auto log = [&](std::string_view, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  Runtime rt(2, 1);
  // Our own process group: SIGWINCH is ignored by default.
  auto kick = start_startup_resize_kick(rt.executor(), static_cast<std::uint32_t>(::getpgrp()), tx, log, 1ms, 1ms);
  EXPECT_FALSE(start_startup_resize_kick(rt.executor(), std::nullopt, tx, log, 1ms, 1ms).has_value());
  // A kick cancelled before its first delay ends sends nothing and signals nobody.
  auto cancelled_kick = start_startup_resize_kick(rt.executor(), static_cast<std::uint32_t>(::getpgrp()), tx, log, 1h, 1h);
  ASSERT_TRUE(kick && cancelled_kick);
  cancelled_kick->cancel();
  EXPECT_TRUE(cancelled_kick->blocking_join().has_value());
  // After both joins nothing more is queued, so the try_receive loop below can stop at the first
  // empty answer.
  EXPECT_TRUE(kick->blocking_join().has_value());
  tx = Sender<TerminalV2Control>();
  std::vector<std::size_t> kinds;
  while (auto control = rx.try_receive()) kinds.push_back(control->value.index());
  // Positions of the two kinds in the control variant; reordering its alternatives changes these
  // numbers.
  const std::size_t freeze = 12, thaw = 11;
  EXPECT_EQ(kinds, (std::vector<std::size_t>{freeze, thaw, freeze, thaw}));
  std::lock_guard lock(mu);
  // One line for each of the two kicks; the cancelled task adds none.
  EXPECT_EQ(lines.size(), 2u);
}

TEST(SessionRunnerWorkspace, DiagnosticLineNamesTheOperationTimeSizeAndCode) {
  protocol::WorkspaceRequest list = protocol::request_op::ListDirectory{};
  // 1'234'567'890 ns is 1234.56789 ms, and the fraction is cut off, not rounded.
  EXPECT_EQ(diagnostics::workspace_diagnostic_line(list, 1'234'567'890ns, 42, std::nullopt),
            "workspace_request op=list_directory elapsed_ms=1234 response_bytes=42 error_code=none");
  // A time of -5 ns is printed as 0, without a minus sign.
  EXPECT_EQ(diagnostics::workspace_diagnostic_line(protocol::WorkspaceRequest{protocol::request_op::GitStatus{}}, -5ns,
                                                   7, protocol::WorkspaceErrorCode::too_large),
            "workspace_request op=git_status elapsed_ms=0 response_bytes=7 error_code=too_large");
}

TEST(SessionRunnerWorkspace, EachRequestIsAnsweredThroughTheQueueUnderItsId) {
  RunnerTempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service lists the directory.
  std::ofstream(dir.path() / "a.txt") << "a";
  auto root = workspace::canonicalize(dir.path());
  ASSERT_TRUE(root.ok());
  auto service = std::make_shared<workspace::WorkspaceService>(*root, workspace::project_id_for(*root));
  Runtime rt(2, 2);
  // Room for four events, more than the two answers expected, so neither request has to wait for
  // the receiver.
  auto [tx, rx] = channel<PtyEvent>(4);
  protocol::WorkspaceRequestEnvelope request;
  request.request_id = "r1";
  request.project_id = service->project_id();
  // A Unix time late in the year 2096, so the deadline cannot pass during the test.
  request.deadline_unix_ms = 4'000'000'000'000;
  request.operation = protocol::request_op::ListDirectory{.path = "", .offset = 0, .limit = 50};
  start_workspace_request(rt.executor(), rt.blocking_pool(), service, tx, request);
  request.request_id = "r2";
  // Differs from the service's own project id, which must give an error answer rather than none.
  request.project_id = "someone-else";
  start_workspace_request(rt.executor(), rt.blocking_pool(), service, tx, request);
  // Drops the test's own sender. The receive loop then ends once both requests have let go of
  // theirs.
  tx = Sender<PtyEvent>();
  // Keyed by request id, because the two requests run side by side and may be answered in either
  // order.
  std::map<std::string, protocol::WorkspaceResponseEnvelope> answers;
  while (auto event = rx.blocking_receive()) {
    const auto& message = std::get<PtyEvent::Message>(event->value).message;
    const auto& response = std::get<protocol::WorkspaceResponseEnvelope>(message.value);
    answers[response.request_id] = response;
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::WorkspaceResponse>(answers["r1"].result));
  EXPECT_TRUE(std::holds_alternative<protocol::WorkspaceError>(answers["r2"].result));
}

}  // namespace
}  // namespace nimbolux::relay
