/*
 * Runs tools in pseudo-terminals and files them by id in a map guarded by sessions_mu_. Wiring a
 * session starts the process, an input thread and an output pump; a relay session adds two
 * loopback listeners and a poll for its pairing URL. These threads share the session's parts
 * through shared pointers, so a session can leave the map while they still run. Closing flags the
 * session and kills its child, and the destructor closes all sessions before it joins the threads.
 */
#include "nimbolux/desktop/session_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "session_threads.hpp"

namespace nimbolux::desktop {
namespace gb = cli::gui_bridge;
using Clock = std::chrono::steady_clock;
using workspace::UniqueFd;

// mu_ lets only one of resize, kill and exit_code use the session at a time, as they can be called
// from different threads.
Result<void> PtyControl::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mu_);
  auto r = session_.master.resize(rows == 0 ? 1 : rows, cols == 0 ? 1 : cols);
  if (!r.ok()) return fail("failed to resize PTY");
  return {};
}

Result<void> PtyControl::kill() {
  std::lock_guard lock(mu_);
  // A pid that turns negative as a signed 32-bit number, such as 4294967295, skips the group kill.
  // The result of the group kill is ignored; the kill of the child itself decides the outcome.
  if (session_.pid && static_cast<std::int32_t>(*session_.pid) >= 0) (void)session_.child.kill_process_group();
  auto r = session_.child.kill();
  if (!r.ok()) return fail(std::move(r).error().context("failed to kill child process"));
  return {};
}

std::optional<std::int32_t> PtyControl::exit_code() {
  std::lock_guard lock(mu_);
  auto status = session_.child.try_wait();
  // No value covers both a child that is still running and a failed wait; try_wait does not block
  // for either.
  if (!status.ok() || !*status) return std::nullopt;
  const auto& s = **status;
  if (s.code) return *s.code;
  // A child ended by signal 9 gives 137.
  if (s.signal) return 128 + *s.signal;  // as a shell reports it
  return std::nullopt;
}

Result<void> PtyInput::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Takes all of the bytes or none. Bytes the thread has picked up but not yet written count
  // towards the bound, so a child that reads nothing cannot make memory grow without limit. A stop
  // or an earlier failed write refuses everything from then on.
  if (failed_ || stopped_ || queue_.size() + in_flight_ + bytes.size() > kPtyInputBound) return fail("failed to write to PTY");
  queue_.append(bytes);
  cv_.notify_one();
  return {};
}

// Drops what is still queued and wakes run(), which leaves at its wait or after the current poll
// slice. It does not wait for the thread to end.
void PtyInput::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  queue_.clear();
  cv_.notify_one();
}

std::size_t PtyInput::queued() {
  std::lock_guard lock(mu_);
  return queue_.size() + in_flight_;
}

// The only writer to the descriptor, which keeps input in the order it was queued. It takes the
// whole queue at once and writes without the lock, so callers of write() are not held up by a slow
// child.
void PtyInput::run() {
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      // chunk is empty here, so the swap also empties the queue. in_flight_ is set under the same
      // lock, so the bytes stay counted in the bound.
      chunk.swap(queue_);
      queue_.clear();
      in_flight_ = chunk.size();
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < chunk.size()) {
      // Waits in slices so that stop() is seen while the child reads nothing.
      pollfd pfd{fd_.get(), POLLOUT, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(kPumpPollSlice.count()));
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (r > 0 && (pfd.revents & (POLLERR | POLLNVAL)))) {
        ok = false;
        break;
      }
      if (r == 0) continue;
      const ssize_t n = ::write(fd_.get(), chunk.data() + done, chunk.size() - done);
      // The descriptor is non-blocking, so a write may take only part of the chunk or nothing.
      // After 4 of 10 bytes, done is 4, in_flight_ is 6 and the loop polls again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
      std::lock_guard lock(mu_);
      in_flight_ -= static_cast<std::size_t>(n);
    }
    chunk.clear();
    if (!ok) {
      std::lock_guard lock(mu_);
      // A failure is final, but the thread does not end here: it goes back to waiting, and as
      // write() now refuses everything, only stop() releases it.
      failed_ = true;
      queue_.clear();
      in_flight_ = 0;
    }
  }
}

