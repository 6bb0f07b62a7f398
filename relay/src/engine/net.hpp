// Outgoing connections shared by the health check and the WebSocket transport:
// name resolution and TCP within a deadline, and TLS that checks the server's
// chain against the system trust store and its name (Beast checks neither).
// Every function here runs on the connection's strand.
#pragma once

#include <memory>
#include <string>

#include "nimbolux/relay/engine/asio.hpp"
#include "nimbolux/relay/engine/async.hpp"
#include "nimbolux/relay/engine/url.hpp"
#include "nimbolux/result.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace nimbolux::relay::net {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Verifies peers with the default paths (which honour SSL_CERT_FILE and SSL_CERT_DIR).
std::shared_ptr<ssl::context> tls_client_context();

// Resolves and connects; every later operation on the stream fails with
// beast::error::timeout once the deadline has passed.
Awaitable<error_code> open_tcp(beast::tcp_stream& stream, const Url& url, Clock::time_point deadline);

// SNI and host name verification for the URL's host, then the handshake.
Awaitable<error_code> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const Url& url);

// Runs a coroutine on `executor` (a strand) and resumes the caller with its result.
// The body's result is never missing: spawned bodies always complete.
template <class F>
auto on_executor(const Executor& executor, F body) {
  auto task = spawn(executor, [body = std::move(body)](CancelToken) mutable { return body(); });
  return join_task(std::move(task));
}

}  // namespace nimbolux::relay::net
