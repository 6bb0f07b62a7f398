/*
 * Plays the desktop's side of the terminal link against a real SharedShellBridge over local
 * sockets. A Listener accepts the bridge's connection, a Peer reads its event lines and sends
 * command lines back, and the helpers encode and decode those lines with a fixed token. Most cases
 * first take the ready event, which opens a new connection, and then look at queueing,
 * reconnecting, heartbeats, bad input or shutdown. The cases for the process-wide bridge run in a
 * fresh process, because that bridge and the environment it reads would otherwise carry over
 * between tests.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nimbolux/cli/testing/gui_bridge_test_listener.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"

namespace gb = nimbolux::cli::gui_bridge;
using namespace gb::testing;
using Cmd = gb::GuiWorkspaceTerminalCommand;
using Ev = gb::GuiWorkspaceTerminalEvent;

namespace {

const std::string kShellToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kShellKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The single payload byte carries n, so events stay distinguishable as long as n is below 256; the
// tests here go up to 69.
Ev output(int n) { return Ev{Ev::Output{"sh", {static_cast<std::uint8_t>(n)}}}; }

// The next event line from the bridge, token checked.
std::optional<Ev> next_event(Peer& peer, Clock::duration limit = 3s) {
  // An empty result stands for no line within the limit, a line that does not decode, or a message
  // that is not an event. The last two also record a failure.
  auto line = peer.read_line(limit);
  if (!line) return std::nullopt;
  auto envelope = gb::decode_gui_workspace_terminal_line(*line);
  // ASSERT macros return void and cannot be used in a function with a result, so each check is an
  // EXPECT followed by an explicit return.
  EXPECT_TRUE(envelope.ok()) << *line;
  if (!envelope.ok()) return std::nullopt;
  EXPECT_EQ(envelope->token, kShellToken);
  auto* event = std::get_if<Ev>(&envelope->message.value);
  EXPECT_NE(event, nullptr) << *line;
  return event ? std::optional<Ev>(*event) : std::nullopt;
}

bool is_ready(const std::optional<Ev>& e) { return e && std::holds_alternative<Ev::Ready>(e->value); }
bool is_heartbeat(const std::optional<Ev>& e) {
  return e && std::holds_alternative<Ev::Heartbeat>(e->value);
}

std::string command_line(const Cmd& c, const std::string& token = kShellToken) {
  // The encoder's result is dereferenced unchecked, so c has to be a command that can be encoded.
  return *gb::encode_gui_workspace_terminal_line(token, gb::GuiWorkspaceTerminalMessage{c});
}

// A valid attach line of exactly `size` bytes, newline included, padded
// with an extra key.
std::string attach_line_of_size(std::size_t size) {
  const std::string base = command_line(Cmd{Cmd::Attach{}});
  const std::string prefix = R"({"pad":")";
  const std::string suffix = R"(",)";
  // base's opening brace is shared with the padding's.
  const std::size_t fill = size + 1 - base.size() - prefix.size() - suffix.size();
  // Dropping base's first byte is what the + 1 in fill makes up for. With a base of 100 bytes and
  // size 524288, fill is 524289 - 100 - 8 - 2 = 524179, and 8 + 524179 + 2 + 99 gives 524288
  // again. A size too small for base and padding would wrap the unsigned fill.
  return prefix + std::string(fill, 'p') + suffix + base.substr(1);
}

std::optional<Cmd> wait_command(gb::SharedShellBridge& bridge) {
  std::optional<Cmd> c;
  // try_recv takes the command out of the bridge, so the predicate has to store it; asking again
  // after the wait would find the next one.
  eventually([&] { return (c = bridge.try_recv()).has_value(); });
  return c;
}

// A bridge with an accepted desktop whose ready event is already consumed, so a test's first read
// sees what the test caused. Member order matters: the bridge needs the listener's address, and
// accepting needs the bridge to be connecting. Destruction runs the other way, with the listener
// last.
struct Connected {
  Listener desktop;
  gb::SharedShellBridge bridge;
  std::optional<Peer> peer;

  explicit Connected(gb::LinkLimits limits = {})
      : bridge(desktop.link_address(), kShellToken, kShellKey, limits), peer(desktop.accept_shell(kShellKey)) {
    // A constructor cannot use ASSERT, so a failed accept leaves peer empty and each test checks
    // link.peer before using it.
    EXPECT_TRUE(peer);
    if (peer) {
      EXPECT_TRUE(is_ready(next_event(*peer)));
    }
  }
};

TEST(GuiBridgeShell, EventsWaitForTheDesktopUpTo64) {
  Listener desktop(0, /*listen_now=*/false);  // connection attempts are refused
  gb::SharedShellBridge bridge(desktop.link_address(), kShellToken, kShellKey);
  int accepted = 0;
  // publish reports a full queue by returning false instead of blocking. Events 0 to 63 fill it
  // and the six after them are refused, so the oldest are the ones kept.
  for (int k = 0; k < 70; ++k) accepted += bridge.publish(output(k)) ? 1 : 0;
  EXPECT_EQ(accepted, 64);

  // Nothing prompts the bridge here; it has to keep trying to connect by itself after the
  // refusals.
  desktop.listen();
  auto peer = desktop.accept_shell(kShellKey);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(is_ready(next_event(*peer)));
  for (int k = 0; k < 64; ++k) {
    auto e = next_event(*peer);
    ASSERT_TRUE(e) << k;
    EXPECT_EQ(*e, output(k));
  }
  // A heartbeat is sent on an idle link, so seeing one right after event 63 shows that nothing
  // else was queued.
  EXPECT_TRUE(is_heartbeat(next_event(*peer))) << "events 64 to 69 are lost";
}

