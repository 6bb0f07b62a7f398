/*
 * Runs one WebSocket connection with two background tasks around a state guarded by one mutex.
 * Callers change the state and queue messages under that mutex, then wait for the outcome after
 * releasing it; the send loop seals and writes the queue one item at a time. The read loop decodes
 * each frame, applies it to the state, queues whatever answers it calls for and wakes the waiters.
 * Inner messages can be sealed only after a valid peer-joined notice has created the secure
 * session, whereas the join frame goes out unsealed. Keys and session outlive a connection, so a
 * rejoin with the same identity continues them.
 */
#include "nimbolux/phone/simulated_phone.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <variant>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/transport.hpp"

namespace nimbolux::phone {

namespace {

using relay::Awaitable;
using relay::CancelToken;
using relay::Receiver;
using relay::Sender;
using relay::transport::WsMessage;

// One item for the send queue: an inner message to seal, or a bare relay frame
// (the join), and where the outcome goes.
struct Outgoing {
  std::variant<protocol::PlainMsg, protocol::OuterFrame> what;
  // Gets one result once the send loop has handled the item. If the item is dropped unhandled, the
  // channel closes and outcome() reports "not connected".
  Sender<Result<void>> reply;
};

// Each byte gives two digits, zero-padded, so 4 bytes make 8 digits and the byte 10 becomes "0a".
// The buffer holds the two digits and the terminating zero.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  crypto::random_bytes(raw);
  std::string out;
  char buf[3];
  for (std::uint8_t b : raw) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Wall-clock time, because the result goes into a message as a Unix deadline. Local waits use the
// steady PhoneClock instead, so setting the system clock does not stretch or cut them.
std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

constexpr std::string_view kShellStream = "workspace_shell";

// An error without a code is written as "error -: message", so the text keeps its shape and prefix
// counts such as "error " still include it.
std::string relay_error_text(const protocol::FrameError& e) {
  std::string text = "error ";
  text += e.code ? std::string(protocol::wire_name(*e.code)) : std::string("-");
  text += ": " + e.message;
  return text;
}

}  // namespace

// The index is cast straight to the enum, which holds only while the Capability values run from 0
// without gaps, one for each entry of kCapabilityNames.
std::vector<protocol::Capability> all_capabilities() {
  std::vector<protocol::Capability> all;
  for (std::size_t i = 0; i < std::size(protocol::kCapabilityNames); ++i)
    all.push_back(static_cast<protocol::Capability>(i));
  return all;
}

std::vector<std::string> PhoneState::screen_lines() const {
  std::vector<std::string> lines;
  lines.reserve(terminal.screen.size());
  for (const auto& row : terminal.screen) lines.push_back(terminal::testing::row_text(row));
  return lines;
}

std::vector<std::string> PhoneState::shell_screen_lines() const {
  std::vector<std::string> lines;
  lines.reserve(shell_terminal.screen.size());
  for (const auto& row : shell_terminal.screen) lines.push_back(terminal::testing::row_text(row));
  return lines;
}

std::string PhoneState::screen_text() const {
  std::string out;
  for (const auto& line : screen_lines()) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Rows are searched one by one, so a text that wraps from one row to the next is not found. An
// empty text is found as soon as the screen has a row.
bool PhoneState::screen_contains(std::string_view text) const {
  for (const auto& line : screen_lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The prefix "peer_joined" counts "peer_joined cli" too, and an empty prefix counts all events.
// Events of earlier connections are included, as connecting again does not clear the list.
std::size_t PhoneState::relay_event_count(std::string_view prefix) const {
  return static_cast<std::size_t>(std::count_if(relay_events.begin(), relay_events.end(),
                                                [&](const RelayEvent& e) { return e.text.starts_with(prefix); }));
}

// The halves of one connection and its send queue, owned by the tasks' lambdas' owner.
struct PhoneWire {
  // The reader is used by the read loop alone, the writer and the queue by the send loop alone,
  // which is why none of the three needs the mutex.
  relay::transport::ReaderHalf reader;
  relay::transport::WriterHalf writer;
  Receiver<Outgoing> queue;
};

struct SimulatedPhone::Impl {
  PairingLink link;
  PhoneOptions options;
  AppIdentity me;
  relay::Runtime runtime{2, 1};

  // Guards the state, keys, session and queue sender. It is not recursive, and both loops take it,
  // so no thread may hold it while waiting for a reply or joining a task.
  mutable std::mutex mu;
  std::condition_variable changed;
  PhoneState st;
  // A valid cli notice arrived on this connection. Kept when the desktop side
  // leaves again, so a waiter that wakes late still sees the session it waited for.
  bool cli_accepted = false;
  // Both stay when a connection ends; connect() resets only cli_accepted. A rejoin that derives
  // equal keys therefore goes on with the same SecureSession and its numbering.
  std::optional<crypto::SessionKeys> keys;
  std::unique_ptr<cli::SecureSession> session;
  Sender<Outgoing> queue;  // empty while not connected
  std::uint64_t next_request = 1;

  std::shared_ptr<PhoneWire> wire;
  std::optional<relay::Task<relay::Done>> reader_task;
  std::optional<relay::Task<relay::Done>> sender_task;

  Impl(PairingLink l, PhoneOptions o, AppIdentity i) : link(std::move(l)), options(std::move(o)), me(std::move(i)) {
    st.input_stream_id = options.input_stream_id.empty() ? "phone-" + random_hex(4) : options.input_stream_id;
  }

  // Under mu.
  void notify() {
    ++st.changes;
    changed.notify_all();
  }

  // Under mu: queues without waiting; the reply channel tells the outcome.
  Receiver<Result<void>> enqueue_locked(std::variant<protocol::PlainMsg, protocol::OuterFrame> what) {
    auto ends = relay::channel<Result<void>>(1);
    if (!queue) {
      ends.first.try_send(fail("not connected"));
      return std::move(ends.second);
    }
    // The queued item gets a copy of the sender, so ends.first can still answer when the queue
    // refuses the item. Without that second sender the reason would be lost with the moved item.
    Sender<Result<void>> reply = ends.first;
    if (queue.try_send(Outgoing{std::move(what), std::move(reply)}) != relay::SendStatus::sent)
      ends.first.try_send(fail("not connected"));
    return std::move(ends.second);
  }

  // Blocks until the send loop answers, so it must be called without mu: the loop takes mu to seal
  // the message, and a caller holding it would wait forever. A channel closed without a result
  // counts as "not connected".
  static Result<void> outcome(Receiver<Result<void>>& reply) {
    auto r = reply.blocking_receive();
    if (!r) return fail("not connected");
    return std::move(*r);
  }

  Result<void> send(protocol::PlainMsg message) {
    Receiver<Result<void>> reply;
    {
      std::lock_guard lock(mu);
      reply = enqueue_locked(std::move(message));
    }
    return outcome(reply);
  }

  // The bytes of one queued item: sealed under the session, or the frame encoded.
  Result<std::vector<std::uint8_t>> wire_bytes(const Outgoing& item) {
    // A bare relay frame needs no session. The join depends on this, since the session can only
    // come from the notice that follows it.
    if (const auto* frame = std::get_if<protocol::OuterFrame>(&item.what)) return protocol::encode_frame(*frame);
    // The read loop may replace the session when a notice brings new keys, so sealing holds the
    // same mutex. Sealing happens here, just before sending, and not when the message is queued.
    std::lock_guard lock(mu);
    if (!session) return fail("no secure session yet");
    return NIMBOLUX_TRY(session->encode_wire(protocol::Direction::app_to_cli, std::get<protocol::PlainMsg>(item.what),
                                             protocol::kMaxRelayMessageBytes));
  }

  // Leaves cli_accepted, keys and session untouched, so wait_for_session still returns true if the
  // notice came before the close. The final notify also releases waiters that would otherwise
  // sleep to their deadline.
  void on_closed(const std::string& reason) {
    std::lock_guard lock(mu);
    st.connected = false;
    st.close_reason = reason;
    st.relay_events.push_back({"closed", std::nullopt});
    notify();
  }

  // From the terminal held: its run, state and snapshot, and the input acknowledged.
  protocol::ResumeV2 resume_locked() const {
    const auto& term = st.terminal;
    protocol::ResumeV2 resume;
    // Without a snapshot the run and snapshot ids stay unset. The state number and the input
    // acknowledgement are sent in either case.
    if (term.has_snapshot) {
      resume.terminal_run_id = term.terminal_run_id;
      resume.last_snapshot_id = term.snapshot_id;
    }
    resume.last_applied_state_seq = term.state_seq;
    resume.input_stream_id = st.input_stream_id;
    resume.last_input_ack = st.last_input_ack;
    return resume;
  }

  void on_message(std::span<const std::uint8_t> bytes);
  std::vector<protocol::PlainMsg> on_frame_locked(const protocol::OuterFrame& frame);
  void on_inner_locked(protocol::PlainMsg message, std::vector<protocol::PlainMsg>& follow_ups);
  void on_shell_stream_locked(protocol::TerminalStreamMessageV2 message);

  Result<void> connect(const protocol::FrameJoin& join);
  void disconnect();

  static Awaitable<void> send_loop(Impl& impl, PhoneWire& wire);
  static Awaitable<void> read_loop(Impl& impl, PhoneWire& wire, CancelToken token);
};

// Takes the next item only after the current one is sealed and sent, which keeps the order of
// sealing equal to the order on the wire. A failed item is reported to its own caller and the loop
// goes on with the next; only a closed queue ends it.
Awaitable<void> SimulatedPhone::Impl::send_loop(Impl& impl, PhoneWire& wire) {
  for (;;) {
    auto item = co_await wire.queue.async_receive();
    if (!item) break;
    Result<std::vector<std::uint8_t>> bytes = impl.wire_bytes(*item);
    Result<void> sent;
    if (!bytes) {
      sent = fail(std::move(bytes).error());
    } else {
      WsMessage message;
      message.bytes = std::move(*bytes);
      const auto limit = impl.options.limits.send_timeout;
      sent = co_await relay::transport::send_with_timeout(wire.writer, std::move(message), limit);
    }
    // Nobody may be listening, as with the follow-ups queued by on_message, so the result of this
    // try_send is ignored.
    item->reply.try_send(std::move(sent));
  }
  wire.writer = {};
}

Awaitable<void> SimulatedPhone::Impl::read_loop(Impl& impl, PhoneWire& wire, CancelToken token) {
  std::string reason = "closed by the relay";
  for (;;) {
    // Cancellation is listed first and the order is by priority, so disconnect() ends the loop
    // even while messages keep arriving, and the reason becomes "closed by the phone".
    auto r = co_await relay::select(relay::SelectOrder::priority, relay::cancelled(token),
                                    relay::recv(wire.reader.messages()));
    if (r.index() == 0) {
      reason = "closed by the phone";
      break;
    }
    auto& item = std::get<1>(r);
    // An empty item means the message channel has ended, and the default reason stands. An item
    // holding an error gives that error's text as the reason instead.
    if (!item) break;
    if (!*item) {
      reason = item->error().chain();
      break;
    }
    if ((*item)->kind == WsMessage::Kind::binary) impl.on_message((*item)->bytes);
  }
  wire.reader = {};
  // Comes last, after the reader is released, so when waiters see connected == false no further
  // message of this connection can change the state.
  impl.on_closed(reason);
}

// The frame is decoded before the mutex is taken, so parsing does not hold up callers. A malformed
// frame still counts towards wire_bytes and is recorded as an error, but the connection stays
// open.
void SimulatedPhone::Impl::on_message(std::span<const std::uint8_t> bytes) {
  auto decoded = protocol::decode_frame(bytes);
  std::vector<protocol::PlainMsg> follow_ups;
  {
    std::lock_guard lock(mu);
    st.wire_bytes += bytes.size();
    if (!decoded) {
      st.errors.push_back("malformed relay frame: " + decoded.error().text);
    } else {
      follow_ups = on_frame_locked(*decoded);
    }
    // Queued before the mutex is released, so a thread woken by this change cannot get its own
    // message in ahead of the answers. Waiting for the outcome here would deadlock, since the send
    // loop needs mu to seal.
    for (auto& m : follow_ups) enqueue_locked(std::move(m));  // outcome not awaited
    notify();
  }
}

std::vector<protocol::PlainMsg> SimulatedPhone::Impl::on_frame_locked(const protocol::OuterFrame& frame) {
  std::vector<protocol::PlainMsg> follow_ups;
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, protocol::FrameError>) {
          st.relay_events.push_back({relay_error_text(f), f});
        } else if constexpr (std::is_same_v<T, protocol::FramePeerLeft>) {
          // cli_accepted is deliberately not cleared here: that it is still set when the next
          // peer_joined arrives is how the desktop side's return is recognised.
          st.relay_events.push_back({"peer_left " + std::string(protocol::wire_name(f.role)), std::nullopt});
        } else if constexpr (std::is_same_v<T, protocol::FramePeerJoined>) {
          st.relay_events.push_back({"peer_joined " + std::string(protocol::wire_name(f.role)), std::nullopt});
          auto accepted = accept_cli_peer_joined(link, me, frame);
          // A rejected notice changes neither keys nor session nor cli_accepted, so a session
          // opened earlier stays usable.
          if (!accepted) {
            st.errors.push_back("peer check: " + accepted.error().chain());
            return;
          }
          // The desktop side came back to the room while this connection stayed.
          const bool returned = cli_accepted;
          // The same keys (the desktop side rejoined): the sessions and their numbers go on.
          if (!keys || !(*keys == **accepted)) {
            // Only differing keys open a new session and raise sessions_opened. Building one for
            // equal keys would restart the message numbers while the desktop side carries on with
            // its own.
            keys = **accepted;
            session = std::make_unique<cli::SecureSession>(link.room, *keys, protocol::Direction::cli_to_app);
            session->set_compression(options.compress_outgoing);
            ++st.sessions_opened;
          }
          st.session = true;
          cli_accepted = true;
          // What the phone sent while the desktop side was away never reached
          // it: the phone resumes and sends its unacknowledged input again.
          if (returned && options.resume_when_desktop_returns) {
            // The resume goes first, then the kept input. The map is sorted by sequence number, so
            // inputs 4, 5 and 6 leave in that order under their old numbers and stay kept until
            // acknowledged.
            follow_ups.emplace_back(resume_locked());
            for (const auto& [seq, raw] : st.unacknowledged)
              follow_ups.emplace_back(protocol::InputEventV2{st.input_stream_id, seq, raw});
          }
        } else if constexpr (std::is_same_v<T, protocol::FrameEvicted>) {
          st.relay_events.push_back({"evicted", std::nullopt});
        } else if constexpr (std::is_same_v<T, protocol::FrameJoinAccepted>) {
          st.relay_events.push_back({"join_accepted", std::nullopt});
        } else if constexpr (std::is_same_v<T, protocol::FrameData>) {
          if (!session) {
            st.errors.push_back("data frame before the secure session");
            return;
          }
          auto opened = session->decode(frame);
          if (!opened) {
            st.errors.push_back("secure decoding: " + opened.error().chain());
            return;
          }
          // decode can succeed without yielding a message; then there is nothing to apply.
          if (*opened) on_inner_locked(std::move(**opened), follow_ups);
        }
        // join, ack, ping, pong: nothing for the phone.
      },
      frame.value);
  return follow_ups;
}

void SimulatedPhone::Impl::on_inner_locked(protocol::PlainMsg message, std::vector<protocol::PlainMsg>& follow_ups) {
  // Counted before the message is handled, so received also includes messages that then fail to
  // apply or are unexpected.
  ++st.received[std::string(message.wire_name())];
  auto& term = st.terminal;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, protocol::HelloAckV2>) {
          st.hello_ack = std::move(m);
        } else if constexpr (std::is_same_v<T, protocol::ProtocolRejectV2>) {
          st.protocol_reject = std::move(m);
        } else if constexpr (std::is_same_v<T, protocol::ResumeAcceptedV2>) {
          st.resume_accepted.push_back(m);
        } else if constexpr (std::is_same_v<T, protocol::TerminalSnapshotV2> ||
                             std::is_same_v<T, protocol::TerminalPatchV2> ||
                             std::is_same_v<T, protocol::TranscriptChunkV2> ||
                             std::is_same_v<T, protocol::ResizeAckV2>) {
          constexpr bool kScreen =
              std::is_same_v<T, protocol::TerminalSnapshotV2> || std::is_same_v<T, protocol::TerminalPatchV2>;
          // The message is copied into the applier, not moved, because its kind name is still
          // needed for the error text below.
          auto applied = terminal::testing::apply_message(term, protocol::PlainMsg{m});
          if (!applied) {
            st.errors.push_back("apply " + std::string(protocol::PlainMsg{m}.wire_name()) + ": " +
                                applied.error().chain());
            // Only a snapshot or patch leads to a new request; a transcript chunk or resize
            // acknowledgement that fails is just recorded. With a snapshot held the reason is
            // seq_gap, without one it is missing_base.
            if (kScreen && options.auto_request_snapshot) {
              protocol::RequestSnapshotV2 request;
              if (term.has_snapshot) request.terminal_run_id = term.terminal_run_id;
              request.reason = term.has_snapshot ? protocol::SnapshotRequestReason::seq_gap
                                                 : protocol::SnapshotRequestReason::missing_base;
              request.cols = term.cols;
              request.rows = term.rows;
              follow_ups.emplace_back(std::move(request));
            }
            return;
          }
          // Drops the oldest rows from the front: with 1050 rows and a bound of 1000, the first 50
          // go. The default bound of SIZE_MAX can never be exceeded, so nothing is dropped then.
          if (term.scrollback.size() > options.scrollback_rows_kept) {
            const auto drop = static_cast<std::ptrdiff_t>(term.scrollback.size() - options.scrollback_rows_kept);
            term.scrollback.erase(term.scrollback.begin(), term.scrollback.begin() + drop);
          }
          // Sent after the message was applied, so the numbers acknowledged are those the terminal
          // now holds.
          if (kScreen && options.auto_render_ack)
            follow_ups.emplace_back(protocol::RenderAckV2{term.terminal_run_id, term.snapshot_id, term.state_seq});
        } else if constexpr (std::is_same_v<T, protocol::InputAckV2>) {
          if (m.input_stream_id == st.input_stream_id) {
            // An acknowledgement covers every number up to its own. With 2, 3, 4 and 5 kept, an
            // ack of 3 removes 2 and 3. If an ack of 1 arrives later, the maximum stays 3 and
            // nothing changes.
            st.last_input_ack = std::max(st.last_input_ack, m.highest_contiguous_input_seq);
            st.unacknowledged.erase(st.unacknowledged.begin(),
                                    st.unacknowledged.upper_bound(st.last_input_ack));
          }
          // Recorded even when it names another input stream, although only the phone's own stream
          // moves last_input_ack.
          st.input_acks.push_back(std::move(m));
        } else if constexpr (std::is_same_v<T, protocol::WorkspaceResponseEnvelope>) {
          std::string id = m.request_id;
          // A second response with the same request id replaces the first.
          st.workspace_responses.insert_or_assign(std::move(id), std::move(m));
        } else if constexpr (std::is_same_v<T, protocol::WorkspaceEventEnvelope>) {
          st.workspace_events.push_back(std::move(m));
        } else if constexpr (std::is_same_v<T, protocol::CliStatus>) {
          st.cli_status = std::move(m);
        } else if constexpr (std::is_same_v<T, protocol::CliMetadata>) {
          st.cli_metadata = std::move(m);
        } else if constexpr (std::is_same_v<T, protocol::PlainMsgProcessExit>) {
          st.process_exit = m;
        } else if constexpr (std::is_same_v<T, protocol::PlainMsgHeartbeat>) {
          ++st.heartbeats;
        } else if constexpr (std::is_same_v<T, protocol::TerminalStreamV2>) {
          if (m.stream_id == kShellStream) on_shell_stream_locked(std::move(m.message));
          else st.errors.push_back("terminal stream " + m.stream_id + " is unknown to the phone");
        } else {
          st.errors.push_back("unexpected " + std::string(protocol::PlainMsg{m}.wire_name()) +
                              " from the desktop side");
        }
      },
      message.value);
}

