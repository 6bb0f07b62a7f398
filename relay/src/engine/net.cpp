#include "net.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include <boost/asio/ssl/host_name_verification.hpp>

namespace nimbolux::relay::net {

namespace {

// The store's mark that its default file has been read.
int bundle_read_index() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The default certificate file (SSL_CERT_FILE or the system's bundle) is read into the store only
// when the hashed folder has no issuer for a certificate: the folder finds a relay's root by its
// name's hash, so the bundle's hundred and more certificates (about 1.4 MiB of an idle child's
// heap) are usually never parsed. Trusted are the same certificates as by the default paths.
int issuer_with_bundle_on_miss(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  if (found != 0 || bundle_read_index() < 0 || X509_STORE_get_ex_data(store, bundle_read_index()) != nullptr)
    return found;
  (void)X509_STORE_set_ex_data(store, bundle_read_index(), store);
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (X509_STORE_load_file(store, env != nullptr ? env : X509_get_default_cert_file()) != 1) {
    ERR_clear_error();
    return 0;
  }
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

// set_default_verify_paths's trust (the hashed folder, the file, the default store), the file read
// on a miss only.
bool use_default_trust(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (folder == nullptr || bundle_read_index() < 0) return false;
  (void)X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* uris = X509_STORE_add_lookup(store, X509_LOOKUP_store()); uris != nullptr)
    (void)X509_LOOKUP_add_store(uris, nullptr);
  X509_STORE_set_get_issuer(store, issuer_with_bundle_on_miss);
  ERR_clear_error();  // a default folder or store that does not exist is no error
  return true;
}

}  // namespace

std::shared_ptr<ssl::context> tls_client_context() {
  // The TLS library's default provider and its error texts, set up by the first wss:// relay only:
  // a plain ws:// child never touches them (about 1 MiB of its resident memory). A second call is harmless.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ignored;
  if (!use_default_trust(context->native_handle())) context->set_default_verify_paths(ignored);
  context->set_verify_mode(ssl::verify_peer, ignored);
  return context;
}

Awaitable<error_code> open_tcp(beast::tcp_stream& stream, const Url& url, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The resolver has no deadline of its own; a timer on the same strand
  // cancels it. Its handler may run after this frame is gone, hence the state.
  struct Resolve {
    explicit Resolve(const Executor& ex) : resolver(ex) {}
    tcp::resolver resolver;
    bool done = false;
    bool timed_out = false;
  };
  auto state = std::make_shared<Resolve>(executor);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([state](const error_code& ec) {
    if (ec || state->done) return;
    state->timed_out = true;
    state->resolver.cancel();
  });
  error_code ec;
  auto endpoints = co_await state->resolver.async_resolve(
      host_for_connect(url), std::to_string(effective_port(url)), asio::redirect_error(asio::use_awaitable, ec));
  state->done = true;
  timer.cancel();
  if (state->timed_out) co_return beast::error::timeout;
  if (ec) co_return ec;
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  // Keystrokes, acknowledgements and small patches leave at once: under
  // Nagle's rule a small frame waits for the peer's delayed ACK (~40 ms).
  if (!ec) {
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  co_return ec;
}

Awaitable<error_code> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Url& url) {
  const std::string host = host_for_connect(url);
  // SNI carries names only, never address literals.
  boost::system::error_code parse_ec;
  asio::ip::make_address(host, parse_ec);
  if (parse_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace nimbolux::relay::net
