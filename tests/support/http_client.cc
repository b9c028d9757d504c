/*
 * Sends HTTP/1.1 requests over one kept TCP connection, directly or through a proxy tunnel, and
 * turns the outcome into a FetchResult. A call runs as a coroutine on a private io_context that
 * RunToEnd drives to its end: Open connects when no stream is kept, WriteRequest writes head and
 * body, and ReadAnswer fills in the result. These steps share `stream`, `buffer` and one absolute
 * `deadline`, which HttpClient::Fetch must set before they start. A network or proxy failure goes
 * through Fail, which also drops the connection, so the next call opens a new one.
 */
#include "support/http_client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <exception>
#include <tuple>

#include "common/base64.h"

namespace qv::testing_support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Operations return their error code as a value instead of throwing, so a failure can be sorted
// into a FetchFailure.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// 64 MiB; a longer body ends the read with an error.
constexpr std::uint64_t kMaxBody = 64 << 20;

// The host as an address, if it is an IP literal.
std::optional<asio::ip::address> AddressOf(const std::string& host) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// "::1" and 8080 give "[::1]:8080"; without the brackets the port could not be told from the
// address.
std::string Authority(const std::string& host, int port) {
  const auto address = AddressOf(host);
  const bool bracket = address && address->is_v6();
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The z_stream lives on the stack, so the deleter ends zlib's state and does not free the object.
struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

// Decodes a whole gzip member; nullopt when it is not valid gzip.
std::optional<std::string> Gunzip(std::string_view data) {
  z_stream state{};
  // 16 + MAX_WBITS: expect the gzip wrapper, not zlib's.
  if (inflateInit2(&state, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Ends the inflate state on every return.
  const std::unique_ptr<z_stream, InflateEnd> stream(&state);
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> piece;
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef*>(piece.data());
    stream->avail_out = piece.size();
    // Truncated input ends here too: once the input is used up and nothing more comes out, inflate
    // returns Z_BUF_ERROR, which is neither Z_OK nor the end. Bytes after the first member are
    // ignored.
    const int status = inflate(stream.get(), Z_NO_FLUSH);
    out.append(piece.data(), piece.size() - stream->avail_out);
    if (status == Z_STREAM_END) return out;
    if (status != Z_OK) return std::nullopt;
  }
}

HttpFields FieldsOf(const http::fields& fields) {
  HttpFields out;
  for (const auto& field : fields) {
    out.emplace_back(std::string(field.name_string()),
                     std::string(field.value()));
  }
  return out;
}

// Beast adds trailer fields to the head's, next to fields of the same name:
// the trailers are what `fields` holds beyond `head`.
HttpFields FieldsAdded(HttpFields head, const http::fields& fields) {
  HttpFields added;
  for (auto& field : FieldsOf(fields)) {
    // A match is used up when found, so repeats count: with X: 1 in the head and X: 1 twice in
    // `fields`, one X: 1 is added.
    const auto same = std::find(head.begin(), head.end(), field);
    if (same != head.end()) {
      head.erase(same);
    } else {
      added.push_back(std::move(field));
    }
  }
  return added;
}

// A time-out keeps its own kind whatever the step; other errors get the kind the step gives.
FetchFailure Classify(const error_code& ec, FetchFailure otherwise) {
  return ec == beast::error::timeout ? FetchFailure::kTimedOut : otherwise;
}

// Why a step of a call failed; kNone when it did not.
struct Setback {
  FetchFailure failure = FetchFailure::kNone;
  std::string why;

  static Setback Of(const error_code& ec, FetchFailure otherwise) {
    return {Classify(ec, otherwise), ec.message()};
  }
  static Setback Refused(std::string why) {
    return {FetchFailure::kProxyRefused, std::move(why)};
  }
  // True means failed, so `if (setback)` is the error path and Setback{} is success.
  explicit operator bool() const { return failure != FetchFailure::kNone; }
};

// The ways in which a peer's close or reset shows up; ReadAnswer uses them to tell no answer from
// a broken one.
bool IsConnectionGone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

std::string_view FailureName(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::kNone:
      return "none";
    case FetchFailure::kConnectFailed:
      return "connect failed";
    case FetchFailure::kProxyRefused:
      return "proxy refused";
    case FetchFailure::kNoAnswer:
      return "no answer";
    case FetchFailure::kTimedOut:
      return "timed out";
    case FetchFailure::kBadAnswer:
      return "bad answer";
  }
  return "?";
}

std::optional<std::string> FetchResult::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  Impl(std::string host, int port, std::optional<ProxyRoute> proxy)
      : host(std::move(host)), port(port), proxy(std::move(proxy)) {}

  // Runs `op` on the private io_context until it ends; every operation in it
  // is bounded, so this is too.
  void RunToEnd(awaitable<void> op) {
    // run() leaves the context stopped once it is out of work; without restart() the next call
    // would return at once without running `op`.
    io.restart();
    asio::co_spawn(io, std::move(op), [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    });
    io.run();
  }

  // The buffered bytes belong to the connection that goes, so both are dropped together.
  void Drop() {
    stream.reset();
    buffer.clear();
  }

  // The references stay valid because RunToEnd blocks until the coroutine ends. A kept connection
  // that the server has closed meanwhile is not retried: the call reports the failure and the next
  // one connects afresh.
  awaitable<void> Fetch(const FetchOptions& options, FetchResult& result) {
    if (!stream) {
      if (!co_await Open(result)) co_return;
    }
    const bool head = beast::iequals(options.method, "HEAD");
    co_await WriteRequest(options, result);
    if (!result.ok()) co_return;
    co_await ReadAnswer(head, result);
    if (result.ok() && options.accept_gzip &&
        beast::iequals(result.Header("Content-Encoding").value_or(""),
                       "gzip")) {
      auto decoded = Gunzip(result.body);
      if (!decoded) {
        result.failure = FetchFailure::kBadAnswer;
        result.error = "gzip body does not decode";
      } else {
        result.body = std::move(*decoded);
      }
    }
  }

  // Connects (through the proxy, if any); false with `result` filled when
  // that failed.
  awaitable<bool> Open(FetchResult& result) {
    stream.emplace(io);
    buffer.clear();
    // An absolute time, so connecting, handshake, writing and reading share one limit.
    stream->expires_at(deadline);
    ++connections_opened;
    // Loopback is the default: a proxy differs in its port alone, and a direct host name stays
    // here without a lookup.
    tcp::endpoint to(asio::ip::address_v4::loopback(),
                     static_cast<asio::ip::port_type>(port));
    if (proxy) {
      to.port(static_cast<asio::ip::port_type>(proxy->port));
    } else if (auto address = AddressOf(host)) {
      to.address(*address);
    }
    auto [ec] = co_await stream->async_connect(to, kAsTuple);
    if (ec) {
      Fail(result, Setback::Of(ec, FetchFailure::kConnectFailed));
      co_return false;
    }
    // The head and the body go in separate writes; Nagle would hold the
    // second until a delayed ACK.
    stream->socket().set_option(tcp::no_delay(true), ec);
    if (proxy) {
      // Not co_await in both arms of ?:, which GCC 12 miscompiles.
      Setback setback;
      if (proxy->kind == ProxyRoute::Kind::kConnect) {
        setback = co_await ConnectHandshake();
      } else {
        setback = co_await Socks5Handshake();
      }
      if (setback) {
        Fail(result, std::move(setback));
        co_return false;
      }
    }
    co_return true;
  }

  void Fail(FetchResult& result, Setback setback) {
    result.failure = setback.failure;
    result.error = std::move(setback.why);
    Drop();
  }

  // Asks the proxy for a tunnel. The proxy ending the handshake early counts
  // as a refusal.
  awaitable<Setback> ConnectHandshake() {
    const std::string authority = Authority(host, port);
    std::string request =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy->credentials) {
      request += "Proxy-Authorization: Basic " +
                 base64::Encode(*proxy->credentials) + "\r\n";
    }
    request += "\r\n";
    auto [wec, written] =
        co_await asio::async_write(*stream, asio::buffer(request), kAsTuple);
    if (wec) co_return Setback::Of(wec, FetchFailure::kProxyRefused);
    // The answer to CONNECT has no body: the tunnel starts after its head.
    http::response_parser<http::empty_body> parser;
    // Without skip the parser would take what follows the head as a body. Bytes read beyond the
    // head stay in `buffer` for ReadAnswer.
    parser.skip(true);
    auto [rec, read] =
        co_await http::async_read(*stream, buffer, parser, kAsTuple);
    if (rec) co_return Setback::Of(rec, FetchFailure::kProxyRefused);
    const int status = parser.get().result_int();
    if (status != 200) {
      co_return Setback::Refused("CONNECT answered " + std::to_string(status));
    }
    co_return Setback{};
  }

  // RFC 1928 with RFC 1929 credentials.
  awaitable<Setback> Socks5Handshake() {
    // The length is given because the literal holds a zero byte, where a plain C string would end.
    // The bytes are version 5, the number of methods, and the methods: 0 for none, 2 for user and
    // password.
    std::string hello("\x05\x01\x00", 3);
    if (proxy->credentials) hello = std::string("\x05\x02\x00\x02", 4);
    std::array<std::uint8_t, 2> choice{};
    if (Setback setback = co_await Exchange(hello, asio::buffer(choice));
        setback) {
      co_return setback;
    }
    if (choice[1] == 0x02 && proxy->credentials) {
      const std::string& credentials = *proxy->credentials;
      // Splits at the first colon, so the password may hold more of them: "me:a:b" is sent as 1,
      // 2, "me", 3, "a:b". The lengths take one byte, so neither part may exceed 255 bytes.
      const std::size_t colon = credentials.find(':');
      const std::string user = credentials.substr(0, colon);
      const std::string pass =
          colon == std::string::npos ? "" : credentials.substr(colon + 1);
      std::string login("\x01", 1);
      login += static_cast<char>(user.size()) + user;
      login += static_cast<char>(pass.size()) + pass;
      std::array<std::uint8_t, 2> status{};
      if (Setback setback = co_await Exchange(login, asio::buffer(status));
          setback) {
        co_return setback;
      }
      if (status[1] != 0x00) {
        co_return Setback::Refused("SOCKS5 credentials refused");
      }
    } else if (choice[1] != 0x00) {
      co_return Setback::Refused("SOCKS5 offers no method we have");
    }

    std::string request("\x05\x01\x00", 3);
    const auto address = AddressOf(host);
    if (address && address->is_v4()) {
      const auto bytes = address->to_v4().to_bytes();
      request += '\x01';
      request.append(bytes.begin(), bytes.end());
    } else if (address) {
      const auto bytes = address->to_v6().to_bytes();
      request += '\x04';
      request.append(bytes.begin(), bytes.end());
    } else {
      // A name goes unresolved with its length in one byte, so it may have at most 255 bytes.
      request += '\x03';
      request += static_cast<char>(host.size()) + host;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    std::array<std::uint8_t, 4> reply{};
    if (Setback setback = co_await Exchange(request, asio::buffer(reply));
        setback) {
      co_return setback;
    }
    if (reply[1] != 0x00) {
      co_return Setback::Refused("SOCKS5 reply " + std::to_string(reply[1]));
    }
    // The bound address and port, which the client has no use for.
    std::size_t rest = 2;
    // The rest must be consumed to the byte, or ReadAnswer would take the leftover for the start
    // of the answer. An IPv4 address leaves 4 + 2 = 6 bytes, IPv6 18, and a name its length byte,
    // then that many plus 2.
    if (reply[3] == 0x01) rest += 4;
    if (reply[3] == 0x04) rest += 16;
    if (reply[3] == 0x03) {
      std::array<std::uint8_t, 1> size{};
      if (Setback setback = co_await Exchange("", asio::buffer(size));
          setback) {
        co_return setback;
      }
      rest += size[0];
    }
    std::string ignored(rest, '\0');
    co_return co_await Exchange("", asio::buffer(ignored));
  }

  // Writes `out`, then reads exactly `in`, during a proxy handshake.
  awaitable<Setback> Exchange(std::string_view out, asio::mutable_buffer in) {
    if (!out.empty()) {
      auto [ec, n] =
          co_await asio::async_write(*stream, asio::buffer(out), kAsTuple);
      if (ec) co_return Setback::Of(ec, FetchFailure::kProxyRefused);
    }
    // Reads straight from the stream, past `buffer`, and no more than `in` holds, since what
    // follows may already belong to the tunnel.
    auto [ec, n] = co_await asio::async_read(*stream, in, kAsTuple);
    if (ec) co_return Setback::Of(ec, FetchFailure::kProxyRefused);
    co_return Setback{};
  }

  awaitable<void> WriteRequest(const FetchOptions& options,
                               FetchResult& result) {
    // An empty_body message carries the head alone; the body is written by hand below, so framing
    // given by the caller is sent as it stands.
    http::request<http::empty_body> request;
    request.method_string(options.method);
    request.target(options.target);
    request.version(11);
    request.set(http::field::host, Authority(host, port));
    if (options.accept_gzip) request.set(http::field::accept_encoding, "gzip");
    bool framed = false;
    bool host_given = false;
    for (const auto& [name, value] : options.headers) {
      // The first Host given replaces the default one; further ones are added beside it, as insert
      // keeps duplicates where set would replace.
      if (beast::iequals(name, "Host") && !host_given) {
        request.erase(http::field::host);
        host_given = true;
      }
      framed = framed || beast::iequals(name, "Content-Length") ||
               beast::iequals(name, "Transfer-Encoding");
      request.insert(name, value);
    }
    const bool chunked = options.chunk_size > 0;
    // An empty POST thus sends Content-Length: 0, an empty GET no length.
    const bool wants_length = !options.body.empty() ||
                              beast::iequals(options.method, "POST") ||
                              beast::iequals(options.method, "PUT") ||
                              beast::iequals(options.method, "PATCH");
    if (!framed && chunked) {
      request.set(http::field::transfer_encoding, "chunked");
    } else if (!framed && wants_length) {
      request.set(http::field::content_length,
                  std::to_string(options.body.size()));
    }

    http::request_serializer<http::empty_body> serializer(request);
    error_code ec;
    std::size_t n = 0;
    std::tie(ec, n) =
        co_await http::async_write_header(*stream, serializer, kAsTuple);
    if (!ec && chunked) {
      std::string_view rest = options.body;
      // A body of 5 bytes with chunk_size 2 goes as pieces of 2, 2 and 1; an empty body goes as
      // the last chunk alone.
      while (!ec && !rest.empty()) {
        const std::string_view piece = rest.substr(0, options.chunk_size);
        rest.remove_prefix(piece.size());
        std::tie(ec, n) = co_await asio::async_write(
            *stream, http::make_chunk(asio::buffer(piece)), kAsTuple);
      }
      if (!ec) {
        std::tie(ec, n) = co_await asio::async_write(
            *stream, http::make_chunk_last(), kAsTuple);
      }
    } else if (!ec && !options.body.empty()) {
      std::tie(ec, n) = co_await asio::async_write(
          *stream, asio::buffer(options.body), kAsTuple);
    }
    // A server may answer and close before reading everything; its answer
    // is still worth reading, so only a time-out ends the call here.
    if (ec == beast::error::timeout) {
      Fail(result, Setback::Of(ec, FetchFailure::kTimedOut));
    }
  }

  awaitable<void> ReadAnswer(bool head, FetchResult& result) {
    for (;;) {
      std::size_t chunks = 0;
      // The last chunk has size 0 and is not counted. The parser keeps a reference to this
      // callable, so it is a named variable declared before the parser.
      auto count_chunks = [&chunks](std::uint64_t size, beast::string_view,
                                    error_code&) { chunks += size > 0; };
      // A parser takes one message, so an interim answer needs a new one; `buffer` carries over
      // what was read beyond it.
      http::response_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      // An answer to HEAD may state a length but has no body; without this the read would wait for
      // one.
      parser.skip(head);
      parser.on_chunk_header(count_chunks);

      error_code ec;
      std::size_t n = 0;
      std::tie(ec, n) =
          co_await http::async_read_header(*stream, buffer, parser, kAsTuple);
      if (ec) {
        // No answer means that the connection went before a byte came. After an interim answer or
        // part of a head the same end is a bad answer.
        const bool nothing = result.interim.empty() && !parser.got_some();
        Fail(result, Setback::Of(ec, nothing && IsConnectionGone(ec)
                                         ? FetchFailure::kNoAnswer
                                         : FetchFailure::kBadAnswer));
        co_return;
      }
      const auto& message = parser.get();
      const int status = message.result_int();
      // Interim answers come before the real one (101 would end HTTP).
      if (status / 100 == 1 && status != 101) {
        result.interim.push_back({status, FieldsOf(message.base())});
        continue;
      }
      // Stored before the body is read, so a time-out in the body still leaves the head in
      // `result`. The copy of the fields is also what FieldsAdded later compares with, since the
      // trailers join the parser's own.
      result.status = status;
      result.version = message.version();
      result.headers = FieldsOf(message.base());
      if (!parser.is_done()) {
        std::tie(ec, n) =
            co_await http::async_read(*stream, buffer, parser, kAsTuple);
      }
      result.trailers = FieldsAdded(result.headers, parser.get().base());
      result.chunks = chunks;
      // Taken also after an error, which keeps the part of the body that came.
      result.body = parser.get().body();
      if (ec) {
        Fail(result, Setback::Of(ec, FetchFailure::kBadAnswer));
      } else if (!parser.keep_alive()) {
        // The server will not take another request here, so the next call has to connect.
        Drop();
      }
      co_return;
    }
  }

  // Sets `closed` once the peer closed the kept connection; leaves it when
  // `timeout` passed first. Waits for readability and peeks rather than
  // reading, so that a connection that stays open is left as it was.
  awaitable<void> AwaitClose(std::chrono::milliseconds timeout, bool& closed) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(io, timeout);
    tcp::socket& socket = stream->socket();
    const auto first =
        co_await (socket.async_wait(tcp::socket::wait_read, kAsTuple) ||
                  timer.async_wait(kAsTuple));
    if (first.index() != 0) co_return;
    char byte;
    error_code ec;
    const std::size_t n =
        socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // A close shows as end of file with no bytes and a reset as an error; a waiting byte leaves
    // `closed` false.
    closed = n == 0 || ec;
  }

  const std::string host;
  const int port;
  const std::optional<ProxyRoute> proxy;
  // Declared before `stream`, so that the stream is destroyed first.
  asio::io_context io;
  Clock::time_point deadline;               // Of the current call.
  std::optional<beast::tcp_stream> stream;  // The kept connection, if any.
  beast::flat_buffer buffer;                // Bytes read past the last answer.
  std::size_t connections_opened = 0;
};

