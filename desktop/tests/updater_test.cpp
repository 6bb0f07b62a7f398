/*
 * Tests signature checks, manifest reading and the whole update path, from asking an address for a
 * manifest to replacing a program on disk. Signer makes minisign key and signature texts with
 * libsodium, and TlsServer serves manifests and programs over https from its own thread on a
 * loopback port. UpdateFixture joins the two with an old program in a temporary folder. A test
 * sets the routes first, then checks for or downloads an update, which is staged beside the
 * program, and finally installs or discards it. The failure cases stop at the download and look at
 * the program and its folder again.
 */
#include <utility>  // before Asio: GCC 12 with Boost 1.74 needs std::exchange declared

#include "nimbolux/desktop/updater.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"

namespace nimbolux::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The length macro includes the closing NUL that libsodium writes, so three bytes need 5
// characters here and 4 remain after the pop.
std::string b64(const void* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the NUL
  return out;
}
std::string b64(const std::string& s) { return b64(s.data(), s.size()); }

// A signing key as the release tooling holds it, writing the same files minisign writes.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Key id, written into both the public key and each signature. It lets a wrong key be named as
  // such instead of as a bad signature.
  unsigned char id[8];
  Signer() {
    // sodium_init gives 0 the first time and 1 when it has already run, and both are fine; a
    // negative value means failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The configuration's form: Base64 of the two-line public-key file.
  std::string pubkey() const {
    // Two letters, the 8-byte id and the 32-byte key make 42 bytes. They are encoded as one line,
    // and the text with its comment line is then encoded once more.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                      std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }
  // The manifest's form: Base64 of the four-line signature file.
  std::string sign(const std::string& data, bool prehashed = true,
                   std::string comment = "timestamp:1\tfile:nimbolux_0.2.0") const {
    unsigned char sig[64];
    // The prehashed form signs a 64-byte BLAKE2b hash of the data and is marked "ED"; the legacy
    // form signs the data itself and is marked "Ed". The mark must match what was signed, as it
    // tells the verifier which way to go.
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    // The second signature covers the 64 bytes of the first one followed by the comment text,
    // without its "trusted comment: " label or a line break. This ties the comment to this one
    // signature.
    std::string signed_comment(reinterpret_cast<const char*>(sig), 64);
    signed_comment += comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), sk);
    std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) +
                       std::string(reinterpret_cast<const char*>(sig), 64);
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
               comment + "\n" + b64(global, 64) + "\n");
  }
};

