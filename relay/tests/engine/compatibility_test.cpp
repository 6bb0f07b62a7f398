/*
 * Follows a relay URL through the compatibility check: parsing it, deriving the health endpoint,
 * decoding the answer and comparing versions, with a separate test for hiding secrets in a URL.
 * The early tests are tables over pure functions, in which one text column holds either the result
 * or the error. The last test runs the whole chain against a real relay process. Just a relay that
 * clearly states a mismatch is incompatible; a failed request or an unreadable answer gives
 * unverified.
 */
#include "nimbolux/relay/engine/compatibility.hpp"

#include <gtest/gtest.h>

#include "nimbolux/relay/engine/url.hpp"
#include "test_relay_process.hpp"

namespace nimbolux::relay {
namespace {

using compatibility::RelayHealthResponse;
using compatibility::RelayHealthStatus;

// Shared by three tables; for redaction and health URLs, out is what that function returns, or its
// error.
struct UrlCase {
  const char* in;
  const char* out;  // format_url of the parse, or the error
};

TEST(Url, ParsesAndWritesBack) {
  // Scheme and host are lowered, an empty path becomes "/", and user info, query and fragment are
  // kept. A lone "?" survives as an empty query, which is not the same as none. Port 65536 is one
  // above the largest that fits.
  const UrlCase cases[] = {
      {"wss://Relay.Example.com/ws", "wss://relay.example.com/ws"},
      {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787/"},
      {"wss://relay.example.com:443/ws", "wss://relay.example.com/ws"},  // default port dropped
      {"WS://[::1]:9000/a?b=c#d", "ws://[::1]:9000/a?b=c#d"},
      {"https://user:pw@host/x/", "https://user:pw@host/x/"},
      {"ws://host:/ws", "ws://host/ws"},  // empty port
      {"ws://h?", "ws://h/?"},
      {"relay.example.com/ws", "relative URL without a base"},
      {"ws://", "empty host"},
      {"ws://:80/ws", "empty host"},
      {"ws://host:65536/", "invalid port number"},
      {"ws://host:8x/", "invalid port number"},
      {"ws://[::g]/", "invalid IPv6 address"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"ws://[::1]x/", "invalid IPv6 address"},
      {"ws://ho st/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    EXPECT_EQ(url ? format_url(*url) : url.error().message, c.out) << c.in;
  }
}

TEST(Url, ConnectTargets) {
  auto v6 = *parse_url("wss://[2001:db8::1]/ws");
  // The brackets belong to the URL syntax; the address to connect to goes without them.
  EXPECT_EQ(host_for_connect(v6), "2001:db8::1");
  // With no port in the URL the scheme decides: 443 for wss, 80 for ws. A written port wins.
  EXPECT_EQ(effective_port(v6), 443);
  EXPECT_EQ(effective_port(*parse_url("ws://h/")), 80);
  EXPECT_EQ(effective_port(*parse_url("ws://h:8787/")), 8787);
}

TEST(Url, RedactionKeepsRoomAndRoleOnly) {
  // Values of parameters other than room_id and role become "***". The split is at the first "=",
  // so key=a=b hides "a=b" as one value, and a part without "=" is hidden whole, since it may be a
  // secret itself. The fragment stays.
  const UrlCase cases[] = {
      {"wss://r/ws?token=t&room_id=R&role=cli#top", "wss://r/ws?token=***&room_id=R&role=cli#top"},
      {"ws://r/ws?room_id=R&role=cli", "ws://r/ws?room_id=R&role=cli"},
      {"ws://r/ws?key=a=b&x", "ws://r/ws?key=***&***"},
      {"ws://r/ws?", "ws://r/ws?"},
      {"ws://r/ws", "ws://r/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(HealthUrl, SchemeAndPathMapping) {
  // wss maps to https and ws to http. Trailing slashes go first, then one final "/ws", then a "/"
  // is added: "/base/ws/" becomes "/base/ws", "/base" and "/base/". "/wsx" is no match, as the
  // segment must be exactly "ws". The query is kept and the fragment dropped.
  const UrlCase cases[] = {
      {"wss://relay.example.com/ws", "https://relay.example.com/"},
      {"ws://127.0.0.1:8787/base/ws/", "http://127.0.0.1:8787/base/"},
      {"ws://h/wsx", "http://h/wsx/"},
      {"ws://h", "http://h/"},
      {"ws://h/ws/ws", "http://h/ws/"},  // one "/ws" only
      {"ws://h//ws//", "http://h//"},    // trailing slashes first, then nothing more
      {"https://h/a?token=t#frag", "https://h/a/?token=t"},
      {"ws://[::1]:9/ws", "http://[::1]:9/"},
      {"ftp://h/ws", "unsupported relay URL scheme ftp"},
      {"not a url", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto url = compatibility::relay_health_url(c.in);
    EXPECT_EQ(url ? *url : url.error().chain(), c.out) << c.in;
  }
}

TEST(HealthDocument, FormsThatDecode) {
  struct Case {
    const char* body;
    RelayHealthResponse want;
  };
  // Besides an object with its members in free order, an array of exactly four values is accepted:
  // status, version, protocol version, minimum CLI version. Null means the same as absent. Unknown
  // members are skipped, even when repeated. 65535 is the largest protocol version that fits its
  // 16 bits.
  const Case cases[] = {
      {R"({"status":"ok","version":"1.2.0"})", {"ok", "1.2.0", std::nullopt, std::nullopt}},
      {R"({"version":"1","status":"ok","protocol_version":1,"min_cli_version":"0.1.0","extra":[1,{"a":1}]})",
       {"ok", "1", 1, "0.1.0"}},
      {R"({"status":"ok","version":"1","protocol_version":null,"min_cli_version":null})",
       {"ok", "1", std::nullopt, std::nullopt}},
      {R"( ["ok","2",65535,"0.1.3"] )", {"ok", "2", 65535, "0.1.3"}},
      {R"(["ok","2",null,null])", {"ok", "2", std::nullopt, std::nullopt}},
      {R"({"status":"ok","version":"1","extra":1,"extra":2})", {"ok", "1", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto doc = compatibility::decode_relay_health(c.body);
    ASSERT_TRUE(doc) << c.body << ": " << doc.error().chain();
    EXPECT_EQ(*doc, c.want) << c.body;
  }
}

TEST(HealthDocument, FormsThatLeaveTheCheckUnverified) {
  // A repeated known member is an error, unlike a repeated unknown one. The numbers 65536, -1 and
  // 1.5 are refused and not wrapped or rounded, so a bad value cannot pass for a real protocol
  // version.
  const char* bodies[] = {
      R"({"status":"ok"})",                                      // no version
      R"({"version":"1"})",                                      // no status
      R"({"status":"ok","version":"1","version":"2"})",          // member twice
      R"({"status":"ok","version":1})",                          // wrong type
      R"({"status":"ok","version":"1","protocol_version":"1"})",
      R"({"status":"ok","version":"1","protocol_version":65536})",
      R"({"status":"ok","version":"1","protocol_version":-1})",
      R"({"status":"ok","version":"1","protocol_version":1.5})",
      R"({"status":"ok","version":"1","min_cli_version":3})",
      R"({"status":"ok","version":"1"} x)",                      // trailing text
      R"(["ok","2",1])",                                         // short array
      R"(["ok","2",1,null,null])",                               // long array
      R"("ok")",
      "",
      "<html>",
  };
  for (const char* body : bodies) {
    auto doc = compatibility::decode_relay_health(body);
    ASSERT_FALSE(doc) << body;
    // Whatever went wrong, the top message is the same; callers can tell the user one thing.
    EXPECT_EQ(doc.error().message, "error decoding response body") << body;
  }
}

TEST(SemVer, Order) {
  // Each line is strictly lower than the next.
  const char* ascending[] = {
      "0.1.2",       "0.1.3-alpha",   "0.1.3-alpha.1", "0.1.3-alpha.beta", "0.1.3-beta",
      "0.1.3-beta.2", "0.1.3-beta.11", "0.1.3-rc.1",    "0.1.3",            "0.1.3+build.1",
      "0.1.3+build.2", "0.1.4",        "0.2.0",         "1.0.0",            "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = compatibility::parse_semver(ascending[i]);
    auto b = compatibility::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    // Both directions are checked, so a compare that gave one fixed sign would fail.
    EXPECT_TRUE(compatibility::compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compatibility::compare(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // All three numbers are required, leading zeros are refused in them and in numeric pre-release
  // parts, and a bare "-" or "+" needs something after it.
  const char* invalid[] = {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", "1.2.3+"};
  for (const char* text : invalid) EXPECT_FALSE(compatibility::parse_semver(text)) << text;
}

TEST(Evaluation, Table) {
  struct Case {
    std::optional<std::uint16_t> protocol;
    std::optional<std::string> min_cli;
    RelayHealthStatus status;
    const char* reason;
    std::optional<std::string> action;
  };
  // The protocol is judged before the minimum version: in the row with 0 and "9.9.9" the reason
  // names the protocol. Below 1 the server is too old, above 1 the CLI is. A missing protocol or a
  // minimum that is no semantic version, such as "latest", does not block. An equal minimum
  // passes, and 0.1.3-rc.1 is lower than 0.1.3.
  const Case cases[] = {
      {std::nullopt, std::nullopt, RelayHealthStatus::compatible, "compatible", std::nullopt},
      {1, std::nullopt, RelayHealthStatus::compatible, "compatible", std::nullopt},
      {0, "9.9.9", RelayHealthStatus::incompatible, "unsupported relay protocol 0", "upgrade_server"},
      {2, std::nullopt, RelayHealthStatus::incompatible, "unsupported relay protocol 2", "upgrade_cli"},
      {7, std::nullopt, RelayHealthStatus::incompatible, "unsupported relay protocol 7", "upgrade_cli"},
      {1, "0.1.4", RelayHealthStatus::incompatible, "CLI 0.1.3 is below required 0.1.4", "upgrade_cli"},
      {std::nullopt, "0.1.3", RelayHealthStatus::compatible, "compatible", std::nullopt},
      {std::nullopt, "0.1.3-rc.1", RelayHealthStatus::compatible, "compatible", std::nullopt},
      {std::nullopt, "0.1.2", RelayHealthStatus::compatible, "compatible", std::nullopt},
      {std::nullopt, "latest", RelayHealthStatus::compatible, "compatible", std::nullopt},
  };
  for (const auto& c : cases) {
    RelayHealthResponse doc{"ok", "1.0.0", c.protocol, c.min_cli};
    auto got = compatibility::evaluate_relay_health(doc, "0.1.3");
    EXPECT_EQ(got.status, c.status) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.action, c.action) << c.reason;
    // Both versions are passed on whatever the verdict, since the upgrade message needs them.
    EXPECT_EQ(got.server_version, std::optional<std::string>("1.0.0"));
    EXPECT_EQ(got.min_cli_version, c.min_cli);
  }
  // A CLI version that is itself not a semantic version never blocks.
  EXPECT_EQ(compatibility::evaluate_relay_health({"ok", "1", 1, "9.0.0"}, "dev").status, RelayHealthStatus::compatible);
}

TEST(Evaluation, StatusTexts) {
  // The code with its standard reason phrase; the live test below expects the same 404 text in its
  // reason.
  EXPECT_EQ(compatibility::status_text(404), "404 Not Found");
  EXPECT_EQ(compatibility::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(compatibility::status_text(302), "302 Found");
}

TEST(Compatibility, CheckAgainstALiveRelay) {
  testing::TestRelayProcess relay;
  struct Case {
    const char* health;  // the relay's "health" command
    RelayHealthStatus status;
    const char* reason;  // prefix
  };
  // The 404 row carries a readable document and is still unverified, so the HTTP status is judged
  // before the body. An empty reason matches as a prefix of anything.
  const Case cases[] = {
      {R"(200 {"status":"ok","version":"1.2.0","protocol_version":1,"min_cli_version":"0.1.0"})",
       RelayHealthStatus::compatible, ""},
      {R"(200 {"status":"ok","version":"1.2.0","protocol_version":0})", RelayHealthStatus::incompatible,
       "unsupported relay protocol 0"},
      {R"(404 {"status":"ok","version":"1.2.0"})", RelayHealthStatus::unverified,
       "health endpoint returned 404 Not Found"},
      {"200 not json", RelayHealthStatus::unverified, "error decoding response body"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    // One relay serves all the rows, so its answer must be set before the check is run.
    ASSERT_TRUE(relay.command(std::string("health ") + c.health));
    const std::string url = relay.ws_url() + "/ws";
    // url is captured by reference, which holds because block_on returns only when the coroutine
    // has its result.
    auto got = rt.block_on([&](CancelToken) -> Awaitable<compatibility::RelayHealthEvaluation> {
      std::string relay_url = url;
      std::string version = "0.1.3";
      co_return co_await compatibility::check_relay_compatibility(std::move(relay_url), std::move(version),
                                                                  std::chrono::seconds(30));
    });
    EXPECT_EQ(got.status, c.status) << c.health << ": " << got.reason;
    EXPECT_TRUE(got.reason.starts_with(c.reason)) << c.health << ": " << got.reason;
  }
  // Nothing listening: unverified, and the session goes on.
  const int port = relay.port();
  // The port was read while the relay was running; after the stop, a connection to it should be
  // refused.
  ASSERT_TRUE(relay.command("stop"));
  auto gone = rt.block_on([&](CancelToken) -> Awaitable<compatibility::RelayHealthEvaluation> {
    std::string relay_url = "ws://127.0.0.1:" + std::to_string(port);
    std::string version = "0.1.3";
    co_return co_await compatibility::check_relay_compatibility(std::move(relay_url), std::move(version),
                                                                std::chrono::seconds(30));
  });
  EXPECT_EQ(gone.status, RelayHealthStatus::unverified);
}

}  // namespace
}  // namespace nimbolux::relay
