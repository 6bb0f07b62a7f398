/*
 * Runs the WebSocket transport against a relay process over real sockets. A Room supplies the
 * identity and handshake; join_cli or open_app turns it into a connection with a reader and a
 * writer half, and next_frame or reader_end consumes what arrives. Test bodies run as coroutines
 * under block_on, where gtest's ASSERT macros do not compile because they contain a plain return,
 * so many of them return a string, "ok" or the reason of failure, that is checked outside.
 * Commands make the relay process misbehave, and waiting for its lines puts the steps in order.
 */
#include "nimbolux/relay/engine/transport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "nimbolux/protocol/frame.hpp"
#include "terminal_test_support.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TestRelayProcess;
using transport::JoinedConnection;
using transport::WsMessage;

TEST(WsUrl, Table) {
  struct Case {
    const char* relay;
    const char* want;
  };
  // A path that does not already end in /ws gets it appended after trailing slashes are cut, so
  // /base// becomes /base/ws. Room and role go behind an existing query and before a fragment; an
  // empty query or fragment vanishes. An empty address still gives a relative URL, not a failure.
  const Case cases[] = {
      {"wss://r.example/ws", "wss://r.example/ws?room_id=R&role=cli"},
      {"wss://r.example/", "wss://r.example/ws?room_id=R&role=cli"},
      {"wss://r.example", "wss://r.example/ws?room_id=R&role=cli"},
      {"wss://r.example/ws/?token=t#top", "wss://r.example/ws?token=t&room_id=R&role=cli#top"},
      {"ws://h:1/base//", "ws://h:1/base/ws?room_id=R&role=cli"},
      {"ws://h/ws?", "ws://h/ws?room_id=R&role=cli"},
      {"ws://h/ws#", "ws://h/ws?room_id=R&role=cli"},
      {"", "/ws?room_id=R&role=cli"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url::build_ws_url(c.relay, "R", "cli"), c.want) << c.relay;
}

// A room's cli handshake and what an app needs to join it.
struct Room {
  // The process id separates test programs running at the same time, the random number the rooms
  // within one.
  std::string id = "room-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  cli::PairingToken token{};
  // reconnect() and app_join() both draw on this one handshake, so a later join and the app's
  // frame carry matching values.
  std::shared_ptr<cli::CliSecureHandshake> handshake;

  Room() {
    // The token must be filled before the handshake is built from it.
    crypto::random_bytes(token);
    handshake = std::make_shared<cli::CliSecureHandshake>(id, token, crypto::KeyPair::generate());
  }

  transport::RelayTransportReconnect reconnect(const std::string& relay_url, RelayLimits limits = {}) const {
    return {ws_url::build_ws_url(relay_url, id, "cli"), handshake, limits};
  }
  // The join frame of the app side: the cli's own values with the app role.
  protocol::FrameJoin app_join() const {
    auto frame = cli::secure::secure_join_frame(*handshake);
    // Works on a copy, so changing the role leaves the handshake's own values alone.
    auto join = std::get<protocol::FrameJoin>(frame.value);
    join.role = protocol::Role::app;
    return join;
  }

};

// Sets no kind, so the message goes out as whatever WsMessage defaults to.
WsMessage binary_of(const protocol::OuterFrame& frame) {
  WsMessage m;
  m.bytes = protocol::encode_frame(frame);
  return m;
}

// Sends one frame; every argument is named, as coroutine calls on GCC 12 need.
Awaitable<Result<void>> send_frame(transport::WriterHalf& writer, const protocol::OuterFrame& frame) {
  // A local in the coroutine frame stays alive across the suspension. The writer and the frame are
  // references, so the caller has to keep both until the send ends.
  WsMessage m = binary_of(frame);
  co_return co_await transport::send_with_timeout(writer, std::move(m), 30s);
}

// The room's cli joined over the relay, from outside a coroutine.
Result<JoinedConnection> join_cli(Runtime& rt, const Room& room, const std::string& relay_url, RelayLimits limits = {}) {
  const auto reconnect = room.reconnect(relay_url, limits);
  // block_on returns only once the coroutine has finished, so the local captured by reference
  // outlives it.
  return rt.block_on([&](CancelToken) -> Awaitable<Result<JoinedConnection>> {
    co_return co_await transport::connect_and_join(reconnect);
  });
}

// The app's connection to the room, its join frame sent (by default the room's own).
Awaitable<Result<JoinedConnection>> open_app(const Room& room, const std::string& relay_url,
                                             std::optional<protocol::FrameJoin> join = std::nullopt) {
  const std::string app_url = ws_url::build_ws_url(relay_url, room.id, "app");
  const RelayLimits app_limits;
  // This only opens the WebSocket. The join follows as an ordinary frame, which lets a test send a
  // wrong one.
  auto app = co_await transport::open_websocket(app_url, app_limits);
  if (!app) co_return fail(std::move(app).error().context("app"));
  const protocol::OuterFrame join_frame{join ? *join : room.app_join()};
  auto sent = co_await send_frame(app->writer, join_frame);
  // A relay that refuses the join closes right after its answer, which may cut this send short.
  if (!sent && !join) co_return fail(std::move(sent).error().context("app join"));
  co_return std::move(*app);
}


// The next decoded frame from the relay, control items skipped; nothing when
// the reader ends or the deadline passes.
Awaitable<std::optional<protocol::OuterFrame>> next_frame(transport::ReaderHalf& reader,
                                                          Clock::duration limit = 60s) {
  // Fixed once, so skipped pings do not extend the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto r = co_await select(SelectOrder::priority, recv(reader.messages()), at(deadline));
    if (r.index() == 1) co_return std::nullopt;
    auto& item = std::get<0>(r);
    // The outer value is empty when the stream has ended, the inner one holds an error when
    // reading failed; either way no frame follows.
    if (!item || !*item) co_return std::nullopt;
    const WsMessage& m = **item;
    if (m.kind != WsMessage::Kind::binary && m.kind != WsMessage::Kind::text) continue;
    auto decoded = protocol::decode_frame(m.bytes);
    // A message that does not decode also ends the wait, so callers see it as no frame.
    if (!decoded) co_return std::nullopt;
    // The relay can send ping frames between others; without this a test would take one for the
    // frame it expects.
    if (std::holds_alternative<protocol::FramePing>(decoded->value)) continue;
    co_return std::move(decoded->value);
  }
}

