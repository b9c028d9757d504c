// The local HTTP client against servers that are not plain
// http://localhost: HTTPS with certificates from a CA made here, another
// loopback host, IPv6, a name looked up. Real TLS servers on loopback.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "local/http_client.h"
#include "local/local_tls.h"
#include "support/http_fixture.h"
#include "support/local_harness.h"
#include "support/test_ca.h"

namespace qv::local {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::HttpFixture;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::LocalHarness;
using testing_support::TestCa;
using TlsVersion = HttpFixture::Options::TlsVersion;

// Throws instead of asserting, because it is called inside constructor arguments and has to return
// a value. The exception ends the test with the message of what went wrong.
std::shared_ptr<LocalTls> Tls(LocalTls::Settings settings) {
  auto made = LocalTls::Make(settings);
  if (!made) throw std::runtime_error(made.error().message());
  return *made;
}

// Takes a whole LocalServer, so a test can choose host and scheme as well as the port. The result
// of BuildLocalRequest is dereferenced unchecked, so the server and target have to be valid ones.
Result<LocalAnswer> Send(LocalHarness& harness, const LocalServer& server,
                         std::string target = "/") {
  LocalRequest request = *BuildLocalRequest("GET", target, {}, "", server);
  return harness.Run(
      [](std::shared_ptr<LocalHttpClient> local,
         LocalRequest request) -> net::awaitable<Result<LocalAnswer>> {
        co_return co_await local->Exchange(std::move(request));
      }(harness.local(), std::move(request)),
      40s);
}

// Fills in only the certificate and its key. Callers change the returned options further, for
// instance to pin a TLS version or to shorten the idle timeout.
HttpFixture::Options TlsOptions(const TestCa::Leaf& leaf) {
  HttpFixture::Options options;
  options.tls = HttpFixture::Options::Tls{.cert_pem = leaf.cert_pem,
                                          .key_pem = leaf.key_pem};
  return options;
}

// What the client's answer came to: the status, or the failure's text.
std::string Outcome(const Result<LocalAnswer>& answer) {
  // Puts both outcomes into one string so that a table can hold either: "200 ok" for an answer,
  // the full message for a failure. An answer with an empty body still ends in a space.
  if (!answer) return answer.error().message();
  return std::to_string(answer->status_code) + " " + answer->body;
}

TEST(LocalHttps, TrustAndWhatEachRefusalSays) {
  const TestCa ca;
  const TestCa other_ca;
  // Both certificates come from the same CA, so `wrong_name` can fail only over its name. That
  // separates the name check from the check of the issuer.
  const TestCa::Leaf localhost = ca.IssueServerCert({"localhost"}, {});
  const TestCa::Leaf wrong_name = ca.IssueServerCert({"example.test"}, {});
  const std::string untrusted = other_ca.ca_file();
  struct Case {
    const char* name;
    HttpFixture::Options server;
    LocalTls::Settings client;
    std::string want;  // "PORT" stands for the server's port
  };
  // Both ends of the range are set, so the server has 1.1 and nothing else to offer. Its
  // certificate is a good one, which leaves the version as the only reason for a refusal.
  HttpFixture::Options old_tls = TlsOptions(localhost);
  old_tls.tls->min_version = TlsVersion::kTls1_1;
  old_tls.tls->max_version = TlsVersion::kTls1_1;
  // The unchecked cases show what that setting covers: the issuer and the name are let through,
  // but the lowest TLS version stays at 1.2. The CA made here is not among the system's, so the
  // case with default settings fails just as the one with a foreign CA does.
  const Case cases[] = {
      {"trusted through the CA file", TlsOptions(localhost),
       {.ca_file = ca.ca_file()}, "200 ok"},
      {"the system's CAs alone", TlsOptions(localhost), {},
       "TLS handshake with localhost:PORT failed: unable to get local issuer "
       "certificate; trust its CA with --local-ca FILE or skip the check with "
       "--local-insecure"},
      {"another CA", TlsOptions(localhost), {.ca_file = untrusted},
       "TLS handshake with localhost:PORT failed: unable to get local issuer "
       "certificate; trust its CA with --local-ca FILE or skip the check with "
       "--local-insecure"},
      {"unchecked", TlsOptions(localhost), {.insecure = true}, "200 ok"},
      {"a certificate for another name", TlsOptions(wrong_name),
       {.ca_file = ca.ca_file()},
       "TLS handshake with localhost:PORT failed: the certificate is not for "
       "localhost; make one that names it (mkcert localhost) or skip the "
       "check with --local-insecure"},
      {"another name, unchecked", TlsOptions(wrong_name), {.insecure = true},
       "200 ok"},
      {"TLS 1.1 only", old_tls, {.ca_file = ca.ca_file()},
       "TLS handshake with localhost:PORT failed: the server offers no TLS "
       "version from 1.2 on; allow TLS 1.2 or 1.3 in its settings"},
      {"TLS 1.1 only, unchecked", old_tls, {.insecure = true},
       "TLS handshake with localhost:PORT failed: the server offers no TLS "
       "version from 1.2 on; allow TLS 1.2 or 1.3 in its settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture server(c.server);
    LocalHarness harness(30s, LocalHttpClient::kIdleLimit,
                         LocalHttpClient::kHeldLimit, Tls(c.client));
    // The port is known only once the server is up, so the table holds the word PORT and it is
    // filled in here. Expected texts without that word stay as they are.
    std::string want = c.want;
    if (const auto at = want.find("PORT"); at != std::string::npos)
      want.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(Outcome(Send(harness,
                           {.port = server.port(), .https = true}, "/")),
              want);
    // Nothing reaches the server's handler through a refused handshake.
    EXPECT_EQ(server.requests().size(), want == "200 ok" ? 1u : 0u);
  }
}

// A plain HTTP server answers a TLS hello as bytes that are no request, as
// Node's and most others do: with a 400, and closes.
TEST(LocalHttps, APlainHttpServerIsToldApart) {
  net::io_context io;
  // Port 0 lets the system choose a free one. All calls on this socket are blocking, so the
  // io_context needs no thread to run it.
  net::ip::tcp::acceptor acceptor(
      io, {net::ip::address_v4::loopback(), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread server([&] {
    boost::system::error_code ec;
    net::ip::tcp::socket socket(io);
    // Returns with an error when the test shuts the acceptor down, and the thread then ends
    // without having served anyone.
    acceptor.accept(socket, ec);
    if (ec) return;
    char hello[512];
    // Takes in the beginning of the client's hello and ignores what it says. The reply that
    // follows is plain text where the client expects a TLS record, and that is what the failure
    // text has to explain.
    socket.read_some(net::buffer(hello), ec);
    net::write(socket,
               net::buffer(std::string_view(
                   "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n")),
               ec);
  });
  // Certificate checks are off, so the refusal cannot come from them; the exchange does not get as
  // far as a certificate.
  LocalHarness harness(10s, LocalHttpClient::kIdleLimit,
                       LocalHttpClient::kHeldLimit, Tls({.insecure = true}));
  // EXPECT and not ASSERT: an early return would skip the join below, and destroying a thread that
  // has not been joined ends the whole program.
  EXPECT_EQ(Outcome(Send(harness, {.port = port, .https = true})),
            "TLS handshake with localhost:" + std::to_string(port) +
                " failed: the server does not speak TLS on this port (plain "
                "HTTP?); leave out --local-https");
  // Ends the accept, had nobody come.
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  server.join();
}

TEST(LocalHttps, AKeptConnectionAndResumedSessions) {
  const TestCa ca;
  // The two versions hand out sessions at different moments, 1.2 within the handshake and 1.3 in
  // messages after it. A client that stored the session too early would resume only under 1.2.
  for (const TlsVersion version : {TlsVersion::kTls1_2, TlsVersion::kTls1_3}) {
    SCOPED_TRACE(version == TlsVersion::kTls1_2 ? "TLS 1.2" : "TLS 1.3");
    HttpFixture::Options options =
        TlsOptions(ca.IssueServerCert({"localhost"}, {"127.0.0.1", "::1"}));
    options.tls->min_version = version;
    options.tls->max_version = version;
    // The server closes idle connections soon, so that the next request
    // needs a new one.
    options.idle_timeout = 300ms;
    HttpFixture server(options);
    LocalHarness harness(30s, LocalHttpClient::kIdleLimit,
                         LocalHttpClient::kHeldLimit,
                         Tls({.ca_file = ca.ca_file()}));
    const LocalServer https{.port = server.port(), .https = true};
    // The first request makes the connection and its handshake, and the other two go out on it.
    // They have to follow within the 300 ms idle timeout, or the counts below would be higher.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Outcome(Send(harness, https, "/kept")), "200 ok");
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(server.tls_handshakes(), 1u);
    // Bounded: the server's idle close comes after 300 ms.
    for (int i = 0; i < 100 && server.idle_closes() == 0; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server.idle_closes(), 1u);
    // The old connection is gone, so this one needs a second TCP connection, but its handshake
    // resumes the session of the first.
    ASSERT_EQ(Outcome(Send(harness, https, "/new")), "200 ok");
    EXPECT_EQ(server.connections_accepted(), 2u);
    EXPECT_EQ(server.tls_resumed(), 1u);
    const auto hellos = server.tls_hellos();
    ASSERT_EQ(hellos.size(), 2u);
    // The resumed hello has to carry the same server name and protocol list as the full one, so
    // both are checked alike.
    for (const auto& hello : hellos) {
      EXPECT_EQ(hello.sni, "localhost");
      EXPECT_EQ(hello.alpn_offered, std::vector<std::string>{"http/1.1"});
      EXPECT_EQ(hello.version,
                version == TlsVersion::kTls1_2 ? "TLSv1.2" : "TLSv1.3");
    }
    // The very first handshake has no earlier session to resume, since each version gets its own
    // server and its own harness.
    EXPECT_FALSE(hellos[0].resumed);
    EXPECT_TRUE(hellos[1].resumed);
  }
}

TEST(LocalHttps, RedirectsStayWithTheHttpsOrigin) {
  const TestCa ca;
  // Its certificate is from the CA the client trusts, so a redirect followed by mistake would
  // succeed and be counted here, not fail in the handshake.
  HttpFixture elsewhere(TlsOptions(ca.IssueServerCert({"localhost"}, {})));
  // The handler needs the port of the server it belongs to, which exists only after construction.
  // It therefore reads this variable by reference, and the variable has to be set before the first
  // request.
  int port = 0;
  HttpFixture server(
      TlsOptions(ca.IssueServerCert({"localhost"}, {})),
      [&port, other = elsewhere.port()](const HttpRequest& request) {
        const auto to = [](std::string location) {
          return HttpReply{.status = 302,
                           .headers = {{"Location", std::move(location)}},
                           .body = "moved"};
        };
        // Same host and same port, but plain HTTP. The change of scheme alone is enough for the
        // redirect to be handed back instead of followed.
        if (request.target == "/to-http")
          return to("http://localhost:" + std::to_string(port) + "/final");
        if (request.target == "/to-other-port")
          return to("https://localhost:" + std::to_string(other) + "/final");
        if (request.target == "/same")
          return to("https://127.0.0.1:" + std::to_string(port) + "/final");
        return HttpReply{.body = "final"};
      });
  port = server.port();
  LocalHarness harness(30s, LocalHttpClient::kIdleLimit,
                       LocalHttpClient::kHeldLimit,
                       Tls({.ca_file = ca.ca_file()}));
  const LocalServer https{.port = server.port(), .https = true};
  EXPECT_EQ(Outcome(Send(harness, https, "/to-http")), "302 moved");
  EXPECT_EQ(Outcome(Send(harness, https, "/to-other-port")), "302 moved");
  EXPECT_EQ(Outcome(Send(harness, https, "/same")), "200 final");
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  // The three requests sent above plus the one redirect that was followed, which comes last and so
  // has index 3.
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests()[3].target, "/final");
}

// A name that the system resolves to loopback only (this machine's own
// name, often), or none.
std::optional<std::string> LoopbackName() {
  // Zeroed, and one byte longer than gethostname is told, so the name is terminated even if the
  // system cuts it short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  // Asks for stream sockets only; otherwise getaddrinfo may list each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = found != nullptr;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    net::ip::tcp::endpoint endpoint;
    // The endpoint has to be given its size before the copy, as IPv4 and IPv6 socket addresses
    // differ in length.
    endpoint.resize(a->ai_addrlen);
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    // One address outside loopback is enough to turn the name down. The fixture listens on
    // loopback only, and the client might try the other address.
    loopback = loopback && endpoint.address().is_loopback();
  }
  freeaddrinfo(found);
  // A default host would repeat what the localhost tests cover, while the caller wants a name that
  // makes an origin of its own.
  if (!loopback || IsDefaultHost(LocalServer{.host = name}))
    return std::nullopt;
  return std::string(name);
}

TEST(LocalHost, AnotherAddressOrNameIsTheOnlyOrigin) {
  using Address = HttpFixture::Options::Address;
  struct Case {
    Address address;
    std::string host;  // empty: this machine's name
    std::string want_host_field;
  };
  const std::optional<std::string> name = LoopbackName();
  const Case cases[] = {
      {Address::kIpv4Second, "127.0.0.2", "127.0.0.2:PORT"},
      {Address::kIpv6, "::1", "[::1]:PORT"},
      {Address::kIpv4, "", "NAME:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_host_field);
    // Whether such a name exists depends on the machine, so the case is left out with a note and
    // does not fail.
    if (c.host.empty() && !name) {
      std::cout << "no name of this machine resolves to loopback only\n";
      continue;
    }
    int port = 0;
    std::unique_ptr<HttpFixture> server;
    try {
      server = std::make_unique<HttpFixture>(
          HttpFixture::Options{.address = c.address},
          [&port](const HttpRequest& request) {
            // Had the client followed the redirect to /x on this server, it would have got "200
            // ok" from this line, so "302 moved" shows that it did not.
            if (request.target != "/away") return HttpReply{.body = "ok"};
            return HttpReply{
                .status = 302,
                .headers = {{"Location", "http://127.0.0.1:" +
                                             std::to_string(port) + "/x"}},
                .body = "moved"};
          });
    } catch (const std::exception& e) {
      // Only a missing IPv6 loopback is accepted as a property of the machine. If a fixture on an
      // IPv4 address cannot start, the exception goes on and fails the test.
      if (c.address != Address::kIpv6) throw;
      std::cout << "no IPv6 loopback here: " << e.what() << "\n";
      continue;
    }
    port = server->port();
    const LocalServer target{.host = c.host.empty() ? *name : c.host,
                             .port = server->port()};
    LocalHarness harness;
    EXPECT_EQ(Outcome(Send(harness, target, "/")), "200 ok");
    std::string want = c.want_host_field;
    // All three expected fields contain PORT, so the result of find needs no check here; NAME is
    // in just one of them. Doing PORT first also leaves a machine name alone that happens to
    // contain those letters.
    want.replace(want.find("PORT"), 4, std::to_string(server->port()));
    if (const auto at = want.find("NAME"); at != std::string::npos)
      want.replace(at, 4, *name);
    EXPECT_EQ(server->requests().at(0).Header("Host"), want);
    // A redirect to 127.0.0.1 leaves the origin the developer named.
    EXPECT_EQ(Outcome(Send(harness, target, "/away")), "302 moved");
    EXPECT_TRUE(harness.Run(IsLocalPortOpen(target, 2s)));
  }
}

TEST(LocalTls, ACaFileThatCannotServeIsSaid) {
  const TestCa ca;
  // Writes a file only to get a path in a directory that exists, then appends a suffix that was
  // not written. The failure is thus about the file and not about its directory.
  const std::string missing = ca.WriteFile("gone.pem", "") + ".missing";
  const std::string empty = ca.WriteFile("empty.pem", "");
  // Valid PEM, but a private key and no certificate. It has to get the same text as an empty file,
  // so finding some PEM block is not enough.
  const std::string key_only =
      ca.WriteFile("key.pem", ca.IssueServerCert({"x"}, {}).key_pem);
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {missing, "Cannot use the CA file \"" + missing +
                    "\": No such file or directory"},
      {empty, "Cannot use the CA file \"" + empty +
                  "\": it holds no PEM certificate (-----BEGIN "
                  "CERTIFICATE-----)"},
      {key_only, "Cannot use the CA file \"" + key_only +
                     "\": it holds no PEM certificate (-----BEGIN "
                     "CERTIFICATE-----)"},
  };
  for (const auto& c : cases) {
    const auto made = LocalTls::Make({.ca_file = c.file});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.want);
    EXPECT_EQ(made.error().code, Errc::kBadValue);
  }
  // The counterpart to the table: a proper CA file is accepted, so the refusals above come from
  // what the files hold and not from the setting itself.
  EXPECT_TRUE(LocalTls::Make({.ca_file = ca.ca_file()}));
}

}  // namespace
}  // namespace qv::local
