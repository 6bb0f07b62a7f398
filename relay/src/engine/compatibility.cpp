/*
 * Decides whether a relay server and this CLI can work together. The relay's address becomes a
 * health address, the document there is fetched over plain HTTP or TLS within one time limit,
 * decoded strictly, and its protocol number and minimum version are weighed against the CLI's. A
 * failure on the way gives an unverified result with its reason; incompatible comes only from a
 * document that was decoded. Server text stays raw through decoding and evaluation and passes
 * through untrusted_text as the last step of the check, so callers of the inner functions receive
 * it as sent.
 */
#include "nimbolux/relay/engine/compatibility.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/beast/http.hpp>

#include "net.hpp"
#include "nimbolux/protocol/utf8_text.hpp"
#include "nimbolux/relay/engine/url.hpp"

namespace nimbolux::relay::compatibility {
namespace text = protocol::text;
namespace {

using nlohmann::json;

// An empty string is not a number. The unsigned char parameter matters because std::isdigit is
// undefined for negative values, which bytes above 127 become where char is signed.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Refuses a leading zero ("01", though "0" passes) and more than 19 digits. The largest 19-digit
// number, 9999999999999999999, is below 2^64, so the sum below cannot overflow; 20-digit numbers
// are refused even where they would fit.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Cuts "rc.1" into "rc" and "1". An empty identifier fails the whole list, so "", "a..b" and "a."
// are refused. Failure returns an empty list with ok false, so the caller must test ok. With
// numeric_without_zeros "01" is refused, but "0" and "0a" pass.
std::vector<std::string> split_identifiers(std::string_view s, bool numeric_without_zeros, bool& ok) {
  std::vector<std::string> out;
  ok = true;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    const bool valid_chars = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '-';
    });
    if (!valid_chars || (numeric_without_zeros && all_digits(id) && id.size() > 1 && id[0] == '0')) {
      ok = false;
      return {};
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// One identifier list against another: numbers numerically and below text,
// text by bytes, a shorter list lower when it is a prefix of the other.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Prerelease numbers carry no leading zeros, so there the longer one is the larger: "10"
      // beats "9" by length, and equal lengths compare correctly as text. Nothing is converted, so
      // a number of any length cannot overflow.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

// A member of the health document; a wrong JSON type is a refusal.
Result<std::string> required_text(const json& value, std::string_view name) {
  if (!value.is_string()) return fail("invalid type for `" + std::string(name) + "`, expected a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& value, std::string_view name) {
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(NIMBOLUX_TRY(required_text(value, name)));
}

Result<std::optional<std::uint16_t>> optional_protocol(const json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>();
  if (!value.is_number_integer()) return fail("invalid type for `protocol_version`, expected u16");
  // The parser stores non-negative integers as unsigned and negative ones as signed. So 70000 and
  // -1 both end as an invalid value, while 1.0 was already refused above as a wrong type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value.get<std::uint64_t>()));
  }
  return fail("invalid value for `protocol_version`, expected u16");
}

}  // namespace

Result<std::string> relay_health_url(std::string_view relay_url) {
  Url url = NIMBOLUX_TRY(parse_url(relay_url));
  if (url.scheme == "ws") {
    url.scheme = "http";
  } else if (url.scheme == "wss") {
    url.scheme = "https";
  } else if (url.scheme != "http" && url.scheme != "https") {
    return fail("unsupported relay URL scheme " + url.scheme);
  }
  std::string path = url.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/ws")) path.resize(path.size() - 3);
  url.path = path + "/";
  url.fragment.reset();
  return format_url(url);
}

// Takes two shapes: an object with named members, or an array of four values in fixed order. Every
// refusal carries the same "error decoding response body" text, with the precise cause beneath it
// when the JSON itself could be parsed.
Result<RelayHealthResponse> decode_relay_health(std::string_view body) {
  // A known member given twice is refused (nlohmann would keep the last); unknown ones are ignored.
  std::set<std::string> seen;
  bool root_is_object = false;
  bool repeated = false;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) root_is_object = true;
    // Keys of the root object are reported at depth 1, so a "status" inside a nested object does
    // not count as a repeat. The callback only observes: returning false would make the parser
    // drop the value.
    if (root_is_object && depth == 1 && event == json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool known = key == "status" || key == "version" || key == "protocol_version" || key == "min_cli_version";
      if (known && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), watch, true);
  } catch (const json::exception&) {
    return fail("error decoding response body");
  }
  auto refuse = [](const Error& why) { return fail(Error(why).context("error decoding response body")); };
  if (repeated) return refuse(Error("duplicate field"));

  RelayHealthResponse out;
  if (doc.is_object()) {
    // Presence is tested before any access because operator[] on a mutable json inserts null for a
    // missing key, and the missing member would then be reported as a wrong type.
    for (const char* required : {"status", "version"}) {
      if (!doc.contains(required)) return refuse(Error(std::string("missing field `") + required + "`"));
    }
    auto status = required_text(doc["status"], "status");
    if (!status) return refuse(status.error());
    auto version = required_text(doc["version"], "version");
    if (!version) return refuse(version.error());
    out.status = std::move(*status);
    out.version = std::move(*version);
    if (doc.contains("protocol_version")) {
      auto protocol = optional_protocol(doc["protocol_version"]);
      if (!protocol) return refuse(protocol.error());
      out.protocol_version = *protocol;
    }
    if (doc.contains("min_cli_version")) {
      auto minimum = optional_text(doc["min_cli_version"], "min_cli_version");
      if (!minimum) return refuse(minimum.error());
      out.min_cli_version = std::move(*minimum);
    }
    return out;
  }
  if (doc.is_array()) {
    // Positions cannot be left out here: an absent optional value is written as null, as in
    // ["ok","1.4.0",null,null].
    if (doc.size() != 4) return refuse(Error("invalid length " + std::to_string(doc.size()) + ", expected 4"));
    auto status = required_text(doc[0], "status");
    auto version = required_text(doc[1], "version");
    auto protocol = optional_protocol(doc[2]);
    auto minimum = optional_text(doc[3], "min_cli_version");
    if (!status) return refuse(status.error());
    if (!version) return refuse(version.error());
    if (!protocol) return refuse(protocol.error());
    if (!minimum) return refuse(minimum.error());
    return RelayHealthResponse{std::move(*status), std::move(*version), *protocol, std::move(*minimum)};
  }
  return refuse(Error("invalid type, expected struct RelayHealthResponse"));
}

