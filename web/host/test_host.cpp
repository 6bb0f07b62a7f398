// Test-only host of the desktop page (never shipped): serves the embedded page over HTTP on
// 127.0.0.1 with the same headers as the window, and carries the page's native calls over a
// WebSocket that needs the token printed at start-up and the host's own Origin. Application
// commands go to the application's own dispatcher; only what would leave the machine is a
// stand-in (standins.hpp).
// Prints one line "http://127.0.0.1:<port>/#token=<token>" and serves until stdin closes; --help
// prints its usage.
#include <utility>  // before Asio with GCC 12
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string_view>
#include <thread>

#include "nimbolux/desktop/embedded_assets.hpp"
#include "nimbolux/desktop/events.hpp"
#include "nimbolux/desktop/dispatcher.hpp"
#include "nimbolux/desktop/session_manager.hpp"
#include "nimbolux/desktop/permissions.hpp"
#include "standins.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace nimbolux;

namespace {

// Serves the page and the test driver's control calls over blocking HTTP, one thread per
// connection, until a request upgrades to a WebSocket. The socket then moves into a Peer, whose
// reads and writes run on the io_context that main drives. Each command goes from the Peer to the
// hub's one-thread pool, and its answer comes back through Peer::send, which posts to the Peer's
// own executor. Events take the same way out to every connected Peer. Main must fill in the hub's
// token, origin and services before it starts accepting, since connection threads read them
// without a lock.
class Hub;

// Stays alive through the shared_from_this copies held by its pending handlers and unanswered
// commands; the hub keeps only a weak pointer. It must therefore be created by make_shared, and it
// goes away once its read loop, writes and answers are done.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(tcp::socket s, Hub& hub) : ws_(std::move(s)), hub_(hub) {}
  void start(http::request<http::string_body> req);
  // Callable from any thread: the post moves the text to the socket's executor, where queue_ is
  // used without a lock.
  void send(std::string text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
      self->queue_.push_back(std::move(t));
      // A text stays at the front until its write completes, so size 1 means nothing is in flight.
      // Two quick sends: the first makes the size 1 and starts writing, the second makes it 2 and
      // waits for the first one's completion. A WebSocket stream allows one outstanding write at a
      // time.
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void read_next();
  void write_next() {
    ws_.text(true);
    // The buffer only points into the front string, which must stay in place until the handler
    // pops it; push_back on a deque does not move existing elements. After an error the front is
    // kept, so later sends queue up without starting another write.
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

// Called from several threads: the serial pool, HTTP connections, updater runs and the runtime.
// What is set up before the first accept is read freely; what changes later is behind mutex_.
class Hub : public testhost::CallRecorder {
 public:
  // The payload already serialised, so the session manager's key order reaches the page unchanged.
  void emit_text(std::string_view event, const std::string& payload) {
    // The payload is spliced in as it is and must already be valid JSON; only the event name is
    // quoted and escaped here. Event "x" with payload [1] gives {"event":"x","payload":[1]}.
    const std::string text = "{\"event\":" + json(event).dump() + ",\"payload\":" + payload + "}";
    std::lock_guard lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (auto p = it->lock()) {
        // Only posts the text, so holding the lock here does not wait for a slow connection.
        p->send(text);
        ++it;
      } else {
        // Peers whose connection has ended are dropped here, at the next event, rather than when
        // they close.
        it = peers_.erase(it);
      }
    }
  }
  void record(std::string_view name, const json& args) override {
    std::lock_guard lock(mutex_);
    log_.push_back(json{{"name", name}, {"args", args}});
  }
  void add(const std::shared_ptr<Peer>& p) {
    std::lock_guard lock(mutex_);
    peers_.push_back(p);
  }
  // Every call as it arrived, then what the recording opener was asked to open.
  json log() {
    json out;
    {
      std::lock_guard lock(mutex_);
      // Copies under the lock, so the opener is asked after the lock is released and the caller
      // gets a snapshot.
      out = log_;
    }
    for (const auto& url : opener.opened()) out.push_back(json{{"name", "opener:url"}, {"args", {{"url", url}}}});
    return out;
  }

  // Shell operations pass the grant table; application commands go to the application's dispatcher.
  // Runs on the serial thread, which plays the window's main thread: main-thread commands have
  // answered when this returns, tasks answer later from the runtime.
  void dispatch(const std::string& cmd, const json& args, const desktop::Respond& respond) {
    if (desktop::is_shell_operation(cmd)) {
      if (!desktop::admit_shell_operation({"main", true, cmd})) {
        record("refused:" + cmd, args);
        return respond(desktop::CommandAnswer::reject(cmd + " not allowed"));
      }
      // Recorded before it is answered, so a driver that has seen the answer finds the call in the
      // log.
      record(cmd, args);
      if (real_update && cmd.starts_with("plugin:updater|")) return run_real_update(cmd, respond);
      if (cmd == "plugin:updater|download_and_install") {
        const auto script = testhost::scripted_update();
        // Progress is queued ahead of the answer, and a scripted install error follows all of its
        // progress events.
        for (const auto& event : script.progress) emit_text("updater://progress", event.dump());
        if (script.install_error) return respond(desktop::CommandAnswer::reject(*script.install_error));
        return respond(desktop::CommandAnswer::resolve(desktop::Json(nullptr)));
      }
      return respond(testhost::answer_shell_operation(cmd, args, opener, save_grants));
    }
    record(cmd, args);
    if (!desktop::dispatch_command(services, cmd, desktop::CommandPayload::json(args), respond))
      respond(desktop::CommandAnswer::reject(desktop::command_not_found(cmd)));
  }

  // The desktop's own updater against a test's loopback manifest: off the serial thread, as the window
  // runs it as a task; its progress reaches the page as the window's events do.
  void run_real_update(const std::string& cmd, const desktop::Respond& respond) {
    // The command and responder are copied because the thread outlives this call; the hub itself
    // lives until the process exits.
    std::thread([this, cmd, respond] {
      if (cmd == "plugin:updater|check") {
        auto found = desktop::check_for_update(real_update->settings);
        if (!found.ok()) return respond(desktop::CommandAnswer::reject(found.error().message));
        std::lock_guard lock(mutex_);
        // A check that finds nothing stores the empty value too, so it clears an earlier find and
        // a following download is rejected.
        pending_update_ = *found;
        return respond(desktop::CommandAnswer::resolve(*found ? desktop::update_record(**found) : desktop::Json(nullptr)));
      }
      if (cmd != "plugin:updater|download_and_install") return respond(desktop::CommandAnswer::resolve(desktop::Json(nullptr)));
      std::optional<desktop::UpdateInfo> info;
      {
        std::lock_guard lock(mutex_);
        // Copied so that the download runs without the lock: its progress callback calls
        // emit_text, which takes the same non-recursive mutex and would deadlock.
        info = pending_update_;
      }
      if (!info) return respond(desktop::CommandAnswer::reject("no update was found to download"));
      auto staged = desktop::download_update(real_update->settings, *info, real_update->executable,
                                             [this](const desktop::Json& event) { emit_text("updater://progress", event.dump()); });
      if (!staged.ok()) return respond(desktop::CommandAnswer::reject(staged.error().message));
      auto done = desktop::install_update(*staged);
      if (!done.ok()) return respond(desktop::CommandAnswer::reject(done.error().message));
      respond(desktop::CommandAnswer::resolve(desktop::Json(nullptr)));
    }).detach();
  }

  std::optional<testhost::RealUpdater> real_update = testhost::real_updater();
  std::string token;
  std::string origin;
  testhost::RecordingOpener opener;
  testhost::StandInClipboard clipboard;
  desktop::Runtime runtime{desktop::RuntimeOptions{1, 2}};
  desktop::SaveGrants save_grants;
  std::unique_ptr<desktop::SessionManager> sessions;
  desktop::CommandServices services;
  // One thread is what keeps commands in order; with a second, two dispatches could overlap.
  net::thread_pool serial{1};

 private:
  // Guards peers_, pending_update_ and log_. Code holding it must not call record, emit_text, add
  // or log, which lock it again.
  std::mutex mutex_;
  std::vector<std::weak_ptr<Peer>> peers_;
  std::optional<desktop::UpdateInfo> pending_update_;
  json log_ = json::array();
};

void Peer::start(http::request<http::string_body> req) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // 64 MiB; a larger message fails the read, which ends the read loop.
  ws_.read_message_max(64 * 1024 * 1024);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // Joins the hub only after the handshake, because events cannot be written to the stream
    // before it completes.
    self->hub_.add(self);
    self->read_next();
  });
}