TEST(Transport, TwoMembersSeeEachOtherAndExchangeData) {
  TestRelayProcess relay;
  Runtime rt(2);
  Room room;
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    const auto cli_reconnect = room.reconnect(relay.ws_url());
    auto cli = co_await transport::connect_and_join(cli_reconnect);
    if (!cli) co_return "cli: " + cli.error().chain();
    auto app = co_await open_app(room, relay.ws_url());
    if (!app) co_return app.error().chain();

    // Each side is told of the other. Reading the app's notice below also clears it away, so that
    // the next frame on that side is the data.
    auto at_cli = co_await next_frame(cli->reader);
    auto* cli_saw = at_cli ? std::get_if<protocol::FramePeerJoined>(&at_cli->value) : nullptr;
    if (!cli_saw || cli_saw->role != protocol::Role::app) co_return "cli got no peer_joined of the app";
    auto at_app = co_await next_frame(app->reader);
    auto* app_saw = at_app ? std::get_if<protocol::FramePeerJoined>(&at_app->value) : nullptr;
    if (!app_saw || app_saw->role != protocol::Role::cli) co_return "app got no peer_joined of the cli";
    // app_join() carries the cli's own key, so it gives the expected value here.
    if (app_saw->device_pubkey != room.app_join().device_pubkey) co_return "app got another cli's key";

    protocol::FrameData data{room.id, protocol::Direction::cli_to_app, 1, {}, {1, 2, 3}};
    const protocol::OuterFrame data_frame{data};
    auto sent = co_await send_frame(cli->writer, data_frame);
    if (!sent) co_return "cli data: " + sent.error().chain();
    auto forwarded = co_await next_frame(app->reader);
    // Compares whole frames, so a field changed on the way through the relay fails too.
    if (!forwarded || *forwarded != protocol::OuterFrame{data}) co_return "data not forwarded to the app";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

// This process's TCP sockets connected to `port` on the loopback address.
std::vector<int> sockets_to_port(int port) {
  std::vector<int> found;
  // Linux lists the process's open descriptors here. Files, pipes and the descriptor of this
  // listing turn up as well; getpeername fails on them and they are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      found.push_back(fd);
  }
  return found;
}

