/*
 * Finds, downloads, verifies and installs a newer build of a program. check_for_update asks the
 * endpoints for a JSON manifest and returns an UpdateInfo when its version is newer;
 * download_update streams that build into a temporary file beside the executable and checks its
 * minisign signatures; install_update renames the staged file over the program. Both network steps
 * go through https_get, which hands body bytes to a Sink, so each caller sets its own size limit
 * and destination. The calls have to run in that order, since install_update verifies nothing
 * itself.
 */
#include <utility>  // before Asio: GCC 12 with Boost 1.74 needs std::exchange declared

#include "nimbolux/desktop/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "nimbolux/desktop/relay_check.hpp"
#include "nimbolux/workspace/unique_fd.hpp"
#include "tls_client.hpp"

namespace nimbolux::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- minisign files ---------------------------------------------------------------------------

std::vector<std::string> lines_of(std::string_view text) {
  // A final newline adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb", where find
  // returns npos and substr takes the rest.
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    // A carriage return left on the trusted comment would become part of the signed bytes, and the
    // global signature would no longer match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Four characters carry three bytes, and the extra 3 covers a length that is not a multiple of
  // four. 56 characters get room for 45 bytes and decode to 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // Blanks and line ends are skipped. With a null end pointer libsodium also fails when input is
  // left over, so text with a valid start and a bad tail is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The configuration and the manifest carry the file's text in Base64; the text itself also passes.
std::optional<std::vector<std::string>> minisign_lines(std::string_view text) {
  if (text.starts_with("untrusted comment:")) return lines_of(text);
  auto decoded = base64(text);
  if (!decoded) return std::nullopt;
  const std::string plain(decoded->begin(), decoded->end());
  // Valid Base64 is not enough. The bare key line of a minisign file decodes to bytes that start
  // with "Ed", and it is refused here because the comment line is missing.
  if (!plain.starts_with("untrusted comment:")) return std::nullopt;
  return lines_of(plain);
}

// Copies exactly N bytes, with N taken from the destination. The source length is not checked, so
// callers compare the decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

// ---- https GET ----------------------------------------------------------------------------------

struct Sink {
  // Called once, before the first chunk, and only for a 2xx answer other than 204. The argument is
  // empty when the server sent no Content-Length. An error ends the exchange.
  std::function<Result<void>(std::optional<std::uint64_t>)> start;
  // The bytes lie in a buffer that the next read overwrites, so they must be used or copied before
  // returning.
  std::function<Result<void>(const char*, std::size_t)> chunk;
};

// State of one request, shared by https_get and its coroutine. The coroutine holds it by
// reference, so it must outlive the coroutine frame.
struct Exchange {
  ParsedUrl url;
  const Sink* sink = nullptr;
  unsigned status = 0;
  std::string location;
  std::optional<Error> refused;  // the sink's own refusal (too big, write failed)
};

// Sends one GET over a stream whose handshake is done and records the outcome in x. A redirect
// leaves only status and location, another answer without a usable body leaves only the status,
// and a 2xx body goes to the sink. Network errors leave as exceptions, which co_spawn hands to
// https_get.
asio::awaitable<void> update_exchange(Exchange& x, beast::ssl_stream<beast::tcp_stream>& stream) {
  http::request<http::empty_body> req{http::verb::get, x.url.path + (x.url.query ? "?" + *x.url.query : ""), 11};
  // The port appears only when the URL names one. The host is sent as the URL writes it, while the
  // resolver gets the result of unbracketed_host.
  req.set(http::field::host, x.url.port ? x.url.host + ":" + std::to_string(*x.url.port) : x.url.host);
  req.set(http::field::user_agent, "Nimbolux updater");
  req.set(http::field::accept, "*/*");
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  // buffer_body passes the body through a fixed 64 KiB buffer, so memory use does not grow with
  // the size of the download.
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the sink counts
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  x.status = parser.get().result_int();
  if (x.status >= 300 && x.status < 400) {
    // A missing header gives an empty string, which https_get reports as a redirect to nowhere.
    x.location = std::string(parser.get()[http::field::location]);
    co_return;
  }
  if (x.status < 200 || x.status > 299 || x.status == 204) co_return;
  const auto length = parser.content_length();
  if (auto r = x.sink->start(length ? std::optional<std::uint64_t>(*length) : std::nullopt); !r.ok()) {
    x.refused = r.error();
    co_return;
  }
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    // Both fields must be set again before every read, because the parser moves the pointer on and
    // lowers the size to the space that is left.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that the chunk is full. It is the normal result while more body
    // follows, so it must not end the download.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    // The size now holds the unused space: 65536 minus 61440 left over means 4096 bytes arrived.
    const std::size_t n = chunk.size() - parser.get().body().size;
    // A read can finish without body bytes, for instance when it consumes only the end marker of a
    // chunked body.
    if (n == 0) continue;
    if (auto r = x.sink->chunk(chunk.data(), n); !r.ok()) {
      x.refused = r.error();
      co_return;
    }
  }
}

