// What the session driver hands to the session runner once a phone is
// accepted: both halves of the current connection, the target, the secure
// channel of this phone and the flags the runner's tasks share.
#pragma once

#include <memory>
#include <string>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/secure.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/session/session_state.hpp"
#include "nimbolux/relay/engine/transport.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

struct PairedSession {
  transport::WriterHalf writer;
  transport::ReaderHalf reader;
  cli::TargetCommand target;
  std::string room_id;
  std::shared_ptr<const transport::RelayTransportReconnect> reconnect;  // its handshake holds the phone
  std::shared_ptr<Guarded<cli::SecureSession>> output_session;
  std::shared_ptr<Guarded<cli::SecureSession>> input_session;  // both receive app_to_cli
  std::shared_ptr<Guarded<crypto::SessionKeys>> keys;
  std::shared_ptr<SecureChannelFlags> flags;
  // The runtime's pool for blocking work (the tool's wait, workspace requests,
  // CLI status samples); it outlives the session.
  BlockingPool* blocking_pool = nullptr;
  // Kept so that Ctrl-C stays handled (and no longer ends the child) for the rest of the process.
  std::shared_ptr<void> interrupt_handler;
};

// Two secure sessions of the room from the accepted phone's keys, and fresh flags.
PairedSession make_paired_session(transport::JoinedConnection connection, cli::TargetCommand target,
                                  std::shared_ptr<const transport::RelayTransportReconnect> reconnect,
                                  const crypto::SessionKeys& keys);

// Starts the tool and runs the session to its end (run_pty_relay with the
// connection's limits): the tool's exit code.
Awaitable<Result<int>> run_paired_session(PairedSession session);

}  // namespace nimbolux::relay