// The input thread holds its own pointer to the writer, so dropping the session would not end it;
// stop() does. The test is needed because a moved-from session has no writer.
LiveSession::~LiveSession() {
  if (writer) writer->stop();
}

// ---------------------------------------------------------------------------
// Wiring.

Result<UniqueFd> bind_loopback_listener() {
  // Close-on-exec: another session's tool must never inherit a child's link.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which prepare_loopback_link reads back.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  return fd;
}

// Opens one listener and pairs it with a fresh token and its printable address. The role only
// selects the error text; the socket itself comes from the function passed in.
Result<LoopbackLink> prepare_loopback_link(LinkRole role, const std::function<Result<UniqueFd>()>& bind) {
  const bool state = role == LinkRole::RelayState;
  LoopbackLink link;
  link.token = gb::new_gui_relay_state_token();
  auto fd = bind();
  if (!fd.ok()) return fail(state ? "failed to bind relay state listener" : "failed to bind workspace terminal listener");
  link.listener = std::move(fd).value();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(link.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    return fail(state ? "failed to read relay state listener address"
                      : "failed to read workspace terminal listener address");
  }
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  link.addr = std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
  return link;
}

Result<RelayWiring> prepare_relay_wiring(std::filesystem::path pairing_url_path, std::string sanitized_id,
                                         const std::function<Result<UniqueFd>(LinkRole)>& bind) {
  auto state = prepare_loopback_link(LinkRole::RelayState, [&] { return bind(LinkRole::RelayState); });
  if (!state.ok()) return fail(std::move(state).error());
  // On failure `state` goes out of scope here and closes its listener.
  auto terminal = prepare_loopback_link(LinkRole::WorkspaceTerminal, [&] { return bind(LinkRole::WorkspaceTerminal); });
  if (!terminal.ok()) return fail(std::move(terminal).error());
  // Only the terminal link gets a key besides its token, made by the same generator but as a
  // separate value.
  terminal->key = gb::new_gui_relay_state_token();
  return RelayWiring{std::move(pairing_url_path), std::move(sanitized_id), std::move(state).value(),
                     std::move(terminal).value()};
}

// The environment tells the child which session it belongs to, where to connect and which tokens
// to use.
workspace::PtyEnv relay_child_env(const RelayWiring& wiring) {
  workspace::PtyEnv env{{gb::kEnvSessionId, wiring.session_id},
                        {gb::kEnvStateAddr, wiring.relay_state.addr},
                        {gb::kEnvStateToken, wiring.relay_state.token},
                        {gb::kEnvTerminalAddr, wiring.workspace_terminal.addr},
                        {gb::kEnvTerminalToken, wiring.workspace_terminal.token},
                        {gb::kEnvTerminalKey, wiring.workspace_terminal.key}};
  if (!wiring.language.empty()) env.emplace_back(gb::kEnvLanguage, wiring.language);
  return env;
}

Json relay_state_dto(std::string_view id, const gb::GuiRelayStateSnapshot& snapshot) {
  Json out{{"id", id}, {"revision", snapshot.revision}, {"state", gb::relay_state_name(snapshot.state)}};
  // Values that are not set are left out of the object, not written as null.
  if (snapshot.code) out["code"] = *snapshot.code;
  if (snapshot.retryable) out["retryable"] = *snapshot.retryable;
  if (snapshot.message) out["message"] = *snapshot.message;
  return out;
}

SessionManager::SessionManager(std::shared_ptr<EventSink> sink, ManagerOptions options)
    : sink_(std::move(sink)), options_(std::move(options)) {}

SessionManager::~SessionManager() {
  // Must come before the joins: it clears the live flags, stops the input threads and kills the
  // children, and without that the joins could wait forever.
  close_all();
  std::list<Worker> all;
  {
    std::lock_guard lock(threads_mu_);
    all.swap(threads_);
  }
  for (auto& w : all) w.thread.join();
}

