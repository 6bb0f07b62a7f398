// The page's invoke → reply round trip as the page sees it over the test host: a WebSocket
// message in, the application's dispatcher, the reply out. One main-thread command
// (default_project) and one task (open_url refused at once, so the hop to the blocking pool and
// back is what remains). The host is started once; NIMBOLUX_TEST_HOST names another build of it.
#include <utility>  // before Asio: GCC 12 with Boost 1.74 needs std::exchange declared

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string host_program() {
  if (const char* p = std::getenv("NIMBOLUX_TEST_HOST")) return p;
#ifdef NIMBOLUX_TEST_HOST_PATH
  return NIMBOLUX_TEST_HOST_PATH;
#else
  return {};
#endif
}

// The host process and one connection of the page's native channel.
class HostSession {
 public:
  static HostSession* get() {
    static std::unique_ptr<HostSession> session = start();
    return session.get();
  }
  ~HostSession() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    ::close(stdin_);  // the host ends when its standard input closes
    ::waitpid(pid_, nullptr, 0);
  }

  // One invoke and its reply (the reply's id is the call's; no events flow on this channel).
  void call(const std::string& message) {
    ws_.write(asio::buffer(message));
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
  }

 private:
  HostSession() : ws_(io_) {}

  static std::unique_ptr<HostSession> start() {
    const std::string program = host_program();
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) return nullptr;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    std::unique_ptr<HostSession> s(new HostSession());
    s->pid_ = ::fork();
    if (s->pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    s->stdin_ = in[1];
    // "http://127.0.0.1:<port>/#token=<hex>"
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto colon = line.rfind(':'), slash = line.find('/', colon), token = line.find("token=");
    if (colon == std::string::npos || slash == std::string::npos || token == std::string::npos) return nullptr;
    const std::string port = line.substr(colon + 1, slash - colon - 1);
    const std::string origin = "http://127.0.0.1:" + port;
    tcp::resolver resolver(s->io_);
    asio::connect(s->ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    s->ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    beast::error_code ec;
    s->ws_.handshake("127.0.0.1:" + port, "/native?token=" + line.substr(token + 6), ec);
    if (ec) return nullptr;
    s->ws_.text(true);
    return s;
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

void round_trips(benchmark::State& state, const std::string& cmd, const std::string& args) {
  HostSession* host = HostSession::get();
  if (!host) {
    state.SkipWithError("the test host was not built (or NIMBOLUX_TEST_HOST is wrong)");
    return;
  }
  std::uint64_t id = 0;
  for (auto _ : state)
    host->call(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
  state.SetItemsProcessed(state.iterations());
}

void BM_DesktopHostRoundTripMainThread(benchmark::State& state) { round_trips(state, "default_project", "{}"); }
BENCHMARK(BM_DesktopHostRoundTripMainThread)->UseRealTime();

void BM_DesktopHostRoundTripTask(benchmark::State& state) {
  round_trips(state, "open_url", R"({"url":"http://x"})");
}
BENCHMARK(BM_DesktopHostRoundTripTask)->UseRealTime();

}  // namespace
