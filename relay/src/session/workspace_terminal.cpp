// <utility> before the Asio headers (GCC 12).
#include <iterator>
#include <utility>

#include "nimbolux/relay/session/workspace_terminal.hpp"

#include <limits>
#include <type_traits>

#include "nimbolux/relay/engine/interval.hpp"

namespace nimbolux::relay {

namespace {

using protocol::PlainMsg;
using protocol::TerminalStreamV2;
using StreamMessage = protocol::TerminalStreamMessageV2;

// Only the core's message text is carried over; text() later returns it unchanged.
WorkspaceTerminalError shell_terminal_error(const terminal::TerminalWireError& e) {
  return WorkspaceTerminalError{WorkspaceTerminalError::Terminal{e.message}};
}

WorkspaceTerminalError shell_unsupported() { return WorkspaceTerminalError{WorkspaceTerminalError::Unsupported{}}; }

// Each stream message built here carries the one stream id that handle_message also demands of
// inbound messages, so both directions name the same stream.
TerminalStreamV2 shell_stream(StreamMessage message) {
  return TerminalStreamV2{std::string(kWorkspaceShellStream), std::move(message)};
}

// An empty list gives false. handle_message uses this to derive the resume mode from what the core
// really built.
template <class T>
bool shell_holds_kind(const std::vector<PlainMsg>& messages) {
  for (const auto& m : messages) {
    if (std::holds_alternative<T>(m.value)) return true;
  }
  return false;
}

// Wraps the core's messages and packs the stream messages for sending.
WorkspaceTerminalResult<std::vector<PlainMsg>> shell_stream_messages(std::vector<PlainMsg> messages) {
  // The first visit turns the core's messages into stream records and the loop turns each record
  // back into a PlainMsg. An error drops the whole batch, never part of it.
  auto wrapped = wrap_workspace_shell_messages(std::move(messages));
  if (!wrapped) return fail(std::move(wrapped).error());
  std::vector<PlainMsg> out;
  out.reserve(wrapped->size());
  for (auto& m : *wrapped) out.emplace_back(std::move(m));
  return out;
}

}  // namespace

// The last branch needs a field named message, so a new alternative without one does not compile
// until it gets its own branch. An InputGap holding 8 and 10 reads "workspace terminal input gap:
// expected 8, got 10".
std::string WorkspaceTerminalError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, UnknownStream>) {
          return "unknown terminal stream: " + e.stream_id;
        } else if constexpr (std::is_same_v<T, InputGap>) {
          return "workspace terminal input gap: expected " + std::to_string(e.expected) + ", got " +
                 std::to_string(e.got);
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          return "unsupported inbound workspace terminal message";
        } else {
          return e.message;
        }
      },
      value);
}

// The dedupe comes from the caller so that a host rebuilt for the same shell can continue the
// phone's input numbering, while the core starts anew.
WorkspaceTerminalHost::WorkspaceTerminalHost(std::uint16_t cols, std::uint16_t rows, protocol::InputDedupe input)
    : core_(terminal::TerminalCoreConfig{std::string(kWorkspaceShellRunId), kWorkspaceShellRetainedPatches, cols,
                                         rows}),
      input_dedupe_(std::move(input)) {}