// The shared shell's screen follows its snapshots and patches; a message that
// does not apply is noted (the phone does not ask again on this stream).
void SimulatedPhone::Impl::on_shell_stream_locked(protocol::TerminalStreamMessageV2 message) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Starts as success, so the kinds that apply nothing to the screen add no error at the
        // end.
        Result<void> applied;
        if constexpr (std::is_same_v<T, protocol::TerminalSnapshotV2>) {
          applied = terminal::testing::apply_snapshot(st.shell_terminal, m);
        } else if constexpr (std::is_same_v<T, protocol::TerminalPatchV2>) {
          applied = terminal::testing::apply_patch(st.shell_terminal, m);
        } else if constexpr (std::is_same_v<T, protocol::InputAckV2>) {
          st.last_shell_input_ack = std::max(st.last_shell_input_ack, m.highest_contiguous_input_seq);
        } else if constexpr (std::is_same_v<T, protocol::StreamMessageExit>) {
          // The outer optional tells that the exit was reported, the inner one whether it carried
          // a code; an exit without a code still sets shell_exit.
          st.shell_exit = m.code;
        }
        // resume_accepted, resize_ack: nothing kept.
        if (!applied) st.errors.push_back("apply to the shared shell: " + applied.error().chain());
      },
      message.value);
}

