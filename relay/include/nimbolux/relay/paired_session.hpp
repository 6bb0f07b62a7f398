// What the session driver hands to the session runner once a phone is
// accepted: both halves of the current connection, the target, the secure
// channel of this phone and the flags the runner's tasks share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "nimbolux/cli/command.hpp"
#include "nimbolux/cli/secure.hpp"
#include "nimbolux/crypto/crypto.hpp"
#include "nimbolux/relay/async.hpp"
#include "nimbolux/relay/transport.hpp"
#include "nimbolux/result.hpp"

namespace nimbolux::relay {

// One direction's secure session behind its own lock.
struct LockedSecureSession {
  LockedSecureSession(std::string room_id, const crypto::SessionKeys& keys)
      : session(std::move(room_id), keys, protocol::Direction::app_to_cli) {}
  std::mutex mutex;
  cli::SecureSession session;
};

struct LockedSessionKeys {
  explicit LockedSessionKeys(const crypto::SessionKeys& k) : keys(k) {}
  std::mutex mutex;
  crypto::SessionKeys keys;
};

// Whether the phone has resumed since it last attached.
struct AppResumeGate {
  std::mutex mutex;
  bool resumed = false;
};

// The flags of one relayed session, shared by the output and input tasks.
struct SessionFlags {
  std::atomic<bool> app_attached{true};
  std::atomic<bool> incremental_attrs_enabled{false};
  std::atomic<bool> terminal_streams_enabled{false};
  std::atomic<std::uint64_t> peer_generation{1};
  AppResumeGate resume_gate;
};

struct PairedSession {
  transport::WriterHalf writer;
  transport::ReaderHalf reader;
  cli::TargetCommand target;
  std::string room_id;
  std::shared_ptr<const transport::RelayTransportReconnect> reconnect;  // its handshake holds the phone
  std::shared_ptr<LockedSecureSession> output_session;
  std::shared_ptr<LockedSecureSession> input_session;  // receives app_to_cli
  std::shared_ptr<LockedSessionKeys> keys;
  std::shared_ptr<SessionFlags> flags;
  // Kept so that Ctrl-C stays handled (and no longer ends the child) for the rest of the process.
  std::shared_ptr<void> interrupt_handler;
};

// Two secure sessions of the room from the accepted phone's keys, and fresh flags.
PairedSession make_paired_session(transport::JoinedConnection connection, cli::TargetCommand target,
                                  std::shared_ptr<const transport::RelayTransportReconnect> reconnect,
                                  const crypto::SessionKeys& keys);

// The seam to the session runner: starts the tool and runs the session to its
// end. Until the runner is built it returns "the relayed session is not
// available in this build yet".
Awaitable<Result<void>> run_paired_session(PairedSession session);

}  // namespace nimbolux::relay
