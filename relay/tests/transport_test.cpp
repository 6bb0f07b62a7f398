/*
 * Checks how the relay's WebSocket URL is built and what error a failed connection reports. The
 * URL table is pure string work. The transport tests start a TestRelayProcess, let a Room supply
 * the URL and handshake, run connect_and_join to its end through block_on, and compare the error
 * text.
 */
#include "nimbolux/relay/transport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nimbolux/protocol/frame.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::relay {
namespace {

using namespace std::chrono_literals;
using testing::TestRelayProcess;
using transport::JoinedConnection;
using transport::WsMessage;

// Trailing slashes go and /ws is added unless the path already ends in it. An existing query stays
// ahead of room_id and role, and a fragment stays last.
TEST(WsUrl, Table) {
  struct Case {
    const char* relay;
    const char* want;
  };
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
  // The process id keeps test processes running side by side in different rooms.
  std::string id = "room-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  cli::PairingToken token{};
  std::shared_ptr<cli::CliSecureHandshake> handshake;

  Room() {
    crypto::random_bytes(token);
    // Built in the constructor body because the token must be filled with random bytes before the
    // handshake receives it.
    handshake = std::make_shared<cli::CliSecureHandshake>(id, token, crypto::KeyPair::generate());
  }

  transport::RelayTransportReconnect reconnect(const std::string& relay_url, RelayLimits limits = {}) const {
    return {ws_url::build_ws_url(relay_url, id, "cli"), handshake, limits};
  }

};

TEST(Transport, ARelayThatNeverUpgradesTimesOut) {
  TestRelayProcess relay;
  ASSERT_TRUE(relay.command("never-upgrade on"));
  Runtime rt(2);
  Room room;
  RelayLimits limits;
  // Short, so that the test ends soon while the relay holds back its upgrade.
  limits.connect_timeout = 300ms;
  auto result = rt.block_on([&](CancelToken) -> Awaitable<Result<JoinedConnection>> {
    co_return co_await transport::connect_and_join(room.reconnect(relay.ws_url(), limits));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "relay connection timed out");
}

TEST(Transport, RefusedConnectionNamesTheUrlWithoutItsSecrets) {
  // The relay is destroyed at the end of the inner scope, which leaves a port number where nothing
  // should be listening.
  int port;
  {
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
  // Only the token's value is masked; the room id and role stay readable.
  EXPECT_EQ(result.error().message, "failed to connect relay ws://127.0.0.1:" + std::to_string(port) +
                                        "/ws?token=***&room_id=" + room.id + "&role=cli");
  // The whole chain is searched too, since the token could also surface in text beyond the top
  // message.
  EXPECT_EQ(result.error().chain().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace nimbolux::relay
