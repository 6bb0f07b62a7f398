// <utility> before the Asio headers (GCC 12).
#include <utility>

#include "nimbolux/relay/session/workspace_terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "temp_project.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using protocol::TerminalStreamV2;
using StreamMsg = protocol::TerminalStreamMessageV2;
using GuiCommand = cli::gui_bridge::GuiWorkspaceTerminalCommand;
using GuiEvent = cli::gui_bridge::GuiWorkspaceTerminalEvent;

// The default id is the one stream the host accepts; tests pass another to see it refused.
TerminalStreamV2 wst_stream(StreamMsg message, std::string id = "workspace_shell") {
  return TerminalStreamV2{std::move(id), std::move(message)};
}

StreamMsg wst_input(std::uint64_t seq, std::string_view text, std::string stream = "phone-a") {
  return StreamMsg::Input{std::move(stream), seq, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// The inner kind names of stream messages, in order.
std::vector<std::string> wst_kinds(const std::vector<TerminalStreamV2>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    EXPECT_EQ(m.stream_id, "workspace_shell");
    // The name table is indexed by the variant's position, so its order must follow the order of
    // the alternatives.
    out.emplace_back(protocol::kTerminalStreamMessageV2Names[m.message.value.index()]);
  }
  return out;
}

std::vector<TerminalStreamV2> wst_unpack(const std::vector<PlainMsg>& messages) {
  std::vector<TerminalStreamV2> out;
  for (const auto& m : messages) {
    const auto* stream = std::get_if<TerminalStreamV2>(&m.value);
    EXPECT_NE(stream, nullptr);
    // A message of another kind fails the test but is left out, so the result can be shorter than
    // the input.
    if (stream) out.push_back(*stream);
  }
  return out;
}

// The default of 30 columns by 4 rows matches the hosts that tests build directly.
workspace::ShellTransportEvent wst_opened(std::string id, std::uint16_t cols = 30, std::uint16_t rows = 4) {
  protocol::ShellDescriptor d;
  d.shell_id = std::move(id);
  d.cols = cols;
  d.rows = rows;
  return workspace::ShellOpened{d};
}

// A slot opened on shell "S" (its blank snapshot sent).
std::optional<WorkspaceTerminalSlot> wst_open_slot() {
  // Starts empty: it is the Opened notice that creates the host inside the slot.
  std::optional<WorkspaceTerminalSlot> slot;
  auto opened = workspace_terminal_transport_messages(slot, wst_opened("S"));
  EXPECT_TRUE(opened.ok());
  return slot;
}

TEST(WorkspaceTerminalHost, MessagesForAnotherStreamOrOnlyTowardsTheAppAreRefused) {
  struct Row {
    TerminalStreamV2 message;
    std::string text;
  };
  // The first two rows carry valid input on a wrong stream, the others use the right stream with
  // kinds that flow from host to app. An empty id is refused like an unknown one, leaving nothing
  // after the colon.
  const std::vector<Row> rows = {
      {wst_stream(wst_input(1, "x"), "main"), "unknown terminal stream: main"},
      {wst_stream(wst_input(1, "x"), ""), "unknown terminal stream: "},
      {wst_stream(protocol::TerminalSnapshotV2{}), "unsupported inbound workspace terminal message"},
      {wst_stream(protocol::TerminalPatchV2{}), "unsupported inbound workspace terminal message"},
      {wst_stream(protocol::ResumeAcceptedV2{}), "unsupported inbound workspace terminal message"},
      {wst_stream(protocol::InputAckV2{}), "unsupported inbound workspace terminal message"},
      {wst_stream(protocol::ResizeAckV2{}), "unsupported inbound workspace terminal message"},
  };
  for (const auto& row : rows) {
    // A new host for each row, so that no refusal can depend on the message before it.
    WorkspaceTerminalHost host(30, 4);
    auto reply = host.handle_message(row.message);
    ASSERT_FALSE(reply.ok()) << row.text;
    EXPECT_EQ(reply.error().text(), row.text);
  }
}

TEST(WorkspaceTerminalHost, InputIsWrittenOnceInOrderAndAGapWritesAndAcknowledgesNothing) {
  struct Step {
    std::uint64_t seq;
    std::string bytes;
    std::vector<std::string> written;  // Input actions
    // Empty for the step that fails; it is read only after a successful reply.
    std::optional<std::uint64_t> acked;
    std::string error;
  };
  const std::vector<Step> steps = {
      {1, "a", {"a"}, 1, ""},
      {2, "b", {"b"}, 2, ""},
      {2, "b", {}, 2, ""},  // duplicate: acknowledged again, not written
      {4, "d", {}, std::nullopt, "workspace terminal input gap: expected 3, got 4"},
      {3, "c", {"c"}, 3, ""},  // the gap wrote nothing: 3 is still next
  };
  // One host serves all steps, since each step depends on the numbering left by the one before.
  WorkspaceTerminalHost host(30, 4);
  for (const auto& step : steps) {
    auto reply = host.handle_message(wst_stream(wst_input(step.seq, step.bytes)));
    if (!step.error.empty()) {
      ASSERT_FALSE(reply.ok()) << step.seq;
      // The numbers are fixed to the single gap step: 3 was next and 4 came. Another failing step
      // would need its own values here.
      EXPECT_EQ(reply.error(), (WorkspaceTerminalError{WorkspaceTerminalError::InputGap{3, 4}}));
      EXPECT_EQ(reply.error().text(), step.error);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    std::vector<std::string> written;
    for (const auto& a : reply->actions) {
      // std::get throws for any other kind of action, so this also checks that input leads to
      // nothing but Input.
      const auto& in = std::get<WorkspaceTerminalAction::Input>(a.value);
      written.emplace_back(in.bytes.begin(), in.bytes.end());
    }
    EXPECT_EQ(written, step.written) << step.seq;
    // Exactly one acknowledgement per accepted message, the duplicate included. An app that missed
    // the first acknowledgement thus learns that it can stop resending.
    ASSERT_EQ(wst_kinds(reply->messages), std::vector<std::string>{"input_ack"});
    const auto& ack = std::get<protocol::InputAckV2>(reply->messages[0].message.value);
    EXPECT_EQ(ack.input_stream_id, "phone-a");
    EXPECT_EQ(ack.highest_contiguous_input_seq, *step.acked) << step.seq;
  }
}

TEST(WorkspaceTerminalHost, ControlMessagesGiveTheirActionsAndAnswers) {
  protocol::ResizeEventV2 resize;
  resize.resize_seq = 7;
  resize.cols = 300;  // the shell's size is the app's, no session rules
  resize.rows = 2;
  resize.input_stream_id = "phone-a";
  // Acknowledges input that this host has not seen; the check after the loop's resize row shows
  // that the host adopts the number.
  resize.last_input_ack = 5;
  struct Row {
    std::string name;
    StreamMsg message;
    std::vector<WorkspaceTerminalAction> actions;
    std::vector<std::string> answers;
  };
  // The action takes columns first, then rows. A resize is acknowledged before the new snapshot,
  // and Exit gets no answer here because the stream's exit is sent when the shell's own exit
  // notice arrives.
  const std::vector<Row> rows = {
      {"resize", resize, {{WorkspaceTerminalAction::Resize{300, 2}}}, {"resize_ack", "snapshot"}},
      {"exit", StreamMsg::Exit{}, {{WorkspaceTerminalAction::Close{}}}, {}},
      {"render_ack", protocol::RenderAckV2{"workspace_shell-run", 1, 0}, {}, {}},
      {"request_snapshot", protocol::RequestSnapshotV2{}, {}, {"snapshot"}},
  };
  for (const auto& row : rows) {
    // Each row starts from a newly opened shell, so the resize of the first row cannot influence
    // the others.
    auto slot = wst_open_slot();
    ASSERT_TRUE(slot);
    auto reply = slot->host.handle_message(wst_stream(row.message));
    ASSERT_TRUE(reply.ok()) << row.name << ": " << reply.error().text();
    EXPECT_EQ(reply->actions, row.actions) << row.name;
    EXPECT_EQ(wst_kinds(reply->messages), row.answers) << row.name;
    if (row.name == "request_snapshot") {
      const auto& snap = std::get<protocol::TerminalSnapshotV2>(reply->messages[0].message.value);
      // An app that asks for a snapshot is told to forget its cached screen, not to merge the two.
      EXPECT_TRUE(snap.reset_app_cache);
      EXPECT_EQ(snap.terminal_run_id, "workspace_shell-run");
    }
    if (row.name == "resize") {
      EXPECT_EQ(std::get<protocol::ResizeAckV2>(reply->messages[0].message.value).resize_seq, 7u);
      // The resize brought the de-duplicator to the app's acknowledged input.
      EXPECT_EQ(slot->host.input_dedupe().current_stream(), "phone-a");
      EXPECT_EQ(slot->host.input_dedupe().highest_applied(), 5u);
    }
  }
}

TEST(WorkspaceTerminalHost, ResumeIsAcceptedUpToDateOrWithASnapshot) {
  auto slot = wst_open_slot();
  ASSERT_TRUE(slot);
  // Refers to the model inside the slot, so the sequence compared below is read live and the slot
  // must not be replaced meanwhile.
  terminal::TerminalCore& core = slot->host.core();
  protocol::ResumeV2 current;
  current.terminal_run_id = "workspace_shell-run";
  // With the run, snapshot and sequence of the host itself, the app has missed nothing and no
  // snapshot is due.
  current.last_snapshot_id = core.snapshot_id();
  current.last_applied_state_seq = core.state_seq();
  current.input_stream_id = "phone-b";
  current.last_input_ack = 9;
  protocol::ResumeV2 stranger = current;
  // The one field that differs from `current`, so an unknown run id alone is enough to cause a
  // snapshot.
  stranger.terminal_run_id = "main-run";

  auto up_to_date = slot->host.handle_message(wst_stream(current));
  ASSERT_TRUE(up_to_date.ok()) << up_to_date.error().text();
  ASSERT_EQ(wst_kinds(up_to_date->messages), std::vector<std::string>{"resume_accepted"});
  const auto& accepted = std::get<protocol::ResumeAcceptedV2>(up_to_date->messages[0].message.value);
  EXPECT_EQ(accepted.mode, protocol::ResumeAcceptMode::up_to_date);
  EXPECT_EQ(accepted.target_state_seq, core.state_seq());
  EXPECT_TRUE(up_to_date->actions.empty());
  // The next input continues the app's acknowledged sequence.
  auto next = slot->host.handle_message(wst_stream(wst_input(10, "z", "phone-b")));
  // The resume acknowledged input 9 on phone-b, so 10 is next. A host that had ignored this would
  // still expect 1 and report a gap.
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->actions.size(), 1u);

  auto fresh = slot->host.handle_message(wst_stream(stranger));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  // At least two: the acceptance must come first and the snapshot second, while further messages
  // are allowed.
  ASSERT_GE(fresh->messages.size(), 2u);
  EXPECT_EQ(wst_kinds(fresh->messages)[0], "resume_accepted");
  EXPECT_EQ(wst_kinds(fresh->messages)[1], "snapshot");
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(fresh->messages[0].message.value).mode,
            protocol::ResumeAcceptMode::sending_snapshot);
}

