// The desktop side of a run for the phone's tests, assembled from the landed
// pieces: pairing material, the secure join over the transport, the secure
// session. Driven step by step from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbolux/cli/pairing.hpp"
#include "nimbolux/cli/secure.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/transport.hpp"

namespace nimbolux::phone::testing {

using namespace std::chrono_literals;

class DesktopSide {
 public:
  explicit DesktopSide(const std::string& relay_url) {
    auto made = cli::relay::pairing::generate_pairing_material_for_run_attempt(relay_url, *cli::SessionKind::make("shell"));
    material_ = made.second;
    handshake_ = std::make_shared<cli::CliSecureHandshake>(material_.room, material_.token, made.first);
  }

  std::string pairing_url() const { return cli::pairing::pairing_url(material_); }
  const cli::PairingMaterial& material() const { return material_; }

  Result<void> join() {
    const relay::transport::RelayTransportReconnect reconnect{
        relay::ws_url::build_ws_url(material_.relay, material_.room, "cli"), handshake_, {}};
    auto joined = rt_.block_on([&](relay::CancelToken) -> relay::Awaitable<Result<relay::transport::JoinedConnection>> {
      co_return co_await relay::transport::connect_and_join(reconnect);
    });
    if (!joined) return fail(std::move(joined).error());
    conn_ = std::move(*joined);
    return {};
  }

  // The next relay frame, pings skipped; nothing at the deadline or the end.
  std::optional<protocol::OuterFrame> next_frame(relay::Clock::duration limit = 60s) {
    return rt_.block_on([&](relay::CancelToken) -> relay::Awaitable<std::optional<protocol::OuterFrame>> {
      const auto deadline = relay::Clock::now() + limit;
      for (;;) {
        auto r = co_await relay::select(relay::SelectOrder::priority, relay::recv(conn_.reader.messages()),
                                        relay::at(deadline));
        if (r.index() == 1) co_return std::nullopt;
        auto& item = std::get<0>(r);
        if (!item || !*item) co_return std::nullopt;
        if ((*item)->kind != relay::transport::WsMessage::Kind::binary) continue;
        auto decoded = protocol::decode_frame((*item)->bytes);
        if (!decoded || std::holds_alternative<protocol::FramePing>(decoded->value)) continue;
        co_return std::move(decoded->value);
      }
    });
  }

  // Waits for the phone's notice: its check's error, or the session.
  Result<void> await_phone() {
    for (;;) {
      auto frame = next_frame();
      if (!frame) return fail("no peer_joined of the phone");
      auto keys = handshake_->accept_peer_joined(*frame);
      if (!keys) return fail(std::move(keys).error());
      if (!*keys) continue;
      // The same keys: the phone came back and the sessions go on, as the relay child keeps them.
      if (session_ && keys_ == **keys) return {};
      keys_ = **keys;
      session_ = std::make_unique<cli::SecureSession>(material_.room, **keys, protocol::Direction::app_to_cli);
      return {};
    }
  }
  const crypto::SessionKeys& keys() const { return keys_; }

  Result<void> send(const protocol::PlainMsg& message) {
    auto wire = session_->encode_wire(protocol::Direction::cli_to_app, message, protocol::kMaxRelayMessageBytes);
    if (!wire) return fail(std::move(wire).error());
    relay::transport::WsMessage m;
    m.bytes = std::move(*wire);
    return rt_.block_on([&](relay::CancelToken) -> relay::Awaitable<Result<void>> {
      co_return co_await relay::transport::send_with_timeout(conn_.writer, std::move(m), 30s);
    });
  }
  Result<void> send_all(const std::vector<protocol::PlainMsg>& messages) {
    for (const auto& m : messages) NIMBOLUX_CHECK(send(m));
    return {};
  }

  // The next inner message from the phone.
  std::optional<protocol::PlainMsg> next_message() {
    for (;;) {
      auto frame = next_frame();
      if (!frame) return std::nullopt;
      auto opened = session_->decode(*frame);
      if (!opened) {
        ADD_FAILURE() << opened.error().chain();
        return std::nullopt;
      }
      if (*opened) return std::move(**opened);
    }
  }
  // The next inner message of a kind, others skipped.
  template <class T>
  std::optional<T> next_of() {
    for (;;) {
      auto m = next_message();
      if (!m) return std::nullopt;
      if (auto* v = std::get_if<T>(&m->value)) return std::move(*v);
    }
  }

 private:
  relay::Runtime rt_{2, 1};
  cli::PairingMaterial material_;
  std::shared_ptr<cli::CliSecureHandshake> handshake_;
  relay::transport::JoinedConnection conn_;
  crypto::SessionKeys keys_;
  std::unique_ptr<cli::SecureSession> session_;
};

}  // namespace nimbolux::phone::testing