// Returns once the join frame has been written, not when the session exists; wait_for_session
// covers that. If the WebSocket does not open, the phone is left disconnected with an empty queue
// sender.
Result<void> SimulatedPhone::Impl::connect(const protocol::FrameJoin& join) {
  // Joins the old tasks first. Otherwise the old read loop could call on_closed later and mark the
  // new connection as closed.
  disconnect();
  const std::string url = relay::ws_url::build_ws_url(link.relay, link.room, "app");
  const relay::RelayLimits limits = options.limits;
  auto opened = runtime.block_on([&](CancelToken) -> Awaitable<Result<relay::transport::JoinedConnection>> {
    co_return co_await relay::transport::open_websocket(url, limits);
  });
  if (!opened) return fail(std::move(opened).error());

  auto w = std::make_shared<PhoneWire>();
  w->reader = std::move(opened->reader);
  w->writer = std::move(opened->writer);
  auto ends = relay::unbounded_channel<Outgoing>();
  w->queue = std::move(ends.second);
  {
    std::lock_guard lock(mu);
    queue = std::move(ends.first);
    // Set before the tasks start, so a connection that ends at once is still recorded as closed
    // and not overwritten with true. Clearing cli_accepted makes waiters wait for a notice on this
    // connection.
    st.connected = true;
    st.close_reason.clear();
    cli_accepted = false;
    notify();
  }
  // Keeps the halves alive while the two loops use them by reference; disconnect() lets go only
  // after both tasks are joined.
  wire = w;
  sender_task.emplace(relay::spawn(runtime.executor(), [this, w](CancelToken) { return send_loop(*this, *w); }));
  reader_task.emplace(
      relay::spawn(runtime.executor(), [this, w](CancelToken token) { return read_loop(*this, *w, token); }));

  Receiver<Result<void>> reply;
  {
    std::lock_guard lock(mu);
    reply = enqueue_locked(protocol::OuterFrame{join});
  }
  Result<void> sent = outcome(reply);
  if (!sent) return fail(std::move(sent).error().context("failed to send the app's join frame"));
  return {};
}