void Peer::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return;
    const std::string text = beast::buffers_to_string(self->buffer_.data());
    // Without this the next message would be appended to this one and the two would not parse as
    // one JSON value.
    self->buffer_.consume(self->buffer_.size());
    // With exceptions off, bad JSON gives a discarded value that is not an object: the message is
    // skipped without an answer and reading goes on.
    json msg = json::parse(text, nullptr, false);
    if (msg.is_object() && msg.contains("id")) {
      const json id = msg["id"];
      const std::string cmd = msg.value("cmd", "");
      const json args = msg.value("args", json::object());
      // Commands start one after another, in the order the page sent them (keystrokes must not
      // overtake each other); task commands (the health fetch, git) then run beside them.
      net::post(self->hub_.serial, [self, id, cmd, args] {
        // The responder holds the Peer, so a task that answers late still has a live object to
        // send through. The id is echoed as it came: id 7 with answer text null gives
        // {"id":7,"ok":true,"value":null}.
        self->hub_.dispatch(cmd, args, [self, id](desktop::CommandAnswer a) {
          const std::string key = a.ok ? "\"value\":" : "\"error\":";
          self->send("{\"id\":" + id.dump() + ",\"ok\":" + (a.ok ? "true," : "false,") + key + a.text() + "}");
        });
      });
    }
    self->read_next();
  });
}