TEST(Transport, TheRelayConnectionSendsSmallFramesWithoutWaiting) {
  TestRelayProcess relay;
  Runtime rt(2);
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    const RelayLimits limits;
    auto joined = co_await transport::open_websocket(ws_url::build_ws_url(relay.ws_url(), "R", "app"), limits);
    if (!joined) co_return joined.error().chain();
    const auto fds = sockets_to_port(relay.port());
    // Without this check the loop below could pass having tested nothing.
    if (fds.empty()) co_return "no socket to the relay";
    for (const int fd : fds) {
      int on = 0;
      socklen_t len = sizeof on;
      // A nonzero TCP_NODELAY switches off Nagle's algorithm, which can hold back small writes
      // until earlier data is acknowledged.
      if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on == 0) co_return "Nagle's delay is on";
    }
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST(Transport, ControlFramesReachASlowReaderAndStampTheTrafficClock) {
  // With a ping and a ping frame every 20 ms, the relay sends about 150 items in the 1.5 s slow
  // phase, while a reader pausing 30 ms after each takes at most about 50. The rest has to wait,
  // which is the situation under test.
  TestRelayProcess relay({"--ping-ms", "20"});
  Runtime rt(2);
  Room room;
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    const auto reconnect = room.reconnect(relay.ws_url());
    auto joined = co_await transport::connect_and_join(reconnect);
    if (!joined) co_return joined.error().chain();
    transport::ReaderHalf& reader = joined->reader;
    // Every tick the relay sends a WebSocket ping and then a ping frame; the
    // reader takes one item every 30 ms for a while, so data waits for it.
    int pings = 0;
    int ping_frames = 0;
    const auto count = [&](const WsMessage& m) {
      if (m.kind == WsMessage::Kind::ping) ++pings;
      if (m.kind == WsMessage::Kind::binary) {
        auto decoded = protocol::decode_frame(m.bytes);
        if (decoded && std::holds_alternative<protocol::FramePing>(decoded->value)) ++ping_frames;
      }
    };
    const auto slow_until = Clock::now() + 1500ms;
    while (Clock::now() < slow_until) {
      auto item = co_await reader.next();
      if (!item || !*item) co_return "the connection ended";
      count(**item);
      co_await sleep_for(30ms);
    }
    // Read before the backlog is emptied: the clock must keep up with the relay to within 500 ms
    // even though the reader does not.
    const auto stamped = reader.last_traffic();
    if (!stamped || Clock::now() - *stamped > 500ms) co_return "the traffic clock lags behind the relay";
    // Then everything that waits, quickly.
    const auto fast_until = Clock::now() + 1000ms;
    while (Clock::now() < fast_until) {
      // The deadline is part of the wait, so a relay gone quiet cannot hold the loop past its
      // second.
      auto r = co_await select(SelectOrder::priority, recv(reader.messages()), at(fast_until));
      if (r.index() == 1) break;
      auto& item = std::get<0>(r);
      if (!item || !*item) co_return "the connection ended";
      count(**item);
    }
    // About 125 ticks pass in the 2.5 s, so a minimum of 20 leaves wide room for a slow machine.
    if (ping_frames < 20) co_return "only " + std::to_string(ping_frames) + " ping frames";
    // Pings must keep pace with the ping frames, one short at most: 40 ping frames need at least
    // 39 pings.
    if (pings + 1 < ping_frames) co_return std::to_string(pings) + " pings for " + std::to_string(ping_frames) + " ping frames";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST(Transport, AWrongAdmissionIsRejected) {
  TestRelayProcess relay;
  Runtime rt(2);
  Room room;
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    const auto cli_reconnect = room.reconnect(relay.ws_url());
    auto cli = co_await transport::connect_and_join(cli_reconnect);
    if (!cli) co_return "cli: " + cli.error().chain();
    // A valid join of which just one bit of the admission is flipped below. The rest still
    // matches, so a rejection can only come from the admission.
    auto join = room.app_join();
    (*join.relay_admission)[0] ^= 1;
    // Passing a join makes open_app ignore a failed send, since the relay's answer is what counts
    // here.
    auto app = co_await open_app(room, relay.ws_url(), join);
    if (!app) co_return app.error().chain();
    auto answer = co_await next_frame(app->reader);
    auto* error = answer ? std::get_if<protocol::FrameError>(&answer->value) : nullptr;
    if (!error || error->code != protocol::RelayErrorCode::admission_rejected) co_return "no admission_rejected";
    co_return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(relay.wait_for("rejected app " + room.id));
}

// What ended the reader: its error item's chain, "closed", or "timeout".
Awaitable<std::string> reader_end(transport::ReaderHalf& reader, Clock::duration limit = 60s) {
  // One deadline covers the whole drain: items without an error are dropped and do not restart it.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto r = co_await select(SelectOrder::priority, recv(reader.messages()), at(deadline));
    if (r.index() == 1) co_return "timeout";
    auto& item = std::get<0>(r);
    if (!item) co_return "closed";
    if (!*item) co_return item->error().chain();
  }
}

