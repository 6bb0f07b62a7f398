/*
 * Runs the background loops of a session and turns what arrives from its terminal, a file and a
 * socket listener into events for the page. The output pump forwards terminal bytes and scans them
 * for a pairing URL while the file poll looks for one on disk; both report to a shared
 * PairingUrlAgreement, which releases a URL at most once and withholds it when the two differ. The
 * line listener keeps new connections waiting until a line passes the handler's vet, then serves
 * them one at a time through open, line and close. The line handlers change shared state under its
 * mutex and emit after releasing it. When terminal output ends, the pump clears the live flag,
 * which stops the file poll, and then reports the exit.
 */
#include "session_threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <thread>
#include <vector>

#include "nimbolux/protocol/utf8_text.hpp"

namespace nimbolux::desktop {
namespace gb = cli::gui_bridge;
namespace text = protocol::text;
using Clock = std::chrono::steady_clock;
using workspace::UniqueFd;

// Swallows whatever the sink throws, so callers need no guard of their own and the clean-up that
// follows an event still runs.
void emit_event(EventSink& sink, std::string_view name, const Json& payload) {
  try {
    sink.emit(name, payload);
  } catch (...) {
    // A page that cannot take the event misses it; the session goes on.
  }
}

// ---------------------------------------------------------------------------
// Pairing URL in the output.

std::optional<std::string> PairingScanner::feed(std::span<const std::uint8_t> bytes) {
  if (!active_) return std::nullopt;
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Each pass consumes one complete sequence. One that fails the checks below is dropped and the
  // search goes on in the rest, so a bad sequence does not hide a good one in the same chunk.
  for (;;) {
    const auto start = buffer_.find(kPairingSequenceStart);
    if (start == std::string::npos) break;
    const auto from = start + kPairingSequenceStart.size();
    const auto end = buffer_.find('\a', from);
    // The erase puts the start marker at index 0, so the next call finds it again and only the
    // terminator is still awaited.
    if (end == std::string::npos) {
      // Incomplete: later output completes it, unless it grows past any URL.
      if (buffer_.size() - start > kPairingScanTrim) buffer_.clear();
      else buffer_.erase(0, start);
      return std::nullopt;
    }
    std::string url = buffer_.substr(from, end - from);
    buffer_.erase(0, end + 1);
    // Rejects spaces and control bytes. The cast matters where char is signed: 0xC3 would
    // otherwise be negative and count as <= 0x20. Bytes from 0x80 up pass here and are left to the
    // UTF-8 check.
    const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
      const auto b = static_cast<std::uint8_t>(c);
      return b <= 0x20 || b == 0x7F;
    });
    if (plain && url.starts_with(kPairingPrefix) && text::is_valid_utf8(url)) {
      active_ = false;
      // Swapping with a temporary gives the memory back, which clear() need not do; the scanner
      // takes no more input after this.
      std::string().swap(buffer_);
      return url;
    }
  }
  // Keep only what could begin the sequence.
  const std::size_t keep = kPairingSequenceStart.size() - 1;
  if (buffer_.size() > keep) buffer_.erase(0, buffer_.size() - keep);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Agreement of the two discoverers.

std::optional<std::string> PairingUrlAgreement::settle_locked(std::optional<std::string> url) {
  // The caller holds mu_. An empty url settles the matter too: nothing will be shown, and later
  // reports return nothing.
  settled_ = true;
  return url;
}

