// The threads of one session, as functions over explicit inputs so that
// tests can drive them with pipes, socket pairs and a recording sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbolux/cli/gui_bridge.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/session_manager.hpp"
#include "nimbolux/workspace/pty_session.hpp"

namespace nimbolux::desktop {

// Hands an event to the sink; a sink that throws is ignored.
void emit_event(EventSink& sink, std::string_view name, const Json& payload);

// Finds the pairing URL in a relay child's output, across reads: only in the
// child's own escape sequence (ESC ] 9779 ; URL BEL), never in plain text, which
// may come from the relay.
class PairingScanner {
 public:
  explicit PairingScanner(bool active) : active_(active) {}
  bool active() const { return active_; }
  // The URL once it is complete; the scanner then stops for good.
  std::optional<std::string> feed(std::span<const std::uint8_t> bytes);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  bool active_;
  std::string buffer_;
};

// The two discoverers of a session's pairing URL, the output scanner and the
// file poll, must agree before the page shows a QR code: a URL both report is
// shown at once; one only one of them reports is shown after
// kPairingAgreementWait, or once the other has ended; two different URLs show
// nothing. Each call returns the URL to emit when it settles the matter.
class PairingUrlAgreement {
 public:
  enum class Source { output, file };
  // `with_file`: a file poll runs beside the output scanner.
  explicit PairingUrlAgreement(bool with_file, std::function<void()> on_shown = {})
      : file_done_(!with_file), on_shown_(std::move(on_shown)) {}
  std::optional<std::string> report(Source source, std::string url, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::optional<std::string> release_waiting(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::optional<std::string> source_ended(Source source);
  bool settled() const;
  bool conflicting() const;
  // Called by whoever emits the URL a call returned, just before: runs `on_shown` (outside the
  // lock, once), so what it records is there when the page hears of the URL.
  void shown();

 private:
  struct Seen {
    std::string url;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<std::string> settle_locked(std::optional<std::string> url);

  mutable std::mutex mu_;
  std::optional<Seen> output_;
  std::optional<Seen> file_;
  bool output_done_ = false;
  bool file_done_;
  bool settled_ = false;
  bool conflict_ = false;
  std::function<void()> on_shown_;
};

// The output pump: forwards every read as "session://output" (after the
// pairing event it holds, if any) and ends with "session://status".
struct PumpInputs {
  std::string id;
  workspace::UniqueFd reader;
  std::shared_ptr<SessionFlags> flags;
  std::shared_ptr<SessionControl> control;
  bool relay = false;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<PairingUrlAgreement> pairing;  // none: the output alone decides
  std::filesystem::path pairing_url_path;         // a relay child's: removed once it has ended
};
void run_output_pump(PumpInputs in);

// The pairing URL in the file, trimmed, when the file is a regular file of at
// most kPairingFileMaxBytes (never through a symbolic link) holding UTF-8
// text that begins with the pairing prefix.
std::optional<std::string> read_pairing_url_file(const std::filesystem::path& path);

void run_pairing_url_poll(std::string id, std::filesystem::path path, std::shared_ptr<SessionFlags> flags,
                          std::shared_ptr<EventSink> sink, std::chrono::milliseconds interval, int attempts,
                          std::shared_ptr<PairingUrlAgreement> pairing = nullptr);

// ---------------------------------------------------------------------------
// Loopback line listener.

enum class LineVerdict { Ignored, Accepted, Close };

class LineHandler {
 public:
  virtual ~LineHandler() = default;
  // A line of a connection that has not shown the token yet, newline included:
  // Accepted when it carries the link's token (the connection then waits for
  // the slot), Close when it carries another, Ignored when it is no line of the link.
  virtual LineVerdict vet(std::string_view line) = 0;
  // The answer to such a line, written back at once, if it asks for one.
  virtual std::optional<std::string> reply(std::string_view /*line*/) { return std::nullopt; }
  // The connection takes the slot; false closes it at once.
  virtual bool open(int /*fd*/) { return true; }
  // One line, newline included, starting with the one vet accepted.
  virtual LineVerdict line(std::string_view line) = 0;
  virtual void close() {}
};

struct LineListenerLimits {
  std::size_t line_limit = kRelayStateLineLimit;
  std::chrono::milliseconds accept_pause = kAcceptPause;
  std::chrono::milliseconds receive_timeout = kReceiveTimeout;
  std::chrono::milliseconds first_token_within = kFirstTokenWithin;
};

// Serves one connection at a time until `live` is false; closes the listener at the end.
// A connection takes the slot only once a line of it has carried the token;
// until then it waits beside the others, and is dropped when it has shown none
// within `first_token_within` (or when too many wait, the oldest first).
void run_line_listener(workspace::UniqueFd listener, const LineListenerLimits& limits,
                       const std::atomic<bool>& live, LineHandler& handler);

// Relay-state lines: a newer revision with the right token is stored and emitted.
class RelayStateLines final : public LineHandler {
 public:
  RelayStateLines(std::string id, std::string token, std::shared_ptr<RelayStateHolder> holder,
                  std::shared_ptr<EventSink> sink)
      : id_(std::move(id)), token_(std::move(token)), holder_(std::move(holder)), sink_(std::move(sink)) {}
  LineVerdict vet(std::string_view line) override;
  LineVerdict line(std::string_view line) override;

 private:
  std::string id_;
  std::string token_;
  std::shared_ptr<RelayStateHolder> holder_;
  std::shared_ptr<EventSink> sink_;
};

// Applies one shared-shell event to the state; the payload to emit, if any.
// `make_writer` gives a fresh writing handle on the event's connection.
std::optional<Json> apply_workspace_terminal_event(WorkspaceTerminalState& state, std::string_view id,
                                                   const cli::gui_bridge::GuiWorkspaceTerminalEvent& event,
                                                   std::uint64_t connection,
                                                   const std::function<std::shared_ptr<LinkWriter>()>& make_writer);

class WorkspaceTerminalLines final : public LineHandler {
 public:
  WorkspaceTerminalLines(std::string id, std::shared_ptr<WorkspaceTerminalState> state,
                         std::shared_ptr<EventSink> sink)
      : id_(std::move(id)), state_(std::move(state)), sink_(std::move(sink)) {}
  std::optional<std::string> reply(std::string_view line) override;
  LineVerdict vet(std::string_view line) override;
  bool open(int fd) override;
  LineVerdict line(std::string_view line) override;
  void close() override;

 private:
  std::string id_;
  std::string token_;
  std::shared_ptr<WorkspaceTerminalState> state_;
  std::shared_ptr<EventSink> sink_;
  workspace::UniqueFd second_;
  std::uint64_t connection_ = 0;
};

// Writes all of `data` to a connected socket without changing its blocking
// mode; false on failure or when the peer takes nothing for `stall_limit`.
bool send_all_within(int fd, std::string_view data, std::chrono::milliseconds stall_limit);

}  // namespace nimbolux::desktop