// A data frame whose encoding is exactly `size` bytes.
protocol::FrameData data_of_encoded_size(const std::string& room, std::size_t size) {
  // The overhead is measured on a sample and taken to be the same at the target size. At 70,000
  // bytes the sample is above 65,535, like the sizes asked for, so a length field that widens
  // there has the same width in both.
  protocol::FrameData data{room, protocol::Direction::app_to_cli, 1, {}, std::vector<std::uint8_t>(70'000, 7)};
  const std::size_t overhead = protocol::encode_frame({data}).size() - 70'000;
  // With an overhead of 100 bytes, a size of 1,048,576 would leave 1,048,476 for the ciphertext.
  // The size must not be below the overhead, since the unsigned difference would wrap.
  data.ciphertext.assign(size - overhead, 7);
  return data;
}

TEST(Transport, MessagesUpToOneMebibyteArriveALargerOneEndsTheReader) {
  TestRelayProcess relay;
  Runtime rt(2);
  Room room;
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    const auto cli_reconnect = room.reconnect(relay.ws_url());
    auto cli = co_await transport::connect_and_join(cli_reconnect);
    if (!cli) co_return "cli: " + cli.error().chain();
    auto app = co_await open_app(room, relay.ws_url());
    if (!app) co_return app.error().chain();
    // Taken out first, or it would be mistaken for the data frame.
    auto joined = co_await next_frame(cli->reader);
    if (!joined || !std::holds_alternative<protocol::FramePeerJoined>(joined->value)) co_return "no peer_joined";

    const auto at_limit = data_of_encoded_size(room.id, 1'048'576);
    const protocol::OuterFrame at_limit_frame{at_limit};
    auto sent = co_await send_frame(app->writer, at_limit_frame);
    if (!sent) co_return "app data: " + sent.error().chain();
    auto forwarded = co_await next_frame(cli->reader);
    if (!forwarded || *forwarded != protocol::OuterFrame{at_limit}) co_return "1 MiB message not delivered";

    // One byte over the limit. The app's send must still succeed; the failure has to show at the
    // cli's reader.
    const auto over = data_of_encoded_size(room.id, 1'048'577);
    const protocol::OuterFrame over_frame{over};
    sent = co_await send_frame(app->writer, over_frame);
    if (!sent) co_return "app data: " + sent.error().chain();
    co_return co_await reader_end(cli->reader);
  });
  // Only the start of the text is fixed; the cause after it is left open.
  EXPECT_TRUE(outcome.starts_with("WebSocket read failed")) << outcome;
  // The relay, too, has to notice that the cli's connection is over.
  EXPECT_TRUE(relay.wait_for("left cli " + room.id));
}