// Turns one app message into a reply holding messages to send back and actions for the shell. Only
// the core and the dedupe change here; the caller must carry out reply.actions on the real shell,
// as app_stream does. An error return carries neither messages nor actions.
WorkspaceTerminalResult<WorkspaceTerminalReply> WorkspaceTerminalHost::handle_message(const TerminalStreamV2& message) {
  if (message.stream_id != kWorkspaceShellStream) {
    return fail(WorkspaceTerminalError{WorkspaceTerminalError::UnknownStream{message.stream_id}});
  }
  WorkspaceTerminalReply reply;
  std::vector<PlainMsg> answers;
  const auto& inner = message.message.value;
  if (const auto* ack = std::get_if<protocol::RenderAckV2>(&inner)) {
    // A render acknowledgement only updates the core, so its reply stays empty.
    core_.ack_render(*ack);
  } else if (std::holds_alternative<protocol::RequestSnapshotV2>(inner)) {
    auto built = core_.snapshot_messages(true);
    if (!built) return fail(shell_terminal_error(built.error()));
    answers = std::move(*built);
  } else if (const auto* resume = std::get_if<protocol::ResumeV2>(&inner)) {
    // The dedupe takes over the input stream and last ack the app reports here, so inputs that
    // follow the resume are judged against them.
    input_dedupe_.synchronize_ack(resume->input_stream_id, resume->last_input_ack);
    auto built = core_.resume_messages(*resume);
    if (!built) return fail(shell_terminal_error(built.error()));
    // Filled in after resume_messages, so that the mode describes the messages that follow. A
    // snapshot anywhere in the list outranks patches, and a list with neither means up_to_date.
    protocol::ResumeAcceptedV2 accepted;
    accepted.target_state_seq = core_.state_seq();
    accepted.mode = shell_holds_kind<protocol::TerminalSnapshotV2>(*built)
                        ? protocol::ResumeAcceptMode::sending_snapshot
                    : shell_holds_kind<protocol::TerminalPatchV2>(*built) ? protocol::ResumeAcceptMode::replaying_patches
                                                                          : protocol::ResumeAcceptMode::up_to_date;
    // The acceptance must come first: it tells the app what the messages behind it are.
    answers.emplace_back(accepted);
    for (auto& m : *built) answers.push_back(std::move(m));
  } else if (const auto* input = std::get_if<StreamMessage::Input>(&inner)) {
    const auto decision = input_dedupe_.observe(input->input_stream_id, input->input_seq);
    if (decision == protocol::InputDecision::Gap) {
      const std::uint64_t highest = input_dedupe_.highest_applied();
      // The wanted number is one past the highest applied: with 7 applied and 10 received, the
      // error says expected 8, got 10. At the largest 64-bit value the addition would wrap to 0,
      // so that value itself is reported.
      const std::uint64_t expected = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
      return fail(WorkspaceTerminalError{WorkspaceTerminalError::InputGap{expected, input->input_seq}});
    }
    // Only an accepted input becomes bytes for the shell. Any other decision that is not a gap
    // adds no action but still gets the ack below, so a sender that missed an ack learns the
    // current number without its keys being typed twice.
    if (decision == protocol::InputDecision::Accept) {
      reply.actions.push_back(WorkspaceTerminalAction{WorkspaceTerminalAction::Input{input->bytes}});
    }
    protocol::InputAckV2 ack;
    // With no current input stream the ack goes out under the name "legacy".
    ack.input_stream_id = input_dedupe_.current_stream().value_or("legacy");
    ack.highest_contiguous_input_seq = input_dedupe_.highest_applied();
    answers.emplace_back(std::move(ack));
  } else if (const auto* resize = std::get_if<protocol::ResizeEventV2>(&inner)) {
    input_dedupe_.synchronize_ack(resize->input_stream_id, resize->last_input_ack);
    auto built = core_.resize_messages(*resize);
    if (!built) return fail(shell_terminal_error(built.error()));
    // Added only after the core has taken the new size; a core failure returns above and leaves
    // the real shell at its old size.
    reply.actions.push_back(WorkspaceTerminalAction{WorkspaceTerminalAction::Resize{resize->cols, resize->rows}});
    answers = std::move(*built);
  } else if (std::holds_alternative<StreamMessage::Exit>(inner)) {
    // Coming from the app, Exit asks for the shell to be closed. It gets no answer here; the app's
    // own Exit message is built once ShellExited arrives.
    reply.actions.push_back(WorkspaceTerminalAction{WorkspaceTerminalAction::Close{}});
  } else {
    // snapshot, patch, resume_accepted, input_ack, resize_ack: only towards the app.
    return fail(shell_unsupported());
  }
  auto wrapped = wrap_workspace_shell_messages(std::move(answers));
  if (!wrapped) return fail(std::move(wrapped).error());
  reply.messages = std::move(*wrapped);
  return reply;
}