// Does no harm when nothing is connected, as the tasks are then empty. Emptying the queue sender
// under mu makes later sends fail with "not connected", while items already queued are still
// handled before the send loop ends.
void SimulatedPhone::Impl::disconnect() {
  {
    std::lock_guard lock(mu);
    queue = Sender<Outgoing>();  // the send loop drains and ends, dropping the writer
  }
  if (reader_task) reader_task->cancel();
  // Both joins run without mu, because the send loop takes it to seal and the read loop takes it
  // in on_closed; holding it here would block all three.
  if (sender_task) sender_task->blocking_join();
  if (reader_task) reader_task->blocking_join();
  sender_task.reset();
  reader_task.reset();
  wire.reset();
}

SimulatedPhone::SimulatedPhone(PairingLink link, PhoneOptions options, AppIdentity identity)
    : impl_(std::make_unique<Impl>(std::move(link), std::move(options), std::move(identity))) {}

// The tasks hold a plain pointer to Impl, so they must be finished before the runtime is shut down
// and Impl is destroyed.
SimulatedPhone::~SimulatedPhone() {
  impl_->disconnect();
  impl_->runtime.shutdown();
}

const PairingLink& SimulatedPhone::link() const { return impl_->link; }
const AppIdentity& SimulatedPhone::identity() const { return impl_->me; }

