/*
 * Serves HTTP on loopback, plain or over TLS, with answers that a test's handler shapes, including
 * cut, stalled and flooding ones. For an accepted connection the constructor's callback assigns an
 * id and starts Impl::Serve, which does the TLS handshake if there is a tls_context_ and then
 * loops in ServeRequests: read a request, record it, call the handler, write the reply. Connection
 * coroutines and the test meet in counters and lists guarded by mu_; the waiting methods sleep on
 * cv_, so code that adds what they wait for must notify it.
 */
#include "support/http_fixture.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include "support/net_util.h"

namespace qv::testing_support {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

using internal::EqualsIgnoringCase;
using internal::HasToken;
using internal::LogFailure;
using internal::ParseHeaderLines;

namespace {

// The plain socket's helpers, beside their TLS overloads below.
using internal::DrainUntilPeerGoes;
using internal::LingerClose;

constexpr auto kNoError = asio::as_tuple(use_awaitable);
// 1 MiB, the limit for a request head or a line of chunked framing; reading past it fails.
constexpr std::size_t kMaxHead = 1 << 20;

// The functions that serve a connection are templates on its Stream:
// tcp::socket, or SslStream over one.

tcp::socket& Socket(tcp::socket& socket) { return socket; }
tcp::socket& Socket(SslStream& stream) { return stream.next_layer(); }

// Whether TLS holds bytes already taken off the socket (a record not yet
// decrypted, or the rest of one), which a wait on the socket would miss.
bool HasBuffered(tcp::socket&) { return false; }
bool HasBuffered(SslStream& stream) {
  SSL* const ssl = stream.native_handle();
  return SSL_pending(ssl) > 0 || BIO_pending(SSL_get_rbio(ssl)) > 0;
}

// Discards input. The peer's close_notify, close or reset arrives as an error and ends the loop;
// there is no time limit here.
awaitable<void> DrainUntilPeerGoes(SslStream& stream) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), kNoError);
    if (ec) co_return;
  }
}

// As the plain LingerClose, after a close_notify: the peer may then tell a
// complete close-delimited answer from a cut one.
awaitable<void> LingerClose(SslStream& stream) {
  tcp::socket& socket = stream.next_layer();
  // As in the plain one: the handler touches the socket only on expiry.
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
  // Closing the socket makes the pending shutdown or drain below fail, so a peer that does not
  // close holds the coroutine for about 2 seconds. A normal finish destroys the timer; the handler
  // then gets an error and leaves the socket alone, which may be gone by then.
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close(ec);
  });
  // Sends close_notify, then reads until the peer's (or its close).
  co_await stream.async_shutdown(kNoError);
  boost::system::error_code ignored;
  // Ends the sending side and takes what still comes, because closing with unread input makes TCP
  // send a reset, which can cost the peer the end of the answer.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await DrainUntilPeerGoes(socket);
  socket.close(ignored);
}