// Converts everything or nothing, keeping the order: one message of a kind that is not listed
// below fails the batch and the records already built are dropped.
WorkspaceTerminalResult<std::vector<TerminalStreamV2>> wrap_workspace_shell_messages(std::vector<PlainMsg> messages) {
  std::vector<TerminalStreamV2> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    // The visitor moves the payload out of m, so the input list is spent afterwards. The listed
    // types are the kinds that handle_message refuses when they come from the app.
    std::optional<StreamMessage> inner = std::visit(
        [](auto& v) -> std::optional<StreamMessage> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, protocol::TerminalSnapshotV2> || std::is_same_v<T, protocol::TerminalPatchV2> ||
                        std::is_same_v<T, protocol::ResumeAcceptedV2> || std::is_same_v<T, protocol::InputAckV2> ||
                        std::is_same_v<T, protocol::ResizeAckV2>) {
            return StreamMessage(std::move(v));
          } else {
            return std::nullopt;
          }
        },
        m.value);
    if (!inner) return fail(shell_unsupported());
    out.push_back(shell_stream(std::move(*inner)));
  }
  return out;
}

// Maps a shell event to app messages and keeps the slot in step: an opening fills or replaces it,
// output feeds its core, an exit empties it. Output or an exit for a shell the slot does not show
// gives an empty list, not an error.
WorkspaceTerminalResult<std::vector<PlainMsg>> workspace_terminal_transport_messages(
    std::optional<WorkspaceTerminalSlot>& slot, const workspace::ShellTransportEvent& event) {
  if (const auto* opened = std::get_if<workspace::ShellOpened>(&event)) {
    // The notice of a shell the slot already shows (adopted when the phone
    // spoke first) must not restart the phone's input numbering: its next
    // input would be refused as a gap and lost.
    protocol::InputDedupe input;
    if (slot && slot->shell_id == opened->descriptor.shell_id) input = slot->host.input_dedupe();
    WorkspaceTerminalHost host(opened->descriptor.cols, opened->descriptor.rows, std::move(input));
    auto snapshot = host.core().snapshot_messages(false);
    if (!snapshot) return fail(shell_terminal_error(snapshot.error()));
    auto messages = shell_stream_messages(std::move(*snapshot));
    if (!messages) return messages;
    // The new host replaces the old one only after the snapshot and its wrapping have succeeded,
    // so a failure above leaves the slot as it was.
    slot.emplace(WorkspaceTerminalSlot{opened->descriptor.shell_id, std::move(host)});
    return messages;
  }
  if (const auto* output = std::get_if<workspace::ShellOutput>(&event)) {
    if (!slot || slot->shell_id != output->shell_id) return std::vector<PlainMsg>{};
    // The app is sent what the core makes of these bytes, not the bytes themselves, so the core
    // must see every chunk in order to match the shell.
    auto batch = slot->host.core().feed_vt_bytes_transport_batch(output->bytes);
    if (!batch) return fail(shell_terminal_error(batch.error()));
    return shell_stream_messages(std::move(*batch).into_messages());
  }
  const auto& exited = std::get<workspace::ShellExited>(event);
  // The id check keeps a late exit of a replaced shell from clearing the slot of its successor.
  if (!slot || slot->shell_id != exited.shell_id) return std::vector<PlainMsg>{};
  // With the slot empty, the next app message makes app_stream look for a live shell again.
  slot.reset();
  std::vector<PlainMsg> out;
  out.emplace_back(shell_stream(StreamMessage::Exit{exited.exit_code}));
  return out;
}

// The desktop gets the shell's raw bytes with the shell id, without any slot check, so events the
// app never sees still reach it.
cli::gui_bridge::GuiWorkspaceTerminalEvent gui_workspace_terminal_event(const workspace::ShellTransportEvent& event) {
  using E = cli::gui_bridge::GuiWorkspaceTerminalEvent;
  if (const auto* opened = std::get_if<workspace::ShellOpened>(&event)) {
    return E{E::Started{opened->descriptor.shell_id}};
  }
  if (const auto* output = std::get_if<workspace::ShellOutput>(&event)) {
    return E{E::Output{output->shell_id, output->bytes}};
  }
  // Only ShellExited is expected after the two tests; std::get would throw for any other
  // alternative.
  const auto& exited = std::get<workspace::ShellExited>(event);
  return E{E::Exit{exited.shell_id, exited.exit_code}};
}