std::string SimulatedPhone::ws_url() const {
  return relay::ws_url::build_ws_url(impl_->link.relay, impl_->link.room, "app");
}

// The frame is built from the held identity on every call, so a plain reconnect repeats the same
// key and salt.
Result<void> SimulatedPhone::connect() {
  return impl_->connect(app_join_frame(impl_->link, impl_->me, impl_->options.join_intent));
}

// Disconnects before changing the salt, because the read loop uses it to check notices; a change
// during a live connection would derive keys that do not match the join already sent.
Result<void> SimulatedPhone::reconnect_with_fresh_salt() {
  impl_->disconnect();
  {
    std::lock_guard lock(impl_->mu);
    crypto::random_bytes(impl_->me.connection_salt);
  }
  return connect();
}

// Only the frame is replaced. Notices are still checked with the phone's own link and identity, so
// a join carrying another key or salt does not lead to matching session keys.
Result<void> SimulatedPhone::connect_with(const protocol::FrameJoin& join) { return impl_->connect(join); }

void SimulatedPhone::disconnect() { impl_->disconnect(); }

bool SimulatedPhone::wait_for_session(PhoneClock::duration limit) {
  std::unique_lock lock(impl_->mu);
  // The end of the connection also stops the wait, so a phone that is not connected gets its
  // answer at once instead of at the deadline.
  impl_->changed.wait_until(lock, PhoneClock::now() + limit,
                            [&] { return impl_->cli_accepted || !impl_->st.connected; });
  return impl_->cli_accepted;
}