TEST(WorkspaceTerminalWrap, KindsWithoutAStreamFormFailTheWholeList) {
  std::vector<PlainMsg> fine = {PlainMsg{protocol::InputAckV2{}}, PlainMsg{protocol::ResizeAckV2{}}};
  auto wrapped = wrap_workspace_shell_messages(fine);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wst_kinds(*wrapped), (std::vector<std::string>{"input_ack", "resize_ack"}));
  // The two good messages stay in the list, so the failure shows that no partial result is
  // returned.
  fine.push_back(PlainMsg{PlainMsg::ProcessExit{}});
  auto refused = wrap_workspace_shell_messages(fine);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "unsupported inbound workspace terminal message");
}

TEST(WorkspaceTerminalTransport, NoticesOfTheSlotsShellBecomeStreamMessages) {
  auto output = [](std::string id, std::string_view text) -> workspace::ShellTransportEvent {
    return workspace::ShellOutput{std::move(id), std::vector<std::uint8_t>(text.begin(), text.end())};
  };
  struct Step {
    std::string name;
    workspace::ShellTransportEvent event;
    std::vector<std::string> sent;
    // The shell id that the slot holds after the step, or nothing when there should be no slot.
    std::optional<std::string> slot_after;
  };
  // The order matters, as one slot passes through all the steps. Notices about T are dropped while
  // S is held, even T's exit, and the exit of S empties the slot. Its late output then finds no
  // slot, and T can be opened.
  const std::vector<Step> steps = {
      {"output before any shell", output("S", "x"), {}, std::nullopt},
      {"opened S", wst_opened("S"), {"snapshot"}, "S"},
      {"output of S", output("S", "hi"), {"patch"}, "S"},
      {"output of T", output("T", "other"), {}, "S"},
      {"exit of T", workspace::ShellExited{"T", 1}, {}, "S"},
      {"exit of S", workspace::ShellExited{"S", 3}, {"exit"}, std::nullopt},
      {"output of S after its exit", output("S", "late"), {}, std::nullopt},
      {"opened T", wst_opened("T", 10, 2), {"snapshot"}, "T"},
  };
  std::optional<WorkspaceTerminalSlot> slot;
  for (const auto& step : steps) {
    auto sent = workspace_terminal_transport_messages(slot, step.event);
    ASSERT_TRUE(sent.ok()) << step.name << ": " << sent.error().text();
    const auto streams = wst_unpack(*sent);
    EXPECT_EQ(wst_kinds(streams), step.sent) << step.name;
    // Compares the slot as an optional id, so a missing slot and a wrong shell are both noticed.
    EXPECT_EQ(slot ? std::optional<std::string>(slot->shell_id) : std::nullopt, step.slot_after) << step.name;
    if (step.name == "exit of S") {
      EXPECT_EQ(std::get<StreamMsg::Exit>(streams[0].message.value).code, 3);
    }
    if (step.name == "opened T") {
      // A new shell starts a new model of its size (and a new input sequence).
      EXPECT_EQ(slot->host.core().cols(), 10);
      EXPECT_EQ(slot->host.core().rows(), 2);
      EXPECT_FALSE(slot->host.input_dedupe().current_stream());
    }
  }
}