std::string Gzip(std::string_view data) {
  namespace zlib = boost::beast::zlib;
  // Header: magic, deflate, no flags, no mtime, no extra flags, unknown OS.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  zlib::deflate_stream deflate;  // Raw deflate, level 6.
  std::string compressed(deflate.upper_bound(data.size()) + 64, '\0');
  zlib::z_params params;
  params.next_in = data.data();
  params.avail_in = data.size();
  params.next_out = compressed.data();
  params.avail_out = compressed.size();
  boost::system::error_code ec;
  deflate.write(params, zlib::Flush::finish, ec);
  // end_of_stream is the success here: the deflate stream was finished. Another result means that
  // it is incomplete.
  if (ec != zlib::error::end_of_stream) {
    throw std::runtime_error("gzip: " + ec.message());
  }
  out.append(compressed.data(), params.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  // Lowest byte first, as the gzip trailer wants: 300 is 0x12c and becomes 2c 01 00 00.
  auto append_le32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  append_le32(crc.checksum());
  append_le32(static_cast<std::uint32_t>(data.size()));
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Parses "METHOD target HTTP/x.y\r\nName: value\r\n...".
bool ParseHead(std::string_view head, HttpRequest& request) {
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The first and the last space delimit the target, so one with spaces survives: "GET /a b
  // HTTP/1.1" has the target "/a b". A single space makes both positions equal and the line
  // malformed.
  std::size_t a = line.find(' ');
  std::size_t b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return false;
  request.method = line.substr(0, a);
  request.target = line.substr(a + 1, b - a - 1);
  request.version = line.substr(b + 1);
  if (!request.version.starts_with("HTTP/")) return false;
  return line_end == std::string_view::npos ||
         ParseHeaderLines(head.substr(line_end + 2), request.headers);
}

bool WantsClose(const HttpRequest& request) {
  std::string connection = request.Header("Connection").value_or("");
  if (HasToken(connection, "close")) return true;
  // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless told to keep it.
  return request.version == "HTTP/1.0" && !HasToken(connection, "keep-alive");
}

std::string HeaderLines(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // No empty line at the end: the caller adds it, as it may have more lines to append.
  std::string lines;
  for (const auto& [name, value] : headers) {
    lines += name + ": " + value + "\r\n";
  }
  return lines;
}

std::string StatusLine(std::string_view version, int status) {
  return std::string(version) + " " + std::to_string(status) + " " +
         Reason(status) + "\r\n";
}

bool HasNoBody(int status) {
  // These answers end at their head, so a body would be taken for the start of the next answer.
  return status < 200 || status == 204 || status == 304;
}

// Whether a body follows the head in chunks, as BuildHead frames it.
bool SendsChunks(const HttpRequest& request, const HttpReply& reply) {
  // Must agree with the chunked branch of BuildHead. HEAD is the difference: its head still says
  // chunked, but not even the last chunk follows.
  return reply.chunk_size > 0 && !reply.close_delimited &&
         !HasNoBody(reply.status) && request.method != "HEAD";
}

// Turns `reply` into a status line and headers, leaving in reply.body what
// goes on the wire after them (before chunking).
std::string BuildHead(const HttpRequest& request, HttpReply& reply,
                      bool close) {
  const bool no_body = HasNoBody(reply.status);
  // Compressed first, so that Content-Length below counts the compressed bytes and HeaderLines
  // writes the added Content-Encoding.
  if (reply.gzip && !no_body) {
    reply.body = Gzip(reply.body);
    reply.headers.emplace_back("Content-Encoding", "gzip");
  }
  // A close-delimited answer counts as framed, since its end is the end of the connection. So does
  // one whose handler gave a framing header, and no Content-Length is added to either.
  bool framed = reply.close_delimited;
  bool has_connection = false;
  for (const auto& [name, value] : reply.headers) {
    framed = framed || EqualsIgnoringCase(name, "Content-Length") ||
             EqualsIgnoringCase(name, "Transfer-Encoding");
    has_connection = has_connection || EqualsIgnoringCase(name, "Connection");
  }
  std::string head =
      StatusLine(reply.close_delimited ? "HTTP/1.0" : "HTTP/1.1", reply.status);
  head += HeaderLines(reply.headers);
  if (reply.chunk_size > 0 && !reply.close_delimited && !no_body) {
    head += "Transfer-Encoding: chunked\r\n";
    if (!reply.trailers.empty()) {
      std::string names;
      for (const auto& [name, value] : reply.trailers) {
        names += (names.empty() ? "" : ", ") + name;
      }
      head += "Trailer: " + names + "\r\n";
    }
  } else if (!framed && !no_body) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  // An HTTP/1.0 answer without keep-alive closes anyway.
  if (close && !has_connection && !reply.close_delimited) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  // Emptied after the length was taken, so an answer to HEAD states the length that GET would get:
  // a body "ok" gives Content-Length: 2 and no bytes.
  if (no_body || request.method == "HEAD") reply.body.clear();
  return head;
}

template <class Stream>
awaitable<void> WriteInterim(Stream& socket,
                             const std::vector<HttpInterim>& interim) {
  for (const HttpInterim& answer : interim) {
    const std::string head = StatusLine("HTTP/1.1", answer.status) +
                             HeaderLines(answer.headers) + "\r\n";
    co_await asio::async_write(socket, asio::buffer(head), use_awaitable);
  }
}

// Writes `body` in chunks of at most `chunk_size` bytes, then the last chunk
// with `trailers`.
template <class Stream>
awaitable<void> WriteChunks(
    Stream& socket, std::string_view body, std::size_t chunk_size,
    const std::vector<std::pair<std::string, std::string>>& trailers) {
  // `chunk_size` must not be 0, or `at` would stand still; SendsChunks makes sure of that. 5 bytes
  // in chunks of 2 go as 2, 2 and 1.
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    const std::string_view piece = body.substr(at, chunk_size);
    char size[20];
    // Hexadecimal without prefix or terminating zero, so 26 becomes "1a"; `end.ptr` marks its end.
    const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16);
    const std::string framing(size, end.ptr);
    std::array<asio::const_buffer, 4> buffers{
        asio::buffer(framing), asio::buffer("\r\n", 2), asio::buffer(piece),
        asio::buffer("\r\n", 2)};
    co_await asio::async_write(socket, buffers, use_awaitable);
  }
  // Size 0 marks the end, then come the trailers and an empty line. An empty body consists of this
  // alone.
  const std::string last = "0\r\n" + HeaderLines(trailers) + "\r\n";
  co_await asio::async_write(socket, asio::buffer(last), use_awaitable);
}