RelayHealthEvaluation unverified(std::string reason) {
  RelayHealthEvaluation out;
  out.status = RelayHealthStatus::unverified;
  out.reason = std::move(reason);
  return out;
}

RelayHealthEvaluation evaluate_relay_health(const RelayHealthResponse& health, std::string_view cli_version) {
  RelayHealthEvaluation out;
  out.server_version = health.version;
  out.min_cli_version = health.min_cli_version;
  // A server that names no protocol counts as protocol 1. Any other number decides the result
  // before the minimum version is looked at: 0 asks for a server upgrade, 2 or more for a CLI
  // upgrade. relay_upgrade_message compares the "upgrade_server" text literally, so the two must
  // change together.
  const std::uint16_t protocol = health.protocol_version.value_or(1);
  if (protocol != 1) {
    out.status = RelayHealthStatus::incompatible;
    out.reason = "unsupported relay protocol " + std::to_string(protocol);
    out.action = protocol == 0 ? "upgrade_server" : "upgrade_cli";
    return out;
  }
  out.status = RelayHealthStatus::compatible;
  out.reason = "compatible";
  if (!health.min_cli_version) return out;
  const auto cli = parse_semver(cli_version);
  const auto minimum = parse_semver(*health.min_cli_version);
  // A version that cannot be parsed, on either side, leaves the result compatible.
  if (!cli || !minimum) return out;
  // Prereleases count as lower: CLI 1.4.0-rc.1 is below a required 1.4.0.
  if (compare(*cli, *minimum) < 0) {
    out.status = RelayHealthStatus::incompatible;
    out.reason = "CLI " + std::string(cli_version) + " is below required " + *health.min_cli_version;
    out.action = "upgrade_cli";
  }
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The plus is cut off before the dash is sought, since build text may contain dashes: in
  // "1.2.3+a-b" there is no prerelease. The first dash then starts the prerelease, so "1.2.3-rc-1"
  // yields "rc-1".
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = parse_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  bool ok = true;
  // The flag, not the emptiness of the text, decides: "1.2.3-" has an empty prerelease and is
  // refused, while "1.2.3" has none.
  if (has_pre) {
    v.pre = split_identifiers(pre, true, ok);
    if (!ok) return std::nullopt;
  }
  if (has_build) {
    v.build = split_identifiers(build, false, ok);
    if (!ok) return std::nullopt;
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty list means a release, which ranks above its prereleases. Without this line the
  // shorter-list rule would put 1.0.0 below 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build text breaks the remaining tie, although SemVer precedence ignores it: 1.0.0 is less than
  // 1.0.0+1.
  return compare_identifiers(a.build, b.build);
}

// The words come from Beast's table for the number, not from the reason phrase the server sent.
std::string status_text(unsigned code) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(http::int_to_status(code));
  return std::to_string(code) + " " + std::string(reason.data(), reason.size());
}