TEST(WorkspaceTerminalTransport, OpenedAgainOfTheSameShellKeepsThePhonesInputNumbering) {
  // The phone's first message adopted shell S (input 1 written); the event
  // pump's Opened of S comes after it.
  struct Row {
    std::string opened;
    bool next_input_written;
  };
  // Reopening S keeps the host's numbering, so input 2 follows input 1. Opening T starts a new
  // host that expects 1, so the same input 2 is a gap.
  const std::vector<Row> rows = {{"S", true}, {"T", false}};
  for (const auto& row : rows) {
    auto slot = wst_open_slot();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->host.handle_message(wst_stream(wst_input(1, "a"))).ok());
    auto reopened = workspace_terminal_transport_messages(slot, wst_opened(row.opened));
    ASSERT_TRUE(reopened.ok());
    // Both cases send a snapshot; it is the input numbering alone that tells them apart.
    EXPECT_EQ(wst_kinds(wst_unpack(*reopened)), std::vector<std::string>{"snapshot"}) << row.opened;
    auto next = slot->host.handle_message(wst_stream(wst_input(2, "b")));
    EXPECT_EQ(next.ok(), row.next_input_written) << row.opened;
    if (!next.ok()) {
      EXPECT_EQ(next.error().text(), "workspace terminal input gap: expected 1, got 2");
    }
  }
}

