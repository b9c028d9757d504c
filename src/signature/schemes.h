#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

/// The providers' signature schemes, written once: checking an event on
/// arrival (Verify) and signing a replay again (Resign) read the same rules.
namespace qv::signature {

/// How a MAC is written in a field.
enum class Encoding { kHex, kBase64 };

/// What the HMAC key is made of.
enum class KeyForm {
  kSecretText,  // the secret's bytes as they are (a Stripe whsec_ too)
  /// The bytes the secret encodes in Base64, after a "whsec_" prefix or
  /// without one, as the Standard Webhooks verifiers read it.
  kBase64AfterWhsec,
};

/// One signature field and how its value is made. A scheme with two fields
/// (GitHub's SHA-256 and SHA-1) has a rule for each, the stronger first.
struct SignatureRule {
  std::string_view scheme;  // "github", "stripe", "standard-webhooks", ...
  std::string_view field;   // as providers write it; matched in any case
  std::string_view digest;  // OpenSSL's name: "SHA256", "SHA1"
  Encoding encoding;
  KeyForm key;
  /// Written before each signature in the value ("sha256=", "v1=", "v1,").
  std::string_view tag;
  /// Between the items of a value that lists several ('\0': one item).
  char separator;
  /// Where the timestamp is: an item of the signature field that starts
  /// with `timestamp_tag` (Stripe's "t="), or a field of its own.
  std::string_view timestamp_tag;
  std::string_view timestamp_field;
  std::string_view id_field;  // a message id the content includes, if any
  /// What is signed: the text with {id}, {timestamp} and {body} standing for
  /// the id, the timestamp as written in its field, and the raw body.
  std::string_view content;
  /// How far the timestamp may be from now, either way; zero: no limit.
  std::chrono::seconds tolerance;
};

/// Every rule, in the order the schemes are tried and signed: GitHub
/// (SHA-256, then SHA-1), Stripe, Standard Webhooks, Shopify, Slack.
[[nodiscard]] std::span<const SignatureRule> Rules();

/// How many schemes there are: GitHub, Stripe, Standard Webhooks, Shopify,
/// Slack.
inline constexpr std::size_t kSchemeCount = 5;

/// The scheme names, each once, in the order of Rules.
[[nodiscard]] std::span<const std::string_view> SchemeNames();

}  // namespace qv::signature