namespace {

namespace http = boost::beast::http;

// One request and one response over an already opened plain or TLS stream. Redirects are not
// followed: any status outside 200 to 299 is an error.
template <class Stream>
Awaitable<Result<RelayHealthResponse>> get_document(Stream& stream, const Url& url) {
  http::request<http::empty_body> request(http::verb::get, url.path + (url.query ? "?" + *url.query : ""), 11);
  request.set(http::field::host, url.port ? url.host + ":" + std::to_string(*url.port) : url.host);
  request.set(http::field::user_agent, "nimbolux-relay-child");
  request.set(http::field::accept, "application/json");
  net::error_code ec;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ec.message()).context("error sending request"));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 1 MiB makes the read fail, which bounds the memory a server can make the child
  // use.
  parser.body_limit(1 << 20);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ec.message()).context("error reading response"));
  const auto& response = parser.get();
  const unsigned code = response.result_int();
  if (code < 200 || code > 299) co_return fail("health endpoint returned " + status_text(code));
  co_return decode_relay_health(response.body());
}

// The URL is taken by reference: GCC 12 destroys some by-value coroutine parameters twice.
Awaitable<Result<RelayHealthResponse>> fetch_on_strand(const Url& url, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto timed = [](net::error_code ec, std::string_view what) {
    if (ec == boost::beast::error::timeout) return Error("operation timed out");
    return Error(ec.message()).context(std::string(what));
  };
  net::error_code ec;
  if (url.scheme == "https") {
    auto context = net::tls_client_context();
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream(executor, *context);
    // The deadline works on the TCP layer beneath TLS, so that layer is passed here and the
    // handshake follows on the full stream.
    ec = co_await net::open_tcp(boost::beast::get_lowest_layer(stream), url, deadline);
    if (ec) {
      co_return fail(timed(ec, "error connecting"));
    }
    ec = co_await net::tls_handshake(stream, url);
    if (ec) co_return fail(timed(ec, "error connecting"));
    auto result = co_await get_document(stream, url);
    // get_document returns text without the error code, so the clock tells whether a failure was
    // the time limit. A document that did arrive is kept even if the deadline has just passed.
    if (!result && Clock::now() >= deadline) co_return fail("operation timed out");
    co_return result;
  }
  boost::beast::tcp_stream stream(executor);
  ec = co_await net::open_tcp(stream, url, deadline);
  if (ec) co_return fail(timed(ec, "error connecting"));
  auto result = co_await get_document(stream, url);
  if (!result && Clock::now() >= deadline) co_return fail("operation timed out");
  co_return result;
}

Awaitable<Result<RelayHealthResponse>> fetch_impl(std::string health_url, Clock::duration limit) {
  auto url = parse_url(health_url);
  if (!url) co_return fail(std::move(url).error());
  // Fixed once, before connecting, so connection, handshake and exchange share a single limit.
  const auto deadline = Clock::now() + limit;
  const Executor executor = co_await asio::this_coro::executor;
  // The runtime has two task threads, and a Beast stream's timer and I/O handlers must not run at
  // the same time; the strand serialises them.
  auto strand = asio::make_strand(executor);
  // fetch_on_strand holds only a reference, so this pointer keeps the Url alive until the awaited
  // fetch is done.
  auto shared = std::make_shared<const Url>(std::move(*url));
  // Named first: GCC 12 destroys a capturing temporary inside co_await twice.
  auto fetching = net::on_executor(strand, [shared, deadline] { return fetch_on_strand(*shared, deadline); });
  auto fetched = co_await std::move(fetching);
  co_return std::move(*fetched);
}

// Every text of the result may come from the server: it is printed and logged.
RelayHealthEvaluation printable(RelayHealthEvaluation e) {
  e.reason = text::untrusted_text(e.reason);
  if (e.server_version) e.server_version = text::untrusted_text(*e.server_version);
  if (e.min_cli_version) e.min_cli_version = text::untrusted_text(*e.min_cli_version);
  return e;
}

// Reports failures as unverified instead of returning an error. The driver stops only on
// incompatible, so a relay whose health page cannot be read is still tried.
Awaitable<RelayHealthEvaluation> check_impl(std::string relay_url, std::string cli_version, Clock::duration limit) {
  auto health_url = relay_health_url(relay_url);
  if (!health_url) co_return printable(unverified(health_url.error().chain()));
  auto health = co_await fetch_impl(std::move(*health_url), limit);
  if (!health) co_return printable(unverified(health.error().message));
  co_return printable(evaluate_relay_health(*health, cli_version));
}

}  // namespace

// The texts in the returned document are as the server sent them; pass them through untrusted_text
// before printing.
Awaitable<Result<RelayHealthResponse>> fetch_relay_health(std::string health_url, Clock::duration limit) {
  return fetch_impl(std::move(health_url), limit);
}

// The strings are owned copies because the version is read only after the fetch has finished.
Awaitable<RelayHealthEvaluation> check_relay_compatibility(std::string relay_url, std::string cli_version,
                                                           Clock::duration limit) {
  return check_impl(std::move(relay_url), std::move(cli_version), limit);
}

}  // namespace nimbolux::relay::compatibility