TEST(WorkspaceTerminalTransport, NoticesAreShownToTheDesktopAsStartedOutputAndExit) {
  // Each notice is paired with the event the desktop should get. An exit without a code stays
  // without one and is not turned into 0.
  const std::vector<std::pair<workspace::ShellTransportEvent, GuiEvent>> rows = {
      {wst_opened("S"), GuiEvent{GuiEvent::Started{"S"}}},
      {workspace::ShellOutput{"S", {'h', 'i'}}, GuiEvent{GuiEvent::Output{"S", {'h', 'i'}}}},
      {workspace::ShellExited{"S", std::nullopt}, GuiEvent{GuiEvent::Exit{"S", std::nullopt}}},
      {workspace::ShellExited{"S", 2}, GuiEvent{GuiEvent::Exit{"S", 2}}},
  };
  workspace::testing::TempDir dir;
  // No shell is started here: the notices are made by hand and passed straight to the port.
  auto service = std::make_shared<workspace::WorkspaceService>(dir.path(), "wst");
  std::vector<GuiEvent> published;
  auto port = make_workspace_shell_port(service, [&](GuiEvent e) { published.push_back(std::move(e)); });
  std::vector<GuiEvent> expected;
  for (const auto& [event, desktop] : rows) {
    ASSERT_TRUE(port->transport_event(event).ok());
    expected.push_back(desktop);
  }
  // Comparing the whole list checks the order too, and that no notice was published twice.
  EXPECT_EQ(published, expected);
}