HttpClient::HttpClient(std::string host, int port,
                       std::optional<ProxyRoute> proxy)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(proxy))) {}

HttpClient::~HttpClient() = default;

FetchResult HttpClient::Fetch(const FetchOptions& options) {
  FetchResult result;
  impl_->deadline = Clock::now() + options.timeout;
  // A kept stream still has the last call's deadline, which may have passed; a new stream gets
  // this one in Open.
  if (impl_->stream) impl_->stream->expires_at(impl_->deadline);
  impl_->RunToEnd(impl_->Fetch(options, result));
  return result;
}

bool HttpClient::connected() const { return impl_->stream.has_value(); }

bool HttpClient::WaitForServerClose(std::chrono::milliseconds timeout) {
  if (!impl_->stream) return true;
  if (impl_->buffer.size() > 0) return false;  // The server sent more.
  bool closed = false;
  impl_->RunToEnd(impl_->AwaitClose(timeout, closed));
  // Dropped so that the next Fetch connects instead of writing to a closed connection.
  if (closed) impl_->Drop();
  return closed;
}

std::size_t HttpClient::connections_opened() const {
  return impl_->connections_opened;
}

FetchResult Fetch(int port, const FetchOptions& options) {
  return HttpClient("127.0.0.1", port).Fetch(options);
}

}  // namespace qv::testing_support
