#include "nimbolux/relay/session/output_compressor.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>
#include <utility>

#include "nimbolux/protocol/compression.hpp"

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
  if (!compress || encoded.size() < kThreadFrom) {
    PendingPayload out;
    out.compressed = compress;
    out.ready = cli::secure::frame_outbound_payload(std::move(encoded), compress);
    return out;
  }
  Job job;
  job.encoded = std::move(encoded);
  return queue(std::move(job));
}

std::shared_ptr<const protocol::PlainMsg> without_rows(const protocol::PlainMsg& message) {
  if (const auto* patch = std::get_if<protocol::TerminalPatchV2>(&message.value)) {
    protocol::TerminalPatchV2 light;
    light.terminal_run_id = patch->terminal_run_id;
    light.base_snapshot_id = patch->base_snapshot_id;
    light.from_state_seq = patch->from_state_seq;
    light.to_state_seq = patch->to_state_seq;
    light.attrs_base_len = patch->attrs_base_len;
    return std::make_shared<const protocol::PlainMsg>(std::move(light));
  }
  if (const auto* snapshot = std::get_if<protocol::TerminalSnapshotV2>(&message.value)) {
    protocol::TerminalSnapshotV2 light;
    light.terminal_run_id = snapshot->terminal_run_id;
    light.snapshot_id = snapshot->snapshot_id;
    light.state_seq = snapshot->state_seq;
    light.cols = snapshot->cols;
    light.rows = snapshot->rows;
    light.title = snapshot->title;
    light.cursor = snapshot->cursor;
    light.modes = snapshot->modes;
    light.palette = snapshot->palette;
    light.reset_app_cache = snapshot->reset_app_cache;
    return std::make_shared<const protocol::PlainMsg>(std::move(light));
  }
  return nullptr;
}

PendingPayload PayloadCompressor::frame(protocol::PlainMsg& message, std::uint64_t encoded_len, bool compress) {
  if (!compress || encoded_len < kThreadFrom) {
    PendingPayload out;
    out.compressed = compress;
    out.ready = cli::secure::frame_outbound_payload(protocol::encode_plain_msg(message, encoded_len), compress);
    return out;
  }
  Job job;
  job.message = std::make_shared<const protocol::PlainMsg>(std::move(message));
  job.encoded_len = encoded_len;
  std::shared_ptr<const protocol::PlainMsg> light = without_rows(*job.message);
  PendingPayload out = queue(std::move(job));
  if (light) {
    out.message = std::move(light);
    out.rows_left_out = true;
  }
  return out;
}

PendingPayload PayloadCompressor::queue(Job job) {
  PendingPayload out;
  out.compressed = true;
  out.message = job.message;
  auto [tx, rx] = channel<cli::SecureBytes>(1);
  out.later = std::move(rx);
  job.done = std::move(tx);
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
  return out;
}

namespace {

// The second half of a long payload (protocol::compression::halves_cut), deflated on a thread of
// its own while the compressor's thread deflates the first.
class SecondHalf {
 public:
  SecondHalf() = default;
  SecondHalf(const SecondHalf&) = delete;
  SecondHalf& operator=(const SecondHalf&) = delete;
  ~SecondHalf() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // False when its thread could not be started: the caller deflates the payload whole.
  bool start(std::span<const std::uint8_t> part) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          return false;
        }
      }
      part_ = part;
      busy_ = true;
    }
    wake_.notify_one();
    return true;
  }

  // Waits for the half; its stream, or null when no compressor could be made.
  const std::vector<std::uint8_t>* finish() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !busy_; });
    return made_ ? &stream_ : nullptr;
  }

  // Between payloads: the buffers go back (the thread stays, asleep).
  void release() {
    std::lock_guard lock(mu_);
    stream_ = {};
    room_ = {};
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || busy_; });
      if (stopping_) return;
      const std::span<const std::uint8_t> part = part_;
      lock.unlock();
      stream_.clear();
      const bool made = protocol::compression::deflate_part(part, true, stream_, room_);
      lock.lock();
      made_ = made;
      busy_ = false;
      done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::span<const std::uint8_t> part_;
  std::vector<std::uint8_t> stream_;
  protocol::compression::DeflateRoom room_;
  bool busy_ = false;
  bool made_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

std::vector<std::uint8_t> frame_in_halves(std::span<const std::uint8_t> payload, std::size_t cut,
                                          protocol::compression::DeflateRoom& room, SecondHalf& second) {
  if (!second.start(payload.subspan(cut))) return protocol::compression::frame_payload(payload, true, room);
  std::vector<std::uint8_t> stream;
  const bool first = protocol::compression::deflate_part(payload.first(cut), false, stream, room);
  const std::vector<std::uint8_t>* rest = second.finish();
  if (!first || rest == nullptr) return protocol::compression::frame_payload(payload, true, room);
  stream.insert(stream.end(), rest->begin(), rest->end());
  return protocol::compression::frame_deflated(payload, &stream);
}

}  // namespace

void PayloadCompressor::run() {
  // Kept from one large message to the next while output flows: writing and deflating megabytes
  // then maps no new memory for each (unmapping stops every thread of the process). Given back
  // once the output stops.
  protocol::BufferWriter writer;
  protocol::compression::DeflateRoom room;
  SecondHalf second;
  std::unique_lock lock(mu_);
  const auto ready = [&] { return stopping_ || !jobs_.empty(); };
  for (;;) {
    if (room.size == 0) {
      wake_.wait(lock, ready);
    } else if (!wake_.wait_for(lock, kKeepRoomFor, ready)) {
      writer = protocol::BufferWriter{};
      room = protocol::compression::DeflateRoom{};
      second.release();
      continue;
    }
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    std::span<const std::uint8_t> payload = job.encoded;
    if (job.message) {
      const auto len = static_cast<std::size_t>(job.encoded_len);
      if (len > kKeepEncodedUpTo) writer = protocol::BufferWriter{};
      writer.sink.clear();
      writer.sink.reserve(len);
      protocol::PlainMsg::serialize(writer, *job.message);
      // Let go before the result is handed back. A patch's or snapshot's rows are then free for
      // the model again (its taker holds the message without them); any other message the taker
      // holds until it is sealed.
      job.message.reset();
      payload = writer.sink.bytes();
    }
    const std::size_t cut = protocol::compression::halves_cut(payload.size());
    job.done.try_send(cut != 0 ? frame_in_halves(payload, cut, room, second)
                               : protocol::compression::frame_payload(payload, true, room));
    // A message longer than this is rare (a screen of rows a cell each) and its room not kept.
    if (job.encoded_len > kKeepEncodedUpTo) writer = protocol::BufferWriter{};
    job = Job{};
    lock.lock();
  }
}

}  // namespace nimbolux::relay
