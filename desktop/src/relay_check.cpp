/*
 * Checks whether a relay server fits this desktop program. The relay URL is parsed and normalised,
 * rewritten into the address of an HTTP health document, fetched with one GET under a time limit,
 * decoded and compared with the local protocol and version numbers. The result is a JSON verdict
 * of compatible, incompatible or unverified, where a failure before the comparison ends as
 * unverified with its reason. During the GET a Fetch object is shared between the coroutine, which
 * records how far it came, and its caller, which reads it once the event loop has returned.
 */
#include "nimbolux/desktop/relay_check.hpp"

#include <utility>  // before Asio: GCC 12 with Boost 1.74 needs std::exchange declared

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "nimbolux/protocol/utf8_text.hpp"
#include "tls_client.hpp"

namespace nimbolux::desktop {

// ---- URL parsing -----------------------------------------------------------

namespace {

// These schemes have a host part and are parsed in full; for others parse_url keeps the remainder
// as it stands.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Used to drop a port that the scheme implies. ws shares its default with http and wss with https,
// so relay_health_url can swap the scheme without touching the port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Works byte by byte, so a UTF-8 character becomes several escapes: é gives %C3%A9. None of the
// sets below holds the percent sign, so escapes already in the input pass through and are not
// encoded twice.
void percent_encode_into(std::string& out, std::string_view in, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Covers control characters, DEL and every byte of a non-ASCII character. The other sets build on
// this one.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool special_query_set(unsigned char c) {
  return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool path_set(unsigned char c) {
  return fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A percent sign without two hex digits after it is kept literally; in a host it is then
    // refused as a forbidden character.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// One IPv4 number: decimal, 0x-hex or 0-octal; none when it is not one.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare 0x counts as zero. Likewise 010 is octal and gives 8, while 08 is refused because 8 is
  // no octal digit.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too big either way
  }
  return v;
}

// Tells whether a host must be read as IPv4, judging by its last label alone; one trailing dot is
// ignored. A host such as foo.1 therefore goes to parse_ipv4 and is refused there, not taken as a
// domain name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
}

// Accepts one to four numbers and writes the usual four-part form, so different spellings of one
// address compare equal afterwards.
Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills all bytes the earlier ones leave over. For 127.1 there are two numbers,
  // so it may use 3 bytes; 1 is below 2^24, and adding 127 << 24 gives 127.0.0.1.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (1ull << (8 * rest))) return fail("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

Result<std::string> parse_ipv6(std::string_view inner) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1) return fail("invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[static_cast<std::size_t>(i)] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    // The length starts at 1 and must be exceeded, so a single zero piece is never compressed and
    // the earlier of two equal runs wins.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so only a run at the very start
      // needs both. For 2001:db8:0:0:0:0:0:1 the output is 2001: then db8: then a colon then 1,
      // which makes 2001:db8::1.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Returns the host in canonical form: a bracketed IPv6 address, a dotted IPv4 address or a
// lower-case ASCII domain name.
Result<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // A lone opening bracket fails here too, so the substr below has at least two characters to
    // strip.
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before lower-casing, the name conversion and the character check, so an escaped
  // letter is folded like a plain one and an escaped slash is still refused.
  const std::string decoded = percent_decode(input);
  std::string ascii;
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : decoded) ascii += lower(c);
  } else {
    char* out = nullptr;
    if (idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
      return fail("invalid international domain name");
    ascii = out;
    // The string was allocated by libidn2 and has to go back to its own free function after the
    // copy.
    idn2_free(out);
  }
  if (ascii.empty()) return fail("empty host");
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  for (char c : ascii) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || kForbidden.find(c) != std::string_view::npos)
      return fail("invalid domain character");
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Resolves dot segments, also in their escaped spellings, and encodes the rest. Each kept segment
// is written with a slash before it, so the result starts with a slash; an empty path becomes a
// single one.
std::string normalize_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!raw.empty() && raw[0] == '/') start = 1;
  while (true) {
    const auto slash = raw.find('/', start);
    std::string seg(raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    std::string low;
    for (char c : seg) low += lower(c);
    const bool last = slash == std::string_view::npos;
    if (low == "." || low == "%2e") {
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // /a/../b/. becomes /b/.
      if (last) segments.emplace_back();
    } else if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      // With nothing left to remove, the segment is dropped, so a path cannot climb above the
      // root.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      percent_encode_into(enc, seg, path_set);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

// Query and fragment are optional strings, so one that is present but empty still writes its bare
// ? or #.
std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (is_special(scheme)) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Splits the text from left to right into scheme, credentials, host and port, then takes path,
// query and fragment from the remainder. Control characters and spaces at the ends, and tabs and
// line breaks anywhere, are removed first.
Result<ParsedUrl> parse_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.size() > 0xFFFFFFFFull) return fail("URLs more than 4 GB are not supported");
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  ParsedUrl url;
  std::size_t i = 0;
  if (input.empty() || !ascii_alpha(input[0])) return fail("relative URL without a base");
  while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    url.scheme += lower(input[i++]);
  if (i >= input.size() || input[i] != ':') return fail("relative URL without a base");
  ++i;
  if (!is_special(url.scheme)) {
    // Only the scheme of such a URL matters here: it is refused by name.
    url.path = input.substr(i);
    return url;
  }
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  // Without a delimiter the search gives npos, and the minimum turns that into the end of the
  // input.
  const std::size_t auth_end = std::min(input.find_first_of("/\\?#", i), input.size());
  std::string_view authority = std::string_view(input).substr(i, auth_end - i);
  // The last @ separates the credentials from the host; earlier ones belong to the credentials and
  // are escaped as %40.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = authority.substr(0, at);
    const auto colon = cred.find(':');
    std::string user, pass;
    percent_encode_into(user, cred.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) percent_encode_into(pass, cred.substr(colon + 1), userinfo_set);
    // An empty password also drops its colon, so user:@host and user@host give the same result.
    url.userinfo = pass.empty() ? user : user + ":" + pass;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  const auto bracket_end = authority.find(']');
  // The search starts at the closing bracket, so colons inside an IPv6 address are not taken for
  // the port separator: [::1]:8080 splits into [::1] and 8080.
  const auto colon = authority.find(':', bracket_end == std::string_view::npos ? 0 : bracket_end);
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("empty host");
  url.host = NIMBOLUX_TRY(parse_host(host));
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), ascii_digit)) return fail("invalid port number");
    std::uint64_t p = 0;
    for (char c : port) {
      p = p * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so a long run of digits cannot overflow the sum.
      if (p > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(p)) url.port = static_cast<std::uint16_t>(p);
  }
  std::string rest = input.substr(auth_end);
  // The fragment is cut off before the query is looked for, because a ? after the # belongs to the
  // fragment.
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    url.fragment.emplace();
    percent_encode_into(*url.fragment, std::string_view(rest).substr(hash + 1), fragment_set);
    rest.resize(hash);
  }
  if (const auto q = rest.find('?'); q != std::string::npos) {
    url.query.emplace();
    percent_encode_into(*url.query, std::string_view(rest).substr(q + 1), special_query_set);
    rest.resize(q);
  }
  // Comes after the two cuts, so that only backslashes in the path become slashes and those in a
  // query or fragment stay.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  url.path = normalize_path(rest);
  return url;
}

