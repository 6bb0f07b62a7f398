/*
 * Exercises the coroutine engine from plain threads: channels, select, cancellation, timed joins
 * and the pool for blocking work. Tests enter the runtime with block_on, which waits for a
 * coroutine's result, or with spawn, which gives a task to cancel or join later. A channel stays
 * open while a sender is alive, so several tests move the sender into the producer and rely on its
 * end to finish the receive loop. Where two threads race, the expected result holds for either
 * order of events.
 */
#include "nimbolux/relay/engine/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;

// Deadlines are generous: the suite runs on a loaded two-core machine.
constexpr auto kLong = 30s;

TEST(Channel, ReceiversDrainThenSeeClosedWhenTheLastSenderGoes) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(4);
  // The copy counts as a sender of its own, so moving tx away and dropping it is not enough to
  // close the channel.
  Sender<int> copy = tx;
  ASSERT_EQ(tx.try_send(1), SendStatus::sent);
  ASSERT_EQ(copy.try_send(2), SendStatus::sent);
  { Sender<int> gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "a copy of the sender is still alive";
  { Sender<int> gone = std::move(copy); }
  // Closed already, though 1 and 2 are still queued: closing stops new values and does not discard
  // old ones.
  EXPECT_TRUE(rx.is_closed());
  auto got = rt.block_on([rx = rx](CancelToken) mutable -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.async_receive()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, CloseRefusesSendsAndWakesWaitersOnBothEnds) {
  Runtime rt(2);
  {  // a receiver blocked on an empty channel sees it closed
    auto [tx, rx] = channel<int>(1);
    // The task may reach its receive before or after the close below; both orders must give an
    // empty optional.
    auto waiting = spawn(rt.executor(), [rx = rx](CancelToken) mutable -> Awaitable<std::optional<int>> {
      co_return co_await rx.async_receive();
    });
    tx.close();
    auto r = waiting.blocking_join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(tx.try_send(5), SendStatus::closed);
  }
  {  // a sender waiting for room is released with false when the receiver goes
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    EXPECT_EQ(tx.try_send(2), SendStatus::full);
    // -1 means the send has not returned, which keeps a stuck or unstarted sender apart from a
    // refused one (0).
    std::atomic<int> outcome{-1};
    // The first value still fills the channel, so this send can finish only through the receiver's
    // end, whether it is already blocked by then or not.
    std::thread sender([&, tx = tx]() mutable { outcome = tx.blocking_send(2) ? 1 : 0; });
    { Receiver<int> gone = std::move(rx); }
    sender.join();
    EXPECT_EQ(outcome.load(), 0);
  }
}

TEST(Channel, BlockingSendIsFreedByAReceiveAndKeepsOrder) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::sent);
  std::atomic<bool> returned{false};
  // The sender is moved, not copied: when the thread is done its sender goes too, the channel
  // closes and the receive loop below ends. With a sender left in the test, block_on would wait
  // forever.
  std::thread sender([&, tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.blocking_send(2));
    returned = true;
  });
  auto got = rt.block_on([rx = rx](CancelToken) mutable -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.async_receive()) out.push_back(*v);
    co_return out;
  });
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A producer that outpaces its receiver, on a channel with a mark: once blocked on a full
// queue it is let in only when the queue has drained below the mark, then runs freely again.
TEST(Channel, AWaitingSenderIsLetInOnlyBelowTheMark) {
  // Room for four values, with the mark at two.
  auto [tx, rx] = channel<int>(4, 2);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::sent);
  std::thread sender([tx = tx]() mutable { EXPECT_TRUE(tx.blocking_send(4)); });
  // Looks into the channel's state under its own lock, because a blocked sender shows nowhere
  // else.
  auto waiting = [&rx = rx] {
    std::lock_guard lock(rx.state()->mu);
    return !rx.state()->send_waiters.empty();
  };
  // The sender must be seen waiting before the first receive. Otherwise that receive could make
  // room first and the send would go straight in, without meeting the mark.
  for (auto until = std::chrono::steady_clock::now() + kLong; !waiting();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  std::vector<int> got;
  got.push_back(*rx.try_receive());
  EXPECT_EQ(rx.size(), 3u);  // three queued: still waiting
  got.push_back(*rx.try_receive());
  EXPECT_EQ(rx.size(), 2u);
  // This receive leaves one value, below the mark of two, so the waiting 4 is let in and the size
  // is two again. At exactly two, as after the receive before, the sender still waits.
  got.push_back(*rx.try_receive());
  EXPECT_EQ(rx.size(), 2u) << "below the mark: the waiting value is queued";
  sender.join();
  // With room again, a send goes straight in.
  EXPECT_EQ(tx.try_send(5), SendStatus::sent);
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Channel, AsyncSendWaitsForRoom) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(2);
  auto producer = spawn(rt.executor(), [tx = std::move(tx)](CancelToken) mutable -> Awaitable<int> {
    int sent = 0;
    // Counts the sends that were accepted; with room for two, most of the hundred can go in only
    // after a receive.
    for (int i = 0; i < 100; ++i) sent += co_await tx.async_send(i) ? 1 : 0;
    co_return sent;
  });
  // Ends when the producer's coroutine is gone and its sender with it, so the join below does not
  // wait on a full channel.
  std::vector<int> got;
  while (auto v = rx.blocking_receive()) got.push_back(*v);
  EXPECT_EQ(*producer.blocking_join(), 100);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Select, PriorityTakesTheFirstReadyBranchInArgumentOrder) {
  Runtime rt(2);
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(tx_a.try_send(i), SendStatus::sent);
    ASSERT_EQ(tx_b.try_send(100 + i), SendStatus::sent);
  }
  auto order = rt.block_on([&](CancelToken) -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 100; ++i) {
      // rx_b is named first although rx_a was filled first, so the result follows argument order
      // and not arrival. The timer is a way out: if it won, the -1 below would spoil the expected
      // order.
      auto r = co_await select(SelectOrder::priority, recv(rx_b), recv(rx_a), after(kLong));
      out.push_back(r.index() == 0 ? *std::get<0>(r) : r.index() == 1 ? *std::get<1>(r) : -1);
    }
    co_return out;
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], 100 + i) << "the first branch drains before the second";
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[50 + i], i);
}

