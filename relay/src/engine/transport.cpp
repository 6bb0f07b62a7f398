#include "nimbolux/relay/engine/transport.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net.hpp"
#include "nimbolux/cli/logging.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/relay/engine/url.hpp"

namespace nimbolux::relay::ws_url {

std::string build_ws_url(std::string_view relay_url, std::string_view room_id, std::string_view role) {
  std::string_view rest = relay_url;
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string out(rest);
  if (!out.ends_with("/ws")) out += "/ws";
  out += "?";
  if (!query.empty()) {
    out += query;
    out += "&";
  }
  out += "room_id=";
  out += room_id;
  out += "&role=";
  out += role;
  if (!fragment.empty()) {
    out += "#";
    out += fragment;
  }
  return out;
}

}  // namespace nimbolux::relay::ws_url

namespace nimbolux::relay::transport {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::error_code;

// One WebSocket connection and its strand. Every member is touched only on the strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Executor strand) : strand_(std::move(strand)) {}
  virtual ~Connection() = default;

  const Executor& strand() const { return strand_; }

  // Closes the socket now; pending operations end with an error.
  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->close_on_strand(); });
  }

  virtual Awaitable<error_code> write(const WsMessage& message) = 0;
  virtual Awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) = 0;
  virtual void set_control_callback(std::function<void(websocket::frame_type, beast::string_view)> cb) = 0;
  // The closing handshake; the read pending meanwhile ends with an error.
  virtual Awaitable<error_code> close_handshake() = 0;
  virtual void close_on_strand() = 0;

  // Set once our closing handshake has begun: the read that then fails ends the stream.
  bool closing = false;

 private:
  Executor strand_;
};

namespace {

template <class Stream>
class StreamConnection final : public Connection {
 public:
  // `tls` (null for plain ws) is declared before the stream so it outlives it.
  template <class... A>
  StreamConnection(Executor strand, std::shared_ptr<net::ssl::context> tls, A&&... args)
      : Connection(strand), tls_(std::move(tls)), ws(std::forward<A>(args)...) {}

