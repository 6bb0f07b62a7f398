/*
 * Runs the relay input task on a real runtime, with fakes for the relay connection, the
 * reconnector and the tool's PTY, but with real handshakes and encryption. A test pushes a phone's
 * frames into the fake relay; the task decrypts them, writes input to the PTY, queues controls for
 * the output side and answers through the PTY-event queue. The fixture sets up all inputs, and a
 * test changes them before it calls start(). Since the task runs on other threads, tests wait for
 * an answer or poll a condition before they check anything.
 */
#include "nimbolux/relay/session/input_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Direction;
using protocol::OuterFrame;
using protocol::PlainMsg;
using transport::WsMessage;

// Deadlines are generous: the suite runs on a loaded two-core machine.
constexpr auto kPatience = 30s;

// Polls every 2 ms and returns on the first success, so the long patience costs time only when a
// test fails. The condition runs on the test's thread while the task works, so what it reads must
// be atomic or locked.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FakePty final : public PtyInputWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    // A tool that does not read: the write blocks until it is let through.
    while (hold.load()) std::this_thread::sleep_for(1ms);
    // Taken after the wait above: with the lock held during a blocked write, written() and
    // writes() would block the test as well.
    std::lock_guard lock(mu_);
    // A failed write leaves neither text nor a count behind, so the counters show successful
    // writes only.
    if (fail_writes) return fail("Input/output error (os error 5)");
    written_.append(bytes.begin(), bytes.end());
    ++writes_;
    return {};
  }
  Result<void> flush() override { return {}; }

  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> hold{false};

 private:
  mutable std::mutex mu_;
  std::string written_;
  int writes_ = 0;
};

// The relay as the task reads it: each connection is a channel the test
// fills; reconnecting opens a fresh one.
struct FakeRelay {
  // Guards the sender, which the task's side replaces on a reconnection while the test may be
  // pushing.
  std::mutex mu;
  Sender<Result<WsMessage>> current;
  std::atomic<int> reconnects{0};

  // Replaces the sender of the previous connection. What is pushed from now on reaches the new
  // reader, and frames still unread in the old channel do not move over.
  transport::ReaderHalf open() {
    auto [tx, rx] = unbounded_channel<Result<WsMessage>>();
    std::lock_guard lock(mu);
    current = std::move(tx);
    return transport::ReaderHalf(nullptr, std::move(rx));
  }
  void push(Result<WsMessage> item) {
    std::lock_guard lock(mu);
    current.try_send(std::move(item));
  }
  void end_stream() {
    std::lock_guard lock(mu);
    // The relay holds the one sender of the channel, so overwriting it closes the channel and the
    // reader sees the end of the stream.
    current = Sender<Result<WsMessage>>();
  }
};

class FakeReconnector final : public RelayReconnector {
 public:
  explicit FakeReconnector(std::shared_ptr<FakeRelay> relay) : relay_(std::move(relay)) {}
  Awaitable<Result<transport::ReaderHalf>> reconnect(CancelToken) override {
    // The new channel has to exist before the counter goes up. Tests wait for the count and then
    // push at once; in the other order a frame could still go to the old connection.
    transport::ReaderHalf reader = relay_->open();
    ++relay_->reconnects;
    co_return std::move(reader);
  }

 private:
  std::shared_ptr<FakeRelay> relay_;
};

crypto::Key32 filled(std::uint8_t b) {
  crypto::Key32 k;
  k.fill(b);
  return k;
}

// One phone identity: its peer-joined notice and its end of the secure session.
struct Phone {
  protocol::FramePeerJoined notice;
  crypto::SessionKeys keys;
  std::unique_ptr<cli::SecureSession> session;

  // Encrypts anew on each call, so sending the same input twice gives two proper frames and it is
  // the input number, not the frame, that marks the duplicate.
  WsMessage send(const PlainMsg& m) {
    auto wire = session->encode_wire(Direction::app_to_cli, m, 1 << 20);
    return WsMessage{WsMessage::Kind::binary, std::move(*wire)};
  }
  // Damages only the last byte, so the outer frame still parses and the failure comes from
  // decryption, which is counted, and not from framing, which is not.
  WsMessage corrupt(const PlainMsg& m) {
    WsMessage w = send(m);
    w.bytes.back() ^= 0x5a;  // the tag no longer authenticates
    return w;
  }
};