// Returns a URL only in the call that settles the matter; the caller must then show it. If output
// reports A and the file then reports A, the second call returns A. If the file reports B instead,
// the second call returns nothing and the conflict is final.
std::optional<std::string> PairingUrlAgreement::report(Source source, std::string url,
                                                       std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto& mine = source == Source::output ? output_ : file_;
  const auto& other = source == Source::output ? file_ : output_;
  const bool other_done = source == Source::output ? file_done_ : output_done_;
  // Checked before settled_, so a source that changes its URL later still marks a conflict, even
  // after one has been released.
  if (mine && mine->url != url) conflict_ = true;
  // Only the first sighting is stored. Repeats of the same URL leave its time alone, so they do
  // not prolong the wait in release_waiting.
  if (!mine) mine = Seen{std::move(url), now};
  if (settled_) return std::nullopt;
  if (conflict_ || (other && other->url != mine->url)) {
    conflict_ = true;
    return settle_locked(std::nullopt);
  }
  // Either the other source agrees or it has ended and can no longer object. Otherwise the URL
  // waits for the other source or for release_waiting.
  if (other || other_done) return settle_locked(mine->url);
  return std::nullopt;
}

std::optional<std::string> PairingUrlAgreement::release_waiting(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (settled_) return std::nullopt;
  // While unsettled, at most one of the two is set, because report settles as soon as it sees
  // both. The order of this loop therefore does not decide which URL wins.
  for (const auto* seen : {&output_, &file_}) {
    if (*seen && now - (*seen)->at >= kPairingAgreementWait) return settle_locked((*seen)->url);
  }
  return std::nullopt;
}

// Marks the source as finished and releases what the other one was waiting with. A URL from the
// ended source itself stays waiting, since the other may still contradict it.
std::optional<std::string> PairingUrlAgreement::source_ended(Source source) {
  std::lock_guard lock(mu_);
  (source == Source::output ? output_done_ : file_done_) = true;
  if (settled_) return std::nullopt;
  const auto& other = source == Source::output ? file_ : output_;
  if (other) return settle_locked(other->url);
  return std::nullopt;
}

bool PairingUrlAgreement::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

void PairingUrlAgreement::shown() {
  std::function<void()> once;
  {
    std::lock_guard lock(mu_);
    // Taking the callback out under the lock makes it run at most once, even with two threads
    // here. Calling it after the lock is released lets it use this object without blocking on mu_.
    once.swap(on_shown_);
  }
  if (once) once();
}

bool PairingUrlAgreement::conflicting() const {
  std::lock_guard lock(mu_);
  return conflict_;
}

// ---------------------------------------------------------------------------
// Output pump.