// Waits until the next request starts to arrive (or the peer closes); false
// when the connection stayed idle for `idle_timeout` first. Reads nothing:
// with TLS it waits on the socket under it.
template <class Stream>
awaitable<bool> AwaitRequestStart(
    Stream& stream, const std::string& buffer,
    std::optional<std::chrono::milliseconds> idle_timeout) {
  // Bytes already here count as a started request: the socket may stay quiet although there is one
  // to serve. Without an idle timeout ReadRequest does the waiting.
  if (!buffer.empty() || !idle_timeout || HasBuffered(stream)) co_return true;
  tcp::socket& socket = Socket(stream);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), *idle_timeout);
  // Whichever finishes first cancels the other.
  auto first =
      co_await (socket.async_wait(tcp::socket::wait_read, use_awaitable) ||
                timer.async_wait(use_awaitable));
  // Index 0 is the socket, which also becomes readable when the peer closes; ReadRequest then sees
  // the end of file.
  co_return first.index() == 0;
}

// Makes sure `buffer` holds at least `size` bytes.
template <class Stream>
awaitable<void> Fill(Stream& socket, std::string& buffer, std::size_t size) {
  if (buffer.size() >= size) co_return;
  co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                            asio::transfer_exactly(size - buffer.size()),
                            use_awaitable);
}

// Reads one line (without its CRLF) from the front of `buffer`.
template <class Stream>
awaitable<std::string> ReadLine(Stream& socket, std::string& buffer) {
  std::size_t n = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n", use_awaitable);
  // `n` counts the CRLF too, and `buffer` may hold more beyond it: for the line "1a", n is 4.
  std::string line = buffer.substr(0, n - 2);
  buffer.erase(0, n);
  co_return line;
}

template <class Stream>
awaitable<void> ReadChunkedBody(Stream& socket, std::string& buffer,
                                std::string& body) {
  for (;;) {
    std::string line = co_await ReadLine(socket, buffer);
    std::size_t size = 0;
    // Hexadecimal, stopping at the first other character, so a chunk extension is ignored:
    // "1a;x=1" gives 26.
    auto [end, ec] =
        std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || end == line.data()) {
      throw std::runtime_error("bad chunk size line: " + line);
    }
    if (size == 0) break;
    // The data is followed by a CRLF of its own, read and removed with it; otherwise the next
    // ReadLine would return an empty line.
    co_await Fill(socket, buffer, size + 2);
    body.append(buffer, 0, size);
    buffer.erase(0, size + 2);
  }
  // Trailers, up to the empty line.
  // Not a co_await in the loop condition, which GCC 12 miscompiles.
  for (;;) {
    // Trailer fields are read to clear them from the connection and are not kept.
    const std::string trailer = co_await ReadLine(socket, buffer);
    if (trailer.empty()) break;
  }
}

