/*
 * Runs the relay-state reporter against a local listener that plays the desktop. Publishing hands
 * out a revision, and the reporter connects and writes in the background, so a test publishes,
 * accepts a connection and then reads snapshots from the peer. Between them the tests show that
 * the newest state wins over waiting ones, that refused or broken connections are tried again, and
 * that revisions grow on the wire. The process-wide reporter keeps state for the life of a
 * process, so each of its cases runs in a fresh one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nimbolux/cli/testing/gui_bridge_test_listener.hpp"
#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/gui_bridge_links.hpp"

namespace gb = nimbolux::cli::gui_bridge;
using namespace gb::testing;
using gb::GuiRelayState;

namespace {

// Has the form of a generated token: 64 lowercase hex digits.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Reads the next relay-state line and checks its token.
std::optional<gb::GuiRelayStateSnapshot> next_snapshot(Peer& peer, Clock::duration limit = 3s) {
  auto line = peer.read_line(limit);
  if (!line) return std::nullopt;
  auto envelope = gb::decode_gui_relay_state_line(*line);
  EXPECT_TRUE(envelope.ok()) << *line;
  if (!envelope.ok()) return std::nullopt;
  EXPECT_EQ(envelope->token, kToken);
  return envelope->snapshot;
}

TEST(GuiBridgeReporter, ConnectsOnlyOnceThereIsSomethingToSend) {
  Listener desktop;
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  // The listener is already accepting, so silence for 300 ms means the reporter holds back until
  // the first publish.
  EXPECT_FALSE(desktop.accept(300ms).has_value());
  EXPECT_EQ(reporter.publish(GuiRelayState::Wait, {}, {}, {}), 1u);
  auto peer = desktop.accept();
  ASSERT_TRUE(peer);
  auto s = next_snapshot(*peer);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (gb::GuiRelayStateSnapshot{1, GuiRelayState::Wait, {}, {}, {}}));
}

// While connections are refused, the reporter has to keep trying. Each publish still takes a
// revision, so the one line that arrives after listening starts carries revision 5.
TEST(GuiBridgeReporter, StatesPublishedBeforeTheDesktopListensCollapseToTheNewest) {
  Listener desktop(0, /*listen_now=*/false);  // connection attempts are refused
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  reporter.publish(GuiRelayState::Wait, {}, {}, {});
  reporter.publish(GuiRelayState::Syncing, {}, {}, {});
  reporter.publish(GuiRelayState::Paired, {}, {}, {});
  reporter.publish(GuiRelayState::Error, "relay_closed", true, "gone");
  EXPECT_EQ(reporter.publish(GuiRelayState::Paired, {}, {}, {}), 5u);
  desktop.listen();
  auto peer = desktop.accept();
  ASSERT_TRUE(peer);
  auto s = next_snapshot(*peer);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (gb::GuiRelayStateSnapshot{5, GuiRelayState::Paired, {}, {}, {}}));
  EXPECT_FALSE(peer->read_line(300ms)) << "only the newest state is written";
}

TEST(GuiBridgeReporter, StatesQueuedDuringAWriteCollapseToTheNewest) {
  Listener desktop;
  // Keeps the receiving side small, so that the 8 MiB message below cannot fit into the buffers
  // and finish early.
  desktop.set_receive_buffer(64 << 10);
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  // Far more than the socket buffers hold: the write stays in progress
  // until the desktop reads.
  const std::string huge(8u << 20, 'x');
  reporter.publish(GuiRelayState::Error, "big", false, huge);
  auto peer = desktop.accept();
  ASSERT_TRUE(peer);
  // Readable data proves that the write of revision 1 has begun. Publishing before this point
  // could replace the large state instead of queueing behind it.
  ASSERT_TRUE(wait_readable(peer->fd(), 20s));
  // These take revisions 2 to 6 with messages "0" to "4". Nothing is read until the loop ends, so
  // publish must not wait for the write in progress. Afterwards only revision 6 with "4" may
  // follow.
  for (int k = 0; k < 5; ++k) reporter.publish(GuiRelayState::Syncing, {}, {}, std::to_string(k));

  auto first = next_snapshot(*peer, 20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->message, huge);
  auto second = next_snapshot(*peer);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (gb::GuiRelayStateSnapshot{6, GuiRelayState::Syncing, {}, {}, "4"}));
  EXPECT_FALSE(peer->read_line(300ms));
}