TEST(GuiBridgeShell, ARestartedDesktopGetsReadyThenTheEventWhoseWriteFailed) {
  Listener first;
  // The bridge keeps dialling the address it was built with, so the second listener must bind the
  // same port.
  const std::uint16_t port = first.port();
  gb::SharedShellBridge bridge(first.link_address(), kShellToken, kShellKey);
  auto peer = first.accept_shell(kShellKey);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(is_ready(next_event(*peer)));
  peer->reset();
  first.close();

  // The event is published while no desktop is there. It must survive the failed write on the old
  // connection and come after the new connection's ready event, not before it.
  ASSERT_TRUE(bridge.publish(Ev{Ev::Started{"sh-2"}}));
  Listener restarted(port);
  ASSERT_TRUE(restarted.bound());
  auto again = restarted.accept_shell(kShellKey);
  ASSERT_TRUE(again);
  EXPECT_TRUE(is_ready(next_event(*again)));
  EXPECT_EQ(next_event(*again), (Ev{Ev::Started{"sh-2"}}));
  EXPECT_EQ(bridge.connections(), 2u);
}

// After the desktop is gone another user binds its port: whatever that
// listener answers (an echo of the first line, a made-up proof, a command
// carrying what it read), it learns no token and gets no connection.
TEST(GuiBridgeShell, AListenerWithoutTheDesktopsKeyGetsNoTokenAndNoConnection) {
  Listener impostor;
  gb::SharedShellBridge bridge(impostor.link_address(), kShellToken, kShellKey);
  // With an event waiting, the bridge has something it would send, token included, if it accepted
  // this listener.
  ASSERT_TRUE(bridge.publish(output(7)));
  std::string seen;
  // Each pass is a new connection, so the bridge must refuse the listener again every time it
  // dials.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto peer = impostor.accept();
    ASSERT_TRUE(peer);
    auto first = peer->read_line();
    ASSERT_TRUE(first);
    seen += *first;
    // Whatever 64 hex digits the line held, taken for the token.
    const auto at = first->find_first_of("0123456789abcdef");
    const std::string echoed = at == std::string::npos ? std::string() : first->substr(at, 64);
    // Three different answers follow in one go: the bridge's own line, that line's digits offered
    // as a proof, and a well-formed command that uses them as its token.
    peer->send(*first);
    peer->send("{\"proof\":\"" + echoed + "\"}\n");
    peer->send(command_line(Cmd{Cmd::Attach{}}, echoed));
    for (int k = 0; k < 3; ++k)
      if (auto more = peer->read_line(1s)) seen += *more;
  }
  EXPECT_EQ(seen.find(kShellToken), std::string::npos) << seen;
  // connections() leaves out attempts that failed the proof, so three accepted sockets still count
  // as none.
  EXPECT_EQ(bridge.connections(), 0u);
  EXPECT_FALSE(bridge.try_recv().has_value());
}

