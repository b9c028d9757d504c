#include "inspect/resign.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/hex.h"

namespace qv::inspect {
namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// The HMAC of `parts` one after the other, with the digest as OpenSSL names
// it ("SHA256", "SHA1"); nothing when OpenSSL fails. The parts go in one by
// one so that the body is never copied.
std::optional<std::string> Hmac(const char* digest, std::string_view key,
                                std::initializer_list<std::string_view> parts) {
  const std::unique_ptr<EVP_MAC, MacFree> mac(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return std::nullopt;
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(
      EVP_MAC_CTX_new(mac.get()));
  if (!context) return std::nullopt;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL keeps its own copy of the key and clears it when freed.
  if (EVP_MAC_init(context.get(),
                   reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), params) != 1) {
    return std::nullopt;
  }
  for (const std::string_view part : parts) {
    if (EVP_MAC_update(context.get(),
                       reinterpret_cast<const unsigned char*>(part.data()),
                       part.size()) != 1) {
      return std::nullopt;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  std::size_t size = 0;
  if (EVP_MAC_final(context.get(), out.data(), &size, out.size()) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string Hex(std::string_view mac) {
  return hex::Encode(mac, hex::Case::kLower);
}

// A key decoded from a whsec_ secret: its bytes are cleared when it goes.
class DecodedKey {
 public:
  explicit DecodedKey(std::string_view base64)
      : bytes_(base64::Decode(base64)) {}
  DecodedKey(const DecodedKey&) = delete;
  DecodedKey& operator=(const DecodedKey&) = delete;
  ~DecodedKey() {
    if (bytes_) OPENSSL_cleanse(bytes_->data(), bytes_->size());
  }

  // Nothing when the text was not Base64 or held no byte.
  std::optional<std::string_view> bytes() const {
    if (!bytes_ || bytes_->empty()) return std::nullopt;
    return *bytes_;
  }

 private:
  std::optional<std::string> bytes_;
};

const std::string* Find(const local::HeaderList& fields,
                        std::string_view name) {
  for (const auto& [field, value] : fields)
    if (ascii::EqualsIgnoringCase(field, name)) return &value;
  return nullptr;
}

// Gives the field `name` the value `value` in its first place, dropping its
// later copies; adds it at the end when it is missing.
void Set(local::HeaderList& fields, std::string_view name, std::string value) {
  const auto named = [name](const auto& field) {
    return ascii::EqualsIgnoringCase(field.first, name);
  };
  const auto first = std::ranges::find_if(fields, named);
  if (first == fields.end()) {
    fields.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  const auto copies =
      std::ranges::remove_if(std::next(first), fields.end(), named);
  fields.erase(copies.begin(), copies.end());
}

struct Request {
  const local::HeaderList& fields;
  std::string_view body;
  std::string_view secret;
  std::string now;  // the timestamp as the fields write it
};

// What one scheme would do to a request.
struct Outcome {
  bool is_present = false;  // the request carries its signature field
  // The fields to set, all computed before any is changed.
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::string reason;  // present but left as it was: why
};

// The signature fields, written once: Resign's schemes use them, and
// SignatureFields lists them.
constexpr std::string_view kGitHubSha256 = "X-Hub-Signature-256";
constexpr std::string_view kGitHubSha1 = "X-Hub-Signature";
constexpr std::string_view kStripeSignature = "Stripe-Signature";
constexpr std::string_view kWebhookSignature = "Webhook-Signature";
constexpr std::string_view kShopifySignature = "X-Shopify-Hmac-Sha256";
constexpr std::string_view kSlackSignature = "X-Slack-Signature";

constexpr SignatureField kSignatureFields[] = {
    {kGitHubSha256, "github"},      {kGitHubSha1, "github"},
    {kStripeSignature, "stripe"},   {kWebhookSignature, "standard-webhooks"},
    {kShopifySignature, "shopify"}, {kSlackSignature, "slack"},
};

Outcome Absent() { return {}; }
Outcome Refused(std::string reason) {
  return {.is_present = true, .fields = {}, .reason = std::move(reason)};
}
Outcome NoMac() { return Refused("the HMAC could not be computed"); }

Outcome SignGitHub(const Request& request) {
  Outcome outcome;
  if (Find(request.fields, kGitHubSha256)) {
    const auto mac = Hmac("SHA256", request.secret, {request.body});
    if (!mac) return NoMac();
    outcome.fields.emplace_back(kGitHubSha256, "sha256=" + Hex(*mac));
  }
  if (Find(request.fields, kGitHubSha1)) {
    const auto mac = Hmac("SHA1", request.secret, {request.body});
    if (!mac) return NoMac();
    outcome.fields.emplace_back(kGitHubSha1, "sha1=" + Hex(*mac));
  }
  outcome.is_present = !outcome.fields.empty();
  return outcome;
}

Outcome SignStripe(const Request& request) {
  if (!Find(request.fields, kStripeSignature)) return Absent();
  const auto mac =
      Hmac("SHA256", request.secret, {request.now, ".", request.body});
  if (!mac) return NoMac();
  Outcome outcome{.is_present = true};
  outcome.fields.emplace_back(kStripeSignature,
                              "t=" + request.now + ",v1=" + Hex(*mac));
  return outcome;
}

Outcome SignStandardWebhooks(const Request& request) {
  if (!Find(request.fields, kWebhookSignature)) return Absent();
  const std::string* id = Find(request.fields, "Webhook-Id");
  if (!id) return Refused("no webhook-id field to sign");
  // The key is the bytes the secret encodes, with or without its prefix,
  // as the scheme's own verifiers read it.
  constexpr std::string_view kPrefix = "whsec_";
  std::string_view encoded = request.secret;
  if (encoded.starts_with(kPrefix)) encoded.remove_prefix(kPrefix.size());
  const DecodedKey decoded(encoded);
  if (!decoded.bytes()) return Refused("the secret is not Base64");
  const std::string_view key = *decoded.bytes();
  const auto mac =
      Hmac("SHA256", key, {*id, ".", request.now, ".", request.body});
  if (!mac) return NoMac();
  Outcome outcome{.is_present = true};
  outcome.fields.emplace_back(kWebhookSignature, "v1," + base64::Encode(*mac));
  outcome.fields.emplace_back("Webhook-Timestamp", request.now);
  return outcome;
}

Outcome SignShopify(const Request& request) {
  if (!Find(request.fields, kShopifySignature)) return Absent();
  const auto mac = Hmac("SHA256", request.secret, {request.body});
  if (!mac) return NoMac();
  Outcome outcome{.is_present = true};
  outcome.fields.emplace_back(kShopifySignature, base64::Encode(*mac));
  return outcome;
}

Outcome SignSlack(const Request& request) {
  if (!Find(request.fields, kSlackSignature)) return Absent();
  const auto mac =
      Hmac("SHA256", request.secret, {"v0:", request.now, ":", request.body});
  if (!mac) return NoMac();
  Outcome outcome{.is_present = true};
  outcome.fields.emplace_back(kSlackSignature, "v0=" + Hex(*mac));
  outcome.fields.emplace_back("X-Slack-Request-Timestamp", request.now);
  return outcome;
}

struct Scheme {
  std::string_view name;
  Outcome (*sign)(const Request&);
};

constexpr Scheme kSchemes[] = {
    {"github", SignGitHub},
    {"stripe", SignStripe},
    {"standard-webhooks", SignStandardWebhooks},
    {"shopify", SignShopify},
    {"slack", SignSlack},
};

void Append(std::string& list, std::string_view separator,
            std::string_view item) {
  if (!list.empty()) list += separator;
  list += item;
}

}  // namespace

std::span<const SignatureField> SignatureFields() { return kSignatureFields; }

Resigning Resign(local::HeaderList& fields, std::string_view body,
                 std::string_view secret, std::int64_t now) {
  Resigning done;
  if (secret.empty()) return done;
  const Request request{fields, body, secret, std::to_string(now)};
  bool is_any_present = false;
  for (const auto& [name, sign] : kSchemes) {
    Outcome outcome = sign(request);
    if (!outcome.is_present) continue;
    is_any_present = true;
    if (!outcome.reason.empty()) {
      Append(done.reason, "; ", std::string(name) + ": " + outcome.reason);
      continue;
    }
    for (auto& [field, value] : outcome.fields)
      Set(fields, field, std::move(value));
    Append(done.scheme, "+", name);
  }
  if (!is_any_present)
    done.reason = "the request carries no signature field of a known scheme";
  return done;
}

}  // namespace qv::inspect