Result<std::string> relay_health_url(std::string_view relay_url) {
  auto url = NIMBOLUX_TRY(parse_url(relay_url));
  if (url.scheme == "ws")
    url.scheme = "http";
  else if (url.scheme == "wss")
    url.scheme = "https";
  else if (url.scheme != "http" && url.scheme != "https")
    return fail("unsupported relay URL scheme " + url.scheme);
  // Trailing slashes go first so that /ws/ is recognised like /ws. The slash added back below
  // keeps the path from ending up empty.
  std::string path = url.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/ws") == 0) path.resize(path.size() - 3);
  url.path = path + "/";
  url.fragment.reset();
  return url.serialize();
}

// ---- The health document and its evaluation --------------------------------

std::optional<RelayHealthResponse> decode_relay_health(std::string_view body) {
  // Yields nothing unless the body is a JSON object with status and version as strings. The other
  // fields may be absent or null, but a wrong type in one of them rejects the whole document.
  auto doc = parse_json_strict(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  RelayHealthResponse r;
  auto status = doc->find("status");
  auto version = doc->find("version");
  if (status == doc->end() || !status->is_string() || version == doc->end() || !version->is_string())
    return std::nullopt;
  r.status = status->get<std::string>();
  r.version = version->get<std::string>();
  if (auto p = doc->find("protocol_version"); p != doc->end() && !p->is_null()) {
    // The unsigned test refuses negative and fractional numbers; the range test comes before the
    // narrowing cast, which would otherwise wrap 65536 to 0.
    if (!p->is_number_unsigned() || p->get<std::uint64_t>() > 65535) return std::nullopt;
    r.protocol_version = static_cast<std::uint16_t>(p->get<std::uint64_t>());
  }
  for (auto [key, field] : {std::pair{"min_gui_version", &r.min_gui_version},
                            std::pair{"min_cli_version", &r.min_cli_version}}) {
    auto v = doc->find(key);
    if (v == doc->end() || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  return r;
}

namespace {

// The fields are listed in order of weight for compare_semver, which also uses the build text as a
// last tie-break.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string build;
};

std::optional<std::uint64_t> numeric(std::string_view s, bool allow_leading_zero) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), ascii_digit)) return std::nullopt;
  if (!allow_leading_zero && s.size() > 1 && s[0] == '0') return std::nullopt;
  // Any 19-digit number fits in 64 bits, while 20 digits may not.
  if (s.size() > 19) return std::nullopt;
  return std::strtoull(std::string(s).c_str(), nullptr, 10);
}