// Resolves, connects, does the TLS handshake and runs the exchange. It has no timer of its own;
// https_get bounds it by running the io_context for a limited time.
asio::awaitable<void> run_exchange(Exchange& x, asio::ssl::context& tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string host = unbracketed_host(x.url.host);
  auto endpoints =
      co_await resolver.async_resolve(host, std::to_string(x.url.port.value_or(443)), asio::use_awaitable);
  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  // This comes before the handshake because TLS checks the server's certificate during it.
  verify_server(stream, host);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await update_exchange(x, stream);
}

// The status of the last answer, after redirects. Callers need it to recognise a 204, for which
// the sink is never called.
struct Fetched {
  unsigned status = 0;
};

// GET over https, following redirects to https addresses, under one limit for the whole exchange.
Result<Fetched> https_get(std::string url, const Sink& sink, std::chrono::milliseconds limit) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return fail("the system's certificate store could not be loaded");
  // Fixed once, so all hops share it: with a limit of 10 seconds and a first hop of 4, the second
  // has 6 left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The first request is hop 0, so up to kUpdateMaxRedirects redirects are followed.
  for (int hop = 0; hop <= kUpdateMaxRedirects; ++hop) {
    // Repeated on every hop, so a redirect cannot lead from https to another scheme.
    NIMBOLUX_CHECK(require_https(url));
    Exchange x;
    x.url = NIMBOLUX_TRY(parse_url(url));
    x.sink = &sink;
    // Declared after x so that it is destroyed first. On a timeout the coroutine is still
    // suspended, and its frame, which refers to x and tls, goes away with the io_context.
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, run_exchange(x, tls), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left can be zero or negative after a slow hop. One millisecond lets the run end as
    // an ordinary timeout.
    io.run_for(std::max(left, std::chrono::milliseconds(1)));
    // Tested first because a refusal ends the coroutine normally with a 2xx status, which the
    // checks below would take for success.
    if (x.refused) return fail(*x.refused);
    if (!done) return fail("the update server did not answer in time (" + url + ")");
    if (failure) {
      std::string why = "the update server could not be reached";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        why += std::string(": ") + e.what();
      }
      return fail(why + " (" + url + ")");
    }
    if (x.status >= 300 && x.status < 400) {
      if (x.location.empty()) return fail("the update server redirected nowhere (" + url + ")");
      // An absolute path stays on the same server; anything else must be a whole address.
      if (x.location.front() == '/' && (x.location.size() < 2 || x.location[1] != '/')) {
        ParsedUrl base = x.url;
        url = base.scheme + "://" + base.host + (base.port ? ":" + std::to_string(*base.port) : "") + x.location;
      } else {
        url = x.location;
      }
      continue;
    }
    if (x.status != 204 && (x.status < 200 || x.status > 299))
      return fail("the update server answered " + std::to_string(x.status) + " (" + url + ")");
    return Fetched{x.status};
  }
  return fail("too many redirects");
}

// ---- files -----------------------------------------------------------------------------------------

