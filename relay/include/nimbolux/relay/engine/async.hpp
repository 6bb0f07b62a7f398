// The relay child's concurrency kit on Asio coroutines: channels between
// tasks and OS threads, a select over channels, timers and cancellation, and
// task handles. One invariant holds throughout: a branch that loses a select
// has taken nothing, so no message is ever lost in a wait that ended otherwise.
//
//   auto [tx, rx] = channel<int>(8);
//   CancelSource stop;
//   auto r = co_await select(SelectOrder::random, recv(rx), after(1s), cancelled(stop.token()));
//   if (r.index() == 0) { std::optional<int> v = std::get<0>(r); /* nullopt: closed and drained */ }
//
// Every wait is a `Wake`: the first branch that claims it fills its result
// slot under the claim and schedules the waiting task once all branches are
// attached; the others find it claimed and leave their source untouched.
//
// GCC 12 moves a prvalue argument of a coroutine into its frame bitwise, which
// breaks self-referencing objects such as short std::strings. Coroutines that
// take arguments by value are therefore entered through plain functions that
// pass them on as xvalues (the `*_impl` pairs here and in the transport).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "nimbolux/relay/engine/asio.hpp"

namespace nimbolux::relay {

using Clock = std::chrono::steady_clock;

namespace detail {

// One wait of one task or thread, claimed once.
class Wake {
 public:
  void set_resume(std::function<void()> resume) { resume_ = std::move(resume); }

  // Claims the wake for `branch` and runs `on_claim` under the claim; false
  // when another branch was first.
  template <class F>
  bool claim(int branch, F&& on_claim) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (fired_ >= 0) return false;
      fired_ = branch;
      std::forward<F>(on_claim)();
      if (armed_) resume = std::move(resume_);
    }
    if (resume) resume();
    return true;
  }
  bool claim(int branch) {
    return claim(branch, [] {});
  }

  // All branches are attached: a branch that fired meanwhile resumes now.
  void arm() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      armed_ = true;
      if (fired_ >= 0) resume = std::move(resume_);
    }
    if (resume) resume();
  }

  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_ >= 0;
  }
  int branch() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  int fired_ = -1;
  bool armed_ = false;
  std::function<void()> resume_;
};

using WakePtr = std::shared_ptr<Wake>;

// Suspends the calling coroutine; `start` receives the resume function (which
// posts to the coroutine's executor) and must arrange for it to be called once.
template <class Start>
Awaitable<void> suspend(Start start) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&start](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        start([held] {
          auto executor = asio::get_associated_executor(*held);
          asio::post(executor, std::move(*held));
        });
      },
      asio::use_awaitable);
}

