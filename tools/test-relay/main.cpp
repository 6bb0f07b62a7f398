// nimbolux-test-relay: a small relay server for tests and for trying the
// relay child by hand. It listens on 127.0.0.1 (port 0 picks one), serves the
// health document on plain HTTP GET, and runs rooms over WebSocket: a cli join
// opens a room, an app join is admitted only with the cli's admission value,
// each join with the other member present gives both a peer_joined of the
// other, data frames are forwarded, a disconnect gives peer_left.
//
// Standard output: "port N", then one line per event ("joined cli ROOM",
// "left app ROOM", "rejected app ROOM", "ok" after each command). How a joined
// member's connection ended comes just before its "left": "closed cli ROOM
// CODE" after a WebSocket close frame with that code, "cut cli ROOM" when the
// connection failed or was cut without one.
// Standard input, one command per line:
//   drop ROLE                     close that member's connection
//   close ROLE                    send that member a WebSocket close frame (normal closure)
//   error ROLE CODE|- MESSAGE     send an error frame
//   stop-reading ROLE             stop reading that member's messages
//   never-upgrade on|off          new connections are accepted and then left unanswered
//   health STATUS BODY            the health answer from now on
//   send ROLE HEX                 send these bytes as one binary message (frames of any shape)
//   replay N                      an attacking relay: give the cli the N-th app join (from 1) as a
//                                 peer_joined again, then every data frame that app connection sent
//   stop | start                  close the listener and every member, or listen again on the same port
#include <array>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/protocol/frame.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace {

using namespace nimbolux;
using namespace nimbolux::relay;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  std::uint16_t port = 0;
  std::string cert;
  std::string key;
  unsigned health_status = 200;
  std::string health_body = R"({"status":"ok","version":"test-relay"})";
  std::chrono::milliseconds ping_interval{10'000};
};

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: tests wait for these lines
}

// One app connection as a relay that records the room sees it.
struct RecordedApp {
  protocol::FrameJoin join;
  std::vector<Bytes> data;
};

struct Member {
  protocol::Role role = protocol::Role::cli;
  std::optional<std::size_t> recorded;  // its index in Relay::recorded_apps
  std::string room;
  protocol::FrameJoin join;
  Sender<Bytes> out;
  std::function<void()> close;
  CancelSource stop_reading_source;
  bool reading = true;
};

struct Relay {
  Options options;
  asio::io_context& io;
  std::shared_ptr<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  bool never_upgrade = false;
  std::map<std::string, std::array<std::shared_ptr<Member>, 2>> rooms{};
  std::vector<std::weak_ptr<Member>> members{};
  std::vector<std::shared_ptr<std::function<void()>>> held{};  // closers of connections left unanswered
  std::vector<RecordedApp> recorded_apps{};

  std::shared_ptr<Member>& slot(const std::string& room, protocol::Role role) {
    return rooms[room][static_cast<std::size_t>(role)];
  }
  std::vector<std::shared_ptr<Member>> members_with_role(std::string_view role) {
    std::vector<std::shared_ptr<Member>> out;
    for (auto& weak : members) {
      if (auto m = weak.lock(); m && protocol::wire_name(m->role) == role) out.push_back(m);
    }
    return out;
  }
};

Bytes frame(const protocol::OuterFrame& f) { return protocol::encode_frame(f); }

protocol::FramePeerJoined peer_joined_of(const Member& m) {
  protocol::FramePeerJoined p;
  p.role = m.role;
  p.device_pubkey = m.join.device_pubkey;
  p.pairing_token_proof = m.join.pairing_token_proof;
  p.connection_salt = m.join.connection_salt;
  return p;
}

