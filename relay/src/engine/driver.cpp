// The session driver: from the relay check to an accepted phone. Every wait
// before the phone joins races Ctrl-C, which ends the session with
// "cancelled by user"; the Beast work stays behind the transport's API.
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "nimbolux/relay/engine/asio.hpp"
#include <boost/asio/signal_set.hpp>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/cli/logging.hpp"
#include "nimbolux/cli/pairing.hpp"
#include "nimbolux/cli/pairing_side_channel.hpp"
#include "nimbolux/cli/pairing_store.hpp"
#include "nimbolux/cli/recent_store.hpp"
#include "nimbolux/protocol/frame.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/relay/session/paired_session.hpp"
#include "nimbolux/relay/engine/reporting.hpp"
#include "nimbolux/relay/engine/session.hpp"
#include "nimbolux/relay/engine/transport.hpp"

namespace nimbolux::relay {
namespace {

using transport::JoinedConnection;
using transport::RelayTransportReconnect;
using transport::WsMessage;
using JoinResult = Result<JoinedConnection>;

constexpr const char* kCancelledByUser = "cancelled by user";

void driver_log(std::string_view level, std::string_view message) { cli::logging::write_log_line(level, message); }

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Ctrl-C as a cancellation that every wait of the driver selects on. The
// handler stays registered while the signal set lives, so from the first
// wait on SIGINT no longer ends the process by itself.
class InterruptWatch {
 public:
  explicit InterruptWatch(const Executor& executor)
      : signals_(std::make_shared<asio::signal_set>(executor, SIGINT)) {
    signals_->async_wait([source = source_](const boost::system::error_code& ec, int) mutable {
      if (!ec) source.cancel();
    });
  }
  CancelToken token() const { return source_.token(); }
  std::shared_ptr<void> keep_alive() const { return signals_; }