Result<void> write_all(int fd, const char* data, std::size_t size) {
  // write may accept fewer bytes than it was given, so the loop advances by what was taken and
  // repeats a call that a signal interrupted.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("the update could not be written: ") + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// The second line holds 42 bytes: the two letters "Ed", an 8-byte key id and a 32-byte Ed25519
// key. The size check comes before the fixed offsets 2 and 10 are read.
Result<MinisignKey> parse_minisign_public_key(std::string_view text) {
  auto lines = minisign_lines(text);
  if (!lines || lines->size() < 2) return fail("the update key is not a minisign public key");
  auto raw = base64((*lines)[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the update key is not a minisign public key");
  MinisignKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.public_key, raw->data() + 10);
  return key;
}

// Expects four lines: untrusted comment, signature, trusted comment, global signature. The second
// decodes to 74 bytes, which are 2 for the algorithm, 8 for the key id and 64 for the signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const char* bad = "the update's signature is not a minisign signature";
  auto lines = minisign_lines(text);
  if (!lines || lines->size() < 4) return fail(bad);
  auto raw = base64((*lines)[1]);
  // "Ed" marks a signature over the file itself, "ED" one over its BLAKE2b digest.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return fail(bad);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!(*lines)[2].starts_with(kTrusted)) return fail(bad);
  auto global = base64((*lines)[3]);
  if (!global || global->size() != 64) return fail(bad);
  MinisignSignature sig;
  sig.prehashed = (*raw)[1] == 'D';
  copy_into(sig.key_id, raw->data() + 2);
  copy_into(sig.signature, raw->data() + 10);
  // Kept without its prefix and otherwise unchanged, because the global signature covers exactly
  // these bytes.
  sig.trusted_comment = (*lines)[2].substr(kTrusted.size());
  copy_into(sig.global_signature, global->data());
  return sig;
}

// Makes two checks with the same key: the signature over the file or its digest, then the global
// signature over that signature and the trusted comment. Success means that both hold.
Result<void> verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file) {
  // sodium_init returns 1 when the library is already running, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return fail("libsodium could not start");
  if (sig.key_id != key.key_id) return fail("the update was signed with another key");
  workspace::UniqueFd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!in.valid()) return fail(std::string("the update could not be read: ") + std::strerror(errno));
  std::vector<unsigned char> chunk(64 * 1024);
  std::vector<unsigned char> whole;  // the legacy form signs the file itself
  crypto_generichash_state state;
  // An unkeyed 64-byte BLAKE2b hash, the digest that minisign's prehashed form signs. It must use
  // these settings or no signature would match.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("the update could not be read: ") + std::strerror(errno));
    if (n == 0) break;
    if (sig.prehashed)
      crypto_generichash_update(&state, chunk.data(), static_cast<std::size_t>(n));
    else
      whole.insert(whole.end(), chunk.data(), chunk.data() + n);
  }
  int verdict;
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    verdict = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.public_key.data());
  } else {
    verdict = crypto_sign_verify_detached(sig.signature.data(), whole.data(), whole.size(), key.public_key.data());
  }
  if (verdict != 0) return fail("the update's signature does not verify");
  // The signed message is the 64 signature bytes followed by the comment. This ties the comment to
  // this one signature, so a comment from another release does not verify here.
  std::vector<unsigned char> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return fail("the update's trusted comment does not verify");
  return {};
}

namespace {

// The comment's value of `key`, if the comment has that field.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
  // Fields are separated by blanks and the first match wins. For "timestamp:1 file:app.bin" the
  // key "file" gives "app.bin".
  std::size_t i = 0;
  while (i < comment.size()) {
    const auto start = comment.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    auto end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    const std::string_view field = comment.substr(start, end - start);
    // The length test keeps the index in range, and the colon test stops "file" from matching
    // "filename:x".
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':')
      return field.substr(key.size() + 1);
    i = end;
  }
  return std::nullopt;
}

bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The version as a whole token of the name: 0.2.0 is in nimbolux_0.2.0_amd64 but not in nimbolux_10.2.0.
bool names_version(std::string_view name, std::string_view version) {
  const auto digit = [&](std::size_t i) { return i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); };
  // A rejected match does not end the search: in app10.2.0_0.2.0 the first 0.2.0 follows a digit,
  // but the second one counts.
  for (auto at = name.find(version); at != std::string_view::npos; at = name.find(version, at + 1)) {
    const bool open_before = at == 0 || !is_version_char(name[at - 1]);
    const auto after = at + version.size();
    const bool closed_after = !digit(after) && !(after < name.size() && name[after] == '.' && digit(after + 1));
    if (open_before && closed_after) return true;
  }
  return false;
}

}  // namespace