// The receiver is owned by the spawning lambda: GCC 12 mishandles channel
// ends passed by value into coroutines (the channel closed at once).
template <class Ws>
Awaitable<void> writer(Ws& ws, Receiver<Bytes>& rx, std::chrono::milliseconds ping_interval) {
  ws.binary(true);  // every frame, the ping frame too, is a binary message
  for (;;) {
    auto r = co_await select(SelectOrder::priority, recv(rx), after(ping_interval));
    error_code ec;
    if (r.index() == 1) {
      co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Bytes ping = frame(protocol::OuterFrame{protocol::FramePing{}});
      co_await ws.async_write(asio::buffer(ping), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    auto& item = std::get<0>(r);
    if (!item) break;
    if (item->empty()) {  // no frame encodes to nothing: the close command
      co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    co_await ws.async_write(asio::buffer(*item), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

template <class Ws>
Awaitable<void> run_member(Relay& relay, Ws& ws) {
  auto member = std::make_shared<Member>();
  // No structured bindings in coroutines: GCC 12 binds them to the wrong storage.
  auto ends = unbounded_channel<Bytes>();
  member->out = std::move(ends.first);
  member->close = [&ws] {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  };
  relay.members.push_back(member);
  // Named first: a temporary in a co_await expression (here the lambda holding
  // the receiver) is destroyed twice by GCC 12, which closed the channel at once.
  const Executor executor = co_await asio::this_coro::executor;
  auto write_task = spawn(executor,
                          [&ws, rx = std::move(ends.second), interval = relay.options.ping_interval](CancelToken) mutable {
                            return writer(ws, rx, interval);
                          });

  beast::flat_buffer buffer;
  bool joined = false;
  error_code read_end;
  for (;;) {
    if (!member->reading) {
      co_await sleep_for(std::chrono::hours(24), member->stop_reading_source.token());
      break;
    }
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      read_end = ec;
      break;
    }
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    Bytes bytes(begin, begin + data.size());
    buffer.consume(buffer.size());
    auto decoded = protocol::decode_frame(bytes);
    if (!decoded) continue;
    if (auto* join = std::get_if<protocol::FrameJoin>(&decoded->value); join && !joined) {
      member->role = join->role;
      member->room = join->room_id;
      member->join = *join;
      auto& peers = relay.rooms[join->room_id];
      auto& cli = peers[0];
      if (join->role == protocol::Role::app) {
        const bool admitted = cli && cli->join.relay_admission && join->relay_admission &&
                              crypto::constant_time_equal(*cli->join.relay_admission, *join->relay_admission);
        if (!admitted) {
          say("rejected app " + join->room_id);
          member->out.try_send(frame(protocol::OuterFrame{
              protocol::FrameError{"admission rejected", protocol::RelayErrorCode::admission_rejected}}));
          break;
        }
      }
      auto& mine = peers[static_cast<std::size_t>(join->role)];
      if (mine && mine != member) {
        mine->out.try_send(frame(protocol::OuterFrame{protocol::FrameEvicted{}}));
        mine->close();
      }
      mine = member;
      joined = true;
      if (join->role == protocol::Role::app) {
        member->recorded = relay.recorded_apps.size();
        relay.recorded_apps.push_back(RecordedApp{*join, {}});
      }
      say("joined " + std::string(protocol::wire_name(join->role)) + " " + join->room_id);
      auto& other = peers[join->role == protocol::Role::cli ? 1 : 0];
      if (other) {
        other->out.try_send(frame(protocol::OuterFrame{peer_joined_of(*member)}));
        member->out.try_send(frame(protocol::OuterFrame{peer_joined_of(*other)}));
      }
      continue;
    }
    if (!joined) continue;
    if (std::holds_alternative<protocol::FrameData>(decoded->value)) {
      if (member->recorded) relay.recorded_apps[*member->recorded].data.push_back(bytes);
      auto& other = relay.rooms[member->room][member->role == protocol::Role::cli ? 1 : 0];
      if (other) other->out.try_send(std::move(bytes));
    }
  }

  if (joined) {
    const std::string who = std::string(protocol::wire_name(member->role)) + " " + member->room;
    if (read_end == websocket::error::closed) say("closed " + who + " " + std::to_string(ws.reason().code));
    else if (read_end) say("cut " + who);
    auto& peers = relay.rooms[member->room];
    auto& mine = peers[static_cast<std::size_t>(member->role)];
    if (mine == member) {
      mine.reset();
      say("left " + std::string(protocol::wire_name(member->role)) + " " + member->room);
      auto& other = peers[member->role == protocol::Role::cli ? 1 : 0];
      if (other) other->out.try_send(frame(protocol::OuterFrame{protocol::FramePeerLeft{member->role}}));
    }
  }
  // What is queued (an admission error) goes out before the socket closes.
  member->out.close();
  co_await write_task.join_until(Clock::now() + std::chrono::seconds(2));
  member->close();
  co_await write_task.join();
  member->close = [] {};
}

template <class Stream>
Awaitable<void> serve(Relay& relay, Stream stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  error_code ec;
  if (relay.never_upgrade) {
    // Accepted and read, never answered, until the client gives up.
    auto closer = std::make_shared<std::function<void()>>([&stream] { beast::get_lowest_layer(stream).close(); });
    relay.held.push_back(closer);
    std::array<char, 512> sink{};
    for (;;) {
      co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink),
                                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    *closer = nullptr;
    co_return;
  }
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto request = parser.release();
  if (websocket::is_upgrade(request)) {
    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(2 * 1048576);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await run_member(relay, ws);
    co_return;
  }
  http::response<http::string_body> response(http::int_to_status(relay.options.health_status), request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = relay.options.health_body;
  response.prepare_payload();
  response.keep_alive(false);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(stream).close();
}

Awaitable<void> accept_loop(Relay& relay) {
  for (;;) {
    if (!relay.acceptor) co_return;
    error_code ec;
    tcp::socket socket = co_await relay.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);  // small frames are forwarded at once, as a relay does
    beast::tcp_stream tcp_stream(std::move(socket));
    if (relay.tls) {
      beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), *relay.tls);
      asio::co_spawn(
          relay.io,
          [&relay, tls = std::move(tls)]() mutable -> Awaitable<void> {
            error_code hec;
            co_await tls.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
            if (hec) co_return;
            co_await serve(relay, std::move(tls));
          },
          asio::detached);
    } else {
      asio::co_spawn(relay.io, serve(relay, std::move(tcp_stream)), asio::detached);
    }
  }
}

bool listen(Relay& relay) {
  error_code ec;
  tcp::acceptor acceptor(relay.io);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relay.options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "nimbolux-test-relay: cannot listen: " << ec.message() << std::endl;
    return false;
  }
  relay.options.port = acceptor.local_endpoint().port();
  relay.acceptor.emplace(std::move(acceptor));
  asio::co_spawn(relay.io, accept_loop(relay), asio::detached);
  return true;
}

void stop(Relay& relay) {
  if (relay.acceptor) {
    error_code ignored;
    relay.acceptor->close(ignored);
    relay.acceptor.reset();
  }
  for (auto& weak : relay.members) {
    if (auto m = weak.lock()) m->close();
  }
  for (auto& close : relay.held) {
    if (*close) (*close)();
  }
  relay.held.clear();
}

std::optional<protocol::RelayErrorCode> code_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(protocol::kRelayErrorCodeNames); ++i) {
    if (protocol::kRelayErrorCodeNames[i] == name) return static_cast<protocol::RelayErrorCode>(i);
  }
  return std::nullopt;
}