// A listener that proves the wrong key is no desktop either.
TEST(GuiBridgeShell, AProofForAnotherKeyIsRefused) {
  Listener impostor;
  gb::SharedShellBridge bridge(impostor.link_address(), kShellToken, kShellKey);
  // This listener goes through the whole handshake, but with a key other than the one the bridge
  // was given.
  auto peer = impostor.accept_shell(std::string(64, '0'));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_line(1s), std::nullopt);  // closed, nothing said
  EXPECT_EQ(bridge.connections(), 0u);
}

TEST(GuiBridgeShell, HeartbeatsOnlyWhenIdle) {
  Connected link;
  ASSERT_TRUE(link.peer);
  // Busy: an event every 300 ms leaves no second of idleness.
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(link.bridge.publish(output(k)));
    // Comparing with the exact event also catches a heartbeat slipped in between, since that would
    // be read first.
    EXPECT_EQ(next_event(*link.peer), output(k));
    std::this_thread::sleep_for(300ms);
  }
  const auto idle_from = Clock::now();
  auto e = next_event(*link.peer);
  EXPECT_TRUE(is_heartbeat(e));
  // The last event went out about 300 ms before idle_from, so roughly 700 ms of the idle second
  // remain; 650 ms leaves a little slack for timing.
  EXPECT_GE(Clock::now() - idle_from, 650ms);
  const auto second_from = Clock::now();
  EXPECT_TRUE(is_heartbeat(next_event(*link.peer)));
  // This wait starts at the previous heartbeat and so spans nearly the whole second.
  EXPECT_GE(Clock::now() - second_from, 900ms);
}

TEST(GuiBridgeShell, AnEventThatCannotBeEncodedIsDroppedAndTheLinkStays) {
  Connected link;
  ASSERT_TRUE(link.peer);
  // publish still returns true, because success means the event was queued; the encoding fails
  // later, when it is due to be written.
  ASSERT_TRUE(link.bridge.publish(Ev{Ev::Started{"sh\xff"}}));  // not UTF-8
  ASSERT_TRUE(link.bridge.publish(Ev{Ev::Started{"sh-3"}}));
  EXPECT_EQ(next_event(*link.peer), (Ev{Ev::Started{"sh-3"}}));
  // A count of one shows that the bad event was skipped on the same connection rather than by
  // reconnecting.
  EXPECT_EQ(link.bridge.connections(), 1u);
}

TEST(GuiBridgeShell, AHeartbeatWhoseWriteFailedIsNotRepeated) {
  Listener desktop;
  gb::SharedShellBridge bridge(desktop.link_address(), kShellToken, kShellKey);
  auto peer = desktop.accept_shell(kShellKey);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(is_ready(next_event(*peer)));
  peer->reset();  // the next heartbeat's write fails

  // The bridge reconnects once it notices the failed write, so this accept waits for a heartbeat
  // to fall due.
  auto again = desktop.accept_shell(kShellKey);
  ASSERT_TRUE(again);
  ASSERT_TRUE(is_ready(next_event(*again)));
  const auto ready_at = Clock::now();
  EXPECT_TRUE(is_heartbeat(next_event(*again)));
  // A heartbeat kept for a retry would follow ready at once. A wait close to a full second means
  // this one came from a new idle period.
  EXPECT_GE(Clock::now() - ready_at, 900ms);
}

// Each command rings the bell (a drainer waits for it instead of polling); other lines do not.
TEST(GuiBridgeShell, CommandsWithTheLinkTokenArrive) {
  Connected link;
  ASSERT_TRUE(link.peer);
  EXPECT_FALSE(link.bridge.try_recv());
  // Atomic because the bell can ring on a thread of the bridge while this thread reads the count.
  std::atomic<int> rings{0};
  link.bridge.set_command_bell([&rings] { ++rings; });
  const std::string ignored_event =
      *gb::encode_gui_workspace_terminal_line(kShellToken, gb::GuiWorkspaceTerminalMessage{Ev{Ev::Ready{}}});
  // Three lines to be ignored sit between two commands: an event, text that is not JSON, and an
  // object with the token but no message. Receiving the second command proves that the reader went
  // on past them.
  ASSERT_TRUE(link.peer->send(command_line(Cmd{Cmd::Resize{120, 40}}) + ignored_event +
                              "not json\n" + "{\"token\":\"" + kShellToken + "\"}\n" +
                              command_line(Cmd{Cmd::Input{{'l', 's', '\r'}}})));
  EXPECT_EQ(wait_command(link.bridge), (Cmd{Cmd::Resize{120, 40}}));
  EXPECT_EQ(wait_command(link.bridge), (Cmd{Cmd::Input{{'l', 's', '\r'}}}));
  EXPECT_FALSE(link.bridge.try_recv());
  EXPECT_EQ(rings.load(), 2);
  // The bell refers to rings, which is destroyed before link, so it is taken off while rings still
  // exists.
  link.bridge.set_command_bell({});
  EXPECT_EQ(link.bridge.running_readers(), 1u);
}