// ---- Through a real shell ---------------------------------------------------------------

// A service in a temporary project running /bin/sh, a port over it and an
// output engine that carries the port's results to the phone.
struct ShellPortRig {
  // Declared first and so destroyed last, after the port and the service.
  workspace::testing::EnvGuard env;
  workspace::testing::TempDir dir;
  std::shared_ptr<workspace::WorkspaceService> service;
  std::shared_ptr<SharedShellPort> port;
  std::vector<GuiEvent> published;
  std::vector<std::string> lines;
  std::string shell_output;  // every output byte the desktop was shown

  ShellPortRig() {
    // The environment is set before the service exists, so that its shells start from it. A fixed
    // PS1 gives a known prompt, and without ENV an interactive sh reads no startup file of the
    // user's.
    env.set("SHELL", "/bin/sh");
    env.set("PS1", "$ ");
    env.set("ENV", std::nullopt);
    service = std::make_shared<workspace::WorkspaceService>(dir.path(), "wst");
    // The callback holds `this`, so the rig must stay where it was built and not be copied or
    // moved.
    port = make_workspace_shell_port(service, [this](GuiEvent e) {
      // Must come before the push below, which moves the event and its bytes away.
      if (auto* out = std::get_if<GuiEvent::Output>(&e.value)) shell_output.append(out->bytes.begin(), out->bytes.end());
      published.push_back(std::move(e));
    });
  }
  // Closes whatever shells a test left open, also after a failed ASSERT, so that no process
  // outlives the rig.
  ~ShellPortRig() { (void)service->shells().close_all(); }