TEST(Transport, ASendToARelayThatStopsReadingTimesOutAndClosesTheConnection) {
  TestRelayProcess relay;
  // Locals are destroyed in reverse order, so the connection goes before the runtime it runs on,
  // and the relay process last.
  Runtime rt(2);
  Room room;
  auto cli = join_cli(rt, room, relay.ws_url());
  ASSERT_TRUE(cli) << cli.error().chain();
  // The command below addresses the cli's connection, so the relay must have it joined first.
  ASSERT_TRUE(relay.wait_for("joined cli " + room.id));
  ASSERT_TRUE(relay.command("stop-reading cli"));
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    WsMessage chunk;
    // 4,000 chunks of 256 KiB are about 1 GiB, a bound that ends the loop even if no send ever
    // blocks.
    chunk.bytes.assign(256 * 1024, 1);
    // Until the socket buffers on both sides are full.
    for (int i = 0; i < 4000; ++i) {
      WsMessage one = chunk;
      auto sent = co_await transport::send_with_timeout(cli->writer, std::move(one), 500ms);
      if (!sent) {
        const std::string first = sent.error().chain();
        // A timed-out send may have left part of a frame on the wire, so the connection cannot
        // carry another one. A second send has to fail and not go through.
        WsMessage another = chunk;
        auto again = co_await transport::send_with_timeout(cli->writer, std::move(another), 500ms);
        co_return first + " | " + (again ? std::string("sent") : std::string("failed"));
      }
    }
    co_return "every send went through";
  });
  EXPECT_EQ(outcome, "WebSocket send timed out | failed");
  // The failed send must end the reading half as well. A clean end and a read error are both
  // accepted; only a reader still waiting is not.
  auto end = rt.block_on([&](CancelToken) -> Awaitable<std::string> { co_return co_await reader_end(cli->reader); });
  EXPECT_NE(end, "timeout");
}

// Either side's close ends the reader's stream cleanly; ours waits for the relay's answer only
// as long as its limit.
TEST(Transport, ACloseFromEitherSideEndsTheStreamAndOursKeepsToItsLimit) {
  struct Case {
    std::string name;
    std::string relay_command;  // before the close; "" none
    bool we_close;
    std::string relay_sees;     // the relay's line on how the connection ended ("" not looked at)
  };
  // Each row has to end as closed, without an error item. In the last one the relay never answers
  // our close, so the 500 ms limit has to end the stream.
  const std::vector<Case> cases = {
      {"ours", "", true, "closed cli"},
      {"the relay's", "close cli", false, ""},
      {"ours to a relay that stopped reading", "stop-reading cli", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelayProcess relay;
    Runtime rt(2);
    Room room;
    auto cli = join_cli(rt, room, relay.ws_url());
    ASSERT_TRUE(cli) << cli.error().chain();
    ASSERT_TRUE(relay.wait_for("joined cli " + room.id));
    if (!c.relay_command.empty()) {
      ASSERT_TRUE(relay.command(c.relay_command));
    }
    if (c.relay_command == "stop-reading cli") {
      // The relay's read in progress takes this frame; it reads nothing after it.
      auto sent = rt.block_on([&](CancelToken) -> Awaitable<Result<void>> {
        co_return co_await send_frame(cli->writer, protocol::OuterFrame{protocol::FramePing{}});
      });
      ASSERT_TRUE(sent);
    }
    if (c.we_close) {
      rt.block_on([&](CancelToken) -> Awaitable<void> { co_await transport::close_websocket(cli->writer, 500ms); });
      // Closing leaves the writer empty, so nothing can be sent through it afterwards.
      EXPECT_FALSE(cli->writer);
    }
    auto end = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
      // Far longer than the 500 ms close limit, so a stream that hangs shows up as timeout.
      co_return co_await reader_end(cli->reader, 30s);
    });
    EXPECT_EQ(end, "closed");
    if (!c.relay_sees.empty()) {
      // wait_for gives the line it matched, or nothing. 1000 is WebSocket's code for a normal
      // closure, so the relay has to see a proper close and not just a lost connection.
      EXPECT_EQ(relay.wait_for(c.relay_sees).value_or("nothing"), c.relay_sees + " " + room.id + " 1000");
    }
    if (c.relay_command == "stop-reading cli") {
      EXPECT_EQ(relay.count("closed cli"), 0u);  // never answered
    }
  }
}

