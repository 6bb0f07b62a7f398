/*
 * Tests the relay compatibility check from its parts up to the whole. Tables first pin how a relay
 * URL becomes a health URL, which health documents decode, how a decoded document is judged
 * against the desktop and CLI versions, and how versions are ordered. check_relay_compatibility
 * then runs all of that over real sockets, against HttpServer on a loopback port and against an
 * openssl process for TLS. The network cases depend on timing: a server's delay has to outlast the
 * limit given to the check.
 */
#include "nimbolux/desktop/relay_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"

namespace nimbolux::desktop {
namespace {

TEST(RelayHealthUrl, MapsSchemeAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://relay.example/ws?room=1#frag", "https://relay.example/?room=1"},
      {"ws://relay.example:8080/ws", "http://relay.example:8080/"},
      {"wss://relay.example", "https://relay.example/"},
      {"wss://relay.example:443/", "https://relay.example/"},
      {"ws://relay.example:80/ws/", "http://relay.example/"},
      {"ws://h/ws//", "http://h/"},
      {"ws://h/base/ws", "http://h/base/"},
      {"ws://h/base///", "http://h/base/"},
      {"ws://h/ws/ws", "http://h/ws/"},
      {"ws://h/wss", "http://h/wss/"},
      {"ws://h/news", "http://h/news/"},
      {"https://h/a b/ws", "https://h/a%20b/"},
      {"  WSS://Relay.EXAMPLE/./x/../ws  ", "https://relay.example/"},
      {"ws://user:pw@h:9/ws", "http://user:pw@h:9/"},
      {"ws://127.1/ws", "http://127.0.0.1/"},
      {"ws://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"ws://[::1]:8787/ws", "http://[::1]:8787/"},
      {"ws://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"wss://bücher.example/ws", "https://xn--bcher-kva.example/"},
  };
  for (const auto& [in, out] : cases) {
    auto r = relay_health_url(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().message;
    EXPECT_EQ(*r, out) << in;
  }
  // A text without a scheme counts as relative, while mailto:a@b does parse and is refused for its
  // scheme. Among the hosts, 12345 has too many hex digits for an IPv6 group, 256 is too large for
  // an IPv4 part, and %20 is decoded to a space before the host is checked.
  const std::pair<const char*, const char*> errors[] = {
      {"", "relative URL without a base"},
      {"relay.example/ws", "relative URL without a base"},
      {"ftp://relay.example/", "unsupported relay URL scheme ftp"},
      {"mailto:a@b", "unsupported relay URL scheme mailto"},
      {"ws://", "empty host"},
      {"ws://h:99999/", "invalid port number"},
      {"ws://h:8a/", "invalid port number"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"ws://[12345::]/", "invalid IPv6 address"},
      {"ws://1.2.3.256/", "invalid IPv4 address"},
      {"ws://a<b/", "invalid domain character"},
      {"ws://a%20b/", "invalid domain character"},
  };
  for (const auto& [in, text] : errors) EXPECT_EQ(relay_health_url(in).error().message, text) << in;
}

TEST(RelayHealth, DocumentReading) {
  // An explicit null means the same as a missing field, and unknown keys such as "extra" are
  // ignored.
  auto good = decode_relay_health(R"({"status":"ok","version":"1.4.0","protocol_version":1,"min_gui_version":null,"extra":[1]})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, "1.4.0");
  EXPECT_EQ(good->protocol_version, 1);
  EXPECT_FALSE(good->min_gui_version);
  // status and version are required strings. protocol_version has to be written as a plain integer
  // from 0 to 65535, so 1.0 and 1e0 fail although they equal 1. A repeated key or text after the
  // object also spoils the document.
  for (const char* bad : {"", "{}", R"({"status":"ok"})", R"({"status":1,"version":"1"})",
                          R"({"status":"ok","version":"1","protocol_version":-1})",
                          R"({"status":"ok","version":"1","protocol_version":1.0})",
                          R"({"status":"ok","version":"1","protocol_version":1e0})",
                          R"({"status":"ok","version":"1","protocol_version":65536})",
                          R"({"status":"ok","version":"1","min_cli_version":3})",
                          R"({"status":"ok","version":"1","version":"2"})", R"({"status":"ok","version":"1"} x)"})
    EXPECT_FALSE(decode_relay_health(bad)) << bad;
}

TEST(RelayHealth, Evaluation) {
  const struct {
    // The rows show the order of the checks. Protocol comes first: protocol 0 is reported even
    // with a GUI minimum of 9.0.0. The GUI minimum comes before the CLI one, as the row with 0.2.0
    // for both shows. The status text is not judged, and a missing protocol version passes.
    RelayHealthResponse doc;
    const char* status;
    const char* action;
    const char* reason;
  } cases[] = {
      {{"ok", "1.0.0", std::nullopt, std::nullopt, std::nullopt}, "compatible", nullptr, "compatible"},
      {{"anything", "1.0.0", 1, "0.1.3", "0.1.3"}, "compatible", nullptr, "compatible"},
      {{"ok", "1", 0, "9.0.0", std::nullopt}, "incompatible", "upgrade_server", "unsupported relay protocol 0"},
      {{"ok", "1", 3, std::nullopt, std::nullopt}, "incompatible", "upgrade_gui", "unsupported relay protocol 3"},
      {{"ok", "1", 1, "0.2.0", "0.2.0"}, "incompatible", "upgrade_gui", "GUI 0.1.3 is below required 0.2.0"},
      {{"ok", "1", 1, std::nullopt, "0.1.4"}, "incompatible", "upgrade_gui", "embedded CLI 0.1.3 is below required 0.1.4"},
      {{"ok", "1", 1, "1.0", std::nullopt}, "compatible", nullptr, "compatible"},  // not a full version: skipped
      {{"ok", "1", 1, "0.1.3-beta.1", "v0.2.0"}, "compatible", nullptr, "compatible"},
  };
  for (const auto& c : cases) {
    // The expected reasons spell out 0.1.3 for both versions, so those rows have to change
    // together with these constants. The minimum 0.1.3-beta.1 is met because a pre-release ranks
    // below its release.
    const Json r = evaluate_relay_health(c.doc, kDesktopCheckVersion, kEmbeddedCliVersion);
    EXPECT_EQ(r["status"], c.status) << c.reason;
    // A null action is turned into JSON null by hand, since a JSON string cannot be built from a
    // null pointer.
    EXPECT_EQ(r["action"], c.action ? Json(c.action) : Json(nullptr)) << c.reason;
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["server_version"], c.doc.version);
    EXPECT_EQ(r["min_gui_version"], optional_text(c.doc.min_gui_version));
  }
  // Comparing the dumped text also pins the key order and the presence of the null fields.
  EXPECT_EQ(unverified_relay("x").dump(),
            R"({"status":"unverified","action":null,"server_version":null,"min_gui_version":null,"min_cli_version":null,"reason":"x"})");
}

TEST(SemVer, Ordering) {
  // The number is the sign of the comparison. Numeric pre-release parts compare as numbers (2 <
  // 11) and rank below words, and a shorter list ranks below its extension. Build metadata counts
  // here too, +b above +a, although SemVer precedence ignores it.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"0.1.3", "0.1.4", -1}, {"0.2.0", "0.1.9", 1},          {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0+b", "1.0.0+a", 1},
      {"10.0.0", "9.9.9", 1},
  };
  for (const auto& [a, b, c] : cases) EXPECT_EQ(compare_semver(a, b), c) << a << " " << b;
  // Leading zeros are refused in the core and in numeric pre-release parts, and so is an empty
  // part after - or +.
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", ""}) EXPECT_FALSE(is_semver(bad)) << bad;
}

// A loopback HTTP server answering each connection with `respond`.
class HttpServer {
 public:
  // addr leaves the port at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns. Connections are served one after another.
  explicit HttpServer(std::function<void(int fd)> respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // The stop flag is looked at after accept, so the destructor's own connection is closed
        // without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // Reading byte by byte up to the blank line takes the request head and nothing after it.
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
        request_ = head;
        respond_(c);
        ::close(c);
      }
    });
  }
  ~HttpServer() {
    // The flag has to be set before accept is woken, or the thread would serve the waking
    // connection and wait again. The shutdown and the extra connection are two ways to wake it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    const int poke = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(poke);
    // The join comes before the close because the thread still uses fd_. It also waits for a
    // respond_ that is still sleeping.
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string request() const { return request_; }

 private:
  // Gets the connected socket and leaves closing it to the server loop.
  std::function<void(int)> respond_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

// send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
// already hung up from ending the test program with SIGPIPE; the rest is then dropped.
void send_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::function<void(int)> answer(std::string status_line, std::string body) {
  // Captures by copy, because the returned function outlives the parameters.
  return [=](int fd) {
    send_all(fd, "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  };
}

TEST(RelayCompatibility, AgainstALoopbackServer) {
  const std::string doc = R"({"status":"ok","version":"2.1.0","protocol_version":1,"min_cli_version":"0.1.0"})";
  const struct {
    const char* name;
    std::function<void(int)> respond;
    const char* status;
    // For a status the client does not know, the reason does not repeat the server's "Whatever".
    // The 10 MiB body is blanks before a valid document, and blanks are legal JSON, so its size is
    // what fails it.
    std::string reason;
  } cases[] = {
      {"ok", answer("200 OK", doc), "compatible", "compatible"},
      {"not found", answer("404 Not Found", doc), "unverified", "health endpoint returned 404 Not Found"},
      {"unavailable", answer("503 Service Unavailable", ""), "unverified",
       "health endpoint returned 503 Service Unavailable"},
      {"odd status", answer("599 Whatever", ""), "unverified", "health endpoint returned 599 <unknown status code>"},
      {"no content", [](int fd) { send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n"); }, "unverified",
       "error decoding response body"},
      {"10 MiB body", answer("200 OK", std::string(10 * 1024 * 1024, ' ') + doc), "unverified",
       "error decoding response body"},
      {"slow body",
       [&](int fd) {
         // The length promises the whole document but only "{" follows, and the pause outlasts the
         // 800 ms limit. The headers did arrive, so the failure counts as decoding and not as
         // sending.
         send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n{");
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
       },
       "unverified", "error decoding response body"},
  };
  for (const auto& c : cases) {
    HttpServer server(c.respond);
    const Json r = check_relay_compatibility(server.url("/base/ws?x=1"), std::chrono::milliseconds(800));
    EXPECT_EQ(r["status"], c.status) << c.name << " " << r.dump();
    EXPECT_EQ(r["reason"], c.reason) << c.name;
    // The 21 characters end after "HTTP/1", which leaves the minor version open. /base/ws?x=1 has
    // become /base/?x=1.
    EXPECT_EQ(server.request().substr(0, 21), "GET /base/?x=1 HTTP/1") << c.name;
    if (std::string(c.status) == "compatible") {
      EXPECT_EQ(r["server_version"], "2.1.0");
    }
  }
  // Nobody answering in time: the sending description with the health URL.
  HttpServer silent([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  // The server reads the request but sends no headers within 500 ms, so this counts as a sending
  // error, unlike the slow body above.
  const Json r = check_relay_compatibility(silent.url(), std::chrono::milliseconds(500));
  EXPECT_EQ(r["reason"], "error sending request for url (" + *relay_health_url(silent.url()) + ")");
}

// A TLS server from the openssl program, with a self-signed certificate for 127.0.0.1.
TEST(RelayCompatibility, TlsVerifiesAgainstTheSystemStore) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
  testing::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  // The certificate names the IP address as a subject alternative name, so that once it is trusted
  // the address in the URL matches it too.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
                           cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  int port = 0;
  pid_t pid = -1;
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    // Derived from the process id so that parallel runs tend to differ: id 41234 gives 20000 +
    // 1234 = 21234. Another round follows only when fork fails, since the child either becomes
    // openssl or exits with 127.
    port = 20000 + static_cast<int>(::getpid() % 20000) + attempt * 7;
    pid = ::fork();
    if (pid == 0) {
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port).c_str(), "-cert",
               cert.c_str(), "-key", key.c_str(), nullptr);
      ::_exit(127);
    }
  }
  const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/ws";
  // Self-signed: refused by the system store.
  Json refused;
  // The server needs time to start listening, so the check is repeated with a 100 ms pause, up to
  // 100 times.
  for (int i = 0; i < 100; ++i) {
    refused = check_relay_compatibility(url, std::chrono::milliseconds(2000));
    if (refused["reason"] == "error sending request for url (https://127.0.0.1:" + std::to_string(port) + "/)") {
      // Either refused by verification or not listening yet; trust the certificate and tell them apart.
      testing::EnvGuard trust("SSL_CERT_FILE", cert);
      // With the certificate trusted, getting as far as a body proves that the server is up and
      // the handshake works. The refusal just before it then came from verification, and the loop
      // can end.
      const Json trusted = check_relay_compatibility(url, std::chrono::milliseconds(2000));
      if (trusted["reason"] == "error decoding response body") break;  // the status page is no health document
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(refused["status"], "unverified");
  EXPECT_EQ(refused["reason"], "error sending request for url (https://127.0.0.1:" + std::to_string(port) + "/)");
}

}  // namespace
}  // namespace nimbolux::desktop