TEST(GuiBridgeReporter, RewritesTheNewestStateOnANewConnectionAfterTheDesktopDrops) {
  Listener desktop;
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  reporter.publish(GuiRelayState::Wait, {}, {}, {});
  auto first = desktop.accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(next_snapshot(*first));
  // Breaks the connection after revision 1 has been read, so the next state has to reach the
  // desktop over a new one.
  first->reset();

  reporter.publish(GuiRelayState::Paired, {}, {}, {});  // this write fails
  auto second = desktop.accept();
  ASSERT_TRUE(second);
  auto s = next_snapshot(*second);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (gb::GuiRelayStateSnapshot{2, GuiRelayState::Paired, {}, {}, {}}));
}

// The bad state still uses up revision 1 and still causes a connection. The next state then
// arrives on that same connection as revision 2, so an encoding failure does not end the link.
TEST(GuiBridgeReporter, AStateThatCannotBeEncodedIsDropped) {
  Listener desktop;
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  reporter.publish(GuiRelayState::Error, "bad", false, "\xc3");  // not UTF-8
  auto peer = desktop.accept();
  ASSERT_TRUE(peer);
  reporter.publish(GuiRelayState::Paired, {}, {}, {});
  auto s = next_snapshot(*peer);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (gb::GuiRelayStateSnapshot{2, GuiRelayState::Paired, {}, {}, {}}));
}