TEST(GuiBridgeShell, AWrongTokenEndsTheReaderButNotTheWriter) {
  Connected link;
  ASSERT_TRUE(link.peer);
  std::string wrong = kShellToken;
  // Changing one digit keeps the length and the hex form, so the value of the token is all that
  // differs. The choice between two letters guarantees a change whatever digit stands there.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(link.peer->send(command_line(Cmd{Cmd::Attach{}}) + command_line(Cmd{Cmd::Close{}}, wrong) +
                              command_line(Cmd{Cmd::Detach{}})));
  EXPECT_EQ(wait_command(link.bridge), (Cmd{Cmd::Attach{}}));
  // Waiting for the reader to end comes first; an empty queue before that could just mean that the
  // later lines had not been read yet.
  EXPECT_TRUE(eventually([&] { return link.bridge.running_readers() == 0; }));
  EXPECT_FALSE(link.bridge.try_recv()) << "lines after the wrong token are not read";

  // Events still go out on the same connection, because reading and writing end independently.
  ASSERT_TRUE(link.bridge.publish(Ev{Ev::Exit{"sh", 0}}));
  EXPECT_EQ(next_event(*link.peer), (Ev{Ev::Exit{"sh", 0}}));
}

TEST(GuiBridgeShell, LinesUpTo524288BytesAreRead) {
  Connected link;
  ASSERT_TRUE(link.peer);
  const std::string exact = attach_line_of_size(524288);
  ASSERT_EQ(exact.size(), 524288u);
  ASSERT_TRUE(link.peer->send(exact));
  EXPECT_EQ(wait_command(link.bridge), (Cmd{Cmd::Attach{}}));

  // One byte over the limit ends the reader instead of skipping the line, so no command comes of
  // it although the JSON is valid.
  ASSERT_TRUE(link.peer->send(attach_line_of_size(524289)));
  EXPECT_TRUE(eventually([&] { return link.bridge.running_readers() == 0; }));
  EXPECT_FALSE(link.bridge.try_recv());
}

TEST(GuiBridgeShell, ALineCutByAReadTimeoutIsLost) {
  gb::LinkLimits limits;
  // Short enough for the 400 ms pause below to outlast several read timeouts.
  limits.read_timeout = 100ms;
  Connected link(limits);
  ASSERT_TRUE(link.peer);
  const std::string cut = command_line(Cmd{Cmd::Close{}});
  ASSERT_TRUE(link.peer->send(cut.substr(0, 20)));
  std::this_thread::sleep_for(400ms);  // the pause under test
  // The first 20 bytes were discarded at the timeout, so the rest of the close command arrives as
  // a broken line and is ignored. Detach, on its own line, is read normally.
  ASSERT_TRUE(link.peer->send(cut.substr(20) + command_line(Cmd{Cmd::Detach{}})));
  EXPECT_EQ(wait_command(link.bridge), (Cmd{Cmd::Detach{}}));
  EXPECT_FALSE(link.bridge.try_recv());
  EXPECT_EQ(link.bridge.running_readers(), 1u);
}

TEST(GuiBridgeShell, ALineWithBytesThatAreNotUtf8EndsTheReader) {
  Connected link;
  ASSERT_TRUE(link.peer);
  // The valid command sent along with the bad line shows that the reader stopped there and did not
  // just skip it.
  ASSERT_TRUE(link.peer->send("{\"x\":\"\xff\"}\n" + command_line(Cmd{Cmd::Attach{}})));
  EXPECT_TRUE(eventually([&] { return link.bridge.running_readers() == 0; }));
  EXPECT_FALSE(link.bridge.try_recv());
}