// For notices of the relay itself, such as a peer joining or leaving, which travel as outer frames
// outside the phone's encrypted session.
WsMessage frame_message(const OuterFrame& f) { return WsMessage{WsMessage::Kind::binary, protocol::encode_frame(f)}; }

PlainMsg input(std::string stream, std::uint64_t seq, std::string text) {
  return PlainMsg{protocol::InputEventV2{std::move(stream), seq, std::vector<std::uint8_t>(text.begin(), text.end())}};
}

class InputTaskRig : public ::testing::Test {
 protected:
  static constexpr std::string_view kRoomId = "room-input";

  // Order matters at the start: make_phone derives keys from the token and the key pair, so both
  // have to be set before it runs.
  void SetUp() override {
    token_.fill(7);
    cli_pair_ = crypto::KeyPair::generate();
    phone_ = make_phone(0x22);

    // The capacity is read here, so a derived fixture must have changed it in its constructor,
    // which runs before SetUp.
    auto [ev_tx, ev_rx] = channel<PtyEvent>(pty_capacity_);
    events = std::move(ev_rx);
    auto [c_tx, c_rx] = unbounded_channel<TerminalV2Control>();
    controls = std::move(c_rx);
    auto [r_tx, r_rx] = unbounded_channel<transport::ReconnectSignal>();
    // Both ends are copied before the originals move into the task's inputs: the test can then
    // send signals itself and see whether the task has taken them.
    reconnect_tx = r_tx;
    reconnect_queue = r_rx;

    // Opens the first connection now, so frames pushed before start() are kept and read later.
    in.reader = relay->open();
    in.reconnector = std::make_unique<FakeReconnector>(relay);
    in.reconnect_tx = std::move(r_tx);
    in.reconnect_rx = std::move(r_rx);
    in.controls = std::move(c_tx);
    in.pty_events = std::move(ev_tx);
    in.secure.room_id = std::string(kRoomId);
    in.secure.handshake = std::make_shared<cli::CliSecureHandshake>(std::string(kRoomId), token_, cli_pair_, filled(0x11));
    in.secure.output = std::make_shared<Guarded<cli::SecureSession>>(std::string(kRoomId), phone_.keys, Direction::app_to_cli);
    in.secure.input = std::make_shared<Guarded<cli::SecureSession>>(std::string(kRoomId), phone_.keys, Direction::app_to_cli);
    in.secure.keys = std::make_shared<Guarded<crypto::SessionKeys>>(phone_.keys);
    in.flags = std::make_shared<SecureChannelFlags>();
    in.work_mode = std::make_shared<Guarded<PtyWorkMode>>();
    in.pty_writer = std::make_shared<Guarded<PtyInputWriterPtr>>(std::make_unique<FakePty>());
    // Borrowed from the writer that the inputs own; the pointer is good as long as that writer is
    // not replaced.
    pty = static_cast<FakePty*>(in.pty_writer->with([](PtyInputWriterPtr& w) { return w.get(); }).value());
    in.remote_cols = std::make_shared<std::atomic<std::uint16_t>>(0);
    in.remote_rows = std::make_shared<std::atomic<std::uint16_t>>(0);
    // The shell profile has the startup kick switched on, which the resize test below relies on.
    in.tool = tool_profile("shell");
    // Both hooks are called from the task while the test reads the lists, so one mutex covers the
    // log lines and the state words.
    in.hooks.log = [this](std::string_view level, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(std::string(level) + " " + std::string(line));
    };
    in.hooks.report_terminal_state = [this](std::string_view word) {
      std::lock_guard lock(log_mu_);
      states_.emplace_back(word);
    };
  }

  // The order is needed to get the task to end. A write held in the fake PTY does not notice a
  // cancellation, so it is let go first; closing the queue then frees an acknowledgement still
  // waiting for room. A test that has called join() itself skips all this.
  void TearDown() override {
    if (started_) {
      pty->hold = false;  // a task blocked in the tool's PTY can end
      task_.cancel();
      events.close();  // releases an acknowledgement waiting for room
      auto r = task_.blocking_join();
      ASSERT_TRUE(r.has_value());
    }
  }

