// An event's signature fields as they arrive: Verify over fields named as
// the schemes name them (in any case) or anyhow, with any values and body.
// With a secret for every scheme it must say something of every event,
// never show the secret, give a reason exactly when the verdict is a
// failure, and find valid each scheme that Resign has just signed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "signature/resign.h"
#include "signature/verify.h"

namespace {

using qv::SignatureVerdict;
using Kind = SignatureVerdict::Kind;

// Base64 after its prefix, so that every scheme can use it.
constexpr std::string_view kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

constexpr std::string_view kNames[] = {
    "X-Hub-Signature-256",       "X-Hub-Signature",   "Stripe-Signature",
    "Webhook-Signature",         "Webhook-Timestamp", "Webhook-Id",
    "X-Shopify-Hmac-Sha256",     "X-Slack-Signature", "Content-Type",
    "X-Slack-Request-Timestamp",
};

std::string Name(FuzzedDataProvider& in) {
  std::string name = in.ConsumeBool()
                         ? std::string(in.PickValueInArray(kNames))
                         : in.ConsumeRandomLengthString(32);
  if (in.ConsumeBool()) {
    for (char& c : name) c = qv::ascii::ToUpper(c);
  } else if (in.ConsumeBool()) {
    for (char& c : name) c = qv::ascii::ToLower(c);
  }
  return name;
}

void CheckVerdict(const SignatureVerdict& verdict) {
  FUZZ_CHECK((verdict.verdict == Kind::kUnsigned) == verdict.scheme.empty());
  const bool failed =
      verdict.verdict == Kind::kInvalid || verdict.verdict == Kind::kStale;
  FUZZ_CHECK(failed == !verdict.reason.empty());
  FUZZ_CHECK(verdict.reason.find(kSecret.substr(6, 12)) == std::string::npos);
}

bool Lists(std::string_view joined, std::string_view scheme) {
  while (!joined.empty()) {
    const std::size_t plus = joined.find('+');
    if (joined.substr(0, plus) == scheme) return true;
    if (plus == std::string_view::npos) break;
    joined.remove_prefix(plus + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto now = in.ConsumeIntegralInRange<std::int64_t>(0, 4'000'000'000);
  qv::signature::HeaderFields fields;
  const int count = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < count; ++i) {
    std::string name = Name(in);
    fields.emplace_back(std::move(name), in.ConsumeRandomLengthString(160));
  }
  const std::string body = in.ConsumeRemainingBytesAsString();
  const qv::signature::Secrets secrets{std::string(kSecret)};

  const auto verdict = qv::signature::Verify(fields, body, secrets, now);
  FUZZ_CHECK(verdict.has_value());
  CheckVerdict(*verdict);

  // Signed again now with the same secret, the scheme checked verifies.
  const qv::signature::Resigning done =
      qv::signature::Resign(fields, body, secrets, now);
  const auto again = qv::signature::Verify(fields, body, secrets, now);
  FUZZ_CHECK(again.has_value());
  CheckVerdict(*again);
  if (Lists(done.scheme, again->scheme))
    FUZZ_CHECK(again->verdict == Kind::kValid);
  FUZZ_CHECK(done.reason.find(kSecret.substr(6, 12)) == std::string::npos);
  return 0;
}
