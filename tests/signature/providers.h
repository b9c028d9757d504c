// Each provider's signing rule and the check its handler makes, written
// apart from the code under test (OpenSSL's one-shot HMAC(), hex and Base64
// of their own), for the tests of signature checks and re-signed replays.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/header_list.h"

namespace qv::providers {

using local::HeaderList;

// The providers' rules, written here apart from the code under test: their
// own HMAC (OpenSSL's one-shot HMAC()), hex and Base64 (OpenSSL's block
// coder), so that a mistake shared by both sides cannot pass unseen.

inline std::string Mac(const EVP_MD* digest, std::string_view key,
                       std::string_view message) {
  // EVP_MAX_MD_SIZE holds the output of any digest; HMAC() reports through `size` how much of it
  // was used, such as 32 bytes for SHA-256 and 20 for SHA-1.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const unsigned char* done =
      HMAC(digest, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out, &size);
  EXPECT_NE(done, nullptr);
  // The length is passed because a MAC is raw bytes and may contain a zero, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(out), size);
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps the shift below from giving a negative index for values
  // above 0x7F. The byte 0xAF gives 'a' (10) and then 'f' (15).
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

inline std::string ToBase64(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 digits, and EVP_EncodeBlock also writes a closing NUL,
  // hence the extra 1. A 32-byte MAC needs 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  // The size returned leaves out the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Padded Base64 only, as a whsec_ secret is written.
inline std::string FromBase64(std::string_view text) {
  // Four digits decode to three bytes; the extra 3 leave room to spare, even for an empty text.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int size =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  EXPECT_GE(size, 0) << text;
  // The block coder counts the padding as zero bytes.
  const auto padding = text.size() - text.find_last_not_of('=') - 1;
  // For example, "bm90IHRoZSBzZWNyZXQ=" has 20 digits and decodes to 15 bytes, of which one stands
  // for the '=', leaving a key of 14. Keeping that zero would change the key's length.
  out.resize(static_cast<std::size_t>(std::max(size, 0)) - padding);
  return out;
}

// HTTP field names are compared without regard to case. Texts of different lengths are unequal, so
// a name that merely starts like another does not match. The casts are needed because std::tolower
// is undefined for negative values.
inline bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Gives a copy of the first match, so later fields of the same name go unseen and the result does
// not depend on the list staying alive.
inline std::optional<std::string> Value(const HeaderList& fields,
                                        std::string_view name) {
  for (const auto& [field, value] : fields)
    if (SameName(field, name)) return value;
  return std::nullopt;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a,,b" gives
// "a", "" and "b", and an empty text gives one empty part.
inline std::vector<std::string_view> Split(std::string_view text,
                                           char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t end; (end = text.find(separator)) != text.npos;) {
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  parts.push_back(text);
  return parts;
}

inline std::string Sha256(std::string_view key, std::string_view message) {
  return Mac(EVP_sha256(), key, message);
}

// The reference verifiers take the Base64 after the prefix, or the whole
// secret as Base64 when it has none.
inline std::string StandardWebhooksKey(std::string_view secret) {
  constexpr std::string_view kPrefix = "whsec_";
  // The prefix is matched in lower case only. Stripe secrets may start the same way, but
  // SignStripe does not come through here and uses the whole text as its key.
  if (secret.starts_with(kPrefix)) secret.remove_prefix(kPrefix.size());
  return FromBase64(secret);
}

// One fixed id for every signing, so that signing another body at another time changes the
// timestamp and the signature but not the id.
constexpr std::string_view kStandardWebhooksId =
    "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W";

// The fields each provider sends with `body` at `time`.

inline HeaderList SignGitHub(std::string_view secret, std::string_view body,
                             std::int64_t) {
  // The MAC covers the body alone. The unnamed time is there so that the function fits
  // Provider::sign.
  return {{"X-Hub-Signature", "sha1=" + Hex(Mac(EVP_sha1(), secret, body))},
          {"X-Hub-Signature-256", "sha256=" + Hex(Sha256(secret, body))}};
}

// A delivery that carries just the older field, to show that it is enough for a scheme to be
// recognised.
inline HeaderList SignGitHubSha1Only(std::string_view secret,
                                     std::string_view body, std::int64_t) {
  return {{"X-Hub-Signature", "sha1=" + Hex(Mac(EVP_sha1(), secret, body))}};
}

inline HeaderList SignStripe(std::string_view secret, std::string_view body,
                             std::int64_t time) {
  // The time is part of the signed text: at 1700000000 the MAC covers "1700000000." followed by
  // the body, so the header cannot get a new `t` without a new `v1`.
  const std::string t = std::to_string(time);
  // Test mode adds a v0 signature made with another secret.
  return {{"Stripe-Signature",
           "t=" + t +
               ",v1=" + Hex(Sha256(secret, t + "." + std::string(body))) +
               ",v0=" + Hex(Sha256("test mode", body))}};
}

inline HeaderList SignStandardWebhooks(std::string_view secret,
                                       std::string_view body,
                                       std::int64_t time) {
  const std::string t = std::to_string(time);
  // The signed text is id, timestamp and body joined by dots, so a change to any of the three
  // needs a new signature. The list sent below holds a second signature made with an unrelated
  // key, as during a change of keys.
  const std::string content =
      std::string(kStandardWebhooksId) + "." + t + "." + std::string(body);
  return {{"Webhook-Id", std::string(kStandardWebhooksId)},
          {"Webhook-Timestamp", t},
          {"Webhook-Signature",
           "v1," + ToBase64(Sha256(StandardWebhooksKey(secret), content)) +
               " v1," + ToBase64(Sha256("an older key", content))}};
}

// The digest is written in Base64, not in hex as GitHub, Stripe and Slack have it.
inline HeaderList SignShopify(std::string_view secret, std::string_view body,
                              std::int64_t) {
  return {{"X-Shopify-Hmac-Sha256", ToBase64(Sha256(secret, body))}};
}

inline HeaderList SignSlack(std::string_view secret, std::string_view body,
                            std::int64_t time) {
  const std::string t = std::to_string(time);
  // The timestamp goes in a field of its own but is also inside the signed text, "v0:" + time +
  // ":" + body, so both fields must be renewed together.
  return {{"X-Slack-Request-Timestamp", t},
          {"X-Slack-Signature",
           "v0=" + Hex(Sha256(secret, "v0:" + t + ":" + std::string(body)))}};
}

// Whether a handler would take `fields` with `body`: a signature that
// verifies with `secret` and, where the scheme has one, a timestamp of `now`.

inline testing::AssertionResult VerifyGitHub(const HeaderList& fields,
                                             std::string_view secret,
                                             std::string_view body,
                                             std::int64_t) {
  const auto sha256 = Value(fields, "X-Hub-Signature-256");
  const auto sha1 = Value(fields, "X-Hub-Signature");
  // One of the two fields is enough, but each one present must verify. A fresh SHA-256 beside a
  // stale SHA-1 therefore fails, which catches a re-signing that renews only one of them.
  if (!sha256 && !sha1) return testing::AssertionFailure() << "no signature";
  if (sha256 && *sha256 != "sha256=" + Hex(Sha256(secret, body)))
    return testing::AssertionFailure() << "sha256 differs: " << *sha256;
  if (sha1 && *sha1 != "sha1=" + Hex(Mac(EVP_sha1(), secret, body)))
    return testing::AssertionFailure() << "sha1 differs: " << *sha1;
  return testing::AssertionSuccess();
}

inline testing::AssertionResult VerifyStripe(const HeaderList& fields,
                                             std::string_view secret,
                                             std::string_view body,
                                             std::int64_t now) {
  const auto header = Value(fields, "Stripe-Signature");
  if (!header) return testing::AssertionFailure() << "no Stripe-Signature";
  std::optional<std::string> t;
  // These are views into `*header`, which stays alive to the end of the function.
  std::vector<std::string_view> v1;
  for (const std::string_view item : Split(*header, ',')) {
    if (item.starts_with("t=")) t = std::string(item.substr(2));
    if (item.starts_with("v1=")) v1.push_back(item.substr(3));
  }
  // A header without `t` leaves the optional empty, which differs from every string, so it fails
  // here and `*t` below has a value. The time must be exactly `now`, with no window of tolerance,
  // because the tests know which time was signed.
  if (t != std::to_string(now))
    return testing::AssertionFailure() << "t is not now: " << *header;
  const std::string want = Hex(Sha256(secret, *t + "." + std::string(body)));
  // One matching v1 is enough, as a header may list several. Items of other versions, such as v0,
  // were never collected.
  if (std::ranges::find(v1, want) == v1.end())
    return testing::AssertionFailure() << "no v1 verifies: " << *header;
  return testing::AssertionSuccess();
}

inline testing::AssertionResult VerifyStandardWebhooks(const HeaderList& fields,
                                                       std::string_view secret,
                                                       std::string_view body,
                                                       std::int64_t now) {
  // The names are in lower case here and capitalised in SignStandardWebhooks; Value() finds them
  // either way.
  const auto id = Value(fields, "webhook-id");
  const auto timestamp = Value(fields, "webhook-timestamp");
  const auto signatures = Value(fields, "webhook-signature");
  if (!id || !timestamp || !signatures)
    return testing::AssertionFailure() << "a webhook- field is missing";
  if (*timestamp != std::to_string(now))
    return testing::AssertionFailure()
           << "timestamp is not now: " << *timestamp;
  // The id is taken from the fields received, not from kStandardWebhooksId, so deliveries with any
  // other id can be checked too.
  const std::string want =
      "v1," +
      ToBase64(Sha256(StandardWebhooksKey(secret),
                      *id + "." + *timestamp + "." + std::string(body)));
  // The list is separated by spaces, since each entry has a comma of its own after "v1". One match
  // among them is enough.
  const auto listed = Split(*signatures, ' ');
  if (std::ranges::find(listed, want) == listed.end())
    return testing::AssertionFailure() << "none verifies: " << *signatures;
  return testing::AssertionSuccess();
}

inline testing::AssertionResult VerifyShopify(const HeaderList& fields,
                                              std::string_view secret,
                                              std::string_view body,
                                              std::int64_t) {
  const auto header = Value(fields, "X-Shopify-Hmac-Sha256");
  if (!header) return testing::AssertionFailure() << "no X-Shopify-Hmac-Sha256";
  if (*header != ToBase64(Sha256(secret, body)))
    return testing::AssertionFailure() << "differs: " << *header;
  return testing::AssertionSuccess();
}

inline testing::AssertionResult VerifySlack(const HeaderList& fields,
                                            std::string_view secret,
                                            std::string_view body,
                                            std::int64_t now) {
  const auto timestamp = Value(fields, "X-Slack-Request-Timestamp");
  const auto signature = Value(fields, "X-Slack-Signature");
  if (!timestamp || !signature)
    return testing::AssertionFailure() << "an X-Slack- field is missing";
  if (*timestamp != std::to_string(now))
    return testing::AssertionFailure()
           << "timestamp is not now: " << *timestamp;
  // Uses the timestamp from the fields, which the check above has already found equal to `now`.
  const std::string want =
      "v0=" + Hex(Sha256(secret, "v0:" + *timestamp + ":" + std::string(body)));
  if (*signature != want)
    return testing::AssertionFailure() << "differs: " << *signature;
  return testing::AssertionSuccess();
}

// One row of the table that the tests loop over: a way to sign and the check that belongs to it.
// In `sign` the secret comes before the body, and in `verify` too; both are string_views, so the
// compiler would not notice a swap.
struct Provider {
  // Identifies the row for Named() and in test traces. It is finer than `scheme`, which several
  // rows may share.
  std::string_view label;
  std::string_view scheme;  // as Resign names it
  std::string secret;
  HeaderList (*sign)(std::string_view, std::string_view, std::int64_t);
  testing::AssertionResult (*verify)(const HeaderList&, std::string_view,
                                     std::string_view, std::int64_t);
};

// Labels must stay unique, because Named() returns the first match. GitHub and Standard Webhooks
// have two rows each, for a delivery with fewer fields and for a secret without its prefix. The
// Stripe secret starts with "whsec_" on purpose: stripping that prefix there would give a wrong
// key.
inline const Provider kProviders[] = {
    {"github", "github", "It's a Secret to Everybody", SignGitHub,
     VerifyGitHub},
    {"github, sha1 only", "github", "gh", SignGitHubSha1Only, VerifyGitHub},
    {"stripe", "stripe", "whsec_stripe-uses-it-whole", SignStripe,
     VerifyStripe},
    {"standard-webhooks, whsec_ secret", "standard-webhooks",
     "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", SignStandardWebhooks,
     VerifyStandardWebhooks},
    {"standard-webhooks, no whsec_", "standard-webhooks",
     "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", SignStandardWebhooks,
     VerifyStandardWebhooks},
    {"shopify", "shopify", "shpss_secret", SignShopify, VerifyShopify},
    {"slack", "slack", "8f742231b10e8888abcd99yyyzzz85a5", SignSlack,
     VerifySlack},
};

// The label must be spelled exactly as in the table. The reference is to a table entry, so callers
// may keep its address.
inline const Provider& Named(std::string_view label) {
  const auto* found = std::ranges::find(kProviders, label, &Provider::label);
  EXPECT_NE(found, std::end(kProviders)) << label;
  return *found;
}

}  // namespace qv::providers
