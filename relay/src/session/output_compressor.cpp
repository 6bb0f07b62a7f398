#include "nimbolux/relay/session/output_compressor.hpp"

#include <utility>

namespace nimbolux::relay {

Awaitable<Result<cli::SecureBytes>> take_payload(PendingPayload& payload) {
  if (payload.ready) co_return std::move(*payload.ready);
  std::optional<cli::SecureBytes> framed = co_await payload.later.async_receive();
  if (!framed) co_return fail("output compressor stopped before the payload was framed");
  co_return std::move(*framed);
}

PayloadCompressor::~PayloadCompressor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

PendingPayload PayloadCompressor::frame(cli::SecureBytes encoded, bool compress) {
  PendingPayload out;
  out.compressed = compress;
  if (!compress || encoded.size() < kThreadFrom) {
    out.ready = cli::secure::frame_outbound_payload(std::move(encoded), compress);
    return out;
  }
  auto [tx, rx] = channel<cli::SecureBytes>(1);
  out.later = std::move(rx);
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{std::move(encoded), std::move(tx)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
  return out;
}

void PayloadCompressor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job.done.try_send(cli::secure::frame_outbound_payload(std::move(job.encoded), true));
    job = Job{};
    lock.lock();
  }
}

}  // namespace nimbolux::relay