TEST(GuiBridgeShell, StopsPromptlyWithAConnectedDesktop) {
  Listener desktop;
  // Declared outside the block so that the desktop's end stays open while the bridge is destroyed;
  // stopping must not depend on the peer hanging up.
  std::optional<Peer> peer;
  const auto start = Clock::now();
  {
    gb::SharedShellBridge bridge(desktop.link_address(), kShellToken, kShellKey);
    peer = desktop.accept_shell(kShellKey);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(is_ready(next_event(*peer)));
  }
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(peer->read_line(1s)) << "the link is closed";
}

// Every socket descriptor of this process, with whether it is close-on-exec.
std::vector<std::pair<int, bool>> socket_descriptors() {
  std::vector<std::pair<int, bool>> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the entries for the folder itself and its parent, and the descriptor that this very
    // listing has open.
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
    if (::readlink(path.c_str(), target, sizeof target - 1) < 0) continue;
    if (std::string_view(target).starts_with("socket:"))
      out.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  ::closedir(dir);
  return out;
}

TEST(GuiBridgeShell, LinkDescriptorsAreCloseOnExec) {
  Connected link;
  ASSERT_TRUE(link.peer);
  EXPECT_EQ(link.bridge.running_readers(), 1u);
  // The minimum is four, not an exact count, because the process may hold other sockets; those are
  // checked as well.
  const auto sockets = socket_descriptors();
  // listener, accepted peer, the bridge's connection and its reader's copy
  EXPECT_GE(sockets.size(), 4u);
  for (const auto& [fd, cloexec] : sockets) EXPECT_TRUE(cloexec) << "descriptor " << fd;
}

TEST(GuiBridgeShell, WritingToAClosedPeerIsAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  // A plain write to a closed socket raises SIGPIPE, which by default ends the process, so
  // reaching the next line is already part of the check.
  auto r = gb::write_gui_workspace_terminal_message(pair[0], kShellToken,
                                                    gb::GuiWorkspaceTerminalMessage{Ev{Ev::Ready{}}});
  EXPECT_FALSE(r.ok());
  ::close(pair[0]);
}

// ---------------------------------------------------------------------------
// The process-wide bridge, each case in a fresh process.


TEST(GuiBridgeProcessShell, PollingWithoutABridgeYieldsNothing) {
  // The lambda reports by its string: empty means success, other text names the step that failed.
  EXPECT_IN_FRESH_PROCESS([] {
    Listener desktop;
    ::setenv(gb::kEnvTerminalAddr, desktop.address().c_str(), 1);
    ::setenv(gb::kEnvTerminalToken, kShellToken.c_str(), 1);
    for (int k = 0; k < 3; ++k)
      if (gb::try_recv_gui_workspace_terminal_command()) return std::string("a command appeared");
    // A running bridge would dial the listener, so 200 ms without a connection is taken as proof
    // that polling did not start one.
    if (desktop.accept(200ms)) return std::string("polling started the bridge");
    return std::string();
  });
}

TEST(GuiBridgeProcessShell, EventsOutAndCommandsIn) {
  EXPECT_IN_FRESH_PROCESS([] {
    Listener desktop;
    ::setenv(gb::kEnvTerminalAddr, desktop.address().c_str(), 1);
    ::setenv(gb::kEnvTerminalKey, kShellKey.c_str(), 1);
    ::setenv(gb::kEnvTerminalToken, "", 1);
    gb::publish_gui_workspace_terminal_event(Ev{Ev::Started{"lost"}});  // no bridge: dropped
    ::setenv(gb::kEnvTerminalToken, kShellToken.c_str(), 1);
    // The settings are looked at again here, so an earlier publish that found no bridge does not
    // stop this one from starting it.
    gb::publish_gui_workspace_terminal_event(Ev{Ev::Started{"sh-1"}});
    auto peer = desktop.accept_shell(kShellKey);
    if (!peer) return std::string("no connection");
    if (!is_ready(next_event(*peer))) return std::string("ready missing");
    // Reading sh-1 directly after ready also shows that the earlier event was not kept for later.
    if (next_event(*peer) != Ev{Ev::Started{"sh-1"}}) return std::string("started missing");
    peer->send(command_line(Cmd{Cmd::Resize{100, 30}}));
    std::optional<Cmd> c;
    eventually([&] { return (c = gb::try_recv_gui_workspace_terminal_command()).has_value(); });
    if (c != Cmd{Cmd::Resize{100, 30}}) return std::string("command missing");
    return std::string();
  });
}

}  // namespace