void command(Relay& relay, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "drop" || verb == "close" || verb == "stop-reading" || verb == "error") {
    std::string role;
    in >> role;
    std::string code;
    std::string message;
    if (verb == "error") {
      in >> code;
      std::getline(in >> std::ws, message);
    }
    for (auto& m : relay.members_with_role(role)) {
      if (verb == "drop") m->close();
      if (verb == "close") m->out.try_send(Bytes{});
      if (verb == "stop-reading") m->reading = false;
      if (verb == "error") m->out.try_send(frame(protocol::OuterFrame{protocol::FrameError{message, code_named(code)}}));
    }
  } else if (verb == "send") {
    std::string role;
    std::string hex;
    in >> role >> hex;
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    for (auto& m : relay.members_with_role(role)) m->out.try_send(bytes);
  } else if (verb == "replay") {
    std::size_t n = 0;
    in >> n;
    if (n >= 1 && n <= relay.recorded_apps.size()) {
      const RecordedApp& app = relay.recorded_apps[n - 1];
      Member as_joined;
      as_joined.role = protocol::Role::app;
      as_joined.join = app.join;
      for (auto& m : relay.members_with_role("cli")) {
        m->out.try_send(frame(protocol::OuterFrame{peer_joined_of(as_joined)}));
        for (const auto& d : app.data) m->out.try_send(d);
      }
    }
  } else if (verb == "never-upgrade") {
    std::string on;
    in >> on;
    relay.never_upgrade = on == "on";
  } else if (verb == "health") {
    in >> relay.options.health_status;
    std::getline(in >> std::ws, relay.options.health_body);
  } else if (verb == "stop") {
    stop(relay);
  } else if (verb == "start") {
    if (!relay.acceptor) listen(relay);
  }
  say("ok");
}