  // Passes the shells' notices to the port until `done` holds (at most 5 s).
  template <class P>
  std::vector<TerminalStreamV2> pump_until(P done) {
    // Gathers the stream messages meant for the phone from each notice. Running out of time is not
    // reported, so a caller has to check its condition again afterwards.
    std::vector<TerminalStreamV2> sent;
    const auto give_up = Clock::now() + 5s;
    while (!done() && Clock::now() < give_up) {
      // One pass may bring several notices; they go to the port in the order drained, which keeps
      // output ahead of the exit that follows it.
      for (auto& notice : service->shells().drain_transport_events()) {
        auto messages = port->transport_event(notice);
        EXPECT_TRUE(messages.ok()) << messages.error().chain();
        if (messages.ok()) {
          for (auto& m : wst_unpack(*messages)) sent.push_back(std::move(m));
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return sent;
  }
  bool output_has(std::string_view text) const { return shell_output.find(text) != std::string::npos; }
};

TEST(WorkspaceShellPort, PhoneStreamDrivesTheActiveShell) {
  ShellPortRig rig;
  auto created = rig.service->ensure_workspace_shell(40, 6);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // The phone speaks before the event pump showed the shell: the listed shell is adopted.
  auto first = rig.port->app_stream(wst_stream(wst_input(1, "echo h\"\"i-from-phone\n")));
  ASSERT_TRUE(first.ok()) << first.error().chain();
  // Two layers: the Result tells whether the port failed, and the optional inside it is empty when
  // there is no shell to take the stream.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(wst_kinds(wst_unpack(**first)), std::vector<std::string>{"input_ack"});
  // The command was typed as h""i-from-phone. The terminal's echo keeps the quotes, so the joined
  // text can come only from the shell having run it.
  rig.pump_until([&] { return rig.output_has("hi-from-phone"); });
  EXPECT_TRUE(rig.output_has("hi-from-phone")) << rig.shell_output;

  protocol::ResizeEventV2 resize;
  resize.resize_seq = 1;
  resize.cols = 100;
  resize.rows = 30;
  resize.input_stream_id = "phone-a";
  resize.last_input_ack = 1;
  auto resized = rig.port->app_stream(wst_stream(resize));
  ASSERT_TRUE(resized.ok()) << resized.error().chain();
  // The size is read from the service without pumping any notice: the resize is applied during the
  // app_stream call itself.
  const auto listed = rig.service->shells().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].cols, 100);
  EXPECT_EQ(listed[0].rows, 30);

  auto closed = rig.port->app_stream(wst_stream(StreamMsg::Exit{}));
  ASSERT_TRUE(closed.ok()) << closed.error().chain();
  // The optional is filled but its list is empty: the stream was taken, and the phone hears of the
  // exit later, through the shell's notice.
  EXPECT_TRUE((*closed)->empty());
  EXPECT_EQ(rig.service->shells().active_shell_id(), std::nullopt);
  // The exit reaches the phone as the stream's exit and the desktop as exit.
  auto desktop_saw_exit = [&] {
    for (const auto& e : rig.published) {
      if (std::holds_alternative<GuiEvent::Exit>(e.value)) return true;
    }
    return false;
  };
  // Waits for the desktop's exit event, which is published while the same notice is turned into
  // the phone's message, so one wait covers both.
  const auto sent = rig.pump_until(desktop_saw_exit);
  ASSERT_TRUE(desktop_saw_exit());
  ASSERT_FALSE(sent.empty());
  // Remaining output may come before it, so the last message is checked, not the first.
  EXPECT_EQ(wst_kinds({sent.back()})[0], "exit");
  // With no shell left the phone's stream has nobody to take it.
  auto ignored = rig.port->app_stream(wst_stream(wst_input(2, "x")));
  ASSERT_TRUE(ignored.ok());
  EXPECT_FALSE(ignored->has_value());
}

TEST(WorkspaceShellPort, DesktopCommandsOpenFeedResizeAndCloseTheShell) {
  ShellPortRig rig;
  using C = GuiCommand;
  // Input with no shell yet is refused as not found.
  auto early = rig.port->desktop_command(C{C::Input{{'x'}}});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "shell was not found");

  // Attach creates a shell when there is none, here with 80 columns and 24 rows.
  ASSERT_TRUE(rig.port->desktop_command(C{C::Attach{}}).ok());
  auto listed = rig.service->shells().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].cols, 80);
  EXPECT_EQ(listed[0].rows, 24);
  ASSERT_TRUE(rig.port->desktop_command(C{C::Attach{}}).ok());  // the same shell again
  EXPECT_EQ(rig.service->shells().list().at(0).shell_id, listed[0].shell_id);
  ASSERT_TRUE(rig.port->desktop_command(C{C::Detach{}}).ok());
  // Detach ends the desktop's view but leaves the shell running and active.
  EXPECT_EQ(rig.service->shells().active_shell_id(), listed[0].shell_id);

  // Quoted in the middle for the same reason as the phone's command: the echo shows de""sk, the
  // shell prints desk.
  const std::string typed = "echo de\"\"sk\n";
  ASSERT_TRUE(rig.port->desktop_command(C{C::Input{{typed.begin(), typed.end()}}}).ok());
  ASSERT_TRUE(rig.port->desktop_command(C{C::Resize{90, 20}}).ok());
  // Checked before any notice is pumped, so the command must have resized the shell directly.
  EXPECT_EQ(rig.service->shells().list().at(0).cols, 90);
  auto sent = rig.pump_until([&] { return rig.output_has("desk"); });
  EXPECT_TRUE(rig.output_has("desk")) << rig.shell_output;
  // Nothing has been pumped since Attach, so the notice of the opening is still waiting and comes
  // out ahead of the output.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(wst_kinds({sent[0]})[0], "snapshot");  // the opened shell's blank screen first

  ASSERT_TRUE(rig.port->desktop_command(C{C::Close{}}).ok());
  EXPECT_EQ(rig.service->shells().active_shell_id(), std::nullopt);
  ASSERT_TRUE(rig.port->desktop_command(C{C::Close{}}).ok());  // nothing left to close
}