// Holds the unsigned address and version against the trusted comment. This only compares text; the
// comment itself is proven by verify_minisign_file.
Result<void> check_signed_for(const MinisignSignature& sig, std::string_view url, std::string_view version) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return fail("the update's address cannot be read: " + std::string(url));
  const std::string_view path = parsed->path;
  // Takes the last path segment. Without a slash find_last_of returns npos, and adding 1 wraps to
  // 0, which keeps the whole path.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const auto file = comment_field(sig.trusted_comment, "file");
  if (!file) return fail("the update's signature does not name its file");
  if (name.empty() || *file != name)
    return fail("the update's signature is for another file: " + std::string(*file));
  // An explicit version field must match exactly and overrides the file name, which is searched
  // only when the field is missing.
  const auto signed_version = comment_field(sig.trusted_comment, "version");
  const bool version_named = signed_version ? *signed_version == version : names_version(name, version);
  if (!version_named) return fail("the update's signature is not for version " + std::string(version));
  return {};
}

Result<void> require_https(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed.ok() || parsed->scheme != "https") return fail("updates are fetched over https only: " + std::string(url));
  return {};
}

// Missing optional values become null, so the keys are always present. The address and the
// signature are left out.
Json update_record(const UpdateInfo& info) {
  Json out;
  out["version"] = info.version;
  out["currentVersion"] = info.current_version;
  out["date"] = info.date ? Json(*info.date) : Json(nullptr);
  out["body"] = info.body ? Json(*info.body) : Json(nullptr);
  return out;
}

// An empty optional means that nothing newer exists; an error means that the manifest is unusable.
// check_for_update stops at the first and tries the next endpoint after the second.
Result<std::optional<UpdateInfo>> read_update_manifest(std::string_view body, const UpdaterSettings& settings) {
  const char* bad = "the update manifest could not be read";
  // With exceptions turned off, broken JSON gives a discarded value, which fails the is_object
  // test.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return fail(bad);
  std::string version = doc["version"].get<std::string>();
  if (version.starts_with('v')) version.erase(0, 1);
  const auto newer = compare_semver(version, settings.current_version);
  if (!newer) return fail(bad);
  // This returns before the platforms are read, so a manifest without a build for this target is
  // an error only when its version is newer.
  if (*newer <= 0) return std::optional<UpdateInfo>();
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return fail(bad);
  const auto entry = platforms->find(settings.target);
  if (entry == platforms->end()) return fail("the update manifest has no build for " + settings.target);
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return fail(bad);
  UpdateInfo info;
  info.version = version;
  info.current_version = settings.current_version;
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string()) info.date = d->get<std::string>();
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) info.body = n->get<std::string>();
  info.url = (*entry)["url"].get<std::string>();
  info.signature = (*entry)["signature"].get<std::string>();
  NIMBOLUX_CHECK(require_https(info.url));
  return std::optional<UpdateInfo>(std::move(info));
}

// Tries the endpoints in order. The first usable answer ends the search, even if it says that
// there is no update. If all fail, only the last error is returned.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return fail("no update address is configured");
  Error last("no update address answered");
  for (const auto& endpoint : settings.endpoints) {
    std::string body;
    Sink sink;
    sink.start = [](std::optional<std::uint64_t> length) -> Result<void> {
      if (length && *length > kUpdateManifestMaxBytes) return fail("the update manifest is too large");
      return {};
    };
    sink.chunk = [&body](const char* data, std::size_t n) -> Result<void> {
      // The declared length may be missing, so the bytes that arrive are counted too, before they
      // are stored.
      if (body.size() + n > kUpdateManifestMaxBytes) return fail("the update manifest is too large");
      body.append(data, n);
      return {};
    };
    // Each endpoint gets the full check_limit, so three silent ones can take three times as long.
    auto got = https_get(endpoint, sink, settings.check_limit);
    if (!got.ok()) {
      last = got.error();
      continue;
    }
    if (got->status == 204) return std::optional<UpdateInfo>();
    auto read = read_update_manifest(body, settings);
    if (read.ok()) return read;
    last = read.error();
  }
  return fail(last);
}

