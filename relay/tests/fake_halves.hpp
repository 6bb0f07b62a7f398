// Channel-backed stand-ins for the transport's halves: what a task sends
// lands on a channel the test reads, and a send can be told to fail.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "nimbolux/relay/session/session_state.hpp"

namespace nimbolux::relay::testing {

struct FakeWriterControl {
  std::atomic<int> failures_left{0};  // the next sends that fail
  std::atomic<int> sends{0};
  std::atomic<int> closes{0};
};

class ChannelWriter final : public RelayWriter {
 public:
  ChannelWriter(Sender<transport::WsMessage> out, std::shared_ptr<FakeWriterControl> control)
      : out_(std::move(out)), control_(std::move(control)) {}

  Awaitable<Result<void>> send(transport::WsMessage message, Clock::duration) override {
    ++control_->sends;
    if (control_->failures_left.load() > 0) {
      --control_->failures_left;
      co_return fail("WebSocket send failed: test");
    }
    if (out_.try_send(std::move(message)) != SendStatus::sent) co_return fail("WebSocket send failed: closed");
    co_return Result<void>();
  }
  Awaitable<void> close(Clock::duration) override {
    ++control_->closes;
    co_return;
  }

 private:
  Sender<transport::WsMessage> out_;
  std::shared_ptr<FakeWriterControl> control_;
};

// A writer whose messages arrive on the returned receiver.
struct FakeWriter {
  RelayWriterPtr writer;
  Receiver<transport::WsMessage> sent;
  std::shared_ptr<FakeWriterControl> control;
};

inline FakeWriter make_fake_writer() {
  auto [tx, rx] = unbounded_channel<transport::WsMessage>();
  auto control = std::make_shared<FakeWriterControl>();
  return FakeWriter{std::make_unique<ChannelWriter>(std::move(tx), control), std::move(rx), control};
}

}  // namespace nimbolux::relay::testing