// Reads the next request from the connection; false when the peer closed
// it cleanly between requests.
template <class Stream>
awaitable<bool> ReadRequest(Stream& socket, std::string& buffer,
                            HttpRequest& request) {
  // Tolerate empty lines before a request.
  for (;;) {
    if (buffer.starts_with("\r\n")) {
      buffer.erase(0, 2);
      continue;
    }
    if (buffer.size() >= 2) break;
    auto [ec, n] =
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_at_least(1), kNoError);
    // A TLS peer may close without close_notify.
    const bool closed =
        ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    // With something buffered the end of file falls inside a request and is thrown below as an
    // error.
    if (closed && buffer.empty()) co_return false;
    if (ec) throw boost::system::system_error(ec);
  }
  std::size_t n = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n",
      use_awaitable);
  // n - 4 leaves out the CRLF of the last line and the empty line. The view points into `buffer`,
  // so the erase has to come after parsing.
  if (!ParseHead(std::string_view(buffer).substr(0, n - 4), request)) {
    throw std::runtime_error("malformed request head");
  }
  buffer.erase(0, n);
  // Chunked wins over Content-Length, which is then not looked at. Without either the body is
  // empty.
  const bool chunked =
      HasToken(request.Header("Transfer-Encoding").value_or(""), "chunked");
  std::size_t length = 0;
  if (!chunked) {
    std::string value = request.Header("Content-Length").value_or("0");
    auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc()) throw std::runtime_error("bad Content-Length");
  }
  // Sent before reading the body, because a client that asked for it may hold the body back until
  // it comes. The handler has not run yet and has no say in it.
  if ((chunked || length > 0) &&
      EqualsIgnoringCase(request.Header("Expect").value_or(""),
                         "100-continue")) {
    static constexpr std::string_view kContinue =
        "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(kContinue), use_awaitable);
  }
  if (chunked) {
    co_await ReadChunkedBody(socket, buffer, request.body);
  } else {
    co_await Fill(socket, buffer, length);
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }
  co_return true;
}

HttpReply CallHandler(const HttpFixture::Handler& handler,
                      const HttpRequest& request) {
  if (!handler) {
    HttpReply reply;
    reply.body = "ok";
    return reply;
  }
  // An exception from the handler becomes a 500 with its text, so that the test sees it in the
  // answer. Exceptions not derived from std::exception pass through.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    HttpReply reply;
    reply.status = 500;
    reply.body = std::string("handler threw: ") + e.what();
    return reply;
  }
}

constexpr LogFailure kLog{"HttpFixture"};

// Where the hello callbacks find the TlsHello to fill in: an SSL ex_data
// slot of ours (Asio keeps its verify callback in the app data one).
int HelloIndex() {
  // Registered once per process, on first use, and shared by all fixtures; the language guards a
  // static local's initialization against concurrent threads.
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Null before ServeTls sets the slot and after it clears it, so the callbacks have to check.
TlsHello* HelloOf(SSL* ssl) {
  return static_cast<TlsHello*>(SSL_get_ex_data(ssl, HelloIndex()));
}

// Records the name the client sent, if any, and accepts it. Read here
// because afterwards OpenSSL reports, on a resumed TLS 1.2 session, the name
// stored with the session instead.
int AcceptName(SSL* ssl, int*, void*) {
  const char* const name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  TlsHello* const hello = HelloOf(ssl);
  if (hello && name) hello->sni = name;
  return SSL_TLSEXT_ERR_OK;
}

// Records the protocols a client offers and picks "http/1.1" if among them;
// otherwise the handshake goes on without ALPN, as most servers do.
int SelectHttp11(SSL* ssl, const unsigned char** out, unsigned char* out_size,
                 const unsigned char* in, unsigned int in_size, void*) {
  TlsHello* const hello = HelloOf(ssl);
  bool chosen = false;
  // Each name is preceded by its length in one byte.
  for (unsigned int at = 0; at < in_size && in[at] <= in_size - at - 1;
       at += 1 + in[at]) {
    // The loop condition keeps the name within `in`. For 2 "h2" 8 "http/1.1", 12 bytes in all,
    // `at` goes 0, 3, 12 and both names fit.
    const std::string_view name(reinterpret_cast<const char*>(in + at + 1),
                                in[at]);
    if (hello) hello->alpn_offered.emplace_back(name);
    // `out` may point into the client's list, so nothing is copied. The loop goes on after the
    // choice, to record the remaining names.
    if (!chosen && name == "http/1.1") {
      *out = in + at + 1;
      *out_size = in[at];
      chosen = true;
    }
  }
  return chosen ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

int OpenSslVersion(HttpFixture::Options::TlsVersion version) {
  switch (version) {
    case HttpFixture::Options::TlsVersion::kTls1_1:
      return TLS1_1_VERSION;
    case HttpFixture::Options::TlsVersion::kTls1_2:
      return TLS1_2_VERSION;
    case HttpFixture::Options::TlsVersion::kTls1_3:
      return TLS1_3_VERSION;
  }
  return 0;
}

}  // namespace

struct HttpFixture::TlsContext {
  explicit TlsContext(const Options::Tls& tls);
  asio::ssl::context context{asio::ssl::context::tls_server};
};

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpRequest::CountHeader(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [n, v] : headers) count += EqualsIgnoringCase(n, name);
  return count;
}