TEST(Select, RandomOrderStarvesNoReadySource) {
  Runtime rt(2);
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  // 400 values a side against 200 picks: even a side picked each time could not run dry, so both
  // branches are ready throughout.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(tx_a.try_send(i), SendStatus::sent);
    ASSERT_EQ(tx_b.try_send(i), SendStatus::sent);
  }
  auto counts = rt.block_on([&](CancelToken) -> Awaitable<std::pair<int, int>> {
    int a = 0, b = 0;
    for (int i = 0; i < 200; ++i) {
      auto r = co_await select(SelectOrder::random, recv(rx_a), recv(rx_b));
      (r.index() == 0 ? a : b) += 1;
    }
    co_return std::pair{a, b};
  });
  // Each side is taken about half the time; 40 of 200 is far outside chance.
  EXPECT_GT(counts.first, 40);
  EXPECT_GT(counts.second, 40);
}

TEST(Select, ALosingReceiveBranchTakesNothing) {
  // A producer races a consumer whose every wait may also end by a very short
  // timer: every value must still arrive exactly once, in order.
  Runtime rt(4);
  auto [tx, rx] = channel<int>(3);
  constexpr int kCount = 3000;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  auto got = rt.block_on([rx = rx](CancelToken) mutable -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      // The 50 microsecond timer makes many receives lose. If a losing receive had already taken a
      // value, that value would be missing from the sequence checked at the end.
      auto r = co_await select(SelectOrder::random, recv(rx), after(std::chrono::microseconds(50)));
      // The timer won, so wait again; an empty receive on the next line means the producer has
      // finished and the queue is drained.
      if (r.index() == 1) continue;
      if (!std::get<0>(r)) break;
      out.push_back(*std::get<0>(r));
    }
    co_return out;
  });
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

