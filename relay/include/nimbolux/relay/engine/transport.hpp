// The WebSocket link to the relay server: the URL of a room, a connection
// opened within the connect limit and joined with the secure join frame, its
// two halves, the timed send, and the reconnection loop of a running session.
//
// A connection lives on its own strand: Beast allows one read and one write at
// a time, both started from one strand. The reader half is the receiving end
// of a channel that a pump on that strand fills (one message read ahead), so
// it takes part in a select like any channel and a losing branch loses
// nothing. Dropping either half cuts the connection; close_websocket ends it
// with the closing handshake, which the reader sees as the end of its stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbolux/cli/secure.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/limits.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay::ws_url {

// The relay URL as text: fragment and query split off, trailing "/" removed,
// "/ws" appended unless present, then "?[query&]room_id={room}&role={role}"
// and "#fragment" when there was one. Nothing is percent-encoded.
std::string build_ws_url(std::string_view relay_url, std::string_view room_id, std::string_view role);

}  // namespace nimbolux::relay::ws_url

namespace nimbolux::relay::transport {

// One WebSocket item. Control frames count as traffic: they arrive as items too.
struct WsMessage {
  enum class Kind { binary, text, ping, pong, close };
  Kind kind = Kind::binary;
  std::vector<std::uint8_t> bytes;

  bool operator==(const WsMessage&) const = default;
};

class Connection;

// When the connection last received anything, control frames included: the
// pump stamps it as items arrive, however far behind their reader is.
using TrafficClock = std::shared_ptr<std::atomic<Clock::rep>>;

// Items until the stream ends (nothing) or fails (one error item, then nothing).
class ReaderHalf {
 public:
  ReaderHalf() = default;
  ReaderHalf(std::shared_ptr<Connection> connection, Receiver<Result<WsMessage>> messages,
             TrafficClock traffic = nullptr);
  ReaderHalf(ReaderHalf&&) noexcept = default;
  ReaderHalf& operator=(ReaderHalf&& other) noexcept;
  ~ReaderHalf();

  explicit operator bool() const { return connection_ != nullptr; }
  const Receiver<Result<WsMessage>>& messages() const { return messages_; }
  Awaitable<std::optional<Result<WsMessage>>> next() { return messages_.async_receive(); }
  // The last arrival the pump saw; nothing when no pump stamps this reader.
  std::optional<Clock::time_point> last_traffic() const {
    if (!traffic_) return std::nullopt;
    return Clock::time_point(Clock::duration(traffic_->load()));
  }

 private:
  std::shared_ptr<Connection> connection_;
  Receiver<Result<WsMessage>> messages_;
  TrafficClock traffic_;
};

class WriterHalf {
 public:
  WriterHalf() = default;
  explicit WriterHalf(std::shared_ptr<Connection> connection);
  WriterHalf(WriterHalf&&) noexcept = default;
  WriterHalf& operator=(WriterHalf&& other) noexcept;
  ~WriterHalf();

  explicit operator bool() const { return connection_ != nullptr; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

// What every connection attempt of a session needs; never changed.
struct RelayTransportReconnect {
  std::string ws_url;
  std::shared_ptr<cli::CliSecureHandshake> handshake;
  RelayLimits limits;
};

struct JoinedConnection {
  ReaderHalf reader;
  WriterHalf writer;
};

// An empty message into the input task: "replace the connection".
struct ReconnectSignal {};

// Resolve, TCP, TLS for wss (system trust store, SNI, host name checked),
// upgrade; all within limits.connect_timeout ("relay connection timed out").
// Other failures: "failed to connect relay {url}" with query secrets masked.
Awaitable<Result<JoinedConnection>> open_websocket(std::string ws_url, RelayLimits limits);

// Opens the connection and sends the secure join frame; no answer is awaited.
Awaitable<Result<JoinedConnection>> connect_and_join(const RelayTransportReconnect& reconnect);

// One message within `limit`; past it the connection is closed (a Beast
// write cannot be abandoned alone) and the send fails with
// "WebSocket send timed out". Other failures: "WebSocket send failed".
Awaitable<Result<void>> send_with_timeout(WriterHalf& writer, WsMessage message, Clock::duration limit);

// The closing handshake (normal closure): the close frame, then the relay's
// answer, at most `limit`; past it the connection is cut. Every outcome is
// ignored; the half is left empty.
Awaitable<void> close_websocket(WriterHalf& writer, Clock::duration limit);

// Connects at once, then after 1, 2, 4, 8, 16, 30, 30 … units until joined;
// hands the writer to the output task and returns the reader. Fails only when
// the writer queue is closed ("relay writer update channel closed") or when
// `cancel` fires ("relay reconnection cancelled").
Awaitable<Result<ReaderHalf>> reconnect_relay_transport(const RelayTransportReconnect& reconnect,
                                                        Sender<WriterHalf>& writer_updates, CancelToken cancel = {});

// Takes every queued signal without waiting.
void drain_reconnect_signals(Receiver<ReconnectSignal>& signals);

}  // namespace nimbolux::relay::transport