// Holds the connection coroutines. They are static and take the fixture as a pointer; as members
// of a nested type they may use its private fields.
struct HttpFixture::Impl {
  // Writes reply.flood until reply.flood_bytes are out or the peer goes.
  template <class Stream>
  static awaitable<void> Flood(HttpFixture* fixture, Stream& socket,
                               const HttpReply& reply) {
    std::size_t written = 0;
    // Writes whole copies, so the total may pass the goal: 1000 bytes with flood_bytes 2500 makes
    // three writes. `flood` must not be empty, which the caller checks.
    while (written < reply.flood_bytes) {
      const auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(reply.flood),
                                     asio::as_tuple(asio::use_awaitable));
      // On an error `n` is what went out before it. A write completes as the connection takes the
      // bytes, so flooded_ stops growing once a peer that does not read leaves the buffers full.
      written += n;
      {
        // The lock ends before the next co_await; held across one, it would block the test's
        // thread and other connections.
        std::lock_guard lock(fixture->mu_);
        fixture->flooded_ += n;
      }
      if (ec) break;
    }
    boost::system::error_code ignored;
    Socket(socket).close(ignored);
  }

  // Counts and closes a connection that idled past Options::idle_timeout;
  // over TLS after a close_notify, as servers do.
  template <class Stream>
  static awaitable<void> CloseIdle(HttpFixture* fixture, Stream& stream) {
    {
      // Counted before the close, so a client that has seen the close finds it in idle_closes().
      std::lock_guard lock(fixture->mu_);
      ++fixture->idle_closes_;
    }
    if constexpr (std::is_same_v<Stream, SslStream>) {
      co_await LingerClose(stream);
    } else {
      boost::system::error_code ignored;
      stream.shutdown(tcp::socket::shutdown_both, ignored);
      stream.close(ignored);
    }
  }

  static awaitable<void> Serve(HttpFixture* fixture, tcp::socket socket,
                               std::size_t id) {
    // Interim answers, heads and chunks go in separate writes; Nagle would
    // hold each until the client's delayed ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!fixture->tls_context_) {
      co_await ServeRequests(fixture, socket, id);
    } else {
      co_await ServeTls(fixture, std::move(socket), id);
    }
  }

  // Shakes hands, records what the client offered, then serves requests.
  static awaitable<void> ServeTls(HttpFixture* fixture, tcp::socket socket,
                                  std::size_t id) {
    // A client that never says hello is as idle as one that sends no request.
    if (!co_await AwaitRequestStart(socket, std::string(),
                                    fixture->options_.idle_timeout)) {
      co_await CloseIdle(fixture, socket);
      co_return;
    }
    // Partly filled in by the hello callbacks; outlives the stream.
    TlsHello hello{.connection_id = id};
    SslStream stream(std::move(socket), fixture->tls_context_->context);
    SSL* const ssl = stream.native_handle();
    // Set before the handshake, as AcceptName and SelectHttp11 run during it.
    SSL_set_ex_data(ssl, HelloIndex(), &hello);
    const auto [ec] = co_await stream.async_handshake(
        asio::ssl::stream_base::server, kNoError);
    if (ec) {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
      {
        std::lock_guard lock(fixture->mu_);
        ++fixture->tls_failures_;
      }
      fixture->cv_.notify_all();
      co_return;
    }
    // From here on HelloOf returns null, as `hello` is about to be moved from and a callback must
    // not write to it.
    SSL_set_ex_data(ssl, HelloIndex(), nullptr);
    hello.resumed = SSL_session_reused(ssl) == 1;
    hello.version = SSL_get_version(ssl);
    {
      std::lock_guard lock(fixture->mu_);
      fixture->tls_hellos_.push_back(std::move(hello));
    }
    fixture->cv_.notify_all();
    co_await ServeRequests(fixture, stream, id);
  }

  // Answers requests one after the other until the connection ends; I/O
  // errors and malformed requests end it by exception.
  template <class Stream>
  static awaitable<void> ServeRequests(HttpFixture* fixture, Stream& socket,
                                       std::size_t id) {
    // Kept across requests, since one read may also take in the start of the next request.
    std::string buffer;
    for (;;) {
      const bool started = co_await AwaitRequestStart(
          socket, buffer, fixture->options_.idle_timeout);
      if (!started) {
        co_await CloseIdle(fixture, socket);
        co_return;
      }
      HttpRequest request;
      request.connection_id = id;
      if (!co_await ReadRequest(socket, buffer, request)) co_return;
      {
        // Recorded before the handler runs, so WaitForRequest can return while the answer is still
        // pending. `id` is a valid index because the entry was added on accept.
        std::lock_guard lock(fixture->mu_);
        fixture->requests_.push_back(request);
        ++fixture->requests_per_connection_[id];
        fixture->cv_.notify_all();
      }
      HttpReply reply = CallHandler(fixture->handler_, request);
      co_await WriteInterim(socket, reply.interim);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), reply.delay);
        co_await timer.async_wait(use_awaitable);
      }
      // Returning destroys the stream, which closes the connection. Interim answers have gone out
      // by now.
      if (reply.close_without_answer) co_return;
      // Raw bytes go out as they are, bypassing BuildHead, and the connection ends after them, by
      // way of Flood if there is something to flood.
      if (!reply.raw.empty()) {
        co_await asio::async_write(socket, asio::buffer(reply.raw),
                                   use_awaitable);
        if (!reply.flood.empty()) {
          co_await Flood(fixture, socket, reply);
          co_return;
        }
        co_await LingerClose(socket);
        co_return;
      }
      // Three causes for a close: the client's request, an answer that ends with the connection,
      // or a handler that sent Connection: close itself.
      bool close = WantsClose(request) || reply.close_delimited;
      for (const auto& [name, value] : reply.headers) {
        close = close || (EqualsIgnoringCase(name, "Connection") &&
                          HasToken(value, "close"));
      }
      std::string head = BuildHead(request, reply, close);
      // The head announces the full body but a part follows: with 10 bytes and a stall after 4,
      // Content-Length says 10 and 4 arrive, so the client waits for the rest. This comes after
      // BuildHead, which may compress or empty the body.
      if (reply.stall_after_body_bytes) {
        head.append(reply.body, 0,
                    std::min(*reply.stall_after_body_bytes, reply.body.size()));
        co_await asio::async_write(socket, asio::buffer(head), use_awaitable);
        co_await DrainUntilPeerGoes(socket);
        co_return;
      }
      if (SendsChunks(request, reply)) {
        co_await asio::async_write(socket, asio::buffer(head), use_awaitable);
        co_await WriteChunks(socket, reply.body, reply.chunk_size,
                             reply.trailers);
      } else {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(reply.body)};
        co_await asio::async_write(socket, buffers, use_awaitable);
      }
      // Sent after an answer that is already complete, so a client meets these bytes on a
      // connection it may take for idle.
      if (!reply.after.empty()) {
        asio::steady_timer timer(socket.get_executor(), reply.after_delay);
        co_await timer.async_wait(use_awaitable);
        co_await asio::async_write(socket, asio::buffer(reply.after),
                                   use_awaitable);
        {
          std::lock_guard lock(fixture->mu_);
          ++fixture->afters_written_;
        }
        fixture->cv_.notify_all();
      }
      if (close) {
        co_await LingerClose(socket);
        co_return;
      }
    }
  }
};

