/*
 * Holds the constant tables that checking and signing read instead of having code per provider. A
 * rule says which field to read or write, how to key and encode the MAC, and what text it covers;
 * the scheme names give each provider one position, which Secrets uses as an index.
 */
#include "signature/schemes.h"

#include <iterator>

namespace qv::signature {
namespace {

using std::chrono::seconds;

// Stripe, Slack and Standard Webhooks all tell handlers to refuse a
// timestamp more than five minutes away.
constexpr seconds kFiveMinutes{300};
// Check tests the age only for a tolerance above zero, so this value turns the test off.
constexpr seconds kNoLimit{0};

// Order matters: Verify lets the first rule whose field is present and whose scheme has a secret
// decide, so SHA-256 has to stand before SHA-1. For Stripe, the timestamp 1700000000 and the body
// "hi" make the signed text "1700000000.hi".
constexpr SignatureRule kRules[] = {
    {.scheme = "github",
     .field = "X-Hub-Signature-256",
     .digest = "SHA256",
     .encoding = Encoding::kHex,
     .key = KeyForm::kSecretText,
     .tag = "sha256=",
     .separator = '\0',
     .timestamp_tag = "",
     .timestamp_field = "",
     .id_field = "",
     .content = "{body}",
     .tolerance = kNoLimit},
    {.scheme = "github",
     .field = "X-Hub-Signature",
     .digest = "SHA1",
     .encoding = Encoding::kHex,
     .key = KeyForm::kSecretText,
     .tag = "sha1=",
     .separator = '\0',
     .timestamp_tag = "",
     .timestamp_field = "",
     .id_field = "",
     .content = "{body}",
     .tolerance = kNoLimit},
    {.scheme = "stripe",
     .field = "Stripe-Signature",
     .digest = "SHA256",
     .encoding = Encoding::kHex,
     .key = KeyForm::kSecretText,
     .tag = "v1=",
     .separator = ',',
     .timestamp_tag = "t=",
     .timestamp_field = "",
     .id_field = "",
     .content = "{timestamp}.{body}",
     .tolerance = kFiveMinutes},
    {.scheme = "standard-webhooks",
     .field = "Webhook-Signature",
     .digest = "SHA256",
     .encoding = Encoding::kBase64,
     .key = KeyForm::kBase64AfterWhsec,
     .tag = "v1,",
     .separator = ' ',
     .timestamp_tag = "",
     .timestamp_field = "Webhook-Timestamp",
     .id_field = "Webhook-Id",
     .content = "{id}.{timestamp}.{body}",
     .tolerance = kFiveMinutes},
    {.scheme = "shopify",
     .field = "X-Shopify-Hmac-Sha256",
     .digest = "SHA256",
     .encoding = Encoding::kBase64,
     .key = KeyForm::kSecretText,
     .tag = "",
     .separator = '\0',
     .timestamp_tag = "",
     .timestamp_field = "",
     .id_field = "",
     .content = "{body}",
     .tolerance = kNoLimit},
    {.scheme = "slack",
     .field = "X-Slack-Signature",
     .digest = "SHA256",
     .encoding = Encoding::kHex,
     .key = KeyForm::kSecretText,
     .tag = "v0=",
     .separator = '\0',
     .timestamp_tag = "",
     .timestamp_field = "X-Slack-Request-Timestamp",
     .id_field = "",
     .content = "v0:{timestamp}:{body}",
     .tolerance = kFiveMinutes},
};

// Spelled exactly as in the rules: Resign compares the two, and a rule whose scheme is not listed
// here would never be signed again.
constexpr std::string_view kSchemeNames[] = {
    "github", "stripe", "standard-webhooks", "shopify", "slack"};
// Secrets sizes its array by kSchemeCount and fills it by looping over these names, so the two
// counts must agree.
static_assert(std::size(kSchemeNames) == kSchemeCount);

}  // namespace

std::span<const SignatureRule> Rules() { return kRules; }

std::span<const std::string_view> SchemeNames() { return kSchemeNames; }

}  // namespace qv::signature
