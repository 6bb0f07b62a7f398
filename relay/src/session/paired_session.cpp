/*
 * Bundles a joined relay connection, its keys and its reconnect data into the state a session runs
 * on, then hands that to the PTY relay. Output and input each get a secure session of their own,
 * built from the same room, keys and receive direction.
 */
#include "nimbolux/relay/session/paired_session.hpp"

#include "nimbolux/relay/session/session_runner.hpp"

namespace nimbolux::relay {

PairedSession make_paired_session(transport::JoinedConnection connection, cli::TargetCommand target,
                                  std::shared_ptr<const transport::RelayTransportReconnect> reconnect,
                                  const crypto::SessionKeys& keys) {
  // Read while reconnect is still held; it is moved into the result below.
  std::string room = reconnect->handshake->room_id();
  const auto receives = protocol::Direction::app_to_cli;
  auto output_session = std::make_shared<Guarded<cli::SecureSession>>(room, keys, receives);
  auto input_session = std::make_shared<Guarded<cli::SecureSession>>(room, keys, receives);
  return PairedSession{.writer = std::move(connection.writer),
                       .reader = std::move(connection.reader),
                       .target = std::move(target),
                       .room_id = std::move(room),
                       .reconnect = std::move(reconnect),
                       .output_session = std::move(output_session),
                       .input_session = std::move(input_session),
                       .keys = std::make_shared<Guarded<crypto::SessionKeys>>(keys),
                       .flags = std::make_shared<SecureChannelFlags>(),
                       .interrupt_handler = nullptr};
}

Awaitable<Result<int>> run_paired_session(PairedSession session) {
  // Copied out first, because the next call moves session and the reconnect pointer with it.
  RelayLimits limits = session.reconnect->limits;
  return run_pty_relay(std::move(session), std::move(limits));
}

}  // namespace nimbolux::relay