HttpFixture::TlsContext::TlsContext(const Options::Tls& tls) {
  // Throws when the PEM text does not parse, which makes the HttpFixture constructor fail.
  context.use_certificate_chain(
      asio::buffer(tls.cert_pem.data(), tls.cert_pem.size()));
  context.use_private_key(asio::buffer(tls.key_pem.data(), tls.key_pem.size()),
                          asio::ssl::context::pem);
  SSL_CTX* const ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, OpenSslVersion(tls.min_version));
  if (tls.max_version) {
    SSL_CTX_set_max_proto_version(ctx, OpenSslVersion(*tls.max_version));
  }
  if (tls.min_version == Options::TlsVersion::kTls1_1) {
    // TLS 1.1 signs with SHA-1, which only level 0 allows.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  SSL_CTX_set_tlsext_servername_callback(ctx, AcceptName);
  SSL_CTX_set_alpn_select_cb(ctx, SelectHttp11, nullptr);
  // Session tickets and the server's session cache stay as OpenSSL sets
  // them: on.
}

HttpFixture::HttpFixture(Handler handler)
    : HttpFixture(Options(), std::move(handler)) {}

HttpFixture::HttpFixture(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // Must exist before connections arrive, since Serve picks TLS by looking at this pointer.
  if (options_.tls) {
    tls_context_ = std::make_unique<TlsContext>(*options_.tls);
  }
  asio::ip::address address;
  switch (options_.address) {
    case Options::Address::kIpv4:
      address = asio::ip::address_v4::loopback();
      break;
    case Options::Address::kIpv6:
      address = asio::ip::address_v6::loopback();
      break;
    case Options::Address::kIpv4Second:
      address = asio::ip::make_address_v4("127.0.0.2");
      break;
  }
  port_ = internal::ServeOn(
      io_.context(), {address, static_cast<asio::ip::port_type>(options_.port)},
      [this](tcp::socket socket) {
        std::size_t id;
        {
          std::lock_guard lock(mu_);
          // The id is the index of the new entry: 0, 1, 2 in the order of accepting. ServeRequests
          // counts at that index.
          id = requests_per_connection_.size();
          requests_per_connection_.push_back(0);
        }
        return Impl::Serve(this, std::move(socket), id);
      },
      kLog);
  // Last, once the fields that Serve reads are set.
  io_.Start();
}