  // A phone whose notice carries the salt; its keys are what this side derives.
  Phone make_phone(std::uint8_t salt_byte) {
    Phone p;
    const crypto::KeyPair app = crypto::KeyPair::generate();
    p.notice.role = protocol::Role::app;
    p.notice.device_pubkey = app.public_key;
    p.notice.connection_salt = filled(salt_byte);
    // The proof covers the token, the room, the role, the app's public key and the salt, so each
    // of them must be the same as in the notice or the join is refused.
    p.notice.pairing_token_proof =
        crypto::pairing_token_proof(token_, kRoomId, crypto::Role::App, app.public_key, filled(salt_byte));
    // A second handshake built from the same room, token, key pair and salt as the task's own. It
    // derives the same keys but leaves the task's handshake untouched.
    cli::CliSecureHandshake twin(std::string(kRoomId), token_, cli_pair_, filled(0x11));
    auto keys = twin.accept_peer_joined(OuterFrame{p.notice});
    EXPECT_TRUE(keys.ok() && keys->has_value());
    // The first star opens the result, the second the optional inside it.
    p.keys = **keys;
    // Receives cli_to_app, the mirror image of the task's sessions, which receive app_to_cli.
    p.session = std::make_unique<cli::SecureSession>(std::string(kRoomId), p.keys, Direction::cli_to_app);
    return p;
  }

  void start() {
    started_ = true;
    task_ = spawn(rt_.executor(),
                  [this](CancelToken token) -> Awaitable<Result<void>> { return run_relay_input_task(in, token); });
  }
  // Waits for the task to end by itself and does not cancel it, so it fits only tests that have
  // given it a reason to stop. Clearing the flag keeps TearDown from joining again.
  std::optional<Result<void>> join() {
    started_ = false;
    return task_.blocking_join();
  }

  // Waits without a limit; message_within is the choice where an answer may be missing.
  PtyEvent next_event() { return *events.blocking_receive(); }
  // The next message within `limit`, or nothing.
  std::optional<PlainMsg> message_within(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      // Looks at the queue before the clock, so a message already there is returned even with a
      // very short limit.
      if (auto e = events.try_receive()) return std::get<PtyEvent::Message>(e->value).message;
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  PlainMsg next_message() {
    PtyEvent e = next_event();
    EXPECT_TRUE(std::holds_alternative<PtyEvent::Message>(e.value));
    return std::get<PtyEvent::Message>(e.value).message;
  }
  // Every control queued so far, once the heartbeat answer shows the task got there.
  std::vector<TerminalV2Control> controls_after_heartbeat() {
    relay->push(phone_.send(PlainMsg{PlainMsg::Heartbeat{}}));
    for (;;) {
      std::optional<PlainMsg> m = message_within(kPatience);
      if (!m) {
        ADD_FAILURE() << "no heartbeat answer (lost in a reconnection?)";
        break;
      }
      if (std::holds_alternative<PlainMsg::Heartbeat>(m->value)) break;
    }
    std::vector<TerminalV2Control> out;
    while (auto c = controls.try_receive()) out.push_back(std::move(*c));
    return out;
  }
  // Hands out a copy, so a caller can loop over it while the task goes on logging.
  std::vector<std::string> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Compares the whole line including the level in front, such as "WARN ".
  bool logged(std::string_view line) {
    for (const auto& l : log())
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> states() {
    std::lock_guard lock(log_mu_);
    return states_;
  }

  std::size_t pty_capacity_ = 256;
  Runtime rt_{2};
  cli::PairingToken token_{};
  crypto::KeyPair cli_pair_;
  Phone phone_;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  InputTaskInputs in;
  FakePty* pty = nullptr;
  Receiver<PtyEvent> events;
  Receiver<TerminalV2Control> controls;
  Sender<transport::ReconnectSignal> reconnect_tx;
  Receiver<transport::ReconnectSignal> reconnect_queue;  // a second look at what the task has not taken yet
  Task<Result<void>> task_;
  bool started_ = false;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::string> states_;
};

protocol::InputAckV2 ack_of(const PlainMsg& m) {
  EXPECT_TRUE(std::holds_alternative<protocol::InputAckV2>(m.value)) << m.wire_name();
  return std::get<protocol::InputAckV2>(m.value);
}

TEST_F(InputTaskRig, DuplicateIsWrittenOnceAndAcknowledgedTwice) {
  start();
  relay->push(phone_.send(input("s1", 1, "ls\r")));
  relay->push(phone_.send(input("s1", 1, "ls\r")));
  // The second answer repeats the number 1 instead of reporting an error, so a phone that missed
  // the first one learns that its input arrived.
  EXPECT_EQ(ack_of(next_message()), (protocol::InputAckV2{"s1", 1}));
  EXPECT_EQ(ack_of(next_message()), (protocol::InputAckV2{"s1", 1}));
  // No waiting is needed here: an acknowledgement follows the write, and both have been read.
  EXPECT_EQ(pty->written(), "ls\r");
  EXPECT_EQ(pty->writes(), 1);
}

TEST_F(InputTaskRig, GapWritesNothingAndReopensTheConnection) {
  start();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    relay->push(phone_.send(input("s1", seq, "x")));
    EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, seq);
  }
  relay->push(phone_.send(input("s1", 5, "LOST")));
  // Must come before the next push, since frames sent into the old channel would be lost with it.
  ASSERT_TRUE(eventually([&] { return relay->reconnects.load() == 1; }));
  EXPECT_TRUE(logged("WARN terminal input sequence gap stream=s1 seq=5 highest_contiguous=3; reconnecting transport"));
  EXPECT_EQ(pty->written(), "xxx");

