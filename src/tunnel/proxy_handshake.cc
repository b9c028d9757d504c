#include "tunnel/internal/proxy_handshake.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/await.h"
#include "common/base64.h"
#include "tunnel/internal/proxy_reply.h"

namespace qv::tunnel {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

std::string AuthorityOf(const Endpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
         endpoint.port;
}

net::awaitable<error_code> WriteAll(tcp::socket& socket,
                                    std::string_view bytes) {
  co_return std::get<0>(
      co_await net::async_write(socket, net::buffer(bytes), kAwait));
}

// Fills `bytes` whole: the protocol says how many come.
template <std::size_t kSize>
net::awaitable<error_code> ReadExactly(tcp::socket& socket,
                                       std::array<std::uint8_t, kSize>& bytes) {
  co_return std::get<0>(
      co_await net::async_read(socket, net::buffer(bytes), kAwait));
}

// Reads the header of a CONNECT reply and not one byte beyond it. Arriving
// bytes are looked at with a peek; only those of the header are then taken
// out.
net::awaitable<Result<std::string>> ReadConnectReplyHeader(
    tcp::socket& socket) {
  std::string header;
  std::array<char, 2048> seen;
  while (header.size() < kConnectReplyLimit) {
    const std::size_t room =
        std::min(seen.size(), kConnectReplyLimit - header.size());
    const auto peeked = co_await socket.async_receive(
        net::buffer(seen.data(), room), net::socket_base::message_peek, kAwait);
    if (const auto ec = std::get<0>(peeked))
      co_return std::unexpected(ErrorFromCode(ec));
    const std::size_t before = header.size();
    header.append(seen.data(), std::get<1>(peeked));
    const std::size_t end = ConnectReplyHeaderEnd(header);
    if (end != std::string::npos) header.resize(end);
    // The bytes taken are the ones just seen, already in the socket.
    if (const auto ec = std::get<0>(co_await net::async_read(
            socket, net::buffer(header.data() + before, header.size() - before),
            kAwait))) {
      co_return std::unexpected(ErrorFromCode(ec));
    }
    if (end != std::string::npos) co_return header;
  }
  co_return std::unexpected(Error::Failure("reply header too long"));
}

// Asks an HTTP proxy for a tunnel with CONNECT.
net::awaitable<Result<void>> HttpConnect(tcp::socket& socket,
                                         const Proxy& proxy,
                                         const Endpoint& endpoint) {
  const std::string authority = AuthorityOf(endpoint);
  std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_credentials) {
    request += "Proxy-Authorization: Basic " +
               base64::Encode(proxy.username + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  if (const auto ec = co_await WriteAll(socket, request))
    co_return std::unexpected(Wrap("proxy CONNECT", ErrorFromCode(ec)));
  const auto header = co_await ReadConnectReplyHeader(socket);
  if (!header) co_return std::unexpected(Wrap("proxy CONNECT", header.error()));
  if (const auto status = ParseConnectReply(*header); !status)
    co_return std::unexpected(Wrap("proxy CONNECT", status.error()));
  co_return Result<void>();
}

// A SOCKS5 failure: the step's cause, in the proxy's context.
std::unexpected<Error> Socks5Failure(std::string cause) {
  return std::unexpected(Error::Failure("SOCKS5 proxy", std::move(cause)));
}

// The method negotiation, then username and password when the proxy asks
// for them (RFC 1929).
net::awaitable<Result<void>> Socks5Authenticate(tcp::socket& socket,
                                                const Proxy& proxy) {
  const std::string hello = proxy.has_credentials
                                ? std::string("\x05\x02\x00\x02", 4)
                                : std::string("\x05\x01\x00", 3);
  if (const auto ec = co_await WriteAll(socket, hello))
    co_return Socks5Failure(ec.message());
  std::array<std::uint8_t, 2> choice;
  if (const auto ec = co_await ReadExactly(socket, choice))
    co_return Socks5Failure(ec.message());
  const auto auth = CheckSocks5MethodChoice(choice, proxy.has_credentials);
  if (!auth) co_return Socks5Failure(auth.error().message());
  if (*auth != Socks5Auth::kPassword) co_return Result<void>();

  if (proxy.username.size() > 255 || proxy.password.size() > 255)
    co_return Socks5Failure("username or password too long");
  std::string login = "\x01";
  login += static_cast<char>(proxy.username.size());
  login += proxy.username;
  login += static_cast<char>(proxy.password.size());
  login += proxy.password;
  if (const auto ec = co_await WriteAll(socket, login))
    co_return Socks5Failure(ec.message());
  std::array<std::uint8_t, 2> status;
  if (const auto ec = co_await ReadExactly(socket, status))
    co_return Socks5Failure(ec.message());
  if (const auto ok = CheckSocks5AuthStatus(status); !ok)
    co_return Socks5Failure(ok.error().message());
  co_return Result<void>();
}

// The CONNECT request for `endpoint`: an address literal as one, a name as
// a name for the proxy to look up.
Result<std::string> Socks5Request(const Endpoint& endpoint) {
  std::string request("\x05\x01\x00", 3);
  boost::system::error_code parse_error;
  const auto address = net::ip::make_address(endpoint.host, parse_error);
  if (!parse_error && address.is_v4()) {
    request += '\x01';
    const auto bytes = address.to_v4().to_bytes();
    request.append(bytes.begin(), bytes.end());
  } else if (!parse_error) {
    request += '\x04';
    const auto bytes = address.to_v6().to_bytes();
    request.append(bytes.begin(), bytes.end());
  } else {
    if (endpoint.host.size() > 255) return Socks5Failure("host name too long");
    request += '\x03';
    request += static_cast<char>(endpoint.host.size());
    request += endpoint.host;
  }
  const int port = std::stoi(endpoint.port);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  return request;
}

// Opens a SOCKS5 tunnel, with username and password when the proxy URL has
// them. Every reply is read to its exact length: nothing of the tunnel is
// read here.
net::awaitable<Result<void>> Socks5Connect(tcp::socket& socket,
                                           const Proxy& proxy,
                                           const Endpoint& endpoint) {
  if (auto authenticated = co_await Socks5Authenticate(socket, proxy);
      !authenticated) {
    co_return authenticated;
  }
  const auto request = Socks5Request(endpoint);
  if (!request) co_return std::unexpected(request.error());
  if (const auto ec = co_await WriteAll(socket, *request))
    co_return Socks5Failure(ec.message());
  // Version, reply, reserved, address type, first byte of the address.
  std::array<std::uint8_t, 5> head;
  if (const auto ec = co_await ReadExactly(socket, head))
    co_return Socks5Failure(ec.message());
  const auto rest = CheckSocks5ConnectReply(head);
  if (!rest) co_return Socks5Failure(rest.error().message());
  // The rest of the bound address and the port, which say nothing we use.
  std::string tail(*rest, '\0');
  if (const auto ec = std::get<0>(
          co_await net::async_read(socket, net::buffer(tail), kAwait))) {
    co_return Socks5Failure(ec.message());
  }
  co_return Result<void>();
}

}  // namespace

net::awaitable<Result<void>> OpenProxyTunnel(tcp::socket& socket,
                                             const Proxy& proxy,
                                             const Endpoint& endpoint) {
  if (proxy.kind == Proxy::Kind::kSocks5)
    co_return co_await Socks5Connect(socket, proxy, endpoint);
  co_return co_await HttpConnect(socket, proxy, endpoint);
}

}  // namespace qv::tunnel