namespace {

Error shell_port_error(const WorkspaceTerminalError& e) { return Error(e.text()); }
Error shell_port_error(const workspace::WorkspaceServiceError& e) { return Error(e.message); }

// Joins the shell service to its two viewers, the app and the desktop. transport_event and
// app_stream share slot_, the state of the shell the app sees; desktop_command works on the
// service alone and leaves slot_ to the events that result.
class WorkspaceShellPort final : public SharedShellPort {
 public:
  WorkspaceShellPort(std::shared_ptr<workspace::WorkspaceService> service,
                     std::function<void(cli::gui_bridge::GuiWorkspaceTerminalEvent)> publish)
      : service_(std::move(service)), publish_(std::move(publish)) {}

  // The desktop is told first, so an error while building the app's messages does not keep the
  // event from it.
  Result<std::vector<PlainMsg>> transport_event(const workspace::ShellTransportEvent& event) override {
    auto desktop = gui_workspace_terminal_event(event);
    if (publish_) publish_(std::move(desktop));
    else cli::gui_bridge::publish_gui_workspace_terminal_event(std::move(desktop));
    auto messages = workspace_terminal_transport_messages(slot_, event);
    if (!messages) return fail(shell_port_error(messages.error()));
    return std::move(*messages);
  }

  // An empty optional means there is no shell to talk to. An empty list means the message was
  // handled and needs no answer, as with a render acknowledgement.
  Result<std::optional<std::vector<PlainMsg>>> app_stream(const TerminalStreamV2& stream) override {
    workspace::ShellManager& shells = service_->shells();
    if (!slot_) {
      // The phone may speak first (a reconnection): adopt the live shell.
      const auto listed = shells.list();
      if (!listed.empty()) {
        // Adoption takes the same path as an opening notice, but only for its effect on slot_: the
        // messages it returns are not sent, and the app's own message is answered from the new
        // host below.
        auto opened = workspace_terminal_transport_messages(slot_, workspace::ShellOpened{listed.front()});
        if (!opened) return fail(shell_port_error(opened.error()));
      }
      if (!slot_) return std::optional<std::vector<PlainMsg>>();
    }
    auto reply = slot_->host.handle_message(stream);
    if (!reply) return fail(shell_port_error(reply.error()));
    // Actions run before any answer is returned, so a failed write returns the error and the app
    // gets no ack for that input.
    for (const auto& action : reply->actions) {
      auto done = carry_out(shells, action);
      if (!done) return fail(shell_port_error(done.error()));
    }
    // The host answers stream records; each goes out wrapped as its own message.
    auto& answers = reply->messages;
    return std::optional<std::vector<PlainMsg>>(
        std::in_place, std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
  }

  Result<void> desktop_command(const cli::gui_bridge::GuiWorkspaceTerminalCommand& command) override {
    using C = cli::gui_bridge::GuiWorkspaceTerminalCommand;
    // Keeps its default, success, for Attach, whose result has another type and is checked in its
    // own branch.
    workspace::WorkspaceResult<void> done;
    if (std::holds_alternative<C::Attach>(command.value)) {
      auto shell = service_->ensure_workspace_shell(kDesktopShellCols, kDesktopShellRows);
      if (!shell) return fail(shell_port_error(shell.error()));
    } else if (const auto* input = std::get_if<C::Input>(&command.value)) {
      done = service_->shells().write_active(std::span<const std::uint8_t>(input->bytes));
    } else if (const auto* resize = std::get_if<C::Resize>(&command.value)) {
      done = service_->shells().resize_active(resize->cols, resize->rows);
    } else if (std::holds_alternative<C::Close>(command.value)) {
      done = service_->close_workspace_shell();
    }
    if (!done) return fail(shell_port_error(done.error()));
    return {};
  }

 private:
  static workspace::WorkspaceResult<void> carry_out(workspace::ShellManager& shells,
                                                    const WorkspaceTerminalAction& action) {
    if (const auto* input = std::get_if<WorkspaceTerminalAction::Input>(&action.value)) {
      return shells.write_active(std::span<const std::uint8_t>(input->bytes));
    }
    if (const auto* resize = std::get_if<WorkspaceTerminalAction::Resize>(&action.value)) {
      return shells.resize_active(resize->cols, resize->rows);
    }
    // Only Close is left here. With no active shell there is nothing to close, and that counts as
    // success.
    if (const auto id = shells.active_shell_id()) return shells.close(*id);
    return {};
  }

  std::shared_ptr<workspace::WorkspaceService> service_;
  std::function<void(cli::gui_bridge::GuiWorkspaceTerminalEvent)> publish_;
  std::optional<WorkspaceTerminalSlot> slot_;
};

// Moves desktop commands into the controls channel until the token is cancelled or the channel
// closes. A caller's own source is polled once per period; without one, the bridge is the source
// and a bell replaces the polling.
Awaitable<void> gui_command_pump_impl(Sender<TerminalV2Control> controls, CancelToken token, GuiCommandSource next,
                                      Clock::duration period) {
  IntervalTicker ticker(period, Clock::now());
  // The bridge's commands ring a bell: the pump then wakes only for them (with no bridge, never).
  std::optional<Receiver<char>> bell;
  // Takes the bell off the bridge on every way out of the coroutine. It is declared after the
  // receiver and so destroyed before it, which means the callback is gone before the channel end
  // it rings.
  struct BellGuard {
    bool set = false;
    ~BellGuard() {
      if (set) (void)cli::gui_bridge::set_gui_workspace_terminal_command_bell({});
    }
  } bell_guard;
  if (!next) {
    auto [bell_tx, bell_rx] = channel<char>(1);
    bell.emplace(std::move(bell_rx));
    next = [] { return cli::gui_bridge::try_recv_gui_workspace_terminal_command(); };
    // The channel holds one ring and a failed send is ignored: a ring already waiting is enough,
    // because each wake drains the whole queue.
    bell_guard.set =
        cli::gui_bridge::set_gui_workspace_terminal_command_bell([tx = bell_tx]() mutable { (void)tx.try_send(0); });
    if (!bell_guard.set) {
      // No bridge, so no command can ever come.
      auto over = co_await select(SelectOrder::priority, cancelled(token));
      (void)over;
      co_return;
    }
  }
  for (bool first = true;; first = false) {
    if (bell && first) {
      // Commands queued before the bell was set rang nothing.
    } else if (bell) {
      // Index 0 is the cancelled branch, being listed first; any other result means the bell rang.
      auto rung = co_await select(SelectOrder::priority, cancelled(token), recv(*bell));
      if (rung.index() == 0) co_return;
    } else {
      auto waiting = sleep_until(ticker.next_tick(), token);
      const bool due = co_await std::move(waiting);
      if (!due) co_return;
      ticker.take(Clock::now());
    }
    // Checked before next() is called, so that no command is taken from its source when nobody can
    // receive it.
    if (controls.is_closed()) co_return;
    // One ring or tick can stand for several commands, so the source is read until it is empty.
    // Only a closed channel ends the pump.
    while (auto command = next()) {
      if (controls.try_send(TerminalV2Control{TerminalV2Control::WorkspaceShell{std::move(*command)}}) ==
          SendStatus::closed) {
        co_return;
      }
    }
  }
}

}  // namespace

std::shared_ptr<SharedShellPort> make_workspace_shell_port(
    std::shared_ptr<workspace::WorkspaceService> service,
    std::function<void(cli::gui_bridge::GuiWorkspaceTerminalEvent)> publish) {
  // An empty publish makes the port send desktop events to the GUI bridge instead.
  return std::make_shared<WorkspaceShellPort>(std::move(service), std::move(publish));
}

Awaitable<void> gui_command_pump(Sender<TerminalV2Control> controls, CancelToken token, GuiCommandSource next,
                                 Clock::duration period) {
  // The arguments are moved into the coroutine's own parameters, which live in its frame, so the
  // caller's objects need not outlive the call.
  return gui_command_pump_impl(std::move(controls), std::move(token), std::move(next), period);
}

}  // namespace nimbolux::relay
