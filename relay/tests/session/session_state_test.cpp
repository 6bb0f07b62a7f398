/*
 * Checks the state that a session's tasks share: Guarded values before and after their lock is
 * poisoned, the acceptance of the app's size, the starting flags and the queues' limits. Once a
 * lock is poisoned, is_resumed and current_pty_work_mode give fixed fallback answers, while
 * locked() skips its callback and returns an error naming the lock.
 */
#include "nimbolux/relay/session/session_state.hpp"

#include <gtest/gtest.h>

#include "fake_halves.hpp"

namespace nimbolux::relay {
namespace {

TEST(SessionStateTest, PoisonedLocksTakeTheirNamedPaths) {
  Guarded<AppResumeGate> gate;
  set_resumed(gate, true);
  EXPECT_TRUE(is_resumed(gate));
  gate.poison();
  EXPECT_FALSE(is_resumed(gate));
  set_resumed(gate, true);  // nothing happens
  EXPECT_FALSE(is_resumed(gate));

  Guarded<PtyWorkMode> mode;
  // LocalMode is stored so that the RemoteMode answered after poisoning can only be the fallback,
  // not the stored value.
  mode.with([](PtyWorkMode& m) { m.mode = WorkMode::LocalMode; });
  EXPECT_EQ(work_mode::current_pty_work_mode(mode), WorkMode::LocalMode);
  mode.poison();
  EXPECT_EQ(work_mode::current_pty_work_mode(mode), WorkMode::RemoteMode);
}

TEST(SessionStateTest, LockedFailsWithTheLockNameOncePoisoned) {
  Guarded<int> value{41};
  // The callback works on the stored value itself: 41 becomes 42 both in the result and in
  // `value`.
  Result<int> seen = value.locked("counter", [](int& v) { return ++v; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 42);
  EXPECT_TRUE(value.locked("counter", [](int& v) { v = 7; }));
  // f's own Result comes back as it is, not wrapped.
  Result<int> own = value.locked("counter", [](int& v) -> Result<int> {
    if (v == 7) return fail("seven");
    return v;
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().chain(), "seven");

  value.poison();
  bool called = false;
  Result<int> poisoned = value.locked("counter", [&](int& v) { called = true; return v; });
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().chain(), "counter lock poisoned");
  Result<void> poisoned_void = value.locked("PTY writer", [&](int&) { called = true; });
  ASSERT_FALSE(poisoned_void);
  EXPECT_EQ(poisoned_void.error().chain(), "PTY writer lock poisoned");
  // Covers both poisoned calls above, the one returning a value and the void one.
  EXPECT_FALSE(called);
}

TEST(SessionStateTest, AcceptAppSizeOnlyOnceInRemoteMode) {
  PtyWorkMode m;
  EXPECT_TRUE(m.accept_app_size(100, 40));
  EXPECT_FALSE(m.accept_app_size(80, 24));
  // The refused 80x24 has not replaced the accepted size; the pair holds columns, then rows.
  EXPECT_EQ(m.cached_app_size, std::make_pair(std::uint16_t{100}, std::uint16_t{40}));
  PtyWorkMode local;
  local.mode = WorkMode::LocalMode;
  EXPECT_FALSE(local.accept_app_size(100, 40));
  // A refusal in local mode does not use up the single acceptance.
  EXPECT_TRUE(local.awaiting_app_size);
}

TEST(SessionStateTest, FreshFlagsAndBoundedPtyQueue) {
  SecureChannelFlags flags;
  EXPECT_TRUE(flags.app_attached.load());
  EXPECT_FALSE(is_resumed(flags.resume_gate));
  EXPECT_FALSE(flags.incremental_attrs_enabled->load());
  EXPECT_FALSE(flags.terminal_streams_enabled.load());
  EXPECT_EQ(flags.peer_generation.load(), 1u);

  SessionQueues q = make_session_queues();
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(q.pty_events_tx.try_send(PtyEvent{PtyEvent::Output{{1}}}), SendStatus::sent);
  }
  // Event 257 is refused at once with `full`; try_send does not wait for room.
  EXPECT_EQ(q.pty_events_tx.try_send(PtyEvent{PtyEvent::Output{{1}}}), SendStatus::full);
  // Four times the PTY queue's limit and more, to show that controls are not held to 256.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(q.controls_tx.try_send(TerminalV2Control{TerminalV2Control::FreezeScrollback{}}), SendStatus::sent);
  }
  auto fake = testing::make_fake_writer();
  EXPECT_EQ(q.writer_updates_tx.try_send(std::move(fake.writer)), SendStatus::sent);
  EXPECT_TRUE(q.writer_updates_rx.try_receive().has_value());
}

}  // namespace
}  // namespace nimbolux::relay