// Blocks an OS thread on a wake armed by `attach`.
template <class Attach>
int block_on(Attach attach) {
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  auto wake = std::make_shared<Wake>();
  wake->set_resume([signal] {
    std::lock_guard lock(signal->mu);
    signal->done = true;
    signal->cv.notify_all();
  });
  attach(wake);
  wake->arm();
  std::unique_lock lock(signal->mu);
  signal->cv.wait(lock, [&] { return signal->done; });
  return wake->branch();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Channels.

enum class SendStatus { sent, full, closed };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct ChannelState {
  struct ReceiveWaiter {
    WakePtr wake;
    int branch;
    std::optional<T>* slot;  // stays empty when the wake fires for a closed channel
  };
  struct SendWaiter {
    WakePtr wake;
    int branch;
    T* value;
    bool* sent;
  };

  ChannelState(std::size_t cap, std::size_t admit)
      : capacity(cap == 0 ? 1 : cap), admit_below(std::clamp<std::size_t>(admit, 1, capacity)) {}
  explicit ChannelState(std::size_t cap) : ChannelState(cap, cap) {}

  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t admit_below;  // a waiting sender is let in once fewer than this are queued
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::list<std::shared_ptr<ReceiveWaiter>> receive_waiters;
  std::list<std::shared_ptr<SendWaiter>> send_waiters;

  // Under mu: hands the value to a waiting receiver or queues it, while
  // fewer than `limit` items are queued.
  SendStatus push_locked(T& value, std::size_t limit) {
    if (closed) return SendStatus::closed;
    while (!receive_waiters.empty()) {
      auto waiter = std::move(receive_waiters.front());
      receive_waiters.pop_front();
      if (waiter->wake->claim(waiter->branch, [&] { *waiter->slot = std::move(value); })) return SendStatus::sent;
    }
    if (items.size() >= limit) return SendStatus::full;
    items.push_back(std::move(value));
    return SendStatus::sent;
  }

  // Under mu: the front item, refilled from a waiting sender.
  std::optional<T> pop_locked() {
    if (items.empty()) return std::nullopt;
    std::optional<T> out(std::move(items.front()));
    items.pop_front();
    if (items.size() >= admit_below) return out;
    while (!send_waiters.empty() && items.size() < capacity) {
      auto waiter = std::move(send_waiters.front());
      send_waiters.pop_front();
      waiter->wake->claim(waiter->branch, [&] {
        items.push_back(std::move(*waiter->value));
        *waiter->sent = true;
      });
    }
    return out;
  }

  void close() {
    std::lock_guard lock(mu);
    close_locked();
  }
  void close_locked() {
    if (closed) return;
    closed = true;
    for (auto& waiter : receive_waiters) waiter->wake->claim(waiter->branch);
    receive_waiters.clear();
    for (auto& waiter : send_waiters) waiter->wake->claim(waiter->branch);
    send_waiters.clear();
  }

  template <class W>
  static void forget(std::list<std::shared_ptr<W>>& list, const W* waiter) {
    list.remove_if([&](const std::shared_ptr<W>& w) { return w.get() == waiter; });
  }
};

}  // namespace detail

template <class T>
class Receiver;

// A counted sending end: when the last copy is gone the channel closes, and
// receivers drain what is queued before they see it closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add(); }
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  SendStatus try_send(T value) {
    std::lock_guard lock(state_->mu);
    return state_->push_locked(value, state_->capacity);
  }

  // Queues past the capacity, up to `limit` items in all: for small items
  // that must not be lost while the receiver is behind (control frames).
  SendStatus force_send(T value, std::size_t limit) {
    std::lock_guard lock(state_->mu);
    return state_->push_locked(value, std::max(limit, state_->capacity));
  }

  // Waits for room; false when the channel is (or becomes) closed.
  Awaitable<bool> async_send(T value) { return send_impl(std::move(value)); }

 private:
  Awaitable<bool> send_impl(T value) {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      const SendStatus status = state->push_locked(value, state->capacity);
      if (status != SendStatus::full) co_return status == SendStatus::sent;
    }
    bool sent = false;
    std::shared_ptr<typename detail::ChannelState<T>::SendWaiter> waiter;
    auto wake = std::make_shared<detail::Wake>();
    co_await detail::suspend([&](std::function<void()> resume) {
      wake->set_resume(std::move(resume));
      attach_send(*state, wake, value, sent, waiter);
      wake->arm();
    });
    {
      std::lock_guard lock(state->mu);
      state->forget(state->send_waiters, waiter.get());
    }
    co_return sent;
  }

 public:
  // For OS threads: blocks until there is room; false when closed.
  bool blocking_send(T value) {
    auto state = state_;
    {
      std::lock_guard lock(state->mu);
      const SendStatus status = state->push_locked(value, state->capacity);
      if (status != SendStatus::full) return status == SendStatus::sent;
    }
    bool sent = false;
    std::shared_ptr<typename detail::ChannelState<T>::SendWaiter> waiter;
    detail::block_on([&](const detail::WakePtr& wake) { attach_send(*state, wake, value, sent, waiter); });
    std::lock_guard lock(state->mu);
    state->forget(state->send_waiters, waiter.get());
    return sent;
  }

  void close() { state_->close(); }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  static void attach_send(detail::ChannelState<T>& state, const detail::WakePtr& wake, T& value, bool& sent,
                          std::shared_ptr<typename detail::ChannelState<T>::SendWaiter>& waiter) {
    std::lock_guard lock(state.mu);
    // Room may have appeared between the first try and now.
    if (state.closed) {
      wake->claim(0);
      return;
    }
    if (state.items.size() < state.capacity || !state.receive_waiters.empty()) {
      wake->claim(0, [&] { sent = state.push_locked(value, state.capacity) == SendStatus::sent; });
      return;
    }
    waiter = std::make_shared<typename detail::ChannelState<T>::SendWaiter>(
        typename detail::ChannelState<T>::SendWaiter{wake, 0, &value, &sent});
    state.send_waiters.push_back(waiter);
  }

  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    // The local copy keeps the state (and its mutex) alive past the unlock.
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (--state->senders == 0) state->close_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  friend class Receiver<T>;
};