 private:
  CancelSource source_;
  std::shared_ptr<asio::signal_set> signals_;
};

// Connect-and-join raced against Ctrl-C: nothing when Ctrl-C came first (the
// attempt is left to finish on its own and its connection is dropped).
Awaitable<std::optional<JoinResult>> join_unless_interrupted(const std::shared_ptr<const RelayTransportReconnect>& reconnect,
                                                             const CancelToken& interrupt) {
  const Executor executor = co_await asio::this_coro::executor;
  auto ends = channel<JoinResult>(1);
  Receiver<JoinResult> joined = std::move(ends.second);
  auto attempt = [reconnect, tx = std::move(ends.first)](CancelToken) mutable -> Awaitable<void> {
    auto result = co_await transport::connect_and_join(*reconnect);
    tx.try_send(std::move(result));
  };
  auto task = spawn(executor, std::move(attempt));
  auto arrived = recv(joined);
  auto stop = cancelled(interrupt);
  auto first = co_await select(SelectOrder::random, std::move(arrived), std::move(stop));
  if (first.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(first);
  if (!got) co_return JoinResult(fail("relay connection attempt ended without a result"));
  co_return std::move(*got);
}

// Sleeps the delay unless Ctrl-C comes first; false on Ctrl-C.
Awaitable<bool> sleep_unless_interrupted(Clock::duration delay, const CancelToken& interrupt) {
  auto stop = cancelled(interrupt);
  auto done = after(delay);
  auto first = co_await select(SelectOrder::random, std::move(stop), std::move(done));
  co_return first.index() == 1;
}

// The reconnection of the pairing wait: same room, backoff from `attempt`,
// unlimited. Nothing on Ctrl-C.
Awaitable<std::optional<JoinedConnection>> rejoin_while_waiting(
    const std::shared_ptr<const RelayTransportReconnect>& reconnect, const CancelToken& interrupt,
    std::uint32_t attempt) {
  for (;;) {
    const auto delay = backoff_delay(attempt, reconnect->limits);
    const bool slept = co_await sleep_unless_interrupted(delay, interrupt);
    if (!slept) co_return std::nullopt;
    auto joined = co_await join_unless_interrupted(reconnect, interrupt);
    if (!joined) co_return std::nullopt;
    if (*joined) {
      driver_log("INFO", "reconnected to relay while waiting for app join");
      co_return std::move(**joined);
    }
    driver_log("WARN", "relay reconnect attempt " + std::to_string(attempt) +
                           " failed before app join: " + joined->error().message);
    if (attempt < UINT32_MAX) ++attempt;
  }
}

// The code of the relay state that says the waiting child lost its room.
constexpr std::string_view kRoomLostCode = "connection_lost";

const char* peer_field_presence(bool present) { return present ? "present" : "absent"; }
const char* peer_role_name(protocol::Role role) { return role == protocol::Role::cli ? "Cli" : "App"; }

Awaitable<Result<int>> run_secure_pty_relay_impl(cli::TargetCommand target, std::string relay_url,
                                                  BlockingPool* blocking, RelayLimits limits) {
  const cli::CliLanguage language = cli::gui_bridge::gui_language();
  if (trimmed(target.program).empty()) co_return fail("target command cannot be empty");

  std::string health_relay = relay_url;
  std::string version(kCliVersion);
  auto checking = compatibility::check_relay_compatibility(std::move(health_relay), std::move(version),
                                                           limits.health_timeout);
  const auto evaluation = co_await std::move(checking);
  if (auto upgrade = relay_upgrade_message(evaluation, language)) co_return fail(std::move(*upgrade));

  std::filesystem::path project;
  if (target.project) {
    project = *target.project;
  } else {
    std::error_code ec;
    project = std::filesystem::current_path(ec);
    if (ec) co_return fail(Error(ec.message()).context("failed to read current directory"));
  }
  (void)cli::logging::init_log_file(project);

  auto generated = cli::relay::pairing::generate_pairing_material_for_run_attempt(relay_url, target.kind);
  const crypto::KeyPair key_pair = generated.first;
  const cli::PairingMaterial material = generated.second;
  const auto session_file = cli::pairing_store::session_file_path(project, target.kind);
  std::string ws = ws_url::build_ws_url(relay_url, material.room, "cli");
  auto handshake = std::make_shared<cli::CliSecureHandshake>(material.room, material.token, key_pair);
  auto reconnect = std::make_shared<const RelayTransportReconnect>(
      RelayTransportReconnect{std::move(ws), handshake, limits});

  const Executor executor = co_await asio::this_coro::executor;
  InterruptWatch interrupt(executor);
  const CancelToken interrupted = interrupt.token();

  auto first = co_await join_unless_interrupted(reconnect, interrupted);
  if (!first) co_return fail(kCancelledByUser);
  if (!*first) {
    std::string what = "initial relay connection failed; " + target.program +
                       " was not started. Start or check the relay, then run nimbolux again";
    // In a desktop tab the way back is that tab's reopen, not a command line to run again.
    if (cli::gui_bridge::gui_session_id()) {
      what = language == cli::CliLanguage::Chinese
                 ? "首次连接中继失败，" + target.program + " 未启动。请检查中继地址，然后重新打开会话"
                 : "initial relay connection failed; " + target.program +
                       " was not started. Check the relay address, then reopen the session";
    }
    co_return fail(std::move(*first).error().context(std::move(what)));
  }
  JoinedConnection connection = std::move(**first);

  // Stored only once the relay has accepted the room.
  auto stored = cli::relay::pairing::store_pairing_material_for_run(project, session_file, material, key_pair);
  if (!stored) co_return fail(std::move(stored).error());
  driver_log("INFO", "secure pairing URL:");
  const std::string url = cli::pairing::pairing_url(material);
  cli::relay::pairing::emit_pairing_url_for_gui(url);
  // Files of sessions that are over go; this session's stays held until it ends.
  cli::relay::pairing::remove_stale_gui_pairing_url_files(project);
  cli::relay::pairing::write_gui_pairing_url_file(project, target.kind, url);
  const auto url_file = cli::relay::pairing::hold_gui_pairing_url_file(project, target.kind);
  // A child started by hand has no desktop to show the QR code: it gets the image beside the session file.
  if (!cli::gui_bridge::gui_session_id()) cli::relay::pairing::emit_pairing_png(project, material, language);

  std::optional<crypto::SessionKeys> keys;
  std::uint32_t refused = 0;
  while (!keys) {
    auto next = recv(connection.reader.messages());
    auto stop = cancelled(interrupted);
    auto event = co_await select(SelectOrder::random, std::move(next), std::move(stop));
    if (event.index() == 1) co_return fail(kCancelledByUser);
    auto& item = std::get<0>(event);
    if (!item || !*item) {
      driver_log("WARN", "relay transport closed before app joined; reconnecting and keeping pairing QR active");
      // Out of its room until the rejoin, where no phone can join: the desktop holds the code back
      // meanwhile, and shows it again once the child is back in the same room.
      cli::gui_bridge::publish_gui_relay_error(std::string(kRoomLostCode), true, "relay connection lost; reconnecting");
      auto rejoined = co_await rejoin_while_waiting(reconnect, interrupted, 1);
      if (!rejoined) co_return fail(kCancelledByUser);
      connection = std::move(*rejoined);
      cli::gui_bridge::publish_gui_relay_state(cli::gui_bridge::GuiRelayState::Wait);
      continue;
    }
    WsMessage& message = **item;
    if (message.kind != WsMessage::Kind::binary) continue;
    auto step = pairing_wait_message(*handshake, std::move(message.bytes));
    if (!step) co_return fail(std::move(step).error());
    if (step->refused) {
      // Bounded: a stranger in the room must not fill the log either.
      if (refused < kRefusedFramesLogged)
        driver_log("WARN", "ignoring relay frame while waiting for app join: " +
                               protocol::text::untrusted_text(*step->refused));
      if (refused < UINT32_MAX && ++refused == kRefusedFramesLogged)
        driver_log("WARN", "further refused relay frames are not logged while waiting for app join");
      continue;
    }
    keys = std::move(step->keys);
  }

  cli::relay::pairing::report_secure_session_established(
      [](std::string_view level, std::string_view line) { driver_log(level, line); });
  cli::remember_recent_target_or_warn(target);
  auto paired = make_paired_session(std::move(connection), std::move(target), reconnect, *keys);
  paired.interrupt_handler = interrupt.keep_alive();
  paired.blocking_pool = blocking;
  auto running = run_paired_session(std::move(paired));
  co_return co_await std::move(running);
}

}  // namespace

Result<PairingWaitStep> pairing_wait_message(cli::CliSecureHandshake& handshake, std::vector<std::uint8_t> bytes) {
  auto decoded = protocol::decode_frame(std::move(bytes));
  if (!decoded) {
    return PairingWaitStep{std::nullopt,
                           Error(decoded.error().message()).context("failed to decode relay frame").chain()};
  }
  const protocol::OuterFrame& frame = *decoded;
  if (const auto* error = std::get_if<protocol::FrameError>(&frame.value)) {
    return fail(relay_error_description(error->message, error->code));
  }
  if (const auto* joined = std::get_if<protocol::FramePeerJoined>(&frame.value)) {
    driver_log("DEBUG", std::string("received peer_joined role=") + peer_role_name(joined->role) +
                            " proof=" + peer_field_presence(joined->pairing_token_proof.has_value()) +
                            " salt=" + peer_field_presence(joined->connection_salt.has_value()));
  }
  auto accepted = handshake.accept_peer_joined(frame);
  if (!accepted) return PairingWaitStep{std::nullopt, accepted.error().chain()};
  return PairingWaitStep{std::move(*accepted), std::nullopt};
}

std::optional<std::string> relay_upgrade_message(const compatibility::RelayHealthEvaluation& evaluation,
                                                 cli::CliLanguage language) {
  if (evaluation.status != compatibility::RelayHealthStatus::incompatible) return std::nullopt;
  const std::string server = evaluation.server_version.value_or("unknown");
  if (evaluation.action == "upgrade_server") {
    return std::string(cli::tr(language, "Upgrade the relay server", "请升级 relay server")) + ": " + server +
           " (" + evaluation.reason + ")";
  }
  return std::string(cli::tr(language, "Upgrade nimbolux CLI", "请升级 nimbolux CLI")) + ": nimbolux CLI " +
         std::string(kCliVersion) + " requires at least " + evaluation.min_cli_version.value_or("unknown") +
         " (server " + server + ")";
}

Awaitable<Result<int>> run_secure_pty_relay(cli::TargetCommand target, std::string relay_url,
                                            BlockingPool& blocking, RelayLimits limits) {
  return run_secure_pty_relay_impl(std::move(target), std::move(relay_url), &blocking, std::move(limits));
}

}  // namespace nimbolux::relay