// The predicate runs with mu held and must not call back into the phone: state() or send_input()
// inside it would lock the same mutex again. It reads the state in place, without a copy.
bool SimulatedPhone::wait_until(const std::function<bool(const PhoneState&)>& done, PhoneClock::duration limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_until(lock, PhoneClock::now() + limit, [&] { return done(impl_->st); });
}

// Copies everything, terminal and scrollback included, so the result no longer changes; for
// polling, wait_until is cheaper.
PhoneState SimulatedPhone::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st;
}

std::string SimulatedPhone::screen_text() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.screen_text();
}

Result<void> SimulatedPhone::send(const protocol::PlainMsg& message) { return impl_->send(message); }

// The options are not changed after construction and are read here without the mutex. Before the
// first valid notice this fails with "no secure session yet".
Result<void> SimulatedPhone::send_hello() {
  return impl_->send(protocol::HelloV2{impl_->options.protocol_versions, impl_->options.capabilities});
}

Result<void> SimulatedPhone::send_resume() {
  Receiver<Result<void>> reply;
  {
    std::lock_guard lock(impl_->mu);
    reply = impl_->enqueue_locked(protocol::PlainMsg{impl_->resume_locked()});
  }
  return Impl::outcome(reply);
}

Result<std::uint64_t> SimulatedPhone::send_input(std::string_view bytes) {
  Receiver<Result<void>> reply;
  std::uint64_t seq = 0;
  {
    // Numbered and queued under one lock, so concurrent callers leave in number order.
    std::lock_guard lock(impl_->mu);
    // The number is used and the bytes are kept before the outcome is known. If the send fails,
    // resend_input can offer the same number again, and the stream keeps no gap.
    seq = impl_->st.next_input_seq++;
    std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    impl_->st.unacknowledged[seq] = raw;
    reply = impl_->enqueue_locked(protocol::InputEventV2{impl_->st.input_stream_id, seq, std::move(raw)});
  }
  NIMBOLUX_CHECK(Impl::outcome(reply));
  return seq;
}