// Lengths are compared first because sodium_memcmp reads a.size() bytes from both sides; its time
// does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the first match without percent-decoding, which a hex token does not need. For
// "/native?a=1&token=xy" and key "token", "a=1" is passed over and "xy" returned; "token2=xy"
// would not match, as the character after the key must be "=". A missing key and an empty value
// both give an empty string.
std::string query_param(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=')
      return std::string(part.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

void serve(tcp::socket socket, Hub& hub) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, since one read may already take in the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    const std::string target(req.target());
    const std::string origin(req[http::field::origin]);

    if (websocket::is_upgrade(req)) {
      // A browser sets Origin itself, so a page from another site cannot pass as this host's page
      // even if it knows the port.
      const bool ok = target.starts_with("/native?") && origin == hub.origin &&
                      same_token(query_param(target, "token"), hub.token);
      if (!ok) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.body() = "forbidden";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(stream, res, ec);
        return;
      }
      // The socket leaves this stream for good, and this thread ends while the Peer's handlers
      // carry on.
      auto peer = std::make_shared<Peer>(stream.release_socket(), hub);
      peer->start(std::move(req));
      return;
    }

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    if (target.starts_with("/__control/")) {
      // Test driver only: same token in a header; a browser page cannot set it without the token.
      if (!same_token(std::string(req["X-Control-Token"]), hub.token)) {
        res.result(http::status::forbidden);
      } else if (target == "/__control/emit" && req.method() == http::verb::post) {
        const json body = json::parse(req.body(), nullptr, false);
        // A missing payload is sent as null; a body that is not a JSON object emits nothing but
        // still gets the "{}" answer.
        if (body.is_object()) hub.emit_text(body.value("event", ""), body.value("payload", json()).dump());
        res.body() = "{}";
      } else if (target == "/__control/clipboard" && req.method() == http::verb::post) {
        hub.clipboard.set(json::parse(req.body(), nullptr, false));
        res.body() = "{}";
      } else if (target == "/__control/log") {
        res.body() = hub.log().dump();
      } else {
        res.result(http::status::not_found);
      }
      res.set(http::field::content_type, "application/json");
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
    } else {
      // The window's own answer for the same path. Browsers ask for /favicon.ico on their own; the
      // application icon answers it.
      const auto answer = desktop::page_asset_response(target == "/favicon.ico" ? "/logo.png" : target);
      res.result(static_cast<http::status>(answer.status));
      for (const auto& [k, v] : answer.headers) res.set(k, v);
      res.body().assign(answer.body.begin(), answer.body.end());
    }
    // Must follow the body, as it sets Content-Length from it.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

constexpr const char* kUsage =
    "usage: nimbolux_test_host [--help]\n"
    "Serves the desktop page on 127.0.0.1 (a free port) for tests and for trying the page in a\n"
    "browser; prints one line, the URL to open (http://127.0.0.1:PORT/#token=TOKEN), and serves\n"
    "until standard input closes. No options; the environment sets it up:\n"
    "  NIMBOLUX_TEST_RELAY_CHILD  program started as each session's relay child\n"
    "  NIMBOLUX_TEST_CONFIG_DIR   configuration folder (default: the user's own)\n"
    "  NIMBOLUX_TEST_UPDATE       JSON: the update check's scripted answer, progress and install error\n"
    "  NIMBOLUX_TEST_UPDATER      JSON: endpoints, pubkey and executable of a real updater run\n"
    "  NIMBOLUX_TEST_OPEN_FOLDER  the folder picker's answer (unset: the picker is cancelled)\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "nimbolux_test_host: unknown option " << arg << " (see --help)" << std::endl;
    return 2;
  }
  // Needed before the other sodium calls; it returns 1 when already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0) return 1;
  // Writing to a pipe or socket whose other end has gone then returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  Hub hub;
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // 32 bytes give 64 hex digits, plus the terminating NUL.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  hub.token = hex;
  // The real session manager; its relay children and config folder come from the test driver.
  struct SinkAdapter : desktop::EventSink {
    Hub& hub;
    explicit SinkAdapter(Hub& h) : hub(h) {}
    void emit(std::string_view name, const desktop::Json& payload) override { hub.emit_text(name, payload.dump()); }
  };
  desktop::ManagerOptions options;
  if (const char* child = std::getenv("NIMBOLUX_TEST_RELAY_CHILD")) options.child_program = child;
  if (const char* dir = std::getenv("NIMBOLUX_TEST_CONFIG_DIR")) options.config_dir = dir;
  hub.sessions = std::make_unique<desktop::SessionManager>(std::make_shared<SinkAdapter>(hub), options);
  // The services hold plain pointers into the hub, which keeps ownership.
  hub.services.runtime = &hub.runtime;
  hub.services.sessions = hub.sessions.get();
  hub.services.save_grants = &hub.save_grants;
  hub.services.url_opener = hub.opener.program();
  hub.services.copy_image_png = testhost::recording_clipboard(hub);
  hub.services.read_clipboard_text = [&hub](desktop::ClipboardSelection s) { return hub.clipboard.read(s); };

  net::io_context ioc;
  // Port 0 lets the system pick a free port, read back below. The acceptor is already listening
  // once constructed, so the URL works as soon as it is printed.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // Compared as exact text with the browser's Origin header, so a page opened through "localhost"
  // is refused its WebSocket.
  hub.origin = "http://127.0.0.1:" + std::to_string(port);
  std::cout << hub.origin << "/#token=" << hub.token << std::endl;

  // Re-arms itself after each connection, failed ones included, so ioc.run always has a pending
  // accept and keeps running. Each connection needs its own thread because serve blocks.
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket s) {
      if (!ec) std::thread([s = std::move(s), &hub]() mutable { serve(std::move(s), hub); }).detach();
      accept();
    });
  };
  accept();
  std::thread stdin_watch([&] {
    char c;
    // The bytes themselves are ignored; end of input or a read error ends the loop.
    while (read(0, &c, 1) > 0) {}
    hub.sessions->close_all();
    hub.opener.discard();
    // Exits without running destructors, because detached threads may still be using the hub. What
    // needs an orderly end, the sessions and the opener, is therefore closed explicitly first.
    std::_Exit(0);
  });
  stdin_watch.detach();
  ioc.run();
  return 0;
}