// The output task with the real port: failures of the shared shell are
// logged and the message dropped; the task goes on.
TEST(WorkspaceShellPort, SharedShellFailuresAreLoggedAndNeverEndTheOutputTask) {
  ShellPortRig rig;
  auto flags = std::make_shared<SecureChannelFlags>();
  // Fresh flags have terminal streams switched off.
  flags->terminal_streams_enabled.store(true);
  auto [writer_tx, writer_rx] = unbounded_channel<RelayWriterPtr>();
  OutputTaskInputs inputs;
  inputs.cols = 20;
  inputs.rows = 3;
  inputs.terminal_run_id = "T3st";
  inputs.flags = flags;
  inputs.work_mode = std::make_shared<Guarded<PtyWorkMode>>();
  inputs.pty_master = std::make_shared<PtyMasterSlot>();
  inputs.hooks.shared_shell = rig.port;
  // Level and text are joined by a blank, which is why the expected lines below begin with "WARN
  // ".
  inputs.hooks.log = [&](std::string_view level, std::string_view line) {
    rig.lines.push_back(std::string(level) + " " + std::string(line));
  };
  OutputEngine engine(inputs, Clock::now());
  // Wraps a phone message in the control that the output task receives; the id can be changed to
  // address a wrong stream.
  auto app = [](StreamMsg m, std::string id = "workspace_shell") {
    return TerminalV2Control{TerminalV2Control::WorkspaceTerminal{wst_stream(std::move(m), std::move(id))}};
  };

  // No shell at all: the phone's stream is ignored without a batch step.
  auto nobody = engine.on_control(app(wst_input(1, "x")), Clock::now());
  ASSERT_TRUE(nobody.ok());
  // Nobody took the message, so the engine has no reason to run its batch step.
  EXPECT_FALSE(nobody->batch_step);

  ASSERT_TRUE(rig.service->ensure_workspace_shell(30, 5).ok());
  struct Row {
    TerminalV2Control control;
    std::string logged;
  };
  std::vector<Row> rows;
  // The first message adopts the new shell, whose numbering starts at 1, so 4 is a gap.
  rows.push_back({app(wst_input(4, "x")), "workspace terminal input gap: expected 1, got 4"});
  rows.push_back({app(wst_input(1, "x"), "main"), "unknown terminal stream: main"});
  rows.push_back({app(protocol::TerminalPatchV2{}), "unsupported inbound workspace terminal message"});
  // An empty text means that the log is not compared: for a resize to 0x0 the test asks just that
  // the engine goes on and sends nothing.
  rows.push_back({TerminalV2Control{TerminalV2Control::WorkspaceShell{GuiCommand{GuiCommand::Resize{0, 0}}}}, ""});
  for (auto& row : rows) {
    // Cleared for each row, so the single line expected below belongs to this message.
    rig.lines.clear();
    auto handled = engine.on_control(std::move(row.control), Clock::now());
    ASSERT_TRUE(handled.ok()) << row.logged;
    EXPECT_TRUE(handled->batch.empty()) << row.logged;
    if (row.logged.empty()) continue;
    ASSERT_EQ(rig.lines.size(), 1u) << row.logged;
    EXPECT_EQ(rig.lines[0], "WARN relay output: shared shell message dropped: " + row.logged);
  }

  // The shell exits while the host still shows it: input finds no shell.
  ASSERT_TRUE(rig.service->close_workspace_shell().ok());
  rig.lines.clear();
  // Input 1 is still the next number, as every earlier input was refused. The host therefore
  // accepts it, and the error comes from the closed shell rather than from a gap.
  auto late = engine.on_control(app(wst_input(1, "x")), Clock::now());
  ASSERT_TRUE(late.ok());
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "WARN relay output: shared shell message dropped: shell was not found");
  rig.lines.clear();
  auto desk = engine.on_control(TerminalV2Control{TerminalV2Control::WorkspaceShell{GuiCommand{GuiCommand::Input{{'y'}}}}},
                                Clock::now());
  ASSERT_TRUE(desk.ok());
  ASSERT_EQ(rig.lines.size(), 1u);
  // The desktop's failures are logged as a dropped command, the phone's as a dropped message.
  EXPECT_EQ(rig.lines[0], "WARN relay output: shared shell command dropped: shell was not found");
  // The task still answers the phone.
  auto snapshot = engine.on_control(TerminalV2Control{TerminalV2Control::RequestSnapshot{}}, Clock::now());
  ASSERT_TRUE(snapshot.ok());
  // After all these failures a plain snapshot request still produces something to send.
  EXPECT_FALSE(snapshot->batch.empty());
}