// Runs the offline checks, then downloads, syncs, verifies and sets permissions, in that order. A
// StagedUpdate is returned only if every step passed, and the caller then has to install or
// discard it.
Result<StagedUpdate> download_update(const UpdaterSettings& settings, const UpdateInfo& info,
                                     const std::filesystem::path& executable, const UpdateProgress& progress) {
  // Everything that can be refused without the network is refused first.
  NIMBOLUX_CHECK(require_https(info.url));
  const MinisignKey key = NIMBOLUX_TRY(parse_minisign_public_key(settings.pubkey));
  const MinisignSignature sig = NIMBOLUX_TRY(parse_minisign_signature(info.signature));
  if (sig.key_id != key.key_id) return fail("the update was signed with another key");
  // A manifest is not signed: what it claims is held against the signed comment.
  const auto newer = compare_semver(info.version, settings.current_version);
  // Checked again here, because info is an argument and need not come straight from
  // check_for_update. An equal version, such as 1.2.0 over 1.2.0, is refused too.
  if (!newer || *newer <= 0) return fail("the update is not newer than this program: " + info.version);
  NIMBOLUX_CHECK(check_signed_for(sig, info.url, info.version));
  struct stat current {};
  if (::stat(executable.c_str(), &current) != 0 || !S_ISREG(current.st_mode))
    return fail("the program to update was not found: " + executable.string());

  // A private file beside the program, so the final rename stays on one file system.
  std::string tmpl = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  // mkostemp writes the chosen name over the XXXXXX in tmpl and creates the file with mode 0600.
  // The staged record must therefore be built after this call.
  workspace::UniqueFd out{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (!out.valid()) return fail(std::string("the program's folder is not writable: ") + std::strerror(errno));
  StagedUpdate staged{tmpl, executable};
  std::uint64_t received = 0;
  Sink sink;
  sink.start = [&](std::optional<std::uint64_t> length) -> Result<void> {
    if (length && *length > kUpdateBundleMaxBytes) return fail("the update is too large");
    if (progress) progress(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    return {};
  };
  sink.chunk = [&](const char* data, std::size_t n) -> Result<void> {
    received += n;
    if (received > kUpdateBundleMaxBytes) return fail("the update is too large");
    NIMBOLUX_CHECK(write_all(out.get(), data, n));
    if (progress) progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    return {};
  };
  auto fetched = https_get(info.url, sink, settings.download_limit);
  // From here on errors are collected in ok instead of returned at once, so that every failure
  // passes through discard_update below.
  Result<void> ok = fetched.ok() ? Result<void>() : Result<void>(fail(fetched.error()));
  if (ok.ok() && fetched->status == 204) ok = fail("the update server sent no program");
  // The data has to be on disk before the rename, or a crash could leave the program's name on an
  // incomplete file.
  if (ok.ok() && ::fsync(out.get()) != 0) ok = fail(std::string("the update could not be written: ") + std::strerror(errno));
  // Sent when the transfer is complete but before verification, so a listener can see "Finished"
  // and the call can still fail.
  if (ok.ok() && progress) progress(Json{{"event", "Finished"}});
  if (ok.ok()) ok = verify_minisign_file(key, sig, staged.file);
  // The temporary file has mode 0600 and could not be run. The mask keeps the permission bits and
  // drops the file type: 0100755 becomes 0755.
  if (ok.ok() && ::fchmod(out.get(), current.st_mode & 07777) != 0)
    ok = fail(std::string("the update could not be prepared: ") + std::strerror(errno));
  if (!ok.ok()) {
    discard_update(staged);
    return fail(ok.error());
  }
  return staged;
}

// rename replaces the target in one step, so the path names either the old program or the new one.
// On failure the staged file is removed and the old program stays.
Result<void> install_update(const StagedUpdate& staged) {
  if (::rename(staged.file.c_str(), staged.target.c_str()) != 0) {
    // Copied first, because removing the file can change errno.
    const std::string why = std::strerror(errno);
    discard_update(staged);
    return fail("the program could not be replaced: " + why);
  }
  workspace::UniqueFd dir{::open(staged.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Syncing the folder makes the rename itself last through a crash. The result is ignored because
  // the program has already been replaced.
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

// The error_code overload does not throw, and a file that is already gone is no error, so this can
// be called on any failure path.
void discard_update(const StagedUpdate& staged) {
  std::error_code ec;
  std::filesystem::remove(staged.file, ec);
}

}  // namespace nimbolux::desktop