  // The new connection: PeerReset queued, the phone resends from 4, once each.
  const auto after = controls_after_heartbeat();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::PeerReset>(after[0].value));
  EXPECT_TRUE(in.flags->app_attached.load());
  // The desktop heard the phone go with the link; back in the room is not live yet.
  EXPECT_EQ(states(), (std::vector<std::string>{"disconnected"}));
  // 3 is resent although it had arrived and is only acknowledged again, while 4 is written. The
  // de-duplicator therefore has to outlive the connection; a fresh one would have refused both.
  relay->push(phone_.send(input("s1", 3, "x")));
  relay->push(phone_.send(input("s1", 4, "y")));
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 3u);
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 4u);
  EXPECT_EQ(pty->written(), "xxxy");
}

TEST_F(InputTaskRig, ResumeAckSevenMakesSixAndSevenDuplicates) {
  in.diagnostics_label = "codex";
  start();
  protocol::ResumeV2 resume;
  resume.input_stream_id = "s9";
  // Acknowledging 7 in the resume makes 8 the next input expected, although this task has never
  // seen 1 to 7.
  resume.last_input_ack = 7;
  relay->push(phone_.send(PlainMsg{resume}));
  relay->push(phone_.send(input("s9", 6, "a")));
  relay->push(phone_.send(input("s9", 7, "b")));
  relay->push(phone_.send(input("s9", 8, "secret")));
  // The answer to input 6 says 7: an acknowledgement carries the highest number reached, not the
  // number of the event.
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 7u);
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 7u);
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 8u);
  EXPECT_EQ(pty->written(), "secret");
  // Taken without waiting, because the resume was pushed before the inputs whose answers have just
  // been read.
  auto c = controls.try_receive();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::Resume>(c->value));
  // The diagnostic line counts bytes and never carries them.
  EXPECT_TRUE(logged("INFO terminal_input_diag kind=codex stream=s9 input_seq=8 decision=Accept bytes=6 control=other raw_preview=-"));
  for (const auto& line : log()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(InputTaskRig, SevenBadFramesKeepTheConnectionEightReopenIt) {
  start();
  const PlainMsg beat{PlainMsg::Heartbeat{}};
  relay->push(phone_.send(beat));  // before a first good frame bad ones are dropped silently
  next_message();
  for (int i = 0; i < 7; ++i) relay->push(phone_.corrupt(beat));
  relay->push(phone_.send(beat));
  // Reading this answer first proves that the seven bad frames were handled; otherwise a count of
  // 0 reconnections would say nothing.
  next_message();
  EXPECT_EQ(relay->reconnects.load(), 0);
  EXPECT_TRUE(logged("WARN skipping relay frame decode error (7): failed to decrypt secure data frame"));

  // The good frame in between has set the count back, so a full eight are needed again. Fifteen
  // bad frames in all lead to one reconnection.
  for (int i = 0; i < 8; ++i) relay->push(phone_.corrupt(beat));
  ASSERT_TRUE(eventually([&] { return relay->reconnects.load() == 1; }));
  EXPECT_TRUE(logged("WARN secure input stream desynced; forcing transport reconnect"));
  EXPECT_EQ(states(), (std::vector<std::string>{"disconnected"}));
}

TEST_F(InputTaskRig, MalformedAndOversizedFramesAreSkippedUncounted) {
  in.limits.read_message_max = 512;  // a heartbeat frame fits
  start();
  // Nine is one more than the number of decode failures that reopens the connection, so the test
  // would see a reconnection if malformed frames were counted.
  for (int i = 0; i < 9; ++i) relay->push(WsMessage{WsMessage::Kind::binary, {0xc1}});
  // 513 bytes is one above the limit set at the top, and the warning names the configured limit
  // rather than the default.
  relay->push(WsMessage{WsMessage::Kind::binary, std::vector<std::uint8_t>(513, 0x90)});
  relay->push(WsMessage{WsMessage::Kind::text, {'h', 'i'}});
  relay->push(phone_.send(PlainMsg{PlainMsg::Heartbeat{}}));
  EXPECT_TRUE(std::holds_alternative<PlainMsg::Heartbeat>(next_message().value));
  EXPECT_EQ(relay->reconnects.load(), 0);
  EXPECT_TRUE(logged("WARN skipping malformed relay frame: failed to decode relay frame"));
  EXPECT_TRUE(logged("WARN skipping malformed relay frame: relay binary frame exceeds 512 bytes: 513"));
}

TEST_F(InputTaskRig, SameKeysResumeNewKeysResetTheSessions) {
  start();
  // The phone leaves and returns with the keys already in use, so the session goes on: the state
  // goes from "disconnected" to "live" and no PeerReset is queued.
  relay->push(frame_message(OuterFrame{protocol::FramePeerLeft{protocol::Role::app}}));
  relay->push(frame_message(OuterFrame{phone_.notice}));
  EXPECT_TRUE(controls_after_heartbeat().empty()) << "same keys: no PeerReset";
  EXPECT_TRUE(in.flags->app_attached.load());
  // Not resumed until the output task answers the phone's resume: no patch
  // may reach a phone that has not said what it holds.
  EXPECT_FALSE(is_resumed(in.flags->resume_gate));
  EXPECT_EQ(states(), (std::vector<std::string>{"disconnected", "live"}));

  // Compression and the capability flags from a hello, then an app with new keys.
  protocol::HelloV2 hello{{2}, {protocol::Capability::terminal_state, protocol::Capability::snapshot_recovery,
                                protocol::Capability::compression, protocol::Capability::terminal_streams}};
  relay->push(phone_.send(PlainMsg{hello}));
  EXPECT_TRUE(std::holds_alternative<protocol::HelloAckV2>(next_message().value));
  EXPECT_TRUE(in.flags->terminal_streams_enabled.load());
  // Compression belongs to the output session, the one that sends to the phone, and the hello has
  // to switch it on there.
  EXPECT_TRUE(in.secure.output->with([](cli::SecureSession& s) { return s.state().compression; }).value());

  Phone fresh = make_phone(0x44);
  ASSERT_FALSE(fresh.keys == phone_.keys);
  relay->push(frame_message(OuterFrame{fresh.notice}));
  // The notice goes out first, then the phone is swapped. The heartbeat of the next line must be
  // encrypted with the new keys, as the task has replaced the old ones by then.
  phone_ = std::move(fresh);
  const auto after = controls_after_heartbeat();  // opens only with the new keys
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::PeerReset>(after[0].value));
  EXPECT_EQ(states().back(), "syncing");
  // Rejoining with the same keys does not start a generation, so the single change of keys
  // accounts for the 2.
  EXPECT_EQ(in.flags->peer_generation.load(), 2u);
  EXPECT_FALSE(in.flags->terminal_streams_enabled.load());
  EXPECT_FALSE(is_resumed(in.flags->resume_gate));
  // What the former phone offered does not carry over: compression and terminal streams are off
  // again after the change of keys.
  EXPECT_FALSE(in.secure.output->with([](cli::SecureSession& s) { return s.state().compression; }).value());
  EXPECT_TRUE(in.secure.keys->with([&](crypto::SessionKeys& k) { return k == phone_.keys; }).value());
}