bool ident_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return ascii_alpha(c) || ascii_digit(c) || c == '-';
  });
}

// Returns at least one part, and empty parts are kept, so callers can refuse 1..2 or a trailing
// dot. The views point into the argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view v) {
  SemVer out;
  // The build part is cut off before the hyphen is looked for, since it may hold hyphens itself:
  // in 1.2.3+a-b there is no pre-release.
  if (const auto plus = v.find('+'); plus != std::string_view::npos) {
    out.build = std::string(v.substr(plus + 1));
    for (auto id : split_dots(out.build))
      if (!ident_ok(id)) return std::nullopt;
    v = v.substr(0, plus);
  }
  // Only the first hyphen separates; 1.0.0-rc-1 has the single pre-release identifier rc-1.
  if (const auto dash = v.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(v.substr(dash + 1))) {
      if (!ident_ok(id)) return std::nullopt;
      if (std::all_of(id.begin(), id.end(), ascii_digit) && id.size() > 1 && id[0] == '0') return std::nullopt;
      out.pre.emplace_back(id);
    }
    v = v.substr(0, dash);
  }
  const auto parts = split_dots(v);
  if (parts.size() != 3) return std::nullopt;
  auto a = numeric(parts[0], false), b = numeric(parts[1], false), c = numeric(parts[2], false);
  if (!a || !b || !c) return std::nullopt;
  out.major = *a;
  out.minor = *b;
  out.patch = *c;
  return out;
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Two numbers compare by value, so 2 sorts before 10, where a text comparison would reverse them.
int compare_ids(std::string_view a, std::string_view b) {
  auto na = numeric(a, true), nb = numeric(b, true);
  if (na && nb) return cmp(*na, *nb);
  if (na) return -1;  // numeric identifiers sort before alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

bool is_semver(std::string_view v) { return parse_semver(v).has_value(); }

// Gives -1, 0 or 1, or nothing when either version does not parse; callers must tell that apart
// from equality.
std::optional<int> compare_semver(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is below 1.0.0.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i)
    if (int c = compare_ids(x->pre[i], y->pre[i])) return c;
  // When all shared identifiers are equal, the longer list ranks higher: alpha comes before
  // alpha.1.
  if (int c = cmp(x->pre.size(), y->pre.size())) return c;
  return x->build < y->build ? -1 : x->build > y->build ? 1 : 0;
}