namespace {

// After its output ended the child may still be on its way out; a code read
// too early would make a failed tool look like one that succeeded.
std::optional<std::int32_t> wait_for_exit_code(SessionControl& control) {
  const auto deadline = Clock::now() + kExitCodeWait;
  for (;;) {
    // The code is asked for before the deadline is checked, so there is a last look after the
    // final sleep. An empty result means the code stayed unknown for the whole wait.
    if (auto code = control.exit_code()) return code;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void run_output_pump(PumpInputs in) {
  std::vector<std::uint8_t> buf(kPumpReadBytes);
  PairingScanner scanner(in.relay);
  std::optional<Clock::time_point> give_up;
  for (;;) {
    // Closing does not stop the pump at once: it opens a fixed window in which output still in the
    // terminal is delivered. The window is set once and checked on every pass, so a child that
    // keeps writing cannot extend it.
    if (!give_up && in.flags->closed.load()) give_up = Clock::now() + kPumpDrainAfterClose;
    if (give_up && Clock::now() >= *give_up) break;
    pollfd pfd{in.reader.get(), POLLIN, 0};
    // The short slice lets a quiet terminal notice the closed flag. The returned events are not
    // examined; on a hang-up or error the read below tells how to go on.
    const int ready = ::poll(&pfd, 1, static_cast<int>(kPumpPollSlice.count()));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = ::read(in.reader.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO: every holder of the terminal's other side is gone
    const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
    if (scanner.active()) {
      if (auto url = scanner.feed(got)) {
        // The agreement may answer with nothing, which empties url and skips both steps below.
        // Without an agreement the scanner's URL is shown as it is.
        if (in.pairing) url = in.pairing->report(PairingUrlAgreement::Source::output, std::move(*url));
        if (url && in.pairing) in.pairing->shown();
        if (url) emit_event(*in.sink, kEventPairing, Json{{"id", in.id}, {"url", *url}});
      }
    }
    try {
      in.sink->emit_output(in.id, got);
    } catch (...) {
      // As for any event: the page misses it, the session goes on.
    }
  }
  if (in.pairing) {
    // No more output can contradict the file, so a URL waiting from there is released now, before
    // live is cleared and the file poll stops.
    if (auto url = in.pairing->source_ended(PairingUrlAgreement::Source::output)) {
      in.pairing->shown();
      emit_event(*in.sink, kEventPairing, Json{{"id", in.id}, {"url", *url}});
    }
  }
  in.flags->live.store(false);
  // Closing our side lets a hang-up reach processes that still hold the terminal.
  in.reader = UniqueFd();
  // Must come after the reader is closed, or a child that exits only on the hang-up would use up
  // the whole wait, and before control is released.
  const auto code = wait_for_exit_code(*in.control);
  in.control.reset();
  // The child is gone, killed perhaps before it could remove its pairing-URL
  // file: the token in it must not outlive the session.
  if (!in.pairing_url_path.empty()) {
    // The error_code overload keeps a failed removal from throwing, which would skip the exit
    // event below.
    std::error_code ignored;
    std::filesystem::remove(in.pairing_url_path, ignored);
  }
  Json status{{"id", in.id}, {"state", "exited"}};
  // The key is left out when the code stayed unknown, so the page can tell that apart from exit
  // code 0.
  if (code) status["code"] = *code;
  emit_event(*in.sink, kEventStatus, status);
}

// ---------------------------------------------------------------------------
// Pairing-URL file poll.

std::optional<std::string> read_pairing_url_file(const std::filesystem::path& path) {
  // The folder may come with a foreign repository: a link or a huge file is not ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // O_NOFOLLOW makes the open fail on a symbolic link as last path component. O_NONBLOCK keeps it
  // from waiting on a FIFO that has no writer; the S_ISREG check then turns the FIFO away.
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  // Asks the open descriptor, not the path, so the check holds for the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kPairingFileMaxBytes) return std::nullopt;
  // One byte more than allowed, to notice a file that grew after fstat: with a maximum of 100, a
  // read total of 101 is refused instead of being cut to 100.
  std::string content(kPairingFileMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kPairingFileMaxBytes) return std::nullopt;
  content.resize(got);
  if (!text::is_valid_utf8(content)) return std::nullopt;
  const std::string_view url = text::trim_unicode_space(content);
  if (url.size() < kPairingPrefix.size() || !url.starts_with(kPairingPrefix)) return std::nullopt;
  return std::string(url);
}

void run_pairing_url_poll(std::string id, std::filesystem::path path, std::shared_ptr<SessionFlags> flags,
                          std::shared_ptr<EventSink> sink, std::chrono::milliseconds interval, int attempts,
                          std::shared_ptr<PairingUrlAgreement> pairing) {
  using Source = PairingUrlAgreement::Source;
  // Calls shown() before emitting, in the same order as the output pump. An empty url does
  // nothing, so the agreement's answers can be passed straight in.
  const auto show = [&](const std::optional<std::string>& url) {
    if (!url) return;
    if (pairing) pairing->shown();
    emit_event(*sink, kEventPairing, Json{{"id", id}, {"url", *url}});
  };
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!flags->live.load()) return;
    if (auto url = read_pairing_url_file(path)) {
      if (!pairing) {
        show(url);
        return;
      }
      // The file is read again on later rounds until the matter is settled. The same URL changes
      // nothing, a different one is a conflict.
      show(pairing->report(Source::file, std::move(*url)));
    }
    if (pairing) {
      // The output pump does not look at the waiting time itself, so a URL from the output also
      // depends on this call when the file never has one.
      show(pairing->release_waiting());
      // Settled may also mean a conflict, or that the pump has shown the URL; in each case there
      // is nothing left to poll for.
      if (pairing->settled()) return;
    }
    // Sleep in slices so that a closed session does not keep the thread.
    const auto until = Clock::now() + interval;
    while (Clock::now() < until) {
      if (!flags->live.load()) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
  }
  // Reached only when the attempts run out. A URL waiting from the output is released now, and one
  // found there later settles at once.
  if (pairing) show(pairing->source_ended(Source::file));
}

// ---------------------------------------------------------------------------
// Loopback line listener.

namespace {

// A connection that has not shown the link's token yet. It waits beside the
// others, never in the one slot, so a silent one delays nobody.
struct UnprovenLink {
  UniqueFd fd;
  // Set at accept and not moved by incoming data, so a peer that sends a byte now and then is
  // still dropped in time.
  Clock::time_point deadline;
  std::string line;  // an unfinished line
};

// A connection whose line carried the token, waiting for the slot.
struct ProvenLink {
  UniqueFd fd;
  std::string first;   // the line that carried the token
  std::string unread;  // what came after it
};

constexpr std::size_t kMaxUnprovenLinks = 64;    // past it the oldest is dropped
constexpr std::size_t kAcceptsPerRound = 8;      // then the waiting ones are read
constexpr std::size_t kUnprovenLineLimit = kRelayStateLineLimit;

enum class LineStep { Continue, Stop, Close };

// Appends chunk to `line`, calling on_line with each complete line until it
// answers Stop (chunk then holds the rest) or Close. Close too when a line is
// longer than `limit` (newline included) or not UTF-8.
template <class OnLine>
LineStep feed_lines(std::string& line, std::string_view& chunk, std::size_t limit, OnLine&& on_line) {
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
    line.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    // An unfinished line of exactly `limit` bytes is already too long, as its newline would not
    // fit. With a limit of 4, "abc\n" passes, while "abcd" closes without waiting for more.
    if (nl == std::string_view::npos) return line.size() >= limit ? LineStep::Close : LineStep::Continue;
    // UTF-8 is checked on whole lines only, because a chunk may end in the middle of a character.
    // With "ab" held and the chunk "c\nde", on_line gets "abc\n" and "de" stays for the next call.
    if (line.size() > limit || !text::is_valid_utf8(line)) return LineStep::Close;
    const LineStep step = on_line(std::string_view(line));
    if (step == LineStep::Stop) return step;  // the caller takes the line
    line.clear();
    if (step == LineStep::Close) return step;
  }
  return LineStep::Continue;
}

// Reads what is there without blocking; 0 at the end or on an error, -1 when nothing is waiting.
ssize_t read_waiting(int fd, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

// The connection in the slot: its lines go to the handler.
class ServedLink {
 public:
  ServedLink(LineHandler& handler, std::size_t limit) : handler_(handler), limit_(limit) {}
  // Gives an opened handler its close() on every way out of the listener, so the handler must
  // outlive this object.
  ~ServedLink() { end(); }
  bool active() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  void take(ProvenLink link) {
    // When the handler refuses, `link` closes the connection on return and the handler's close()
    // is not called. Otherwise the order is open, the line with the token, then the bytes that
    // followed it, as the peer sent them.
    if (!handler_.open(link.fd.get())) return;
    fd_ = std::move(link.fd);
    if (handler_.line(link.first) == LineVerdict::Close) {
      end();
      return;
    }
    feed(link.unread);
  }

  // False once the connection is over.
  bool feed(std::string_view chunk) {
    if (!active()) return false;
    const LineStep step = feed_lines(line_, chunk, limit_, [&](std::string_view l) {
      return handler_.line(l) == LineVerdict::Close ? LineStep::Close : LineStep::Continue;
    });
    if (step == LineStep::Close) end();
    return active();
  }

  void end() {
    if (!active()) return;
    // The handler is told while the descriptor is still open, so its number cannot yet have been
    // reused.
    handler_.close();
    fd_ = UniqueFd();
    line_.clear();
  }

 private:
  LineHandler& handler_;
  std::size_t limit_;
  UniqueFd fd_;
  std::string line_;
};

}  // namespace

void run_line_listener(UniqueFd listener, const LineListenerLimits& limits, const std::atomic<bool>& live,
                       LineHandler& handler) {
  const int flags = ::fcntl(listener.get(), F_GETFL);
  // Without O_NONBLOCK the accept loop below would block once the queue is empty, and nobody would
  // be served until the next connection.
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  std::vector<char> buf(kListenerReadBytes);
  std::deque<UnprovenLink> unproven;
  std::deque<ProvenLink> proven;
  ServedLink served(handler, limits.line_limit);
  const std::size_t first_limit = std::min(limits.line_limit, kUnprovenLineLimit);
  std::vector<pollfd> fds;
  while (live.load()) {
    // Goes on until a connection stays open, since the handler may refuse one or close it on its
    // first lines.
    while (!served.active() && !proven.empty()) {
      ProvenLink next = std::move(proven.front());
      proven.pop_front();
      served.take(std::move(next));
    }
    // Listener, the served connection, then every unproven one.
    fds.clear();
    fds.push_back({listener.get(), POLLIN, 0});
    // poll ignores a negative descriptor and reports no events for it, so the slot keeps index 1
    // and unproven connection i is always at i + 2.
    fds.push_back({served.active() ? served.fd() : -1, POLLIN, 0});
    auto wait = limits.receive_timeout;
    const auto now = Clock::now();
    for (const auto& u : unproven) {
      fds.push_back({u.fd.get(), POLLIN, 0});
      // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
      // deadline. The wait starts at receive_timeout, which bounds how long a cleared live flag
      // goes unnoticed on a quiet listener.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(u.deadline - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    // After EINTR the loop goes on with ready below zero; the checks on ready then skip all
    // descriptors, and only deadlines are handled.
    if (ready < 0 && errno != EINTR) return;

    if (ready > 0 && fds[1].revents != 0) {
      const ssize_t n = read_waiting(served.fd(), buf);
      if (n == 0) served.end();
      if (n > 0) served.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // The unproven ones: a line with the token moves on, a wrong token or the end closes.
    for (std::size_t i = 0; ready > 0 && i < unproven.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      UnprovenLink& u = unproven[i];
      const ssize_t n = read_waiting(u.fd.get(), buf);
      if (n < 0) continue;
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      const LineStep step = n == 0 ? LineStep::Close : feed_lines(u.line, chunk, first_limit, [&](std::string_view l) {
        // A challenge is answered before the peer has shown the token. The connection stays
        // unproven and its deadline is unchanged.
        if (auto reply = handler.reply(l)) {
          return send_all_within(u.fd.get(), *reply, limits.receive_timeout) ? LineStep::Continue : LineStep::Close;
        }
        switch (handler.vet(l)) {
          case LineVerdict::Accepted: return LineStep::Stop;
          case LineVerdict::Close: return LineStep::Close;
          case LineVerdict::Ignored: break;
        }
        return LineStep::Continue;
      });
      // The rest of the chunk is copied because it points into buf, which the next read
      // overwrites.
      if (step == LineStep::Stop) proven.push_back({std::move(u.fd), std::move(u.line), std::string(chunk)});
      if (step != LineStep::Continue) u.fd = UniqueFd();
    }
    const auto after = Clock::now();
    std::erase_if(unproven, [&](const UnprovenLink& u) { return !u.fd.valid() || after >= u.deadline; });

    // New connections come last because fds was built for the old list; adding or dropping entries
    // earlier would break the i + 2 mapping.
    if (ready > 0 && fds[0].revents != 0) {
      for (std::size_t k = 0; k < kAcceptsPerRound; ++k) {
        // The descriptor is left in blocking mode, as accept4 on Linux does not pass on
        // O_NONBLOCK. Reads and sends on it therefore ask for MSG_DONTWAIT themselves.
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors and the like: give the others a moment.
          std::this_thread::sleep_for(limits.accept_pause);
          break;
        }
        if (unproven.size() >= kMaxUnprovenLinks) unproven.pop_front();
        unproven.push_back({std::move(conn), after + limits.first_token_within, {}});
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Relay-state lines.

LineVerdict RelayStateLines::vet(std::string_view line) {
  // A line that does not decode is ignored and the peer may try again; one that decodes with a
  // wrong token ends the connection.
  auto decoded = gb::decode_gui_relay_state_line(line);
  if (!decoded.ok()) return LineVerdict::Ignored;
  return gb::link_tokens_equal(decoded->token, token_) ? LineVerdict::Accepted : LineVerdict::Close;
}

LineVerdict RelayStateLines::line(std::string_view line) {
  auto decoded = gb::decode_gui_relay_state_line(line);
  if (!decoded.ok()) return LineVerdict::Ignored;
  if (!gb::link_tokens_equal(decoded->token, token_)) return LineVerdict::Close;
  gb::GuiRelayStateSnapshot copy;
  {
    std::lock_guard lock(holder_->mu);
    // Revisions must rise. With 5 stored, an incoming 5 or 4 is accepted but changes nothing and
    // emits nothing, while 6 replaces it.
    if (holder_->snapshot && holder_->snapshot->revision >= decoded->snapshot.revision) {
      return LineVerdict::Accepted;
    }
    holder_->snapshot = decoded->snapshot;
    // Copied under the lock so that the event can be built and emitted without holding it.
    copy = *holder_->snapshot;
  }
  emit_event(*sink_, kEventRelay, relay_state_dto(id_, copy));
  return LineVerdict::Accepted;
}

// ---------------------------------------------------------------------------
// Shared-shell lines.

std::optional<Json> apply_workspace_terminal_event(WorkspaceTerminalState& state, std::string_view id,
                                                   const gb::GuiWorkspaceTerminalEvent& event,
                                                   std::uint64_t connection,
                                                   const std::function<std::shared_ptr<LinkWriter>()>& make_writer) {
  using E = gb::GuiWorkspaceTerminalEvent;
  // Works on `state` without locking; WorkspaceTerminalLines::line calls it with the state's mutex
  // held. An empty result means there is nothing to tell the page.
  Json out{{"id", id}};
  if (std::holds_alternative<E::Ready>(event.value)) {
    // The old writer goes first, so if no new one can be made the state has none, rather than one
    // for an earlier connection. The ready event is sent either way.
    state.writer.reset();
    state.writer_connection.reset();
    if (auto writer = make_writer()) {
      state.writer = std::move(writer);
      state.writer_connection = connection;
    }
    out["kind"] = "ready";
    if (state.shell_id) out["shell_id"] = *state.shell_id;
    return out;
  }
  if (const auto* started = std::get_if<E::Started>(&event.value)) {
    state.shell_id = started->shell_id;
    // A new shell starts with empty output, but output_seq runs on, so its numbers do not start
    // over with the shell.
    state.output.clear();
    state.exited = false;
    state.exit_code.reset();
    out["kind"] = "started";
    out["shell_id"] = started->shell_id;
    return out;
  }
  if (const auto* output = std::get_if<E::Output>(&event.value)) {
    if (!state.shell_id || *state.shell_id != output->shell_id) return std::nullopt;
    // Stops at the maximum instead of wrapping to 0, so the number never goes down.
    if (state.output_seq != UINT64_MAX) ++state.output_seq;
    state.output.insert(state.output.end(), output->bytes.begin(), output->bytes.end());
    // Keeps the newest bytes: with a limit of 10 and 12 held, the first 2 go. The event below
    // still carries the whole new piece, not the kept tail.
    if (state.output.size() > kWorkspaceTerminalOutputKeep) {
      state.output.erase(state.output.begin(),
                         state.output.begin() + static_cast<std::ptrdiff_t>(state.output.size() -
                                                                             kWorkspaceTerminalOutputKeep));
    }
    out["kind"] = "output";
    out["shell_id"] = output->shell_id;
    out["data"] = bytes_json(output->bytes);
    out["output_seq"] = state.output_seq;
    return out;
  }
  if (const auto* exit = std::get_if<E::Exit>(&event.value)) {
    if (!state.shell_id || *state.shell_id != exit->shell_id) return std::nullopt;
    state.exited = true;
    state.exit_code = exit->code;
    out["kind"] = "exit";
    out["shell_id"] = exit->shell_id;
    if (exit->code) out["code"] = *exit->code;
    return out;
  }
  return std::nullopt;  // heartbeat
}

bool WorkspaceTerminalLines::open(int fd) {
  // A duplicate of its own, from which line() can later make a writer; the listener's descriptor
  // stays with the listener.
  second_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!second_.valid()) return false;
  std::lock_guard lock(state_->mu);
  // The token is fixed for the connection here. Later lines are compared with this copy, while vet
  // uses whatever the state holds at that time.
  token_ = state_->token;
  connection_ = state_->next_connection;
  if (state_->next_connection != UINT64_MAX) ++state_->next_connection;
  return true;
}

// An empty result means the line is no challenge, and the listener then hands it to vet.
std::optional<std::string> WorkspaceTerminalLines::reply(std::string_view line) {
  const auto challenge = gb::decode_shared_shell_challenge(line);
  if (!challenge) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return gb::shared_shell_proof_line(state_->key, *challenge);
}

LineVerdict WorkspaceTerminalLines::vet(std::string_view line) {
  auto decoded = gb::decode_gui_workspace_terminal_line(line);
  if (!decoded.ok()) return LineVerdict::Ignored;
  std::lock_guard lock(state_->mu);
  return gb::link_tokens_equal(decoded->token, state_->token) ? LineVerdict::Accepted : LineVerdict::Close;
}

LineVerdict WorkspaceTerminalLines::line(std::string_view line) {
  auto decoded = gb::decode_gui_workspace_terminal_line(line);
  if (!decoded.ok()) return LineVerdict::Ignored;
  if (!gb::link_tokens_equal(decoded->token, token_)) return LineVerdict::Close;
  const auto* event = std::get_if<gb::GuiWorkspaceTerminalEvent>(&decoded->message.value);
  if (event == nullptr) return LineVerdict::Accepted;  // a command line from the child
  std::optional<Json> payload;
  {
    std::lock_guard lock(state_->mu);
    // Runs with the state's mutex held, so it must not lock it again. The writer gets a further
    // duplicate, which stays open after second_ is closed for as long as someone holds the writer.
    payload = apply_workspace_terminal_event(*state_, id_, *event, connection_, [this] {
      UniqueFd dup(::fcntl(second_.get(), F_DUPFD_CLOEXEC, 0));
      if (!dup.valid()) return std::shared_ptr<LinkWriter>();
      auto writer = std::make_shared<LinkWriter>();
      writer->fd = std::move(dup);
      return writer;
    });
  }
  if (payload) emit_event(*sink_, kEventWorkspaceTerminal, *payload);
  return LineVerdict::Accepted;
}

void WorkspaceTerminalLines::close() {
  {
    std::lock_guard lock(state_->mu);
    // Removes the writer only if this connection installed it: closing connection 3 leaves a
    // writer of connection 4 in place.
    if (state_->writer_connection == connection_) {
      state_->writer.reset();
      state_->writer_connection.reset();
    }
  }
  second_ = UniqueFd();
}

// The limit is on each stall, not on the whole transfer: with 2 s, three parts that each go out
// after 1.5 s succeed although they take 4.5 s. On false, part of the data may already have been
// sent.
bool send_all_within(int fd, std::string_view data, std::chrono::milliseconds stall_limit) {
  std::size_t done = 0;
  auto deadline = Clock::now() + stall_limit;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      deadline = Clock::now() + stall_limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    // The added millisecond makes up for the truncation above: 3.7 ms left becomes 3, and waiting
    // 4 passes the deadline instead of waking just before it. A timeout is no failure; send is
    // simply tried again.
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 100)));
    if (r < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace nimbolux::desktop