TEST_F(InputTaskRig, LocalModeEndOfStreamWaitsForTheSignalWithoutPeerReset) {
  in.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::LocalMode; });
  start();
  relay->end_stream();
  ASSERT_TRUE(eventually([&] { return !in.flags->app_attached.load(); }));
  // Presence is cleared before the mode is read: a signal the task takes from
  // its reader-less wait shows it got past that read while still in LocalMode.
  reconnect_tx.try_send(transport::ReconnectSignal{});
  // The test's receiver shares the queue with the task's, so a size of 0 means the task has taken
  // the signal.
  ASSERT_TRUE(eventually([&] { return reconnect_queue.size() == 0; }));
  EXPECT_EQ(relay->reconnects.load(), 0);
  EXPECT_EQ(states(), (std::vector<std::string>{"disconnected"})) << "the phone is off while the link is closed";

  // Back to RemoteMode: the local input thread's signal reopens the connection.
  in.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::RemoteMode; });
  // A second signal is needed because the first was used up in LocalMode, where it led to no
  // reconnection.
  reconnect_tx.try_send(transport::ReconnectSignal{});
  ASSERT_TRUE(eventually([&] { return relay->reconnects.load() == 1; }));
  EXPECT_TRUE(controls_after_heartbeat().empty()) << "no PeerReset after a reconnection without a reader";
  for (const auto& s : states()) EXPECT_EQ(s, "disconnected") << "live only once the phone says so";
}

