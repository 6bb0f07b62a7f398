// The client side of a TLS connection as the desktop's https GETs make it
// (relay health check, updater): one place for how the server is checked.
#pragma once

#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace nimbolux::desktop {

// The host as the resolver and the certificate check take it: an IPv6
// literal without its brackets.
inline std::string unbracketed_host(std::string host) {
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// Chain and host name verified; the name is sent for certificate selection,
// an address literal never is.
inline void verify_server(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
}

}  // namespace nimbolux::desktop
