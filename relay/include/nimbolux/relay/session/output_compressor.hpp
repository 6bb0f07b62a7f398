// The output task's second pair of hands: a large payload's DEFLATE runs on a thread of its own
// while the task goes on with the screen model, and the task takes the results back in the order
// it handed the payloads in. Small payloads are framed at once, on the caller's thread.
//
//   PayloadCompressor compressor;
//   PendingPayload p = compressor.frame(std::move(encoded), compress);
//   ... (the task feeds the model)
//   Result<cli::SecureBytes> framed = co_await take_payload(p);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

// One payload on its way through the compressor: framed already, or a result still to come.
struct PendingPayload {
  std::optional<Result<cli::SecureBytes>> ready;
  Receiver<cli::SecureBytes> later;
  bool compressed = false;  // the compression setting it is framed with
};

// The framed payload; a failure when the compressor was stopped before it got to it.
Awaitable<Result<cli::SecureBytes>> take_payload(PendingPayload& payload);

class PayloadCompressor {
 public:
  // Encoded messages from this size on are deflated on the compressor's thread.
  static constexpr std::size_t kThreadFrom = 16 * 1024;

  // No thread until the first large payload: an idle or lightly used session never starts one.
  PayloadCompressor() = default;
  PayloadCompressor(const PayloadCompressor&) = delete;
  PayloadCompressor& operator=(const PayloadCompressor&) = delete;
  // Drops the payloads not yet begun (their takers see a failure) and waits for the one under way.
  ~PayloadCompressor();

  PendingPayload frame(cli::SecureBytes encoded, bool compress);

 private:
  struct Job {
    cli::SecureBytes encoded;
    Sender<cli::SecureBytes> done;
  };
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbolux::relay