TEST_F(InputTaskRig, SilenceReconnectsInRemoteModeOnly) {
  in.limits.relay_silence = 1s;
  in.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::LocalMode; });
  start();
  // Two and a half silence limits pass in LocalMode without a line or a reconnection.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(relay->reconnects.load(), 0);
  EXPECT_TRUE(states().empty()) << "the link is kept in LocalMode";
  in.work_mode->with([](PtyWorkMode& m) { m.mode = WorkMode::RemoteMode; });
  // At least one and not exactly one: the phone sends nothing afterwards, so the new connection
  // may fall silent too before the check runs.
  ASSERT_TRUE(eventually([&] { return relay->reconnects.load() >= 1; }));
  EXPECT_EQ(log().front(), "WARN no relay traffic for 1s; reconnecting transport");
  // The reconnection counts as soon as the new reader exists; the task marks the phone attached after.
  EXPECT_TRUE(eventually([&] { return in.flags->app_attached.load(); })) << "set again once the relay is back";
  // One copy serves both checks, since the list can grow while the task is running.
  const auto heard = states();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "disconnected");
}

TEST_F(InputTaskRig, AppSizeIsAcceptedOnceAndQueuedInOrder) {
  // Cuts the reported size down to 200x50, so the test can tell the reported from the effective
  // size in what follows.
  in.hooks.effective_size = [](input_rules::AppSize s) {
    return input_rules::AppSize{std::min<std::uint16_t>(s.cols, 200), std::min<std::uint16_t>(s.rows, 50)};
  };
  std::atomic<int> kicks{0};
  in.hooks.startup_kick = [&] { ++kicks; };
  start();
  // 19 columns is below the minimum of 20. The report is logged but changes nothing, and it does
  // not use up the one size that is accepted.
  protocol::ResizeEventV2 small{1, 19, 40, "s1", 0};
  relay->push(phone_.send(PlainMsg{small}));
  protocol::ResizeEventV2 first{2, 300, 100, "s1", 0};
  relay->push(phone_.send(PlainMsg{first}));
  // Large enough, but the size is already set by 300x100, so it is ignored in RemoteMode.
  protocol::ResizeEventV2 second{3, 80, 30, "s1", 0};
  relay->push(phone_.send(PlainMsg{second}));
  const auto queued = controls_after_heartbeat();
  // One accepted resize gives three controls, and their order counts: scrollback is frozen before
  // the resize and its thaw is scheduled after it.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::FreezeScrollback>(queued[0].value));
  const auto& resize = std::get<TerminalV2Control::Resize>(queued[1].value);
  EXPECT_EQ(resize.event.cols, 200);
  EXPECT_EQ(resize.event.rows, 50);
  EXPECT_EQ(resize.event.resize_seq, 2u);
  // WindowSize has rows first, the other way round from the event: 200 columns and 50 rows become
  // {50, 200}.
  EXPECT_EQ(resize.size, (WindowSize{50, 200, 0, 0}));
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::ScheduleScrollbackThaw>(queued[2].value));
  EXPECT_EQ(in.remote_cols->load(), 200);
  EXPECT_EQ(in.remote_rows->load(), 50);
  EXPECT_EQ(kicks.load(), 1);
  const auto cached = in.work_mode->with([](PtyWorkMode& m) { return m.cached_app_size; }).value();
  // The cache keeps the size as the app reported it, before the cut to 200x50, and the ignored
  // 80x30 has not replaced it.
  EXPECT_EQ(cached, std::make_pair(std::uint16_t{300}, std::uint16_t{100}));
  EXPECT_TRUE(logged("INFO size: app reported 19x40 (cols x rows); effective 19x40; mode=Remote remote_size=None"));
  EXPECT_TRUE(logged("INFO size: ignored app 80x30 (RemoteMode size already established)"));
}