TEST(Transport, TenSignalsMakeOneReconnectionAfterTheRelayDropsTheCli) {
  TestRelayProcess relay;
  Runtime rt(2);
  Room room;
  RelayLimits limits;
  // Keeps retry waits short; the default unit is one second.
  limits.backoff_unit = 50ms;
  const auto reconnect = room.reconnect(relay.ws_url(), limits);
  auto cli = join_cli(rt, room, relay.ws_url(), limits);
  ASSERT_TRUE(cli) << cli.error().chain();
  ASSERT_TRUE(relay.wait_for("joined cli " + room.id));
  ASSERT_TRUE(relay.command("drop cli"));
  auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
    const std::string end = co_await reader_end(cli->reader);
    // A drop may show as a clean end or as a read error, and either will do.
    if (end == "timeout") co_return "the dropped connection never ended";
    // Every reader and writer failure of the running session signals; ten arrive at once.
    auto signals = channel<transport::ReconnectSignal>(16);
    // Ten fit into the capacity of 16, so none is refused.
    for (int i = 0; i < 10; ++i) signals.first.try_send({});
    // Drops the sender, so async_receive reports the end once the queue is empty and the loop
    // below stops.
    signals.first = {};
    auto updates = unbounded_channel<transport::WriterHalf>();
    int reconnections = 0;
    while (co_await signals.second.async_receive()) {
      // The receive took one signal and this takes the other nine. Without it the loop would
      // reconnect ten times.
      transport::drain_reconnect_signals(signals.second);
      // The new reader is returned, while the new writer travels through the channel and is picked
      // up after the loop.
      auto reader = co_await transport::reconnect_relay_transport(reconnect, updates.first);
      if (!reader) co_return "reconnect: " + reader.error().chain();
      cli->reader = std::move(*reader);
      ++reconnections;
    }
    auto writer = updates.second.try_receive();
    if (!writer || !*writer) co_return "no new writer handed over";
    cli->writer = std::move(*writer);
    co_return "reconnections " + std::to_string(reconnections);
  });
  EXPECT_EQ(outcome, "reconnections 1");
  EXPECT_TRUE(relay.wait_for("joined cli " + room.id));
  // The two joins were already taken by wait_for, so a line left over would mean a third one.
  EXPECT_EQ(relay.count("joined cli"), 0u);
}