  Awaitable<error_code> write(const WsMessage& message) override {
    error_code ec;
    ws.binary(message.kind != WsMessage::Kind::text);
    co_await ws.async_write(asio::buffer(message.bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  Awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) override {
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    binary = ws.got_binary();
    co_return ec;
  }
  void set_control_callback(std::function<void(websocket::frame_type, beast::string_view)> cb) override {
    ws.control_callback(std::move(cb));
  }
  Awaitable<error_code> close_handshake() override {
    error_code ec;
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  void close_on_strand() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(net::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  std::shared_ptr<net::ssl::context> tls_;
  Stream ws;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Reads on the strand into the channel until the stream ends, fails or the
// reader half is gone. Both arguments are owned by the caller's frame: GCC 12
// destroys a coroutine's by-value shared_ptr parameter once too often, which
// freed the connection under a running pump.
// Control frames queued past the one data message the pump reads ahead: each
// is tiny, and a relay that floods them still only stamps the traffic clock.
constexpr std::size_t kControlFramesQueued = 1024;

void stamp(const TrafficClock& traffic) { traffic->store(Clock::now().time_since_epoch().count()); }

Awaitable<void> pump(Connection& connection_ref, Sender<Result<WsMessage>>& out, const TrafficClock& traffic) {
  Connection* connection = &connection_ref;
  // Control frames are traffic too; they never wait for room, and a data
  // message waiting for its reader does not push them out.
  connection->set_control_callback([out, traffic](websocket::frame_type kind, beast::string_view payload) mutable {
    stamp(traffic);
    WsMessage m;
    m.kind = kind == websocket::frame_type::ping   ? WsMessage::Kind::ping
             : kind == websocket::frame_type::pong ? WsMessage::Kind::pong
                                                   : WsMessage::Kind::close;
    m.bytes.assign(payload.begin(), payload.end());
    out.force_send(std::move(m), kControlFramesQueued);
  });
  beast::flat_buffer buffer;
  bool closed_cleanly = false;
  for (;;) {
    bool binary = true;
    const error_code ec = co_await connection->read(buffer, binary);
    stamp(traffic);
    // The relay's close, or ours (Beast aborts the read that was pending when it began).
    if (ec == websocket::error::closed || (ec && connection->closing)) {
      closed_cleanly = true;
      break;
    }
    if (ec) {
      Result<WsMessage> failure = fail(Error(ec.message()).context("WebSocket read failed"));
      co_await out.async_send(std::move(failure));
      break;
    }
    WsMessage m;
    m.kind = binary ? WsMessage::Kind::binary : WsMessage::Kind::text;
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    m.bytes.assign(begin, begin + data.size());
    buffer.consume(buffer.size());
    if (!co_await out.async_send(std::move(m))) break;
  }
  connection->set_control_callback({});
  // After the closing handshake the stream takes its socket down itself.
  if (!closed_cleanly) connection->close_on_strand();
}

JoinedConnection split(std::shared_ptr<Connection> connection) {
  auto [tx, rx] = channel<Result<WsMessage>>(1);
  auto traffic = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  // The lambda's captures live in the spawned frame for as long as the pump runs.
  asio::co_spawn(
      connection->strand(),
      [connection, tx = std::move(tx), traffic]() mutable -> Awaitable<void> { co_await pump(*connection, tx, traffic); },
      asio::detached);
  return JoinedConnection{ReaderHalf(connection, std::move(rx), traffic), WriterHalf(connection)};
}

template <class Ws>
void configure(Ws& ws, const RelayLimits& limits) {
  ws.read_message_max(limits.read_message_max);
  ws.auto_fragment(false);
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  t.handshake_timeout = websocket::stream_base::none();  // our own deadline covers the opening
  ws.set_option(t);
}

std::string host_header(const Url& url) {
  return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
}

std::string target_of(const Url& url) { return url.path + (url.query ? "?" + *url.query : ""); }

// The URL is taken by reference: GCC 12 destroys some by-value coroutine parameters twice.
Awaitable<Result<std::shared_ptr<Connection>>> open_on_strand(const Url& url, const RelayLimits& limits) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limits.connect_timeout;
  error_code ec;
  if (url.scheme == "wss") {
    auto tls = net::tls_client_context();
    auto connection = std::make_shared<StreamConnection<TlsWs>>(executor, tls, executor, *tls);
    auto& ws = connection->ws;
    ec = co_await net::open_tcp(beast::get_lowest_layer(ws), url, deadline);
    if (ec) co_return fail(Error(ec.message()));
    ec = co_await net::tls_handshake(ws.next_layer(), url);
    if (ec) co_return fail(Error(ec.message()));
    configure(ws, limits);
    co_await ws.async_handshake(host_header(url), target_of(url), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error(ec.message()));
    beast::get_lowest_layer(ws).expires_never();
    co_return std::static_pointer_cast<Connection>(connection);
  }
  if (url.scheme != "ws") co_return fail(Error("unsupported WebSocket URL scheme " + url.scheme));
  auto connection = std::make_shared<StreamConnection<PlainWs>>(executor, nullptr, executor);
  auto& ws = connection->ws;
  ec = co_await net::open_tcp(beast::get_lowest_layer(ws), url, deadline);
  if (ec) co_return fail(Error(ec.message()));
  configure(ws, limits);
  co_await ws.async_handshake(host_header(url), target_of(url), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ec.message()));
  beast::get_lowest_layer(ws).expires_never();
  co_return std::static_pointer_cast<Connection>(connection);
}

}  // namespace

ReaderHalf::ReaderHalf(std::shared_ptr<Connection> connection, Receiver<Result<WsMessage>> messages,
                       TrafficClock traffic)
    : connection_(std::move(connection)), messages_(std::move(messages)), traffic_(std::move(traffic)) {}

ReaderHalf& ReaderHalf::operator=(ReaderHalf&& other) noexcept {
  if (this != &other) {
    if (connection_) connection_->close();
    connection_ = std::move(other.connection_);
    messages_ = std::move(other.messages_);
    traffic_ = std::move(other.traffic_);
  }
  return *this;
}

ReaderHalf::~ReaderHalf() {
  if (connection_) connection_->close();
}

WriterHalf::WriterHalf(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

WriterHalf& WriterHalf::operator=(WriterHalf&& other) noexcept {
  if (this != &other) {
    if (connection_) connection_->close();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

WriterHalf::~WriterHalf() {
  if (connection_) connection_->close();
}

namespace {

Awaitable<Result<JoinedConnection>> open_impl(std::string ws_url, RelayLimits limits) {
  const std::string shown = redact_url(ws_url);
  auto url = parse_url(ws_url);
  if (!url) co_return fail(std::move(url).error().context("failed to connect relay " + shown));
  const Executor executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<const Url>(std::move(*url));
  // No temporaries inside a co_await expression: GCC 12 destroys them twice
  // (here a lambda holding shared_ptrs, which freed the URL and the connection).
  auto opening = net::on_executor(strand, [shared, limits] { return open_on_strand(*shared, limits); });
  auto joined = co_await std::move(opening);
  auto opened = std::move(*joined);
  if (!opened) {
    if (opened.error().message == beast::error_code(beast::error::timeout).message()) {
      co_return fail("relay connection timed out");
    }
    co_return fail(std::move(opened).error().context("failed to connect relay " + shown));
  }
  // Named first: GCC 12 releases the halves of a returned temporary twice,
  // which freed the connection under its pump and its writer.
  JoinedConnection halves = split(std::move(*opened));
  co_return std::move(halves);
}

Awaitable<Result<void>> send_impl(WriterHalf& writer, WsMessage message, Clock::duration limit) {
  if (!writer) co_return fail("WebSocket send failed: no connection");
  auto connection = writer.connection();
  auto shared = std::make_shared<const WsMessage>(std::move(message));
  auto sending = net::on_executor(connection->strand(), [connection, limit, shared]() -> Awaitable<Result<void>> {
    // The timer's handler may outlive this frame.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(connection->strand(), limit);
    timer.async_wait([connection, timed_out](const error_code& ec) {
      if (ec) return;
      *timed_out = true;
      connection->close_on_strand();
    });
    const error_code ec = co_await connection->write(*shared);
    timer.cancel();
    if (*timed_out) co_return fail("WebSocket send timed out");
    if (ec) co_return fail(Error(ec.message()).context("WebSocket send failed"));
    co_return Result<void>();
  });
  auto sent = co_await std::move(sending);
  co_return std::move(*sent);
}

Awaitable<void> close_impl(WriterHalf& writer, Clock::duration limit) {
  if (!writer) co_return;
  auto connection = writer.connection();
  auto closing = net::on_executor(connection->strand(), [connection, limit]() -> Awaitable<void> {
    asio::steady_timer timer(connection->strand(), limit);
    timer.async_wait([connection](const error_code& ec) {
      if (!ec) connection->close_on_strand();
    });
    connection->closing = true;
    (void)co_await connection->close_handshake();
    timer.cancel();
  });
  co_await std::move(closing);
  writer = WriterHalf();
}

}  // namespace

Awaitable<Result<JoinedConnection>> open_websocket(std::string ws_url, RelayLimits limits) {
  return open_impl(std::move(ws_url), limits);
}

Awaitable<Result<JoinedConnection>> connect_and_join(const RelayTransportReconnect& reconnect) {
  auto joined = co_await open_websocket(reconnect.ws_url, reconnect.limits);
  if (!joined) co_return fail(std::move(joined).error());
  WsMessage join;
  join.bytes = protocol::encode_frame(cli::secure::secure_join_frame(*reconnect.handshake));
  auto sent = co_await send_with_timeout(joined->writer, std::move(join), reconnect.limits.send_timeout);
  if (!sent) co_return fail(std::move(sent).error().context("failed to send secure join frame"));
  co_return std::move(*joined);
}

Awaitable<Result<void>> send_with_timeout(WriterHalf& writer, WsMessage message, Clock::duration limit) {
  return send_impl(writer, std::move(message), limit);
}

Awaitable<void> close_websocket(WriterHalf& writer, Clock::duration limit) { return close_impl(writer, limit); }

Awaitable<Result<ReaderHalf>> reconnect_relay_transport(const RelayTransportReconnect& reconnect,
                                                        Sender<WriterHalf>& writer_updates, CancelToken cancel) {
  std::uint32_t attempt = 0;
  for (;;) {
    auto joined = co_await connect_and_join(reconnect);
    if (joined) {
      if (writer_updates.try_send(std::move(joined->writer)) == SendStatus::closed) {
        co_return fail("relay writer update channel closed");
      }
      cli::logging::write_log_line("INFO", "reconnected to relay");
      co_return std::move(joined->reader);
    }
    if (attempt < UINT32_MAX) ++attempt;
    cli::logging::write_log_line(
        "WARN", "relay reconnect attempt " + std::to_string(attempt) + " failed: " + joined.error().message);
    if (!co_await sleep_for(backoff_delay(attempt, reconnect.limits), cancel)) {
      co_return fail("relay reconnection cancelled");
    }
  }
}

void drain_reconnect_signals(Receiver<ReconnectSignal>& signals) {
  while (signals.try_receive()) {
  }
}

}  // namespace nimbolux::relay::transport