TEST_F(InputTaskRig, SnapshotRequestsCoalesceAndStreamsNeedTheCapability) {
  start();
  relay->push(phone_.send(PlainMsg{protocol::RequestSnapshotV2{}}));
  relay->push(phone_.send(PlainMsg{protocol::RequestSnapshotV2{}}));
  // No hello has been sent in this test, so terminal streams are not enabled and this message
  // leaves no control behind.
  relay->push(phone_.send(PlainMsg{protocol::TerminalStreamV2{}}));
  const auto queued = controls_after_heartbeat();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::RequestSnapshot>(queued[0].value));
}

// A PTY-event queue of one element, so an acknowledgement must wait.
class InputTaskSmallQueue : public InputTaskRig {
 protected:
  InputTaskSmallQueue() { pty_capacity_ = 1; }
};

TEST_F(InputTaskSmallQueue, AcknowledgementWaitsForRoomAndEndsTheTaskWhenTheQueueCloses) {
  start();
  relay->push(phone_.send(input("s1", 1, "a")));
  relay->push(phone_.send(input("s1", 2, "b")));
  // Two writes with room for one answer show that writing goes on while an acknowledgement waits.
  ASSERT_TRUE(eventually([&] { return pty->writes() == 2; }));
  // The first acknowledgement fills the queue; the second waits for room.
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 1u);
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 2u);

  // Its answer takes the single place in the queue, so the acknowledgement of input 3 has nowhere
  // to go until the queue is closed.
  relay->push(phone_.send(PlainMsg{PlainMsg::Heartbeat{}}));  // fills the queue again
  relay->push(phone_.send(input("s1", 3, "c")));
  ASSERT_TRUE(eventually([&] { return pty->writes() == 3; }));
  events.close();
  // Nothing cancels the task here; closing the queue alone must bring it to an end.
  auto r = join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok()) << "a closed PTY-event queue ends the task with success";
}

TEST_F(InputTaskRig, FailedPtyWriteEndsTheTaskWithTheError) {
  start();
  // Set before the input is pushed, so the first write already fails.
  pty->fail_writes = true;
  relay->push(phone_.send(input("s1", 1, "a")));
  auto r = join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  // The chain puts the task's own context first and the cause reported by the PTY after it.
  EXPECT_EQ(r->error().chain(), "failed to write terminal input: Input/output error (os error 5)");
}

TEST_F(InputTaskRig, ARejoinWithTheSameKeysWhileResumedClearsResumed) {
  set_resumed(in.flags->resume_gate, true);  // the phone had resumed; it rejoins without a peer_left
  start();
  // The phone joins again with no peer_left before it. The resumed mark must go all the same,
  // because a phone that reconnected may have lost what it held and has to resume first.
  relay->push(frame_message(OuterFrame{phone_.notice}));
  (void)controls_after_heartbeat();
  EXPECT_TRUE(in.flags->app_attached.load());
  EXPECT_FALSE(is_resumed(in.flags->resume_gate));
}