namespace {

// The server's texts reach the page and the log: made printable first.
Json server_text(const std::optional<std::string>& t) {
  return t ? Json(protocol::text::untrusted_text(*t)) : Json(nullptr);
}

// Gives all verdicts the same six keys, with null for what is unknown. The reason is cleaned as
// well, because it may quote a version text sent by the server.
Json compatibility(const char* status, const char* action, const RelayHealthResponse* h, std::string reason) {
  return Json{{"status", status},
              {"action", action ? Json(action) : Json(nullptr)},
              {"server_version", h ? server_text(h->version) : Json(nullptr)},
              {"min_gui_version", h ? server_text(h->min_gui_version) : Json(nullptr)},
              {"min_cli_version", h ? server_text(h->min_cli_version) : Json(nullptr)},
              {"reason", protocol::text::untrusted_text(reason)}};
}

}  // namespace

Json unverified_relay(std::string reason) { return compatibility("unverified", nullptr, nullptr, std::move(reason)); }

Json evaluate_relay_health(const RelayHealthResponse& h, std::string_view gui_version, std::string_view cli_version) {
  // A server that names no protocol is taken to speak the supported one. On a mismatch, 0 asks for
  // a server upgrade and any other number for a GUI upgrade.
  const unsigned protocol = h.protocol_version.value_or(kSupportedRelayProtocol);
  if (protocol != kSupportedRelayProtocol)
    return compatibility("incompatible", protocol == 0 ? "upgrade_server" : "upgrade_gui", &h,
                         "unsupported relay protocol " + std::to_string(protocol));
  if (h.min_gui_version) {
    // The first failed check decides. A minimum that is not a valid version gives no comparison,
    // and evaluation goes on to the next check.
    if (auto c = compare_semver(gui_version, *h.min_gui_version); c && *c < 0)
      return compatibility("incompatible", "upgrade_gui", &h,
                           "GUI " + std::string(gui_version) + " is below required " + *h.min_gui_version);
  }
  if (h.min_cli_version) {
    if (auto c = compare_semver(cli_version, *h.min_cli_version); c && *c < 0)
      return compatibility("incompatible", "upgrade_gui", &h,
                           "embedded CLI " + std::string(cli_version) + " is below required " + *h.min_cli_version);
  }
  return compatibility("compatible", nullptr, &h, "compatible");
}

// ---- The GET ---------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

enum class Stage { Sending, Body };

// The coroutine holds this by reference, so it must outlive the event loop. bad_status is set only
// for a status outside 200 to 299, body only after a complete read.
struct Fetch {
  ParsedUrl url;
  std::string target;
  Stage stage = Stage::Sending;
  std::optional<unsigned> bad_status;
  std::optional<std::string> body;
};