// fetch_add is atomic, so concurrent calls get different ids. A caller may still have chosen the
// same text, such as `s3`, itself; wire_session refuses the later one.
std::string SessionManager::next_session_id() { return "s" + std::to_string(id_counter_.fetch_add(1)); }

bool SessionManager::has_session(const std::string& id) {
  std::lock_guard lock(sessions_mu_);
  return sessions_.contains(id);
}

// The flag is set as the last act of the thread and is shared with its Worker, so reap_threads can
// pick out finished threads without waiting for running ones.
void SessionManager::spawn_thread(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threads_mu_);
  threads_.push_back(Worker{std::thread([body = std::move(body), done] {
                              body();
                              done->store(true);
                            }),
                            done});
}

void SessionManager::reap_threads() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, which moves the node to the other list; stepping on from it
      // afterwards would walk that list instead.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  // Joined outside the lock. These bodies have already returned, so the wait is short.
  for (auto& w : finished) w.thread.join();
}

std::size_t SessionManager::running_threads() {
  reap_threads();
  std::lock_guard lock(threads_mu_);
  return threads_.size();
}

Result<void> SessionManager::wire_session(const std::string& id, const cli::TargetCommand& command,
                                          std::uint16_t rows, std::uint16_t cols, std::optional<RelayWiring> wiring) {
  reap_threads();
  // A second process under one id would run on unseen and its end would
  // mark the newer tab as exited. The id stays reserved until it is filed.
  {
    std::lock_guard lock(sessions_mu_);
    // The test and the reservation share one lock, so of two calls with the same id only one goes
    // on, even though neither is in the map yet.
    if (sessions_.contains(id) || !reserved_.insert(id).second) return fail("session " + id + " already exists");
  }
  // Gives the reservation back on every return, failed or not. It refers to the caller's id, which
  // outlives the call.
  struct Unreserve {
    SessionManager* self;
    const std::string& id;
    ~Unreserve() {
      std::lock_guard lock(self->sessions_mu_);
      self->reserved_.erase(id);
    }
  } unreserve{this, id};

  const workspace::PtyEnv env = wiring ? relay_child_env(*wiring) : workspace::PtyEnv{};
  // Link tokens of this process (if it is itself a child) never reach a local tool.
  const std::span<const char* const> remove =
      wiring ? std::span<const char* const>() : std::span<const char* const>(gb::kLinkEnvVars);
  auto spawned = workspace::PtySession::spawn_with_envs(command, rows, cols, env, remove);
  if (!spawned.ok()) return fail(Error(spawned.error().message));
  workspace::PtySession session = std::move(spawned).value();
  auto writer = session.master.take_writer();
  if (!writer.ok()) return fail("failed to take PTY writer");
  auto reader = session.master.try_clone_reader();
  if (!reader.ok()) return fail("failed to clone PTY reader");
  // Both sides share one open file: non-blocking for the writer's and the
  // pump's time-outs.
  const int fl = ::fcntl(writer->fd(), F_GETFL);
  if (fl >= 0) (void)::fcntl(writer->fd(), F_SETFL, fl | O_NONBLOCK);

  // The duplicate shares the open file and so keeps O_NONBLOCK, while close-on-exec belongs to the
  // new descriptor alone and keeps it out of tools started later.
  UniqueFd writer_fd(::fcntl(writer->fd(), F_DUPFD_CLOEXEC, 0));
  if (!writer_fd.valid()) return fail("failed to take PTY writer");
  // The reader and writer handles taken above are ours: hand over plain descriptors.
  UniqueFd reader_fd(::fcntl(reader->fd(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd.valid()) return fail("failed to clone PTY reader");

  LiveSession live;
  live.writer = std::make_shared<PtyInput>(std::move(writer_fd));
  live.control = std::make_shared<PtyControl>(std::move(session));
  live.flags = std::make_shared<SessionFlags>();
  if (wiring) {
    live.relay_state = std::make_shared<RelayStateHolder>();
    // An initial snapshot lets get_relay_state answer before the child has reported anything.
    live.relay_state->snapshot = gb::GuiRelayStateSnapshot{};
    live.workspace_terminal = std::make_shared<WorkspaceTerminalState>();
    live.workspace_terminal->token = wiring->workspace_terminal.token;
    live.workspace_terminal->key = wiring->workspace_terminal.key;
  }
  // The threads capture shared pointers and copies, not the manager or the map entry, because
  // close_session can remove the entry while they run.
  spawn_thread([input = live.writer] { input->run(); });
  // The pump and the URL poll share this one object, which now owns the callback. A local session
  // has none.
  auto pairing = wiring ? std::make_shared<PairingUrlAgreement>(true, std::move(wiring->on_pairing_url)) : nullptr;
  // std::function needs a copyable callable, but the inputs hold a descriptor that can only be
  // moved. The shared pointer bridges this, and the thread moves the content out when it runs; the
  // listeners below do the same.
  auto pump = std::make_shared<PumpInputs>(
      PumpInputs{id, std::move(reader_fd), live.flags, live.control, wiring.has_value(), sink_, pairing,
                 wiring ? wiring->pairing_url_path : std::filesystem::path()});
  spawn_thread([pump] { run_output_pump(std::move(*pump)); });
  if (wiring) {
    auto state_listener = std::make_shared<UniqueFd>(std::move(wiring->relay_state.listener));
    spawn_thread([id, listener = state_listener, token = wiring->relay_state.token, flags = live.flags,
                  holder = live.relay_state, sink = sink_] {
      RelayStateLines handler(id, token, holder, sink);
      run_line_listener(std::move(*listener), LineListenerLimits{}, flags->live, handler);
    });
    auto terminal_listener = std::make_shared<UniqueFd>(std::move(wiring->workspace_terminal.listener));
    spawn_thread([id, listener = terminal_listener, flags = live.flags, state = live.workspace_terminal,
                  sink = sink_] {
      WorkspaceTerminalLines handler(id, state, sink);
      LineListenerLimits limits;
      limits.line_limit = kWorkspaceTerminalLineLimit;
      run_line_listener(std::move(*listener), limits, flags->live, handler);
    });
    spawn_thread([id, path = wiring->pairing_url_path, flags = live.flags, sink = sink_, pairing,
                  interval = options_.pairing_poll_interval, attempts = options_.pairing_poll_attempts] {
      run_pairing_url_poll(id, path, flags, sink, interval, attempts, pairing);
    });
  }

  // The lock is declared after `unreserve` and so is released first; otherwise that destructor
  // would lock the same mutex again. The id is in the map before its reservation ends, leaving no
  // gap for another call.
  std::lock_guard lock(sessions_mu_);
  sessions_.emplace(id, std::move(live));
  return {};
}

Result<void> SessionManager::write_session(const std::string& id, std::string_view data) {
  std::shared_ptr<PtyInput> input;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return fail("unknown session " + id);
    input = it->second.writer;
  }
  // An unknown id is an error even without data. For a known session empty data succeeds without
  // touching the writer, even one that has failed.
  if (data.empty()) return {};
  return input->write(data);
}

Result<void> SessionManager::resize_session(const std::string& id, std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return fail("unknown session " + id);
  // Runs with the map lock held, so the order is sessions_mu_ first, then the control's own mutex;
  // PtyControl does not take the map lock.
  auto r = it->second.control->resize(rows, cols);
  if (!r.ok()) return fail(Error(r.error().message));
  return {};
}

void SessionManager::close_session(const std::string& id) {
  std::optional<LiveSession> removed;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // Moved out so that the kill runs without the map lock. When `removed` goes out of scope, the
    // session's destructor stops the input thread.
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  // Both flags are set before the kill, and closed before live, so a thread that sees live cleared
  // here can already tell that the end was asked for.
  removed->flags->closed.store(true);
  removed->flags->live.store(false);
  (void)removed->control->kill();
}

void SessionManager::close_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessions_mu_);
    // The ids are copied because close_session takes the same mutex and erases from this map. An
    // id closed in the meantime is simply ignored.
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) close_session(id);
}