TEST(Cancel, TaskCancelWakesAReceiveAndASleep) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  auto receiving = spawn(rt.executor(), [rx = rx](CancelToken token) mutable -> Awaitable<std::string> {
    // The channel stays empty and open, so cancellation is the one branch that can become ready.
    auto r = co_await select(SelectOrder::random, recv(rx), cancelled(token));
    co_return r.index() == 1 ? "cancelled" : "received";
  });
  // The other way to cancel: the token goes into the sleep itself, which returns false when cut
  // short.
  auto sleeping = spawn(rt.executor(), [](CancelToken token) -> Awaitable<bool> {
    co_return co_await sleep_for(1h, token);
  });
  const auto start = Clock::now();
  receiving.cancel();
  sleeping.cancel();
  EXPECT_EQ(receiving.blocking_join(), std::optional<std::string>("cancelled"));
  EXPECT_EQ(sleeping.blocking_join(), std::optional<bool>(false));
  EXPECT_LT(Clock::now() - start, kLong);
  // Had the cancelled receive stayed registered, it could have swallowed this 7 before try_receive
  // asks for it.
  EXPECT_EQ(tx.try_send(7), SendStatus::sent) << "the cancelled receive left the channel alone";
  EXPECT_EQ(rx.try_receive(), std::optional<int>(7));
}

TEST(Cancel, ACancelledTokenEndsEveryLaterWaitAtOnce) {
  Runtime rt(2);
  CancelSource source;
  source.cancel();
  // The token is cancelled before the wait begins, so the sleep must look at its state and not
  // just listen for a later signal. The short sleep below has no token and returns true.
  bool slept = rt.block_on([&](CancelToken) -> Awaitable<bool> { co_return co_await sleep_for(1h, source.token()); });
  EXPECT_FALSE(slept);
  EXPECT_TRUE(rt.block_on([](CancelToken) -> Awaitable<bool> { co_return co_await sleep_for(1ms); }));
}

TEST(TaskJoin, DeadlineComesFirstThenTheResult) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  auto task = spawn(rt.executor(), [rx = rx](CancelToken) mutable -> Awaitable<int> {
    co_return *co_await rx.async_receive();
  });
  // Running into the deadline gives an empty optional and leaves the task alive, so that the
  // second join can still fetch its 42.
  auto early = rt.block_on([&](CancelToken) -> Awaitable<std::optional<int>> {
    co_return co_await task.join_until(Clock::now() + 20ms);
  });
  EXPECT_EQ(early, std::nullopt);
  ASSERT_EQ(tx.try_send(42), SendStatus::sent);
  auto late = rt.block_on([&](CancelToken) -> Awaitable<std::optional<int>> {
    co_return co_await task.join_until(Clock::now() + kLong);
  });
  EXPECT_EQ(late, std::optional<int>(42));
}

TEST(Blocking, WorkRunsOnThePoolNotOnTheRuntimeThreads) {
  Runtime rt(2);
  const auto main_id = std::this_thread::get_id();
  // caller is the thread the coroutine runs on, worker the one that ran the job.
  auto [caller, worker] = rt.block_on([&](CancelToken) -> Awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto here = std::this_thread::get_id();
    auto there = co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    co_return std::pair{here, there};
  });
  EXPECT_NE(caller, worker);
  EXPECT_NE(worker, main_id);
}

// Linux lists one entry per live thread in this directory.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A pool starts with one thread; jobs that must run at once (each waits until all have
// started) get a thread each, up to the bound; the pool's end runs what is still queued.
TEST(Blocking, ThePoolMakesThreadsAsJobsNeedThemUpToItsBound) {
  // A thread made and joined first: a sanitizer's own thread, started with the process's first
  // thread, is then in the count before the pool.
  std::thread([] {}).join();
  const std::size_t before = threads_of_this_process();
  BlockingPool pool(4);
  EXPECT_EQ(threads_of_this_process(), before + 1);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> started{0};
  std::atomic<int> all_met{0};
  for (int i = 0; i < 4; ++i) {
    // Each job holds its thread until all four have started. With fewer than four threads the jobs
    // would run into the deadline and all_met would stay short.
    pool.post([&] {
      ++started;
      const auto deadline = std::chrono::steady_clock::now() + kLong;
      while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (started.load() == 4) ++all_met;
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    });
  }
  std::atomic<int> queued{0};
  pool.post([&] {  // beyond the bound: waits for one of the four
    ++queued;
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  });
  // The jobs refer to locals declared after the pool, which are destroyed before it, so the pool
  // has to be joined here. The join also runs the fifth job, on one of the four threads, hence
  // five jobs but four ids.
  pool.join();
  EXPECT_EQ(all_met.load(), 4);
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
}  // namespace nimbolux::relay
