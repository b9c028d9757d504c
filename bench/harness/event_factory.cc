/*
 * Prepares one webhook event and renders it in two forms: the relay's JSON message and a plain
 * HTTP request. The constructor builds the body, signs it and renders everything around the
 * request id in advance, so that Message only joins three strings. HttpRequest formats the same
 * headers and body afresh, which keeps both paths carrying the same event.
 */
#include "harness/event_factory.h"

#include <fmt/format.h>

#include <chrono>

#include "common/json_text.h"
#include "signature/resign.h"
#include "tunnel/records.h"

namespace qv::bench {
namespace {

// A payment-style event; the padding brings it to about 500 bytes.
std::string TypicalBody() {
  std::string body = fmt::format(
      R"({{"id":"evt_3Nq8bench0000001","object":"event","type":"bench.event",)"
      R"("created":1700000000,"livemode":false,"data":{{"object":{{)"
      R"("id":"pi_3Nq8bench0000001","amount":4200,"currency":"eur",)"
      R"("customer":"cus_bench0001","description":"Order #1042 \u2014 2 items",)"
      R"("metadata":{{"order_id":"1042","channel":"web"}},)"
      R"("status":"succeeded"}}}},"request":{{"id":"req_bench0001",)"
      R"("idempotency_key":"5f1d2c3b-aaaa-bbbb-cccc-0123456789ab"}},)"
      R"("note":")");
  const std::size_t target = 500;
  // Padding stops at 497 bytes; the closing quote and brace then make 499.
  while (body.size() + 3 < target)
    body += static_cast<char>('a' + body.size() % 26);
  body += "\"}";
  return body;
}

}  // namespace

EventFactory::EventFactory()
    : body_(TypicalBody()),
      headers_{{"Content-Type", "application/json"},
               {"User-Agent", "Bench-Sender/1.0"},
               {"Stripe-Signature", "t=0,v1=0"},
               {"X-Bench-Delivery", "7c1f4a52-9b1e-4d0a-a6d2-3e5b9f0c8d17"}} {
  // Signed as the provider would, now: a client with the secret finds it
  // valid (stale after five minutes, which costs the same to find).
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  (void)signature::Resign(headers_, body_,
                          signature::Secrets(std::string(kBenchSecret)),
                          now.count());
  // Rendering has to follow the signing, because the suffix takes copies of the header values and
  // would otherwise keep the placeholder signature.
  prefix_ = R"({"request_id":")";
  suffix_ = R"(","method":"POST","path":"/bench","headers":{)";
  bool first = true;
  for (const auto& [name, value] : headers_) {
    if (!first) suffix_ += ',';
    first = false;
    AppendJsonString(suffix_, name);
    suffix_ += ':';
    AppendJsonString(suffix_, value);
  }
  suffix_ += R"(},"body":)";
  // The body travels as a JSON string, not as a nested object, so its own quotes need escaping.
  AppendJsonString(suffix_, body_);
  suffix_ += R"(,"provider":"bench","event_type":"bench.event"})";
}

std::string EventFactory::Message(std::string_view request_id) const {
  std::string out;
  out.reserve(prefix_.size() + request_id.size() + suffix_.size());
  out += prefix_;
  // Inserted as it is: the id must hold nothing that JSON would need escaped.
  out += request_id;
  out += suffix_;
  return out;
}

std::string EventFactory::HttpRequest(int port) const {
  std::string out =
      fmt::format("POST /bench HTTP/1.1\r\nHost: localhost:{}\r\n", port);
  for (const auto& [name, value] : headers_) {
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Accept-Encoding: gzip\r\nContent-Length: {}\r\n\r\n",
                     body_.size());
  out += body_;
  return out;
}

}  // namespace qv::bench