TEST(GuiBridgeReporter, RevisionsOnTheWireOnlyGrow) {
  Listener desktop;
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) reporter.publish(GuiRelayState::Syncing, {}, {}, {});
    });
  }
  auto peer = desktop.accept();
  ASSERT_TRUE(peer);
  // After the joins all 400 revisions have been handed out, so the newest state waiting to be sent
  // is revision 400.
  for (auto& p : publishers) p.join();

  std::uint64_t last = 0;
  while (last < kThreads * kEach) {
    auto s = next_snapshot(*peer);
    ASSERT_TRUE(s) << "stopped after revision " << last;
    // Gaps are allowed because states collapse, but a repeat or a step back is not. The loop ends
    // only when revision 400 arrives, so the final state must not be lost.
    EXPECT_GT(s->revision, last);
    last = s->revision;
  }
  EXPECT_EQ(last, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(GuiBridgeReporter, StopsPromptlyWhileTheDesktopIsAway) {
  Listener desktop(0, /*listen_now=*/false);
  const auto start = Clock::now();
  {
    // The inner block makes the destructor part of the measured time: it has to interrupt the
    // retries against a desktop that refuses connections.
    gb::RelayStateReporter reporter(desktop.link_address(), kToken);
    reporter.publish(GuiRelayState::Wait, {}, {}, {});
  }
  EXPECT_LT(Clock::now() - start, 2s);
}

// ---------------------------------------------------------------------------
// The process-wide reporter, each case in a fresh process.


std::string expect_line(Peer& peer, const gb::GuiRelayStateSnapshot& want) {
  auto line = peer.read_line();
  if (!line) return "no line arrived";
  auto got = gb::decode_gui_relay_state_line(*line);
  if (!got.ok()) return "undecodable line: " + *line;
  if (got->token != kToken || got->snapshot != want) return "unexpected line: " + *line;
  return "";
}

TEST(GuiBridgeProcessReporter, NoReporterWithoutAUsableEnvironmentAndNoRevisionTaken) {
  EXPECT_IN_FRESH_PROCESS([] {
    // All return statements must have the same type for the lambda's return type to be deduced,
    // hence the std::string around the literals.
    Listener desktop;
    ::setenv(gb::kEnvStateAddr, ("localhost:" + std::to_string(desktop.port())).c_str(), 1);
    ::setenv(gb::kEnvStateToken, kToken.c_str(), 1);
    // A host name is not a usable link address, so this publish starts no reporter; the empty
    // token has the same effect on the next one.
    gb::publish_gui_relay_state(GuiRelayState::Wait);
    ::setenv(gb::kEnvStateAddr, desktop.address().c_str(), 1);
    ::setenv(gb::kEnvStateToken, "", 1);
    gb::publish_gui_relay_error("x", true, "y");
    if (desktop.accept(200ms)) return std::string("a reporter started");

    ::setenv(gb::kEnvStateToken, kToken.c_str(), 1);
    // The environment is looked at again as long as no reporter runs, so this publish starts one.
    // Revision 1 shows that the two earlier calls took no number.
    gb::publish_gui_relay_state(GuiRelayState::Syncing);
    auto peer = desktop.accept();
    if (!peer) return std::string("no connection");
    return expect_line(*peer, {1, GuiRelayState::Syncing, {}, {}, {}});
  });
}

TEST(GuiBridgeProcessReporter, ErrorsCarryCodeRetryableAndMessage) {
  EXPECT_IN_FRESH_PROCESS([] {
    Listener desktop;
    ::setenv(gb::kEnvStateAddr, desktop.address().c_str(), 1);
    ::setenv(gb::kEnvStateToken, kToken.c_str(), 1);
    gb::init_gui_relay_state_reporter();
    // An empty code is replaced by "unknown", while an empty message is sent unchanged.
    gb::publish_gui_relay_error("", false, "");
    auto peer = desktop.accept();
    if (!peer) return std::string("no connection");
    std::string failure = expect_line(*peer, {1, GuiRelayState::Error, "unknown", false, ""});
    if (!failure.empty()) return failure;
    gb::publish_gui_relay_error("join_timeout", true, "timed out");
    failure = expect_line(*peer, {2, GuiRelayState::Error, "join_timeout", true, "timed out"});
    if (!failure.empty()) return failure;
    // Once running, the environment is not read again.
    ::unsetenv(gb::kEnvStateAddr);
    gb::publish_gui_relay_state(GuiRelayState::Paired);
    return expect_line(*peer, {3, GuiRelayState::Paired, {}, {}, {}});
  });
}

}  // namespace

namespace {

TEST(GuiBridgeReporter, WaitDeliveredReturnsOnceThePublishedStateIsWritten) {
  Listener desktop;
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  // With nothing published there is nothing to wait for, so even a zero timeout succeeds.
  EXPECT_TRUE(reporter.wait_delivered(0ms)) << "nothing published yet";
  reporter.publish(GuiRelayState::Syncing, {}, {}, {});
  // Succeeds before the desktop accepts, because the system completes connections to a listening
  // socket by itself. Delivered therefore means written to the connection, not read by the
  // desktop.
  EXPECT_TRUE(reporter.wait_delivered(10s));
  auto peer = desktop.accept();
  ASSERT_TRUE(peer);
  auto s = next_snapshot(*peer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, GuiRelayState::Syncing);
}

TEST(GuiBridgeReporter, WaitDeliveredGivesUpWhenNoDesktopListens) {
  Listener desktop(0, false);  // bound, never listening: every connect is refused
  gb::RelayStateReporter reporter(desktop.link_address(), kToken);
  reporter.publish(GuiRelayState::Syncing, {}, {}, {});
  // The state stays unwritten while connections are refused, so the wait has to end at its time
  // limit and return false.
  EXPECT_FALSE(reporter.wait_delivered(300ms));
}

}  // namespace