// A self-signed certificate for "localhost", made by the openssl tool.
struct Certificate {
  // Serves as SSL_CERT_DIR too. OpenSSL looks up an issuer there by a file named after the hash of
  // its subject, with .0 for the first, hence the link made below.
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;
  explicit Certificate(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("nimbolux-tls-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    // The folder holds the certificate under its name's hash too, as a system's certificate folder does.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                                key.string() + " -out " + cert.string() + " >/dev/null 2>&1 && ln -s cert.pem " + dir.string() +
                                "/$(openssl x509 -hash -noout -in " + cert.string() + ").0";
    // Nonzero when openssl or ln failed. Without the files the TLS test has nothing to serve, so
    // the run stops here.
    if (std::system(command.c_str()) != 0) std::abort();
  }
  ~Certificate() { std::filesystem::remove_all(dir); }
};

TEST(Transport, WssJoinsOnlyWithATrustedCertificateForTheHostName) {
  const Certificate served("served");
  const Certificate other("other");
  TestRelayProcess relay({"--tls-cert", served.cert.string(), "--tls-key", served.key.string()});
  ASSERT_NE(relay.port(), 0);
  // Trusted through the certificate file, read once the folder has no issuer, or through the folder.
  struct Case {
    const char* what;
    std::string file;
    std::string folder;
    const char* host;
    bool joins;
  };
  // This path is never created, so it stands for a trust source that contributes nothing.
  const std::string none = (served.dir / "none").string();
  // Both certificates have the subject CN=localhost and so the same hash name. In the untrusted
  // row the folder therefore offers a candidate of the right name, and the key has to rule it out.
  // The last row reaches the relay by its address, which the certificate's one name, localhost,
  // does not cover.
  const Case cases[] = {
      {"trusted by the file, right name", served.cert.string(), none, "localhost", true},
      {"trusted by the folder, right name", none, served.dir.string(), "localhost", true},
      {"untrusted certificate", other.cert.string(), other.dir.string(), "localhost", false},
      {"trusted, wrong name", served.cert.string(), served.dir.string(), "127.0.0.1", false},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    EnvGuard trust;
    // The rows differ within one process, so the trust settings have to be read anew for each
    // connection, not once at the start.
    trust.set("SSL_CERT_FILE", c.file);
    trust.set("SSL_CERT_DIR", c.folder);
    // A fresh id per row keeps the relay's lines for the rows apart.
    Room room;
    auto outcome = rt.block_on([&](CancelToken) -> Awaitable<std::string> {
      const auto cli_reconnect = room.reconnect(relay.ws_url("wss", c.host));
      auto cli = co_await transport::connect_and_join(cli_reconnect);
      co_return cli ? std::string("joined") : cli.error().chain();
    });
    if (c.joins) {
      EXPECT_EQ(outcome, "joined") << c.what;
      EXPECT_TRUE(relay.wait_for("joined cli " + room.id)) << c.what;
    } else {
      EXPECT_TRUE(outcome.starts_with("failed to connect relay wss://")) << c.what << ": " << outcome;
    }
  }
}

TEST(Transport, ARelayThatNeverUpgradesTimesOut) {
  TestRelayProcess relay;
  ASSERT_TRUE(relay.command("never-upgrade on"));
  Runtime rt(2);
  Room room;
  RelayLimits limits;
  // This limit has to cover the wait for the upgrade as well as the TCP connect.
  limits.connect_timeout = 300ms;
  auto result = rt.block_on([&](CancelToken) -> Awaitable<Result<JoinedConnection>> {
    co_return co_await transport::connect_and_join(room.reconnect(relay.ws_url(), limits));
  });
  ASSERT_FALSE(result);
  // The chain is this text alone, with no URL or cause attached.
  EXPECT_EQ(result.error().chain(), "relay connection timed out");
}

TEST(Transport, RefusedConnectionNamesTheUrlWithoutItsSecrets) {
  int port;
  {
    // The relay goes away with this scope. That leaves a port number that was valid a moment ago
    // and now has no listener, so the connect is refused.
    TestRelayProcess gone;
    port = gone.port();
  }
  Runtime rt(2);
  Room room;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/?token=hunter2";
  auto result = rt.block_on([&](CancelToken) -> Awaitable<Result<JoinedConnection>> {
    co_return co_await transport::connect_and_join(room.reconnect(url));
  });
  ASSERT_FALSE(result);
  // The message shows the built URL: the path / has become /ws and the room id stays readable,
  // while the token's value is masked.
  EXPECT_EQ(result.error().message, "failed to connect relay ws://127.0.0.1:" + std::to_string(port) +
                                        "/ws?token=***&room_id=" + room.id + "&role=cli");
  // The chain adds the causes beneath the message, and they must not carry the token either.
  EXPECT_EQ(result.error().chain().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace nimbolux::relay