constexpr const char* kUsage =
    "usage: nimbolux-test-relay [--port N] [--tls-cert FILE --tls-key FILE]\n"
    "                           [--health-status CODE] [--health-body TEXT] [--ping-ms MS]\n"
    "A relay server on 127.0.0.1 for tests and for trying the relay child by hand.\n"
    "  --port N             port to listen on (default 0: any free port)\n"
    "  --tls-cert FILE      certificate chain (PEM): serve wss:// and https:// (needs --tls-key)\n"
    "  --tls-key FILE       private key (PEM) of that certificate\n"
    "  --health-status CODE HTTP status of the health answer (default 200)\n"
    "  --health-body TEXT   body of the health answer\n"
    "  --ping-ms MS         WebSocket ping interval (default 10000)\n"
    "  --help               this text\n"
    "Prints \"port N\", then a line per event; reads commands on standard input, one a line:\n"
    "  drop ROLE | error ROLE CODE|- MESSAGE | stop-reading ROLE | never-upgrade on|off\n"
    "  health STATUS BODY | send ROLE HEX | replay N | close ROLE | stop | start\n"
    "End of input ends the relay.\n";

bool parse_number(std::string_view text, unsigned long min, unsigned long max, unsigned long& out) {
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

enum class Parsed { run, help, error };

Parsed parse_options(int argc, char** argv, Options& options) {
  auto fail = [](const std::string& message) {
    std::cerr << "nimbolux-test-relay: " << message << " (see --help)" << std::endl;
    return Parsed::error;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") return Parsed::help;
    const bool known = name == "--port" || name == "--tls-cert" || name == "--tls-key" ||
                       name == "--health-status" || name == "--health-body" || name == "--ping-ms";
    if (!known) return fail("unknown option " + std::string(name));
    if (i + 1 >= argc) return fail(std::string(name) + " needs a value");
    const std::string_view value = argv[++i];
    unsigned long n = 0;
    if (name == "--port") {
      if (!parse_number(value, 0, 65535, n)) return fail("--port needs a number from 0 to 65535");
      options.port = static_cast<std::uint16_t>(n);
    } else if (name == "--health-status") {
      if (!parse_number(value, 100, 999, n)) return fail("--health-status needs a number from 100 to 999");
      options.health_status = static_cast<unsigned>(n);
    } else if (name == "--ping-ms") {
      if (!parse_number(value, 1, 3'600'000, n)) return fail("--ping-ms needs a number from 1 to 3600000");
      options.ping_interval = std::chrono::milliseconds(n);
    } else if (name == "--tls-cert") {
      options.cert = value;
    } else if (name == "--tls-key") {
      options.key = value;
    } else {
      options.health_body = value;
    }
  }
  if (options.cert.empty() != options.key.empty()) return fail("--tls-cert and --tls-key go together");
  return Parsed::run;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (parse_options(argc, argv, options)) {
    case Parsed::run: break;
    case Parsed::help: std::cout << kUsage; return 0;
    case Parsed::error: return 2;
  }
  asio::io_context io;
  Relay relay{options, io, nullptr, std::nullopt, false, {}, {}, {}, {}};
  if (!options.cert.empty()) {
    relay.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    relay.tls->use_certificate_chain_file(options.cert);
    relay.tls->use_private_key_file(options.key, ssl::context::pem);
  }
  if (!listen(relay)) return 1;
  say("port " + std::to_string(relay.options.port));

  auto guard = asio::make_work_guard(io);
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) asio::post(io, [&relay, line] { command(relay, line); });
    // End of input ends the relay.
    asio::post(io, [&] {
      stop(relay);
      guard.reset();
      io.stop();
    });
  });
  io.run();
  input.detach();
  std::_Exit(0);
}
