// The output task's second pair of hands: a large message is encoded and deflated on a thread of
// its own while the task goes on with the screen model, and the task takes the results back in
// the order it handed them in. Small ones are framed at once, on the caller's thread.
//
//   PayloadCompressor compressor;
//   PendingPayload p = compressor.frame(message, protocol::plain_msg_encoded_len(message), compress);
//   ... (the task feeds the model)
//   const PlainMsg& sent = p.message ? *p.message : message;   // what p frames (without its rows
//                                                              // when p.rows_left_out)
//   Result<cli::SecureBytes> framed = co_await take_payload(p);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/protocol/plain_msg.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

// One payload on its way through the compressor: framed already, or a result still to come.
struct PendingPayload {
  std::optional<Result<cli::SecureBytes>> ready;
  Receiver<cli::SecureBytes> later;
  bool compressed = false;  // the compression setting it is framed with
  // The message, moved here when the thread encodes it; the thread only reads it. A screen patch
  // or snapshot is here without its rows (`rows_left_out`): the thread lets go of them once they
  // are encoded, so that the rows the model shares go back to it while the payload waits to be
  // sent, not when its whole batch has gone out. Such a message cannot be encoded again.
  std::shared_ptr<const protocol::PlainMsg> message;
  bool rows_left_out = false;
};

// The message as its taker needs it once it is encoded: a screen patch or snapshot without its
// rows and attributes (everything else of it kept), or null for any other message.
std::shared_ptr<const protocol::PlainMsg> without_rows(const protocol::PlainMsg& message);

// The framed payload; a failure when the compressor was stopped before it got to it.
Awaitable<Result<cli::SecureBytes>> take_payload(PendingPayload& payload);

class PayloadCompressor {
 public:
  // Messages (encoded payloads) from this size on are encoded and deflated on the compressor's thread.
  static constexpr std::size_t kThreadFrom = 16 * 1024;
  // The thread's buffers are given back after this long without a payload.
  static constexpr std::chrono::seconds kKeepRoomFor{1};
  // The encoding buffer is kept for messages up to this long.
  static constexpr std::size_t kKeepEncodedUpTo = 5 * 1024 * 1024;

  // No thread until the first large payload: an idle or lightly used session never starts one.
  PayloadCompressor() = default;
  PayloadCompressor(const PayloadCompressor&) = delete;
  PayloadCompressor& operator=(const PayloadCompressor&) = delete;
  // Drops the payloads not yet begun (their takers see a failure) and waits for the one under way.
  ~PayloadCompressor();

  PendingPayload frame(cli::SecureBytes encoded, bool compress);
  // The message's payload (`encoded_len`: protocol::plain_msg_encoded_len(message)); a large one
  // is moved out of `message` to the thread.
  PendingPayload frame(protocol::PlainMsg& message, std::uint64_t encoded_len, bool compress);

 private:
  struct Job {
    std::shared_ptr<const protocol::PlainMsg> message;  // encoded on the thread when set
    std::uint64_t encoded_len = 0;
    cli::SecureBytes encoded;  // otherwise the payload
    Sender<cli::SecureBytes> done;
  };
  PendingPayload queue(Job job);
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbolux::relay