// A counted receiving end: when the last copy is gone, sends fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add(); }
  Receiver(const Receiver& other) : state_(other.state_) { add(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Nothing when the queue is empty, whether or not the channel is closed.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    return state_->pop_locked();
  }

  // Closed and drained: nothing.
  Awaitable<std::optional<T>> async_receive();

  // For OS threads.
  std::optional<T> blocking_receive();

  void close() { state_->close(); }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  // Queued now (a snapshot).
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  const std::shared_ptr<detail::ChannelState<T>>& state() const { return state_; }

 private:
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  void release() {
    // The local copy keeps the state (and its mutex) alive past the unlock.
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (--state->receivers == 0) state->close_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// The same, with a waiting sender let in only once fewer than `admit_below` items are queued:
// a producer that outpaces its receiver then sleeps and wakes once per (capacity - admit_below)
// items instead of once per item.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, std::size_t admit_below) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, admit_below);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(kUnbounded);
}

// ---------------------------------------------------------------------------
// Cancellation.

namespace detail {
struct CancelState {
  struct Waiter {
    WakePtr wake;
    int branch;
  };
  std::mutex mu;
  bool cancelled = false;
  std::list<std::shared_ptr<Waiter>> waiters;
};
}  // namespace detail

// Observes one CancelSource.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  // A default token is never cancelled.
  bool is_cancelled() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
  }
  const std::shared_ptr<detail::CancelState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// Cancelling wakes every wait that includes one of its tokens, now and later.