Result<std::uint64_t> SimulatedPhone::send_shell_input(std::string_view bytes) {
  Receiver<Result<void>> reply;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(impl_->mu);
    // Shell input carries the same stream id as the main terminal but has its own counter. The
    // bytes are not kept, so shell input cannot be sent again by number.
    seq = impl_->st.next_shell_input_seq++;
    protocol::StreamMessageInput input{impl_->st.input_stream_id, seq, {bytes.begin(), bytes.end()}};
    reply = impl_->enqueue_locked(protocol::TerminalStreamV2{std::string(kShellStream), std::move(input)});
  }
  NIMBOLUX_CHECK(Impl::outcome(reply));
  return seq;
}

Result<void> SimulatedPhone::send_shell_close() {
  return impl_->send(protocol::TerminalStreamV2{std::string(kShellStream), protocol::StreamMessageExit{}});
}

Result<void> SimulatedPhone::resend_input(std::uint64_t seq) {
  Receiver<Result<void>> reply;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->st.unacknowledged.find(seq);
    // Covers both a number never used and one already acknowledged, since an acknowledgement
    // erases the entry.
    if (it == impl_->st.unacknowledged.end()) return fail("input " + std::to_string(seq) + " is not kept");
    reply = impl_->enqueue_locked(protocol::InputEventV2{impl_->st.input_stream_id, seq, it->second});
  }
  return Impl::outcome(reply);
}