std::string decoded(const std::string& base64) {
  // Four Base64 characters carry at most three bytes, so a buffer as long as the input is large
  // enough; n then gives the real length.
  std::string out(base64.size(), '\0');
  std::size_t n = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(), nullptr,
                    &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

TEST(Minisign, OnlyTheKeysSignatureOverTheseBytesVerifies) {
  testing::TempDir dir;
  const Signer signer, stranger;
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  const std::string program = "\x7f" "ELF new program " + std::string(200000, 'x');
  const auto file = dir.path() / "program";
  // The unnamed stream closes at the end of this statement, so the file is complete before it is
  // verified.
  std::ofstream(file, std::ios::binary) << program;
  const auto key = parse_minisign_public_key(signer.pubkey());
  ASSERT_TRUE(key.ok());

  // A valid signature whose trusted comment was altered afterwards.
  std::string retold = decoded(signer.sign(program));
  // Old and new text are both 11 characters long, so the layout stays intact and the program's own
  // signature still holds. The second signature alone can expose the change.
  retold.replace(retold.find("timestamp:1"), 11, "timestamp:2");

  const struct {
    const char* name;
    std::string signature;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"prehashed", signer.sign(program), nullptr},
      {"legacy", signer.sign(program, false), nullptr},
      {"decoded text", decoded(signer.sign(program)), nullptr},
      {"other bytes", signer.sign(program + "!"), "the update's signature does not verify"},
      {"other key", stranger.sign(program), "the update was signed with another key"},
      {"trusted comment altered", retold, "the update's trusted comment does not verify"},
  };
  for (const auto& c : cases) {
    const auto sig = parse_minisign_signature(c.signature);
    // Each signature here is well formed, including the wrong ones, so a refusal has to come from
    // the verification and not from the parser.
    ASSERT_TRUE(sig.ok()) << c.name;
    const auto r = verify_minisign_file(*key, *sig, file);
    if (!c.error)
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    else
      EXPECT_EQ(r.ok() ? "" : r.error().message, c.error) << c.name;
  }
  // Same key id, other key bytes: still no.
  MinisignKey forged = *key;
  // One flipped bit in the key with the id left alone: the id comparison passes and the signature
  // check itself has to refuse.
  forged.public_key[0] ^= 1;
  EXPECT_FALSE(verify_minisign_file(forged, *parse_minisign_signature(signer.sign(program)), file).ok());

#ifdef NIMBOLUX_CONFIGURED_UPDATER_PUBKEY
  // The key this build was configured with is one.
  EXPECT_TRUE(parse_minisign_public_key(NIMBOLUX_CONFIGURED_UPDATER_PUBKEY).ok());
#endif
  for (const char* bad : {"", "not base64 !", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj" /* "untrusted comment: x\nabc" */}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
    EXPECT_FALSE(parse_minisign_signature(bad).ok()) << bad;
  }
}

TEST(UpdateManifest, NewerVersionsForThisPlatformOverHttps) {
  UpdaterSettings settings;
  settings.current_version = "0.1.7";
  // Builds a valid manifest by default; each case replaces the one part it is about.
  auto manifest = [](std::string version, std::string url = "https://dl.example/nimbolux", std::string target = "linux-x86_64") {
    return nlohmann::json{{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms", {{target, {{"url", url}, {"signature", "c2ln"}}}}}}
        .dump();
  };
  // The result has two levels: an error when the manifest cannot be used, and an empty value when
  // it is fine but offers nothing newer.
  const auto found = read_update_manifest(manifest("0.1.8"), settings);
  ASSERT_TRUE(found.ok() && found->has_value());
  // The comparison is on text, so the order of the members matters too.
  EXPECT_EQ(update_record(**found).dump(),
            R"({"version":"0.1.8","currentVersion":"0.1.7","date":"2026-12-01T00:00:00Z","body":"Fixes"})");
  EXPECT_EQ((*found)->url, "https://dl.example/nimbolux");
  // A leading "v" is accepted and removed from the version.
  EXPECT_EQ((*read_update_manifest(manifest("v0.2.0"), settings))->version, "0.2.0");

  // Ordered as semantic versions: a pre-release of a later version is newer.
  for (const auto& [version, newer] : {std::pair{"0.1.7", false}, {"0.1.6", false}, {"0.1.8-beta.1", true}}) {
    const auto r = read_update_manifest(manifest(version), settings);
    ASSERT_TRUE(r.ok()) << version;
    EXPECT_EQ(r->has_value(), newer) << version;
  }
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {"not json", "the update manifest could not be read"},
      {manifest("next"), "the update manifest could not be read"},
      {manifest("0.2.0", "https://dl.example/x", "darwin-aarch64"), "the update manifest has no build for linux-x86_64"},
      {manifest("0.2.0", "http://dl.example/nimbolux"), "updates are fetched over https only: http://dl.example/nimbolux"},
      {manifest("0.2.0", "file:///tmp/nimbolux"), "updates are fetched over https only: file:///tmp/nimbolux"},
  };
  for (const auto& c : refused) {
    const auto r = read_update_manifest(c.body, settings);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.error) << c.body;
  }
}

// A loopback https server whose certificate the test trusts through SSL_CERT_FILE.
class TlsServer {
 public:
  // The defaults give an empty 200 answer. With chunked set, the body goes out without a stated
  // length.
  struct Reply {
    unsigned status = 200;
    std::string body{};
    std::string location{};
    bool chunked = false;
  };

  explicit TlsServer(const std::filesystem::path& dir) {
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
                             cert_ + "' >/dev/null 2>&1";
    ready_ = std::system(make.c_str()) == 0;
    // Without a certificate no thread is started; ready() stays false and the tests skip
    // themselves.
    if (!ready_) return;
    tls_.use_certificate_chain_file(cert_);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which url() reads back. Listening begins before the
    // thread starts, so a client can connect right after construction.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    if (!ready_) return;
    // The flag must be set before the connection is made. The server thread may be blocked in
    // accept; the connection wakes it, it sees the flag and returns. The other way round it could
    // go back to accept, and join would wait for good.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  bool ready() const { return ready_; }
  const std::string& cert() const { return cert_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  void route(const std::string& path, Reply reply) {
    // Routes may be added or replaced while the server runs, and its thread reads the same map.
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }

 private:
  // Takes one connection at a time and answers one request on each. A failed handshake or read
  // drops that connection and the loop goes on to the next.
  void serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      Reply reply{404, "not found"};
      {
        // The reply is copied out under the lock, so the lock is not held while a large body is
        // being sent.
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(std::string(req.target())); it != routes_.end()) reply = it->second;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      res.body() = reply.body;
      // prepare_payload states the body's length in Content-Length; the chunked form leaves it
      // out, so the client cannot know the size in advance.
      if (reply.chunked)
        res.chunked(true);
      else
        res.prepare_payload();
      // Tells the client that the connection ends here, since the loop never reads a second
      // request from it.
      res.keep_alive(false);
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  // Declared before the acceptor, which is built on it and so has to be destroyed first.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::string cert_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::thread thread_;
};

struct UpdateFixture {
  // The order of the members matters: the folder must exist before the server writes its
  // certificate there, and the certificate's path must be known before SSL_CERT_FILE is set.
  // Destruction runs backwards, so the folder goes last.
  testing::TempDir dir;
  TlsServer server{dir.path()};
  testing::EnvGuard trust{"SSL_CERT_FILE", server.cert()};
  Signer signer;
  UpdaterSettings settings;
  std::filesystem::path exe = dir.path() / "bin" / "nimbolux";
  UpdateFixture() {
    settings.pubkey = signer.pubkey();
    settings.current_version = "0.1.7";
    settings.check_limit = settings.download_limit = std::chrono::seconds(30);
    std::filesystem::create_directories(exe.parent_path());
    std::ofstream(exe, std::ios::binary) << "old program";
    ::chmod(exe.c_str(), 0751);
  }
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature) const {
    return nlohmann::json{{"version", version}, {"notes", "n"}, {"platforms", {{kUpdateTarget, {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }
  // Only the program itself is left in its folder (no staged file).
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(exe.parent_path())) names.push_back(e.path().filename());
    return names;
  }
};

TEST(Updater, ChecksTheAddressesInTurnAndInstallsOnlyAVerifiedProgram) {
  UpdateFixture f;
  if (!f.server.ready()) GTEST_SKIP() << "no openssl program";
  const std::string program = "\x7f" "ELF the new program " + std::string(300000, 'n');
  // The first address fails with 503, so the check has to go on to the second one to find the
  // update.
  f.server.route("/first/gui.json", {503, "busy"});
  const std::string signed_for = "timestamp:1\tfile:nimbolux_0.1.9_amd64";
  f.server.route("/gui.json",
                 {200, f.manifest("0.1.9", f.server.url("/moved/nimbolux_0.1.9_amd64"), f.signer.sign(program, true, signed_for))});
  // The address redirects to a path ending in "nimbolux", while the signature names
  // "nimbolux_0.1.9_amd64". The download is still accepted, so the name is compared with the
  // manifest's URL and not with the place the redirect leads to.
  f.server.route("/moved/nimbolux_0.1.9_amd64", {302, "", "/dl/nimbolux"});
  f.server.route("/dl/nimbolux", {200, program});
  f.settings.endpoints = {f.server.url("/first/gui.json"), f.server.url("/gui.json")};

  const auto found = check_for_update(f.settings);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.9");

  std::vector<Json> events;
  auto staged = download_update(f.settings, **found, f.exe, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(staged.ok()) << staged.error().message;
  // At least Started, one Progress and Finished. The loop below sums everything between the first
  // and the last event, and the sum must equal the program's size.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":)" + std::to_string(program.size()) + "}}");
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, program.size());
  // Verified but not yet in place.
  EXPECT_EQ(testing::read_file(f.exe), "old program");
  // Putting the program in place is a step of its own: until this call the old program stays
  // untouched.
  ASSERT_TRUE(install_update(*staged).ok());
  EXPECT_EQ(testing::read_file(f.exe), program);
  struct stat st {};
  ::stat(f.exe.c_str(), &st);
  // The new file takes over the old one's mode. 0751 is an unusual value, so a default mode would
  // not match by chance.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(f.folder(), std::vector<std::string>{"nimbolux"});

  // Served without a length: Started says so.
  f.server.route("/chunked/nimbolux_0.1.9_amd64", {200, program, "", true});
  // Only the address changes, and its last part keeps the same name, as the signature's comment
  // still has to match it.
  UpdateInfo info = **found;
  info.url = f.server.url("/chunked/nimbolux_0.1.9_amd64");
  events.clear();
  staged = download_update(f.settings, info, f.exe, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(staged.ok()) << staged.error().message;
  EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":null}})");
  // The staged copy was never installed, so it has to be given up explicitly.
  discard_update(*staged);

  // 204 from the first address: no update.
  f.server.route("/none", {204, ""});
  // The second address still offers 0.1.9. An empty result therefore shows that 204 is a final
  // answer and does not lead on to the next address, as the 503 did.
  f.settings.endpoints = {f.server.url("/none"), f.server.url("/gui.json")};
  const auto none = check_for_update(f.settings);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(Updater, AnyFailureLeavesTheProgramAsItWas) {
  UpdateFixture f;
  if (!f.server.ready()) GTEST_SKIP() << "no openssl program";
  const std::string program = "\x7f" "ELF tampered? " + std::string(100000, 't');
  const Signer stranger;
  f.server.route("/p/nimbolux_0.2.0", {200, program});
  // Nothing has to listen at the target: the error expected below is the refusal of plain http,
  // not a failed connection.
  f.server.route("/to-http/nimbolux_0.2.0", {302, "", "http://127.0.0.1:1/p"});
  f.server.route("/gone/nimbolux_0.2.0", {404, "no"});
  // An old build, validly signed for what it was, and a file signed under another name.
  f.server.route("/old/nimbolux_0.1.5", {200, program});
  f.server.route("/p/nimbolux_0.2.0_other", {200, program});
  // This signature is genuine and fits the served bytes, so the cryptography alone would accept
  // it. The name, the version and the comparison with the running program are what must refuse it.
  const std::string old_build = f.signer.sign(program, true, "timestamp:1\tfile:nimbolux_0.1.5");

  const struct {
    const char* name;
    std::string url;
    std::string signature;
    // Empty keeps the fixture's key, and "-" stands for a configuration without one.
    std::string pubkey;
    std::string error;
    // The version the manifest would claim. The old build is offered as 9.9.9 twice: under its own
    // file name the version does not fit, and under a new name the file does not fit. The renamed
    // address has no route, yet the expected error is about the name and not a 404, so the name is
    // compared before an answer from the server matters.
    std::string version = "0.2.0";
  } cases[] = {
      {"tampered", f.server.url("/p/nimbolux_0.2.0"), f.signer.sign(program + "x"), "", "the update's signature does not verify"},
      {"stranger's key", f.server.url("/p/nimbolux_0.2.0"), stranger.sign(program), "", "the update was signed with another key"},
      {"no key configured", f.server.url("/p/nimbolux_0.2.0"), f.signer.sign(program), "-", "the update key is not a minisign public key"},
      {"redirect to http", f.server.url("/to-http/nimbolux_0.2.0"), f.signer.sign(program), "",
       "updates are fetched over https only: http://127.0.0.1:1/p"},
      {"missing", f.server.url("/gone/nimbolux_0.2.0"), f.signer.sign(program), "",
       "the update server answered 404 (" + f.server.url("/gone/nimbolux_0.2.0") + ")"},
      {"plain http", "http://127.0.0.1:1/p", f.signer.sign(program), "", "updates are fetched over https only: http://127.0.0.1:1/p"},
      {"old build offered as newer", f.server.url("/old/nimbolux_0.1.5"), old_build, "",
       "the update's signature is not for version 9.9.9", "9.9.9"},
      {"old build renamed", f.server.url("/p/nimbolux_9.9.9"), old_build, "",
       "the update's signature is for another file: nimbolux_0.1.5", "9.9.9"},
      {"signed for another file", f.server.url("/p/nimbolux_0.2.0_other"), f.signer.sign(program), "",
       "the update's signature is for another file: nimbolux_0.2.0"},
      {"signed for another version", f.server.url("/p/nimbolux_0.2.0"),
       f.signer.sign(program, true, "timestamp:1\tfile:nimbolux_0.2.0\tversion:0.1.5"), "",
       "the update's signature is not for version 0.2.0"},
      {"no file named", f.server.url("/p/nimbolux_0.2.0"), f.signer.sign(program, true, "timestamp:1"), "",
       "the update's signature does not name its file"},
      {"not newer than this program", f.server.url("/old/nimbolux_0.1.5"), old_build, "",
       "the update is not newer than this program: 0.1.5", "0.1.5"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that clearing the key in one does not carry over to the next.
    UpdaterSettings settings = f.settings;
    if (c.pubkey == "-") settings.pubkey.clear();
    UpdateInfo info{c.version, "0.1.7", std::nullopt, std::nullopt, c.url, c.signature};
    // Progress reporting is optional; a null callback is passed here.
    const auto r = download_update(settings, info, f.exe, nullptr);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.error) << c.name;
    EXPECT_EQ(testing::read_file(f.exe), "old program") << c.name;
    // The program's name must be the sole entry, so a refused download may not leave its staged
    // file behind.
    EXPECT_EQ(f.folder(), std::vector<std::string>{"nimbolux"}) << c.name;
  }

  // A folder the program cannot write to: nothing staged, nothing replaced.
  if (::geteuid() != 0) {
    ::chmod(f.exe.parent_path().c_str(), 0500);
    // This part is skipped for root, who may write in spite of mode 0500. The address and
    // signature are good, so the folder is the one thing that can fail. Its mode is put back
    // afterwards, since the temporary folder could not be emptied otherwise.
    UpdateInfo info{"0.2.0", "0.1.7", std::nullopt, std::nullopt, f.server.url("/p/nimbolux_0.2.0"), f.signer.sign(program)};
    EXPECT_FALSE(download_update(f.settings, info, f.exe, nullptr).ok());
    ::chmod(f.exe.parent_path().c_str(), 0700);
    EXPECT_EQ(testing::read_file(f.exe), "old program");
  }
}

}  // namespace
}  // namespace nimbolux::desktop