// ---- GUI command pump ----------------------------------------------------------------------

TEST(GuiCommandPump, CommandsReceivedBetweenTicksAreQueuedInOrderAtTheNextTick) {
  Runtime rt(2, 1);
  // What the desktop link has received so far.
  struct Inbox {
    // The pump calls `next` on a runtime thread while the test fills the queue.
    std::mutex mu;
    std::deque<GuiCommand> commands;
  };
  // Shared with the `next` callback, so the queue lives as long as the pump may ask for a command.
  auto inbox = std::make_shared<Inbox>();
  auto next = [inbox]() -> std::optional<GuiCommand> {
    std::lock_guard lock(inbox->mu);
    // An empty answer means that nothing is waiting now, not that the link has ended: the pump
    // starts out with an empty inbox and must still deliver what comes later.
    if (inbox->commands.empty()) return std::nullopt;
    GuiCommand c = std::move(inbox->commands.front());
    inbox->commands.pop_front();
    return c;
  };
  auto [tx, rx] = unbounded_channel<TerminalV2Control>();
  // The lambda is mutable because it moves its captured sender on into the pump; a const capture
  // would be copied instead.
  Task<Done> pump = spawn(rt.executor(), [tx = tx, next](CancelToken token) mutable {
    return gui_command_pump(std::move(tx), std::move(token), next, 50ms);
  });
  const std::vector<GuiCommand> sent = {GuiCommand{GuiCommand::Attach{}}, GuiCommand{GuiCommand::Input{{'l', 's'}}},
                                        GuiCommand{GuiCommand::Resize{120, 40}}, GuiCommand{GuiCommand::Close{}}};
  {
    std::lock_guard lock(inbox->mu);
    // All four commands go in under one lock, so a tick finds none of them or the whole group.
    inbox->commands.assign(sent.begin(), sent.end());
  }
  std::vector<GuiCommand> queued;
  const auto give_up = Clock::now() + 5s;
  // Ends early once the four commands have arrived; after 5 s the comparison below fails instead
  // of the test hanging.
  while (queued.size() < sent.size() && Clock::now() < give_up) {
    if (auto control = rx.try_receive()) {
      queued.push_back(std::get<TerminalV2Control::WorkspaceShell>(control->value).command);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(queued, sent);
  // The queue is still open, so the pump would keep ticking and the join would not return without
  // this.
  pump.cancel();
  EXPECT_TRUE(pump.blocking_join().has_value());
}

TEST(GuiCommandPump, EndsWhenTheControlQueueCloses) {
  Runtime rt(2, 1);
  auto [tx, rx] = unbounded_channel<TerminalV2Control>();
  Task<Done> pump = spawn(rt.executor(), [tx = tx](CancelToken token) mutable {
    // There is never a command to send, so the pump has to notice the closed queue by itself and
    // not through a failed send.
    return gui_command_pump(std::move(tx), std::move(token), [] { return std::optional<GuiCommand>(); }, 10ms);
  });
  // The test's own sender stays alive: losing the receiver is enough to close the queue. No cancel
  // follows, so a pump that missed this would block the join.
  rx = Receiver<TerminalV2Control>();  // the output task is gone
  EXPECT_TRUE(pump.blocking_join().has_value());
}

}  // namespace
}  // namespace nimbolux::relay