// GCC gives the frame of a coroutine template external linkage; where this file is not the main file
// (a batched build), it then warns that the frame holds a Fetch&, a type of this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class Stream>
asio::awaitable<void> exchange(Fetch& f, Stream& stream) {
  http::request<http::empty_body> req{http::verb::get, f.target, 11};
  // An IPv6 host keeps its brackets here, and the port appears only when it is not the scheme's
  // default.
  req.set(http::field::host, f.url.port ? f.url.host + ":" + std::to_string(*f.url.port) : f.url.host);
  req.set(http::field::accept, "*/*");
  co_await http::async_write(stream, req, asio::use_awaitable);
  // Shared by both reads: reading the head may already pull in the first bytes of the body, which
  // the second read must find here.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The size limit belongs to reading the body; a head announcing more is a bad body, not a failed request.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  const unsigned code = parser.get().result_int();
  // Redirects fall in here too; they are reported as a bad status, not followed.
  if (code < 200 || code > 299) {
    f.bad_status = code;
    co_return;
  }
  f.stage = Stage::Body;
  if (parser.content_length() && *parser.content_length() > kHealthBodyMaxBytes)
    throw boost::system::system_error(http::error::body_limit);
  // Still needed after the check above, because a chunked body announces no length and is stopped
  // only while being read.
  parser.body_limit(kHealthBodyMaxBytes);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  f.body = parser.get().body();
}
#pragma GCC diagnostic pop

// A null context means plain TCP. Errors leave as exceptions and reach the completion handler in
// fetch_relay_health.
asio::awaitable<void> run_fetch(Fetch& f, asio::ssl::context* tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The stored host has brackets around an IPv6 address; name resolution needs the bare one.
  const std::string host = unbracketed_host(f.url.host);
  const std::uint16_t port = f.url.port.value_or(f.url.scheme == "https" ? 443 : 80);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  if (!tls) {
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_await exchange(f, stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
  // Called before the handshake, so that what it sets on the stream is in place when the handshake
  // begins.
  verify_server(stream, host);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await exchange(f, stream);
}

std::string status_text(unsigned code) {
  const auto status = http::int_to_status(code);
  // Beast also names a few codes of particular servers; those have no standard phrase.
  const bool standard = status != http::status::unknown && code != 444 && code != 499 && code != 598 && code != 599;
  const std::string phrase = standard ? std::string(http::obsolete_reason(status)) : "<unknown status code>";
  return std::to_string(code) + " " + phrase;
}

}  // namespace

// Blocks the calling thread for the exchange by running its own event loop, and returns either the
// decoded document or one error text.
Result<RelayHealthResponse> fetch_relay_health(const std::string& health_url, std::chrono::milliseconds limit) {
  Fetch f;
  f.url = NIMBOLUX_TRY(parse_url(health_url));
  // The fragment is left out, as it is not part of an HTTP request.
  f.target = f.url.path + (f.url.query ? "?" + *f.url.query : "");
  const std::string sending = "error sending request for url (" + health_url + ")";
  std::optional<asio::ssl::context> tls;
  if (f.url.scheme == "https") {
    tls.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return fail("builder error");
  }
  // Declared after f and tls, so it is destroyed before them. On a timeout the suspended coroutine
  // dies with the loop while the objects it refers to still exist.
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, run_fetch(f, tls ? &*tls : nullptr), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // One limit for the whole exchange: whatever has not finished by then is abandoned.
  io.run_for(limit);
  // An unfinished run and a thrown error are treated alike; the stage tells whether the request or
  // the reading of the body failed.
  if (!done || failure) {
    if (f.stage == Stage::Body) return fail("error decoding response body");
    return fail(sending);
  }
  if (f.bad_status) return fail("health endpoint returned " + status_text(*f.bad_status));
  auto health = decode_relay_health(f.body.value_or(std::string()));
  if (!health) return fail("error decoding response body");
  return *health;
}

// Failing to get an answer says nothing about versions, so a bad URL, a network error or an
// unreadable document gives unverified, never incompatible.
Json check_relay_compatibility(std::string_view relay_url, std::chrono::milliseconds limit) {
  auto url = relay_health_url(relay_url);
  if (!url.ok()) return unverified_relay(url.error().message);
  auto health = fetch_relay_health(*url, limit);
  if (!health.ok()) return unverified_relay(health.error().message);
  return evaluate_relay_health(*health, kDesktopCheckVersion, kEmbeddedCliVersion);
}

}  // namespace nimbolux::desktop
