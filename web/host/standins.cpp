// Stand-ins for native commands whose modules have not landed yet. Kept deliberately small: they
// answer with the real commands' names, argument keys and result shapes.
#include "standins.hpp"

#include <utility>  // before Asio with GCC 12
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <pty.h>
#include <qrencode.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace nimbolux::testhost {
namespace {

using nlohmann::json;

struct PtySession {
  std::string id;
  pid_t pid = -1;
  int master = -1;
  std::atomic<bool> live{true};
  std::mutex write_mutex;
};

std::mutex g_sessions_mutex;
std::map<std::string, std::shared_ptr<PtySession>> g_sessions;

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Local mode runs the tool in a pseudo-terminal; relay mode runs the stand-in relay child named by
// NIMBOLUX_TEST_RELAY_CHILD with the relay URL as its argument.
CommandResult create_session(EventSink* sink, const json& args) {
  const json& opts = args.value("opts", json::object());
  const std::string id = opts.value("id", "");
  const std::string tool = opts.value("tool", "");
  const std::string relay = opts.contains("relay") && opts["relay"].is_string() ? trimmed(opts["relay"]) : "";
  const std::string project = opts.contains("project") && opts["project"].is_string() ? trimmed(opts["project"]) : "";
  if (id.empty()) return CommandResult::failure("session id is empty");
  {
    std::lock_guard lock(g_sessions_mutex);
    if (g_sessions.count(id)) return CommandResult::failure("session already exists: " + id);
  }
  if (tool == "missing-tool") return CommandResult::failure("tool not found: missing-tool");
  std::vector<std::string> argv;
  if (!relay.empty()) {
    const char* child = std::getenv("NIMBOLUX_TEST_RELAY_CHILD");
    if (!child) return CommandResult::failure("relay child not configured");
    argv = {"/bin/sh", child, relay};
  } else if (tool == "shell") {
    const char* sh = std::getenv("SHELL");
    argv = {sh && *sh ? trimmed(sh) : std::string("/bin/sh")};
  } else {
    argv = {tool};
  }
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(opts.value("rows", 24));
  ws.ws_col = static_cast<unsigned short>(opts.value("cols", 80));
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return CommandResult::failure("cannot open a pseudo-terminal");
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("PS1", "$ ", 1);
    if (!project.empty() && chdir(project.c_str()) != 0) _exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  auto s = std::make_shared<PtySession>();
  s->id = id;
  s->pid = pid;
  s->master = master;
  {
    std::lock_guard lock(g_sessions_mutex);
    g_sessions[id] = s;
  }
  std::thread([s, sink] {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      const ssize_t n = read(s->master, buf.data(), buf.size());
      if (n <= 0) break;
      sink->emit("session://output", json{{"id", s->id}, {"data", std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)}});
    }
    int status = 0;
    json payload{{"id", s->id}, {"state", "exited"}};
    if (waitpid(s->pid, &status, 0) == s->pid && WIFEXITED(status)) payload["code"] = WEXITSTATUS(status);
    s->live = false;
    sink->emit("session://status", payload);
  }).detach();
  return CommandResult::success(json{{"id", id},
                                     {"title", relay.empty() ? tool : tool + " (relay)"},
                                     {"mode", relay.empty() ? "local" : "relay"},
                                     {"log_path", relay.empty() ? "" : project + "/.nimbolux/cli.log"}});
}

std::shared_ptr<PtySession> find_session(const json& args) {
  std::lock_guard lock(g_sessions_mutex);
  const auto it = g_sessions.find(args.value("id", ""));
  return it == g_sessions.end() ? nullptr : it->second;
}

CommandResult write_session(const json& args) {
  auto s = find_session(args);
  if (!s) return CommandResult::failure("session not found");
  const std::string data = args.value("data", "");
  std::lock_guard lock(s->write_mutex);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(s->master, data.data() + off, data.size() - off);
    if (n <= 0) return CommandResult::failure("write failed");
    off += static_cast<std::size_t>(n);
  }
  return CommandResult::success();
}

CommandResult resize_session(const json& args) {
  auto s = find_session(args);
  if (!s) return CommandResult::failure("session not found");
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(args.value("rows", 24));
  ws.ws_col = static_cast<unsigned short>(args.value("cols", 80));
  ioctl(s->master, TIOCSWINSZ, &ws);
  return CommandResult::success();
}

