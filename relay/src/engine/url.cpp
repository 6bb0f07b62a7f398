/*
 * Splits URL text into its parts, joins them again, and derives what a connection needs from them:
 * a bare host and a port. parse_url cuts from the outside in, first scheme, then fragment, query,
 * path, userinfo and port, and each cut relies on the earlier ones. It stores scheme and host in
 * lower case and leaves out a port equal to the scheme's default, which effective_port puts back.
 * redact_url works on the raw text instead, so it can also show a URL that does not parse.
 */
#include "nimbolux/relay/engine/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace nimbolux::relay {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Characters that can never appear in a host name.
bool forbidden_host_char(char c) {
  return c == ' ' || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view text) {
  // Surrounding C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  Url url;
  const std::size_t colon = text.find(':');
  // The test for colon == 0 refuses an empty scheme; a found colon also guarantees that text[0]
  // exists.
  if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(text[0])) == 0 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return fail("relative URL without a base");
  }
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("//")) {
    // No authority (for example "mailto:x"): everything is the path.
    if (default_port(url.scheme)) return fail("empty host");
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

  // The last '@' ends the userinfo, so "a@b@h" gives userinfo "a@b" and host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid IPv6 address");
      port_text = after.substr(1);
    }
    in6_addr addr{};
    // inet_pton takes the address without brackets; url.host keeps them, and host_for_connect
    // strips them again.
    const std::string literal(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return fail("invalid IPv6 address");
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // Splitting at the last colon leaves any earlier one in the host, where the forbidden
    // character check refuses it.
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (host.empty()) return fail("empty host");
  if (!host.starts_with("[") && std::any_of(host.begin(), host.end(), forbidden_host_char)) {
    return fail("invalid domain character");
  }
  url.host = lower(host);

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so port never exceeds 655359 and cannot overflow, however long
      // the text is.
      if (port > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

std::string format_url(const Url& url) {
  std::string out = url.scheme + ":";
  if (!url.host.empty()) {
    out += "//";
    if (!url.userinfo.empty()) out += url.userinfo + "@";
    out += url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string host_for_connect(const Url& url) {
  if (url.host.size() >= 2 && url.host.front() == '[') return url.host.substr(1, url.host.size() - 2);
  return url.host;
}

std::uint16_t effective_port(const Url& url) {
  if (url.port) return *url.port;
  // Zero means that the URL names no port and its scheme has no default.
  return default_port(url.scheme).value_or(0);
}

std::string redact_url(std::string_view text) {
  const std::size_t q = text.find('?');
  if (q == std::string_view::npos) return std::string(text);
  const std::size_t hash = text.find('#', q);
  std::string_view query = text.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string out(text.substr(0, q + 1));
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += "&";
    first = false;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // Empty items are copied so that doubled '&' signs survive. The two readable keys need their
    // '=': a bare "role" is masked like any other bare item.
    if (pair.empty() || (eq != std::string_view::npos && (key == "room_id" || key == "role"))) {
      out += pair;
    } else if (eq == std::string_view::npos) {
      out += "***";  // a bare item may itself be a token
    } else {
      out += key;
      out += "=***";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (hash != std::string_view::npos) out += text.substr(hash);
  return out;
}

}  // namespace nimbolux::relay