std::optional<Json> SessionManager::get_relay_state(const std::string& id) {
  std::shared_ptr<RelayStateHolder> holder;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.relay_state) return std::nullopt;
    // Copying the pointer allows the map lock to be dropped before the holder's own mutex is
    // taken.
    holder = it->second.relay_state;
  }
  std::lock_guard lock(holder->mu);
  if (!holder->snapshot) return std::nullopt;
  return relay_state_dto(id, *holder->snapshot);
}

Result<std::shared_ptr<WorkspaceTerminalState>> SessionManager::workspace_state(const std::string& id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.workspace_terminal) {
    return fail("session " + id + " has no workspace terminal bridge");
  }
  // The shared pointer keeps the state usable for the caller even if the session is closed right
  // after.
  return it->second.workspace_terminal;
}

Result<void> SessionManager::send_workspace_terminal_command(const std::string& id,
                                                             const gb::GuiWorkspaceTerminalCommand& command) {
  auto state = NIMBOLUX_TRY(workspace_state(id));
  std::shared_ptr<LinkWriter> writer;
  std::string token;
  {
    std::lock_guard lock(state->mu);
    if (!state->writer) return fail("workspace terminal bridge is not ready");
    // Copied under the state's lock, so the link object stays alive during the write even if the
    // listener clears the writer.
    writer = state->writer;
    token = state->token;
  }
  // Input goes in pieces well below the child's line limit, each encoded
  // just before it is written.
  std::vector<gb::GuiWorkspaceTerminalCommand> pieces;
  const auto* input = std::get_if<gb::GuiWorkspaceTerminalCommand::Input>(&command.value);
  // With a piece size of P, an input of 2P + 1 bytes goes out as P, P and 1. Input of up to P
  // bytes, including none, is sent as one message, as are the other commands.
  if (input != nullptr && input->bytes.size() > kWorkspaceTerminalInputPiece) {
    for (std::size_t at = 0; at < input->bytes.size(); at += kWorkspaceTerminalInputPiece) {
      const std::size_t n = std::min(kWorkspaceTerminalInputPiece, input->bytes.size() - at);
      pieces.push_back({gb::GuiWorkspaceTerminalCommand::Input{
          gb::Bytes(input->bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    input->bytes.begin() + static_cast<std::ptrdiff_t>(at + n))}});
    }
  } else {
    pieces.push_back(command);
  }
  // Written outside the state's lock and with a stall bound: a child that
  // stops reading costs this command two seconds, never the listener or
  // another session.
  std::lock_guard wlock(writer->mu);
  // The writer's lock is held over all the pieces, so another command cannot land in the middle of
  // a long input.
  for (const auto& piece : pieces) {
    auto line = gb::encode_gui_workspace_terminal_line(token, gb::GuiWorkspaceTerminalMessage{piece});
    if (!line.ok()) return fail("failed to encode workspace terminal command");
    // Part of a line may already have been sent, after which the child could not find the start of
    // the next one, so the link is ended, not reused.
    if (!send_all_within(writer->fd.get(), *line, kWorkspaceCommandWriteBound)) {
      ::shutdown(writer->fd.get(), SHUT_RDWR);  // the listener sees the end and clears the writer
      return fail("failed to write workspace terminal command");
    }
  }
  return {};
}

Result<Json> SessionManager::attach_workspace_terminal(const std::string& id) {
  // The command only has to be written; no reply is awaited, so the state read below may not yet
  // reflect the attach. A bridge that is not ready fails here.
  NIMBOLUX_CHECK(send_workspace_terminal_command(id, gb::GuiWorkspaceTerminalCommand{gb::GuiWorkspaceTerminalCommand::Attach{}}));
  auto state = NIMBOLUX_TRY(workspace_state(id));
  // Output and its sequence number are read under one lock and so belong together.
  std::lock_guard lock(state->mu);
  Json out;
  // Can be false even after a successful send, if the link ended in between.
  out["available"] = state->writer != nullptr;
  out["shell_id"] = state->shell_id ? Json(*state->shell_id) : Json(nullptr);
  out["data"] = bytes_json(state->output);
  out["last_output_seq"] = state->output_seq;
  out["exited"] = state->exited;
  out["exit_code"] = state->exit_code ? Json(*state->exit_code) : Json(nullptr);
  return out;
}

}  // namespace nimbolux::desktop