// Stopped in the body, before the members are destroyed, because the coroutines hold a pointer to
// this fixture.
HttpFixture::~HttpFixture() { io_.Stop(); }

std::size_t HttpFixture::flooded() const {
  std::lock_guard lock(mu_);
  return flooded_;
}

bool HttpFixture::WaitForAfters(std::size_t count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The condition is checked first, so this returns at once if the count was already reached;
  // `count` is a total over the fixture's life. False on a time-out.
  return cv_.wait_for(lock, timeout,
                      [&] { return afters_written_ >= count; });
}

std::vector<HttpRequest> HttpFixture::requests() const {
  std::lock_guard lock(mu_);
  // A copy, as the list may grow once the lock is gone.
  return requests_;
}

std::optional<HttpRequest> HttpFixture::WaitForRequest(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Indexes run from 0 over the requests of all connections in the order they were recorded, so
  // one request satisfies index 0.
  if (!cv_.wait_for(lock, timeout, [&] { return requests_.size() > index; })) {
    return std::nullopt;
  }
  return requests_[index];
}

std::string HttpFixture::host() const {
  switch (options_.address) {
    case Options::Address::kIpv6:
      return "::1";
    case Options::Address::kIpv4Second:
      return "127.0.0.2";
    case Options::Address::kIpv4:
      break;
  }
  return "127.0.0.1";
}

std::size_t HttpFixture::connections_accepted() const {
  std::lock_guard lock(mu_);
  // Connections get their entry on accept, so those without a request or with a failed handshake
  // count too.
  return requests_per_connection_.size();
}

std::vector<std::size_t> HttpFixture::requests_per_connection() const {
  std::lock_guard lock(mu_);
  return requests_per_connection_;
}

std::size_t HttpFixture::idle_closes() const {
  std::lock_guard lock(mu_);
  return idle_closes_;
}

std::size_t HttpFixture::tls_handshakes() const {
  std::lock_guard lock(mu_);
  return tls_hellos_.size();
}

std::size_t HttpFixture::tls_resumed() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(
      tls_hellos_, [](const TlsHello& hello) { return hello.resumed; }));
}

std::size_t HttpFixture::tls_failures() const {
  std::lock_guard lock(mu_);
  return tls_failures_;
}

std::vector<TlsHello> HttpFixture::tls_hellos() const {
  std::lock_guard lock(mu_);
  return tls_hellos_;
}

bool HttpFixture::WaitForTlsHandshakes(std::size_t count,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Failures count as well, so a refused handshake also ends the wait: one success and one
    // failure satisfy a count of 2.
    return tls_hellos_.size() + tls_failures_ >= count;
  });
}

}  // namespace qv::testing_support