CommandResult close_session(const json& args) {
  std::shared_ptr<PtySession> s;
  {
    std::lock_guard lock(g_sessions_mutex);
    const auto it = g_sessions.find(args.value("id", ""));
    if (it == g_sessions.end()) return CommandResult::failure("session not found");
    s = it->second;
    g_sessions.erase(it);
  }
  s->live = false;
  kill(-s->pid, SIGKILL);
  kill(s->pid, SIGKILL);
  return CommandResult::success();
}

// ws(s) → http(s); trailing "/" and one last "ws" segment dropped; the base path itself is fetched.
CommandResult check_relay_compatibility(const json& args) {
  const std::string url = trimmed(args.value("relayUrl", ""));
  static const std::regex kUrl(R"(^(wss?|https?)://([^/:?#]+)(?::(\d+))?([^?#]*)(\?[^#]*)?)");
  std::smatch m;
  const auto unverified = [](std::string reason) {
    return CommandResult::success(json{{"status", "unverified"}, {"reason", reason}, {"action", nullptr},
                                       {"server_version", nullptr}, {"min_gui_version", nullptr},
                                       {"min_cli_version", nullptr}});
  };
  if (!std::regex_search(url, m, kUrl)) return unverified("unsupported relay URL");
  if (m[1] == "wss" || m[1] == "https") return unverified("TLS health checks are not part of the test host");
  std::string path = m[4].str();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.size() >= 3 && path.ends_with("/ws")) path.resize(path.size() - 3);
  path += "/";
  path += m[5].str();
  namespace beast = boost::beast;
  namespace http = beast::http;
  try {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(3));
    stream.connect(resolver.resolve(m[2].str(), m[3].matched ? m[3].str() : "80"));
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, m[2].str());
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    const json doc = json::parse(res.body());
    const auto text = [&](const char* k) { return doc.contains(k) && doc[k].is_string() ? json(doc[k]) : json(nullptr); };
    json out{{"status", "compatible"}, {"reason", nullptr}, {"action", nullptr},
             {"server_version", text("version")}, {"min_gui_version", text("min_gui_version")},
             {"min_cli_version", text("min_cli_version")}};
    const auto p = doc.contains("protocol_version") && doc["protocol_version"].is_number_unsigned()
                       ? doc["protocol_version"].get<unsigned>() : 1u;
    if (p != 1) {
      out["status"] = "incompatible";
      out["reason"] = "unsupported relay protocol " + std::to_string(p);
      out["action"] = p == 0 ? "upgrade_server" : "upgrade_gui";
    }
    return CommandResult::success(out);
  } catch (const std::exception& e) {
    return unverified(e.what());
  }
}

// QR code, level M, smallest version; SVG with dark modules #0d1117 on #ffffff.
CommandResult render_qr(const json& args) {
  const std::string data = trimmed(args.value("data", ""));
  if (data.empty()) return CommandResult::failure("empty QR payload");
  QRcode* qr = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return CommandResult::failure("data too long for a QR code");
  const int n = qr->width, quiet = 4, size = n + 2 * quiet;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
                    std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#ffffff\"/><path fill=\"#0d1117\" d=\"";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr->data[y * n + x] & 1)
        svg += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  svg += "\"/></svg>";
  QRcode_free(qr);
  return CommandResult::success(svg);
}

}  // namespace

std::vector<StandIn> standin_table(StandInContext ctx) {
  auto recorded = [ctx](std::string_view name) {
    return [ctx, name](const json& args) {
      ctx.recorder->record(name, args);
      return CommandResult::success();
    };
  };
  return {
      {"create_session", "desktop sessions", [ctx](const json& a) { return create_session(ctx.sink, a); }},
      {"write_session", "desktop sessions", [ctx](const json& a) { ctx.recorder->record("write_session", a); return write_session(a); }},
      {"resize_session", "desktop sessions", [ctx](const json& a) { ctx.recorder->record("resize_session", a); return resize_session(a); }},
      {"close_session", "desktop sessions", close_session},
      {"get_relay_state", "desktop sessions", [](const json&) { return CommandResult::success(nullptr); }},
      {"check_relay_compatibility", "relay compatibility check", check_relay_compatibility},
      {"render_qr", "QR rendering", render_qr},
      {"copy_image_png", "window host", recorded("copy_image_png")},
      {"open_url", "window host", recorded("open_url")},
  };
}

void stop_standin_sessions() {
  std::lock_guard lock(g_sessions_mutex);
  for (auto& [id, s] : g_sessions) {
    kill(-s->pid, SIGKILL);
    kill(s->pid, SIGKILL);
  }
  g_sessions.clear();
}

}  // namespace nimbolux::testhost