TEST_F(InputTaskRig, AToolThatDoesNotReadStallsOnlyItsInput) {
  // The blocked phase below lasts 2.5 s, more than twice this limit, so a task that stopped
  // reading the relay would count the link as silent and reconnect.
  in.limits.relay_silence = 1s;
  std::atomic<int> requests{0};
  in.hooks.workspace_request = [&](protocol::WorkspaceRequestEnvelope) { ++requests; };
  pty->hold = true;
  start();
  relay->push(phone_.send(input("s1", 1, std::string(100'000, 'p'))));
  // Blocked in the tool's PTY: the rest of the link is still served at once,
  // and the relay's pings keep the connection from counting as silent.
  const auto blocked_until = Clock::now() + 2500ms;
  relay->push(phone_.send(PlainMsg{PlainMsg::Heartbeat{}}));
  // The heartbeat was pushed after the input but is answered first, which is possible only if the
  // write does not hold up the reading of frames.
  auto beat = message_within(5s);
  ASSERT_TRUE(beat) << "heartbeat unanswered while the tool does not read";
  EXPECT_TRUE(std::holds_alternative<PlainMsg::Heartbeat>(beat->value)) << beat->wire_name();
  relay->push(phone_.send(PlainMsg{protocol::WorkspaceRequestEnvelope{}}));
  relay->push(phone_.send(PlainMsg{protocol::ResumeV2{}}));
  ASSERT_TRUE(eventually([&] { return requests.load() == 1; }));
  while (Clock::now() < blocked_until) {
    // A ping every 200 ms stays well within the limit of one second.
    relay->push(WsMessage{WsMessage::Kind::ping, {}});
    std::this_thread::sleep_for(200ms);
  }
  auto c = controls.try_receive();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(std::holds_alternative<TerminalV2Control::Resume>(c->value));
  EXPECT_EQ(relay->reconnects.load(), 0);
  // An acknowledgement tells the phone that its input was written, so none may be sent while the
  // write is still blocked.
  EXPECT_FALSE(message_within(10ms)) << "acknowledged before it was written";

  pty->hold = false;
  EXPECT_EQ(ack_of(next_message()), (protocol::InputAckV2{"s1", 1}));
  EXPECT_EQ(pty->written().size(), 100'000u);
}

TEST_F(InputTaskRig, AFullWriterQueueHoldsInputInOrderWithoutAcknowledgingIt) {
  // Room for four bytes, so each of the inputs below fills the queue by itself and later ones have
  // to be held back.
  in.limits.pty_input_queue_bytes = 4;
  pty->hold = true;
  start();
  relay->push(phone_.send(input("s1", 1, "aaaa")));
  relay->push(phone_.send(input("s1", 2, "bbbb")));
  relay->push(phone_.send(input("s1", 3, "cccc")));
  // Answering this at once would overtake the inputs before it and confirm numbers whose bytes
  // have not been written yet.
  relay->push(phone_.send(input("s1", 1, "aaaa")));  // a duplicate waits behind them
  relay->push(phone_.send(PlainMsg{PlainMsg::Heartbeat{}}));
  auto beat = message_within(5s);
  ASSERT_TRUE(beat);
  EXPECT_TRUE(std::holds_alternative<PlainMsg::Heartbeat>(beat->value)) << beat->wire_name();
  EXPECT_FALSE(message_within(100ms));

  pty->hold = false;
  // The last 3 answers the repeated input 1: by then the highest number is 3.
  for (std::uint64_t want : {1u, 2u, 3u, 3u}) EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, want);
  EXPECT_EQ(pty->written(), "aaaabbbbcccc");
  // Three writes for four events: held inputs are written one by one without being joined, and the
  // duplicate is not written.
  EXPECT_EQ(pty->writes(), 3);
}

TEST_F(InputTaskRig, GapsAfterAGapReconnectStartNoFurtherOneUntilInputFlowsAgain) {
  start();
  relay->push(phone_.send(input("s1", 1, "a")));
  EXPECT_EQ(ack_of(next_message()).highest_contiguous_input_seq, 1u);
  relay->push(phone_.send(input("s1", 3, "c")));  // 2 was lost in an outage
  ASSERT_TRUE(eventually([&] { return relay->reconnects.load() == 1; }));
  (void)controls_after_heartbeat();

  // The phone keeps typing before it has resent: the same loss, no new reconnection.
  relay->push(phone_.send(input("s1", 4, "d")));
  relay->push(phone_.send(input("s1", 5, "e")));
  (void)controls_after_heartbeat();
  // Leaves time for a late reconnection to show up; the empty signal queue below rules out one
  // that is still waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay->reconnects.load(), 1);
  EXPECT_EQ(reconnect_queue.size(), 0u);
  EXPECT_TRUE(logged("WARN terminal input sequence gap stream=s1 seq=5 highest_contiguous=1; reconnection already under way"));

  // It resends; input flows in order again, and a later loss reconnects once more.
  for (std::uint64_t seq = 2; seq <= 5; ++seq) {
    // The letter follows from the number, 2 giving "b" and 5 giving "e". Inputs 3 to 5 are sent
    // again because none of them was accepted the first time.
    relay->push(phone_.send(input("s1", seq, std::string(1, static_cast<char>('a' + seq - 1)))));
    auto ack = message_within(kPatience);
    ASSERT_TRUE(ack) << "input " << seq << " lost in another reconnection";
    EXPECT_EQ(ack_of(*ack).highest_contiguous_input_seq, seq);
  }
  EXPECT_EQ(pty->written(), "abcde");
  // 7 after 5 is a new loss. Input accepted since the last reconnection allows the task to start
  // another one.
  relay->push(phone_.send(input("s1", 7, "g")));
  ASSERT_TRUE(eventually([&] { return relay->reconnects.load() == 2; }));
}

}  // namespace
}  // namespace nimbolux::relay
