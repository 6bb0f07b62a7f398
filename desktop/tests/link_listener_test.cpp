/*
 * Drives the desktop's end of its loopback links with plain client sockets and checks what is
 * stored and what reaches the page. A listener thread reads token-bearing lines and passes them to
 * a handler, which updates state shared under a mutex and emits events into a RecordingSink; the
 * tests wait on that sink before they look at the state. The shared-shell rules are also tested
 * without sockets, by applying events straight to a WorkspaceTerminalState. The last part covers
 * how the two links are bound and described to the child. A listener thread has to be stopped by
 * clearing its live flag before it is joined.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"
#include "session_threads.hpp"
#include "test_support.hpp"

namespace nimbolux::desktop {
namespace {

namespace gb = cli::gui_bridge;
using testing::RecordingSink;
using workspace::UniqueFd;

// The wrong-token tests send 64 times 'b' instead, so the length matches and the content alone is
// wrong.
const std::string kToken(64, 'a');

// Builds one complete line, newline included. Fields left at nullopt do not show up in the emitted
// payload. The encoder's result is dereferenced unchecked, so pass a snapshot it accepts.
std::string state_line(std::uint64_t revision, gb::GuiRelayState state, const std::string& token = kToken,
                       std::optional<std::string> code = std::nullopt, std::optional<bool> retryable = std::nullopt,
                       std::optional<std::string> message = std::nullopt) {
  gb::GuiRelayStateSnapshot s{revision, state, std::move(code), retryable, std::move(message)};
  return *gb::encode_gui_relay_state_line(token, s);
}

// Takes just the port from the link's address and dials 127.0.0.1. Success means the kernel queued
// the connection, not that the listener has accepted it; a refused one comes back as an invalid
// UniqueFd, which the last wiring test relies on.
UniqueFd connect_to(const LoopbackLink& link) {
  const auto colon = link.addr.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(link.addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// A failed ASSERT leaves this helper but not the test that called it, so the caller still runs on
// to its own checks.
void send_text(const UniqueFd& fd, std::string_view text) {
  ASSERT_TRUE(send_all_within(fd.get(), text, std::chrono::seconds(10)));
}

// True once the peer has closed the connection.
bool closed_by_peer(const UniqueFd& fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  // A wait that times out ends in EAGAIN and counts as not closed. So does a byte of data, which
  // is consumed here.
  const ssize_t n = ::recv(fd.get(), &c, 1, 0);
  // Unread input makes the close a reset.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A relay-state listener on its own thread, stopped and joined at the end.
struct StateListener {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RelayStateHolder> holder = std::make_shared<RelayStateHolder>();
  // The listener thread holds a reference to this flag, so the object must stay in place until the
  // join.
  std::atomic<bool> live{true};
  LoopbackLink link;
  std::thread thread;

  explicit StateListener(LineListenerLimits limits = {}) {
    // Set before the thread starts, so there is a revision 0 to compare with, and stored_revision
    // can dereference the snapshot without a check.
    holder->snapshot = gb::GuiRelayStateSnapshot{};
    link = *prepare_loopback_link(LinkRole::RelayState);
    // The descriptor moves into the thread, which from then on owns the listening socket; link
    // keeps the address for connect_to. The lambda is mutable because it moves the descriptor on
    // once more.
    thread = std::thread([this, limits, listener = std::move(link.listener)]() mutable {
      RelayStateLines handler("tab-1", kToken, holder, sink);
      run_line_listener(std::move(listener), limits, live, handler);
    });
  }
  // The flag has to be cleared first: the join would otherwise wait for a loop that has no reason
  // to end.
  ~StateListener() {
    live.store(false);
    thread.join();
  }
  // Dumped to text so that a comparison also pins the order of the keys, which comparing parsed
  // objects might not.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& e : sink->named(kEventRelay)) out.push_back(e.payload.dump());
    return out;
  }
  std::uint64_t stored_revision() {
    std::lock_guard lock(holder->mu);
    return holder->snapshot->revision;
  }
};

TEST(RelayStateListener, OnlyNewerRevisionsAreStoredAndEmittedInKeyOrder) {
  StateListener l;
  auto conn = connect_to(l.link);
  send_text(conn, state_line(0, gb::GuiRelayState::Syncing));  // the holder starts at revision 0
  send_text(conn, state_line(2, gb::GuiRelayState::Error, kToken, "relay_down", false, "gone"));
  send_text(conn, state_line(2, gb::GuiRelayState::Paired));  // repeated revision
  send_text(conn, state_line(1, gb::GuiRelayState::Paired));  // stale after a reconnection
  send_text(conn, "not json\n");                              // ignored, connection stays
  send_text(conn, state_line(3, gb::GuiRelayState::Paired));
  // The lines share one connection and are handled in order, so by the time revision 3 is emitted
  // the five before it have been decided. An event from the repeated or the stale revision would
  // show up in the comparison below.
  ASSERT_TRUE(l.sink->wait_named(kEventRelay, 2));
  EXPECT_EQ(l.payloads(), (std::vector<std::string>{
                              R"({"id":"tab-1","revision":2,"state":"error","code":"relay_down","retryable":false,"message":"gone"})",
                              R"({"id":"tab-1","revision":3,"state":"paired"})"}));
  EXPECT_EQ(l.stored_revision(), 3u);
}

TEST(RelayStateListener, WrongTokenAfterGoodLinesClosesButKeepsTheState) {
  StateListener l;
  auto conn = connect_to(l.link);
  send_text(conn, state_line(1, gb::GuiRelayState::Syncing));
  ASSERT_TRUE(l.sink->wait_named(kEventRelay, 1));
  // Revision 5 is newer than the stored 1, so nothing but the token can keep it out.
  send_text(conn, state_line(5, gb::GuiRelayState::Paired, std::string(64, 'b')));
  EXPECT_TRUE(closed_by_peer(conn));
  EXPECT_EQ(l.stored_revision(), 1u);
  // The next connection is served.
  auto again = connect_to(l.link);
  // The sink's count runs on across connections: this is the second event, after the one for
  // revision 1.
  send_text(again, state_line(6, gb::GuiRelayState::Paired));
  EXPECT_TRUE(l.sink->wait_named(kEventRelay, 2));
}

TEST(RelayStateListener, LineLimitCountsTheNewline) {
  // Padding goes into the message so the line stays a relay-state line.
  auto line_of = [](std::size_t total, std::uint64_t revision) {
    // The empty message is passed as "" and not as nullopt, so its key and quotes are already in
    // the base size. An 'm' needs no escaping, so each one adds exactly one byte: a base of 200
    // would get 65336 of them to reach 65536. The total must not be below the base, or the
    // unsigned subtraction wraps.
    std::string base = state_line(revision, gb::GuiRelayState::Paired, kToken, std::nullopt, std::nullopt, "");
    const std::size_t pad = total - base.size();
    return state_line(revision, gb::GuiRelayState::Paired, kToken, std::nullopt, std::nullopt, std::string(pad, 'm'));
  };
  StateListener l;
  auto conn = connect_to(l.link);
  const std::string exact = line_of(65536, 1);
  ASSERT_EQ(exact.size(), 65536u);
  send_text(conn, exact);
  ASSERT_TRUE(l.sink->wait_named(kEventRelay, 1));
  // Newer than the stored revision and otherwise well formed, so the one byte over the limit is
  // what closes the connection.
  const std::string over = line_of(65537, 2);
  ASSERT_EQ(over.size(), 65537u);
  send_text(conn, over);
  EXPECT_TRUE(closed_by_peer(conn));
  EXPECT_EQ(l.stored_revision(), 1u);
}

TEST(RelayStateListener, PartialLineSurvivesReceiveTimeouts) {
  StateListener l;
  auto conn = connect_to(l.link);
  const std::string line = state_line(1, gb::GuiRelayState::Paired);
  send_text(conn, line.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // more than two receive time-outs
  // The rest is no valid line without the first 10 bytes. If a receive time-out threw those away,
  // no event would follow.
  send_text(conn, line.substr(10));
  EXPECT_TRUE(l.sink->wait_named(kEventRelay, 1));
}

TEST(RelayStateListener, SilentSquatterIsDroppedSoTheChildGetsThrough) {
  LineListenerLimits limits;
  // Short enough that the drop falls well inside the 10 seconds closed_by_peer waits.
  limits.first_token_within = std::chrono::milliseconds(300);
  StateListener l(limits);
  auto squatter = connect_to(l.link);
  send_text(squatter, "hello\n");  // a line, but no token
  auto child = connect_to(l.link);
  send_text(child, state_line(1, gb::GuiRelayState::Paired));
  EXPECT_TRUE(closed_by_peer(squatter));
  EXPECT_TRUE(l.sink->wait_named(kEventRelay, 1));
}

// Still connected: nothing to read and no end from the other side.
bool still_open(const UniqueFd& fd) {
  char c;
  // MSG_DONTWAIT gives the state at this moment: 0 would be an orderly close, a positive count
  // would be data, and EAGAIN means open with nothing to read.
  const ssize_t n = ::recv(fd.get(), &c, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Another local user who queues silent connections on the new listener holds
// nothing up: the child is served while every one of them still waits.
TEST(RelayStateListener, QueuedSilentConnectionsDoNotDelayTheChild) {
  LineListenerLimits limits;
  limits.first_token_within = std::chrono::minutes(2);  // the squatters outlive the test
  StateListener l(limits);
  std::vector<UniqueFd> squatters;
  for (int i = 0; i < 40; ++i) squatters.push_back(connect_to(l.link));
  send_text(squatters[3], "{\"half\":");  // an unfinished line holds nothing either
  // The child is the 41st connection, so serving them strictly one after another would keep it
  // waiting behind silent ones.
  auto child = connect_to(l.link);
  send_text(child, state_line(1, gb::GuiRelayState::Paired));
  ASSERT_TRUE(l.sink->wait_named(kEventRelay, 1));
  // Shows that the child got through beside the waiting connections, not because they had been
  // dropped.
  for (const auto& s : squatters) EXPECT_TRUE(still_open(s));
  // And the served child keeps the slot: its next state arrives too.
  send_text(child, state_line(2, gb::GuiRelayState::Syncing));
  EXPECT_TRUE(l.sink->wait_named(kEventRelay, 2));
  for (const auto& s : squatters) EXPECT_TRUE(still_open(s));
}

// A line with the token of another link closes a waiting connection at once.
TEST(RelayStateListener, AWaitingConnectionWithAWrongTokenIsClosedAtOnce) {
  LineListenerLimits limits;
  // With two minutes allowed for the first token, a close within closed_by_peer's 10 seconds must
  // come from the wrong token.
  limits.first_token_within = std::chrono::minutes(2);
  StateListener l(limits);
  auto wrong = connect_to(l.link);
  send_text(wrong, state_line(5, gb::GuiRelayState::Paired, std::string(64, 'b')));
  EXPECT_TRUE(closed_by_peer(wrong));
  EXPECT_EQ(l.stored_revision(), 0u);
}

TEST(RelayStateListener, EndsSoonAfterTheLiveFlagClears) {
  // Held by pointer so the listener can be destroyed in mid-test while the client socket stays
  // open outside it.
  auto l = std::make_unique<StateListener>();
  auto conn = connect_to(l->link);
  send_text(conn, state_line(1, gb::GuiRelayState::Paired));
  ASSERT_TRUE(l->sink->wait_named(kEventRelay, 1));
  const auto start = std::chrono::steady_clock::now();
  l.reset();  // clears the flag and joins
  // The connection is open and silent, so no arriving data wakes the listener; it has to notice
  // the cleared flag by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(closed_by_peer(conn));
}

// ---------------------------------------------------------------------------
// Shared-shell state.

using E = gb::GuiWorkspaceTerminalEvent;

// Passed as the factory that supplies a writer for a connection. A LinkWriter without a socket is
// enough here, as these tests send nothing through it.
std::shared_ptr<LinkWriter> fake_writer() { return std::make_shared<LinkWriter>(); }

TEST(WorkspaceTerminalState, OutputCountsAcrossShellsAndStartedEmptiesTheBuffer) {
  WorkspaceTerminalState s;
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Output{"w1", {1}}}, 1, fake_writer), std::nullopt)
      << "output before any started is dropped";
  EXPECT_EQ(s.output_seq, 0u);
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Started{"w1"}}, 1, fake_writer)->dump(),
            R"({"id":"t","kind":"started","shell_id":"w1"})");
  // Five counted outputs, which bring output_seq to 5. The one before any start and the one from
  // w9 below do not count.
  for (int i = 0; i < 5; ++i) (void)apply_workspace_terminal_event(s, "t", {E::Output{"w1", {65}}}, 1, fake_writer);
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Output{"w9", {66}}}, 1, fake_writer), std::nullopt)
      << "another shell's output";
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Exit{"w1", std::nullopt}}, 1, fake_writer)->dump(),
            R"({"id":"t","kind":"exit","shell_id":"w1"})");
  EXPECT_TRUE(s.exited);
  (void)apply_workspace_terminal_event(s, "t", {E::Started{"w2"}}, 1, fake_writer);
  EXPECT_TRUE(s.output.empty());
  EXPECT_FALSE(s.exited);
  // The sequence goes on from 5 although w2 started with an empty buffer. Two bytes raise it by
  // one, so it counts output events, not bytes.
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Output{"w2", {1, 2}}}, 1, fake_writer)->dump(),
            R"({"id":"t","kind":"output","shell_id":"w2","data":[1,2],"output_seq":6})");
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Exit{"w2", -1}}, 1, fake_writer)->dump(),
            R"({"id":"t","kind":"exit","shell_id":"w2","code":-1})");
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Heartbeat{}}, 1, fake_writer), std::nullopt);
}

TEST(WorkspaceTerminalState, KeepsTheLast2MiBOfOutput) {
  // The first case reaches 2097500 bytes, so the oldest 348 are cut; the second lands exactly on
  // 2097152 and the third stays far below, so neither loses a byte.
  struct Case {
    std::size_t before, added, kept;
  } cases[] = {{2097000, 500, 2097152}, {2097000, 152, 2097152}, {10, 5, 15}};
  for (const auto& c : cases) {
    WorkspaceTerminalState s;
    // Output is accepted only for the current shell, so it is set directly in place of a Started
    // event.
    s.shell_id = "w1";
    s.output.assign(c.before, 'a');
    std::vector<std::uint8_t> added(c.added, 'b');
    (void)apply_workspace_terminal_event(s, "t", {E::Output{"w1", added}}, 1, fake_writer);
    ASSERT_EQ(s.output.size(), c.kept);
    EXPECT_EQ(s.output.back(), 'b');
    // The byte just before the new block is still an old one: cutting takes from the front and
    // leaves the new output whole.
    EXPECT_EQ(s.output[s.output.size() - c.added - 1], 'a');
  }
}

TEST(WorkspaceTerminalState, ReadyTakesTheWriterAndReportsTheShell) {
  WorkspaceTerminalState s;
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Ready{}}, 1, fake_writer)->dump(),
            R"({"id":"t","kind":"ready"})");
  // The fourth argument is the connection's number, stored beside the writer so that its owner can
  // be told apart later.
  EXPECT_EQ(s.writer_connection, 1u);
  s.shell_id = "w1";
  EXPECT_EQ(apply_workspace_terminal_event(s, "t", {E::Ready{}}, 2, fake_writer)->dump(),
            R"({"id":"t","kind":"ready","shell_id":"w1"})");
  EXPECT_EQ(s.writer_connection, 2u);
  // No handle: not ready, but the event still goes out.
  EXPECT_TRUE(apply_workspace_terminal_event(s, "t", {E::Ready{}}, 3, [] { return std::shared_ptr<LinkWriter>(); }));
  // A connection without a handle also displaces the earlier writer, so nothing goes on being sent
  // to connection 2.
  EXPECT_EQ(s.writer, nullptr);
  EXPECT_EQ(s.writer_connection, std::nullopt);
}

// The desktop's shared-shell listener for session "t" on its own thread, until `live` is cleared.
std::thread serve_workspace_terminal(UniqueFd fd, std::shared_ptr<WorkspaceTerminalState> state,
                                     std::shared_ptr<RecordingSink> sink, std::atomic<bool>& live) {
  // state and sink are shared with the thread, but live is captured by reference: the caller must
  // keep it alive until the thread is joined.
  return std::thread([fd = std::move(fd), state, sink, &live]() mutable {
    WorkspaceTerminalLines handler("t", state, sink);
    LineListenerLimits limits;
    // Shared-shell lines get their own limit in place of the default that the relay-state listener
    // runs with.
    limits.line_limit = kWorkspaceTerminalLineLimit;
    run_line_listener(std::move(fd), limits, live, handler);
  });
}

TEST(WorkspaceTerminalListener, ReconnectKeepsTheNewWriterWhenTheOldConnectionEnds) {
  auto state = std::make_shared<WorkspaceTerminalState>();
  // Set before the thread starts, because the handler is given the state and no separate token.
  state->token = kToken;
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<bool> live{true};
  auto link = *prepare_loopback_link(LinkRole::WorkspaceTerminal);
  std::thread listener = serve_workspace_terminal(std::move(link.listener), state, sink, live);
  const std::string ready = *gb::encode_gui_workspace_terminal_line(kToken, {E{E::Ready{}}});
  auto first = connect_to(link);
  send_text(first, ready);
  ASSERT_TRUE(sink->wait_named(kEventWorkspaceTerminal, 1));
  auto second = connect_to(link);  // waits in the backlog
  send_text(second, ready);
  // Assigning an empty UniqueFd closes the socket. The second connection's ready line has already
  // been sent and can be read as soon as it is served.
  first = UniqueFd();  // the old connection ends; the second is served next
  ASSERT_TRUE(sink->wait_named(kEventWorkspaceTerminal, 2));
  {
    std::lock_guard lock(state->mu);
    EXPECT_NE(state->writer, nullptr);
    // The end of connection 1 may clear a writer numbered 1, but not the one that connection 2 has
    // installed.
    EXPECT_EQ(state->writer_connection, 2u);
  }
  second = UniqueFd();
  // Polled because the listener sees the close on its own thread; now the writer does belong to
  // the connection that ends.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(state->mu);
    return state->writer == nullptr;
  }));
  live.store(false);
  listener.join();
}

// The child's real bridge and the desktop's real listener: the handshake
// passes, ready arrives, a command goes back.
TEST(WorkspaceTerminalListener, TheChildsBridgeProvesTheDesktopAndIsServed) {
  auto state = std::make_shared<WorkspaceTerminalState>();
  state->token = kToken;
  // The bridge below is given the same key, so that both ends can complete the handshake. It has
  // to be in place before the bridge connects.
  state->key = std::string(64, 'k');
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<bool> live{true};
  auto link = *prepare_loopback_link(LinkRole::WorkspaceTerminal);
  std::thread listener = serve_workspace_terminal(std::move(link.listener), state, sink, live);
  {
    gb::SharedShellBridge bridge(*gb::parse_link_address(link.addr), kToken, state->key);
    ASSERT_TRUE(sink->wait_named(kEventWorkspaceTerminal, 1));
    // The pointer is copied out under the state's mutex and used after that is released, so the
    // send holds the writer's own mutex and does not block the listener's access to the state.
    std::shared_ptr<LinkWriter> writer;
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(state->mu);
      writer = state->writer;
      return writer != nullptr;
    }));
    using C = gb::GuiWorkspaceTerminalCommand;
    const std::string attach = *gb::encode_gui_workspace_terminal_line(kToken, {C{C::Attach{}}});
    {
      std::lock_guard lock(writer->mu);
      ASSERT_TRUE(send_all_within(writer->fd.get(), attach, std::chrono::seconds(10)));
    }
    std::optional<C> got;
    // try_recv may find nothing yet, so it is repeated until a command arrives; the assignment
    // keeps that command for the check below.
    EXPECT_TRUE(testing::eventually([&] { return (got = bridge.try_recv()).has_value(); }));
    EXPECT_TRUE(got && std::holds_alternative<C::Attach>(got->value));
  }
  // The inner block has already destroyed the bridge, so its connection ends while the listener is
  // still running.
  live.store(false);
  listener.join();
}

// ---------------------------------------------------------------------------
// Wiring.

TEST(RelayWiring, TwoLinksWithTheirOwnPortsAndTokens) {
  auto wiring = prepare_relay_wiring("/p/.nimbolux/pairing_url_claude_s1.txt", "s1");
  ASSERT_TRUE(wiring.ok());
  EXPECT_NE(wiring->relay_state.addr, wiring->workspace_terminal.addr);
  EXPECT_NE(wiring->relay_state.token, wiring->workspace_terminal.token);
  for (const auto* link : {&wiring->relay_state, &wiring->workspace_terminal}) {
    // rfind with position 0 is a prefix test: the address must begin with the loopback host.
    EXPECT_EQ(link->addr.rfind("127.0.0.1:", 0), 0u);
    ASSERT_EQ(link->token.size(), 64u);
    EXPECT_EQ(link->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Close-on-exec keeps the listening socket out of programs the desktop starts; the child gets
    // an address and a token instead.
    EXPECT_TRUE(::fcntl(link->listener.get(), F_GETFD) & FD_CLOEXEC);
  }
  const auto env = relay_child_env(*wiring);
  const std::vector<std::string> names{"NIMBOLUX_GUI_SESSION_ID", "NIMBOLUX_GUI_STATE_ADDR", "NIMBOLUX_GUI_STATE_TOKEN",
                                       "NIMBOLUX_GUI_WORKSPACE_TERMINAL_ADDR", "NIMBOLUX_GUI_WORKSPACE_TERMINAL_TOKEN",
                                       "NIMBOLUX_GUI_WORKSPACE_TERMINAL_KEY"};
  ASSERT_EQ(env.size(), 6u);
  // The order is checked as well as the names, since the checks below pick values by index: 2 is
  // the state token, 5 the key.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(env[i].first, names[i]);
  EXPECT_EQ(env[2].second, wiring->relay_state.token);
  // The desktop's key for the shared-shell link: its own secret, never one of the tokens.
  ASSERT_EQ(env[5].second.size(), 64u);
  EXPECT_NE(env[5].second, wiring->workspace_terminal.token);
  EXPECT_NE(env[5].second, wiring->relay_state.token);
  // The window's language goes along when the page gave one.
  wiring->language = "zh";
  const auto with_language = relay_child_env(*wiring);
  // The language is appended as a seventh entry, so the first six keep their places whether or not
  // it is set.
  ASSERT_EQ(with_language.size(), 7u);
  EXPECT_EQ(with_language[6], (std::pair<std::string, std::string>{"NIMBOLUX_GUI_LANG", "zh"}));
}

TEST(RelayWiring, FailuresNameTheirLinkAndCloseTheFirstListener) {
  std::string first_addr;
  // Binds for real for the first link and fails for the second, so the error arises after one
  // listener already exists.
  auto second_fails = [&](LinkRole role) -> Result<UniqueFd> {
    if (role == LinkRole::WorkspaceTerminal) return fail("no");
    return bind_loopback_listener();
  };
  auto r = prepare_relay_wiring("p", "s", second_fails);
  ASSERT_FALSE(r.ok());
  // The binder's own "no" is replaced by a text that says which link failed.
  EXPECT_EQ(r.error().message, "failed to bind workspace terminal listener");
  auto first_fails = prepare_relay_wiring("p", "s", [](LinkRole) -> Result<UniqueFd> { return fail("no"); });
  EXPECT_EQ(first_fails.error().message, "failed to bind relay state listener");
  // The first link's port is free again: nothing listens there any more.
  LoopbackLink probe;
  auto kept = prepare_relay_wiring("p", "s", [&](LinkRole role) -> Result<UniqueFd> {
    auto fd = bind_loopback_listener();
    if (role == LinkRole::RelayState) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len);
      // Asks the socket which port it got and notes it before the listener is handed over, because
      // a failed wiring returns no addresses.
      probe.addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
      return fd;
    }
    return fail("no");
  });
  ASSERT_FALSE(kept.ok());
  // An invalid descriptor means the connection was refused: the first listener was closed when the
  // second bind failed.
  EXPECT_FALSE(connect_to(probe).valid());
}

}  // namespace
}  // namespace nimbolux::desktop