class CancelSource {
 public:
  CancelSource() : state_(std::make_shared<detail::CancelState>()) {}
  CancelToken token() const { return CancelToken(state_); }
  void cancel() {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
    for (auto& waiter : state_->waiters) waiter->wake->claim(waiter->branch);
    state_->waiters.clear();
  }
  bool is_cancelled() const { return token().is_cancelled(); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// ---------------------------------------------------------------------------
// Select branches: try_now() takes a ready result; attach() registers (and may
// fire at once); detach() unregisters; take() yields the result after firing.

template <class T>
class ReceiveBranch {
 public:
  using value_type = std::optional<T>;  // nothing: closed and drained
  explicit ReceiveBranch(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<value_type> try_now() {
    std::lock_guard lock(state_->mu);
    if (auto item = state_->pop_locked()) return value_type(std::move(item));
    if (state_->closed) return value_type();
    return std::nullopt;
  }
  void attach(const detail::WakePtr& wake, int branch, const Executor&) {
    std::lock_guard lock(state_->mu);
    if (!state_->items.empty()) {
      wake->claim(branch, [&] { slot_ = state_->pop_locked(); });
      return;
    }
    if (state_->closed) {
      wake->claim(branch);
      return;
    }
    waiter_ = std::make_shared<typename detail::ChannelState<T>::ReceiveWaiter>(
        typename detail::ChannelState<T>::ReceiveWaiter{wake, branch, &slot_});
    state_->receive_waiters.push_back(waiter_);
  }
  void detach() {
    if (!waiter_) return;
    std::lock_guard lock(state_->mu);
    state_->forget(state_->receive_waiters, waiter_.get());
  }
  value_type take() { return std::move(slot_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
  std::optional<T> slot_;
  std::shared_ptr<typename detail::ChannelState<T>::ReceiveWaiter> waiter_;
};

template <class T>
ReceiveBranch<T> recv(const Receiver<T>& receiver) {
  return ReceiveBranch<T>(receiver.state());
}

class TimerBranch {
 public:
  using value_type = std::monostate;
  explicit TimerBranch(Clock::time_point deadline) : deadline_(deadline) {}

  std::optional<value_type> try_now() {
    if (Clock::now() >= deadline_) return value_type{};
    return std::nullopt;
  }
  void attach(const detail::WakePtr& wake, int branch, const Executor& executor) {
    // No deadline: nothing to arm, nor to cancel (a cancelled timer still runs its handler).
    if (deadline_ == Clock::time_point::max()) return;
    timer_.emplace(executor, deadline_);
    timer_->async_wait([wake, branch](const boost::system::error_code& ec) {
      if (!ec) wake->claim(branch);
    });
  }
  void detach() {
    if (timer_) timer_->cancel();
  }
  value_type take() { return {}; }

 private:
  Clock::time_point deadline_;
  std::optional<asio::steady_timer> timer_;
};

// Clock::time_point::max() never fires and costs no timer: a select whose deadline may be absent.
inline TimerBranch at(Clock::time_point deadline) { return TimerBranch(deadline); }
inline TimerBranch after(Clock::duration delay) { return TimerBranch(Clock::now() + delay); }

class CancelBranch {
 public:
  using value_type = std::monostate;
  explicit CancelBranch(CancelToken token) : token_(std::move(token)) {}

  std::optional<value_type> try_now() {
    if (token_.is_cancelled()) return value_type{};
    return std::nullopt;
  }
  void attach(const detail::WakePtr& wake, int branch, const Executor&) {
    const auto& state = token_.state();
    if (!state) return;
    std::lock_guard lock(state->mu);
    if (state->cancelled) {
      wake->claim(branch);
      return;
    }
    waiter_ = std::make_shared<detail::CancelState::Waiter>(detail::CancelState::Waiter{wake, branch});
    state->waiters.push_back(waiter_);
  }
  void detach() {
    if (!waiter_) return;
    const auto& state = token_.state();
    std::lock_guard lock(state->mu);
    state->waiters.remove(waiter_);
  }
  value_type take() { return {}; }

 private:
  CancelToken token_;
  std::shared_ptr<detail::CancelState::Waiter> waiter_;
};

inline CancelBranch cancelled(CancelToken token) { return CancelBranch(std::move(token)); }

// A branch that names its source: a select over named branches gives a variant
// of those names, read by name (std::get_if, std::holds_alternative) rather than
// by position. A name holds its branch's value as `item` (none for timers and
// cancellation).
//
//   struct Line { std::optional<std::string> item; };
//   struct Tick {};
//   auto r = co_await select(SelectOrder::random, named<Line>(recv(lines)), named<Tick>(after(1s)));
//   if (auto* line = std::get_if<Line>(&r)) ...
template <class Name, class B>
class NamedBranch {
 public:
  using value_type = Name;
  explicit NamedBranch(B branch) : branch_(std::move(branch)) {}

  std::optional<value_type> try_now() {
    auto value = branch_.try_now();
    if (!value) return std::nullopt;
    return name(std::move(*value));
  }
  void attach(const detail::WakePtr& wake, int branch, const Executor& executor) { branch_.attach(wake, branch, executor); }
  void detach() { branch_.detach(); }
  value_type take() { return name(branch_.take()); }

 private:
  static Name name(typename B::value_type value) {
    if constexpr (std::is_same_v<typename B::value_type, std::monostate>) return Name{};
    else return Name{std::move(value)};
  }
  B branch_;
};

template <class Name, class B>
NamedBranch<Name, B> named(B branch) {
  return NamedBranch<Name, B>(std::move(branch));
}

// ---------------------------------------------------------------------------
// Select.

// priority: the first ready branch in argument order wins (an output task that
// must see controls before data). random: among ready branches one is chosen
// at random on every examination, so no source starves the others.
enum class SelectOrder { priority, random };

namespace detail {

inline std::mt19937& select_rng() {
  thread_local std::mt19937 rng(std::random_device{}());
  return rng;
}

template <std::size_t N>
std::array<int, N> examination_order(SelectOrder order) {
  std::array<int, N> indexes{};
  for (std::size_t i = 0; i < N; ++i) indexes[i] = static_cast<int>(i);
  if (order == SelectOrder::random) std::shuffle(indexes.begin(), indexes.end(), select_rng());
  return indexes;
}

template <class Tuple, class F, std::size_t... I>
void with_branch(Tuple& branches, int index, F&& f, std::index_sequence<I...>) {
  ((index == static_cast<int>(I) ? (void)f(std::get<I>(branches), std::integral_constant<std::size_t, I>{})
                                 : void()),
   ...);
}

}  // namespace detail

template <class... B>
using SelectResult = std::variant<typename B::value_type...>;

template <class... B>
Awaitable<SelectResult<B...>> select_impl(SelectOrder order, B... branches) {
  using Result = SelectResult<B...>;
  constexpr std::size_t N = sizeof...(B);
  std::tuple<B...> all(std::move(branches)...);
  const auto indexes = detail::examination_order<N>(order);
  const auto seq = std::index_sequence_for<B...>{};

  std::optional<Result> ready;
  for (int index : indexes) {
    detail::with_branch(
        all, index,
        [&](auto& branch, auto I) {
          if (auto value = branch.try_now()) ready.emplace(std::in_place_index<decltype(I)::value>, std::move(*value));
        },
        seq);
    if (ready) co_return std::move(*ready);
  }

  const Executor executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<detail::Wake>();
  co_await detail::suspend([&](std::function<void()> resume) {
    wake->set_resume(std::move(resume));
    for (int index : indexes) {
      if (wake->fired()) break;
      detail::with_branch(
          all, index, [&](auto& branch, auto) { branch.attach(wake, index, executor); }, seq);
    }
    wake->arm();
  });
  const int fired = wake->branch();
  std::apply([](auto&... branch) { (branch.detach(), ...); }, all);
  detail::with_branch(
      all, fired,
      [&](auto& branch, auto I) { ready.emplace(std::in_place_index<decltype(I)::value>, branch.take()); }, seq);
  co_return std::move(*ready);
}

template <class... B>
Awaitable<SelectResult<B...>> select(SelectOrder order, B... branches) {
  return select_impl(order, std::move(branches)...);
}

template <class T>
Awaitable<std::optional<T>> Receiver<T>::async_receive() {
  auto result = co_await select(SelectOrder::priority, ReceiveBranch<T>(state_));
  co_return std::move(std::get<0>(result));
}

template <class T>
std::optional<T> Receiver<T>::blocking_receive() {
  ReceiveBranch<T> branch(state_);
  if (auto ready = branch.try_now()) return std::move(*ready);
  detail::block_on([&](const detail::WakePtr& wake) { branch.attach(wake, 0, Executor{}); });
  branch.detach();
  return branch.take();
}

// Sleeps unless cancelled first; true when the full time passed.
inline Awaitable<bool> sleep_for(Clock::duration delay, CancelToken token = {}) {
  auto r = co_await select(SelectOrder::priority, cancelled(std::move(token)), after(delay));
  co_return r.index() == 1;
}

// Sleeps until the instant unless cancelled first; true when it came.
inline Awaitable<bool> sleep_until(Clock::time_point when, CancelToken token = {}) {
  auto r = co_await select(SelectOrder::priority, cancelled(std::move(token)), at(when));
  co_return r.index() == 1;
}

// ---------------------------------------------------------------------------
// Tasks.

// A spawned coroutine: cancel() wakes every wait that uses its token; the
// result is awaited once, optionally with a deadline. An exception escaping
// the body ends the process: errors are values here.
template <class T>
class Task {
 public:
  Task() = default;
  Task(CancelSource source, Receiver<T> result) : source_(std::move(source)), result_(std::move(result)) {}

  void cancel() { source_.cancel(); }
  CancelToken token() const { return source_.token(); }

  // Nothing when the task was destroyed without a result.
  Awaitable<std::optional<T>> join() { co_return co_await result_.async_receive(); }

  // Nothing when the deadline came first (the task keeps running).
  Awaitable<std::optional<T>> join_until(Clock::time_point deadline) {
    auto r = co_await select(SelectOrder::priority, recv(result_), at(deadline));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  std::optional<T> blocking_join() { return result_.blocking_receive(); }

 private:
  CancelSource source_;
  Receiver<T> result_;
};

// Unit result type of tasks that return nothing.
struct Done {};

template <class F>
auto spawn(const Executor& executor, F body) {
  using Body = std::invoke_result_t<F, CancelToken>;
  using T = typename Body::value_type;
  using Value = std::conditional_t<std::is_void_v<T>, Done, T>;
  CancelSource source;
  auto [tx, rx] = channel<Value>(1);
  asio::co_spawn(
      executor,
      [body = std::move(body), token = source.token(), tx = std::move(tx)]() mutable -> Awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await body(token);
          tx.try_send(Done{});
        } else {
          // Named first: no temporaries inside co_await expressions (GCC 12).
          auto value = co_await body(token);
          tx.try_send(std::move(value));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::terminate();
      });
  return Task<Value>(std::move(source), std::move(rx));
}

// ---------------------------------------------------------------------------
// The pool for blocking work. A thread is made when a job finds none idle, up to the bound,
// and stays: a child holds only the threads its session has needed at once (an idle one: the
// tool's wait and the CLI status sample) rather than the bound's worth of stacks. The first
// thread is made at once, so a system that cannot make one fails here.

class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads) : max_(max_threads == 0 ? 1 : max_threads) {
    threads_.emplace_back([this] { work(); });
  }
  ~BlockingPool() { join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on a pool thread; jobs start in the order they were posted.
  template <class F>
  void post(F f) {
    auto job = std::make_unique<JobOf<F>>(std::move(f));
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_ && !stopping_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No further thread: the job waits for one of those there are.
      }
    }
    if (idle_ > 0) wake_.notify_one();
  }

  // Runs the jobs already posted to their end, then ends the threads.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : f_(std::move(f)) {}
    void run() override { f_(); }
    F f_;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) return;
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        continue;
      }
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
  }

  const unsigned max_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// Runtime: one multi-threaded io_context for tasks and a pool for blocking work.

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4)
      : work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  BlockingPool& blocking_pool() { return blocking_; }

  // Runs the task body to its end on the runtime and returns its result.
  template <class F>
  auto block_on(F body) {
    auto task = spawn(executor(), std::move(body));
    return *task.blocking_join();
  }

  void shutdown() {
    if (threads_.empty()) return;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// A callable for the blocking pool behind one interface: the coroutine below
// then depends only on the result type. GCC gives a coroutine frame external
// linkage even when a parameter's type has none (a lambda of a file-local
// function), and warns about every such frame (-Wsubobject-linkage).
template <class Value>
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual Value run() = 0;
};

template <class Value, class F>
struct BlockingJobOf final : BlockingJob<Value> {
  explicit BlockingJobOf(F f) : f_(std::move(f)) {}
  Value run() override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f_();
      return Done{};
    } else {
      return f_();
    }
  }
  F f_;
};

template <class R, class Value>
Awaitable<R> run_blocking_impl(BlockingPool& pool, std::unique_ptr<BlockingJob<Value>> job) {
  auto [tx, rx] = channel<Value>(1);
  pool.post([job = std::move(job), tx = std::move(tx)]() mutable { tx.try_send(job->run()); });
  auto result = co_await rx.async_receive();
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs `f` on the blocking pool and resumes with its result (`f` starts when
// the result is awaited).
template <class F>
Awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, Done, R>;
  return run_blocking_impl<R, Value>(pool, std::make_unique<BlockingJobOf<Value, F>>(std::move(f)));
}

// The result of a task, once (nothing when it ended without one).
template <class T>
Awaitable<std::optional<T>> join_task(Task<T> task) {
  co_return co_await task.join();
}

}  // namespace nimbolux::relay
