// Stand-ins for native commands whose modules have not landed yet (the session commands are the
// real session manager's, routed by the host). Kept deliberately small: they
// answer with the real commands' names, argument keys and result shapes.
#include "standins.hpp"

#include <utility>  // before Asio with GCC 12
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <qrencode.h>

#include <regex>

namespace nimbolux::testhost {
namespace {

using nlohmann::json;

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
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
      {"check_relay_compatibility", "relay compatibility check", check_relay_compatibility},
      {"render_qr", "QR rendering", render_qr},
      {"copy_image_png", "window host", recorded("copy_image_png")},
      {"open_url", "window host", recorded("open_url")},
  };
}

}  // namespace nimbolux::testhost