Result<void> SimulatedPhone::resend_unacknowledged() {
  std::vector<Receiver<Result<void>>> replies;
  {
    std::lock_guard lock(impl_->mu);
    // All inputs are queued under one lock, so new input cannot slip in between them. The outcomes
    // are awaited only after the lock is released, and with nothing kept the call succeeds at
    // once.
    for (const auto& [seq, raw] : impl_->st.unacknowledged)
      replies.push_back(impl_->enqueue_locked(protocol::InputEventV2{impl_->st.input_stream_id, seq, raw}));
  }
  for (auto& reply : replies) NIMBOLUX_CHECK(Impl::outcome(reply));
  return {};
}

Result<void> SimulatedPhone::send_resize(std::uint16_t cols, std::uint16_t rows) {
  Receiver<Result<void>> reply;
  {
    std::lock_guard lock(impl_->mu);
    // The resize number is used up even if the send fails, so a later resize always has a higher
    // one.
    protocol::ResizeEventV2 resize{impl_->st.next_resize_seq++, cols, rows, impl_->st.input_stream_id,
                                   impl_->st.last_input_ack};
    reply = impl_->enqueue_locked(protocol::PlainMsg{std::move(resize)});
  }
  return Impl::outcome(reply);
}

Result<void> SimulatedPhone::send_request_snapshot(protocol::SnapshotRequestReason reason) {
  Receiver<Result<void>> reply;
  {
    std::lock_guard lock(impl_->mu);
    const auto& term = impl_->st.terminal;
    protocol::RequestSnapshotV2 request;
    if (term.has_snapshot) request.terminal_run_id = term.terminal_run_id;
    request.reason = reason;
    request.cols = term.cols;
    request.rows = term.rows;
    reply = impl_->enqueue_locked(protocol::PlainMsg{std::move(request)});
  }
  return Impl::outcome(reply);
}

Result<void> SimulatedPhone::send_heartbeat() { return impl_->send(protocol::PlainMsgHeartbeat{}); }

Result<std::string> SimulatedPhone::send_workspace_request(std::string project_id, protocol::WorkspaceRequest operation,
                                                           std::chrono::milliseconds limit,
                                                           std::optional<std::string> idempotency_key) {
  protocol::WorkspaceRequestEnvelope envelope;
  {
    std::lock_guard lock(impl_->mu);
    // Only the counter needs the lock, giving "phone-req-1", then "phone-req-2". The ids stay
    // distinct across reconnects because the counter is not reset.
    envelope.request_id = "phone-req-" + std::to_string(impl_->next_request++);
  }
  envelope.project_id = std::move(project_id);
  envelope.deadline_unix_ms = unix_ms_now() + static_cast<std::uint64_t>(limit.count());
  envelope.idempotency_key = std::move(idempotency_key);
  envelope.operation = std::move(operation);
  // Copied before the envelope is moved into the message, as the caller needs the id to wait for
  // the response.
  std::string id = envelope.request_id;
  NIMBOLUX_CHECK(impl_->send(protocol::PlainMsg{std::move(envelope)}));
  return id;
}

Result<protocol::WorkspaceResponseEnvelope> SimulatedPhone::await_workspace_response(const std::string& request_id,
                                                                                     PhoneClock::duration limit) {
  std::unique_lock lock(impl_->mu);
  const bool arrived = impl_->changed.wait_until(lock, PhoneClock::now() + limit, [&] {
    return impl_->st.workspace_responses.contains(request_id);
  });
  if (!arrived) return fail("no workspace response to " + request_id + " before the deadline");
  // The lock has been held since the check succeeded, so the entry is still there. It is copied
  // and stays in the map, so asking again for the same id returns at once.
  return impl_->st.workspace_responses.at(request_id);
}

}  // namespace nimbolux::phone
