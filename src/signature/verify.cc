/*
 * Decides whether a request's signature fits its body, its age and the secret given. Verify picks
 * the rule that applies and hands it to Check, which has Parse read the timestamp, id and listed
 * signatures, computes the MAC over the same parts and compares. The age is judged only after a
 * match. What Parse returns are views into the header fields, so these must stay unchanged until
 * the verdict is made.
 */
#include "signature/verify.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ascii.h"
#include "signature/internal/signing.h"
#include "signature/schemes.h"

namespace qv::signature {
namespace {

using internal::FindField;
using Kind = SignatureVerdict::Kind;

SignatureVerdict Verdict(const SignatureRule& rule, Kind kind,
                         std::string reason = {}) {
  return {.scheme = std::string(rule.scheme),
          .verdict = kind,
          .reason = std::move(reason)};
}

template <class... Parts>
std::string Join(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

// The items of every copy of the rule's field, trimmed, empty ones left
// out: a list field sent twice reads as one list.
std::vector<std::string_view> Items(const HeaderFields& fields,
                                    const SignatureRule& rule) {
  // With the separator ',' the value "t=5, v1=ab," gives "t=5" and "v1=ab"; the empty piece after
  // the last comma is dropped.
  std::vector<std::string_view> items;
  for (const auto& [name, value] : fields) {
    if (!ascii::EqualsIgnoringCase(name, rule.field)) continue;
    std::string_view rest = value;
    while (true) {
      // Without a separator the end is npos, so the whole value is one item and the loop ends
      // after one round.
      const std::size_t end =
          rule.separator == '\0' ? rest.npos : rest.find(rule.separator);
      const std::string_view item = ascii::Trim(rest.substr(0, end));
      if (!item.empty()) items.push_back(item);
      if (end == rest.npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return items;
}

// Seconds since the epoch as providers write them: decimal digits only.
std::optional<std::int64_t> Seconds(std::string_view text) {
  // The largest value, 18 nines, is below the 64-bit limit of about 9.22e18, which leaves room for
  // the subtraction in Check.
  constexpr std::size_t kMostDigits = 18;  // no overflow in what follows
  if (text.empty() || text.size() > kMostDigits) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" is caught by comparing
  // `end`. It does accept a leading minus, hence the separate test; a plus or a space it refuses
  // itself.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-')
    return std::nullopt;
  return value;
}

// What a rule reads from the fields before any MAC: the timestamp, the id
// and the signatures listed.
struct Parsed {
  // Kept as text beside the number because the MAC covers the characters sent: "0123" and "123"
  // are the same time but sign differently.
  std::string_view timestamp;
  std::int64_t seconds = 0;
  std::string_view id;
  std::vector<std::string_view> signatures;
};

// The fields as the rule reads them, or why they are malformed.
std::variant<Parsed, std::string> Parse(const HeaderFields& fields,
                                        const SignatureRule& rule) {
  Parsed parsed;
  const std::string_view field = rule.field;
  for (const std::string_view item : Items(fields, rule)) {
    // The first timestamp that is not empty wins; later ones are skipped and not taken for
    // signatures.
    if (!rule.timestamp_tag.empty() && item.starts_with(rule.timestamp_tag)) {
      if (parsed.timestamp.empty())
        parsed.timestamp = item.substr(rule.timestamp_tag.size());
    } else if (item.starts_with(rule.tag)) {
      // Items with neither tag are ignored, so a signature of another version in the list does no
      // harm.
      parsed.signatures.push_back(ascii::Trim(item.substr(rule.tag.size())));
    }
  }
  if (!rule.timestamp_field.empty()) {
    if (const std::string* found = FindField(fields, rule.timestamp_field))
      parsed.timestamp = ascii::Trim(*found);
  }
  if (!rule.timestamp_tag.empty() || !rule.timestamp_field.empty()) {
    if (parsed.timestamp.empty()) {
      return rule.timestamp_field.empty()
                 ? Join("no ", rule.timestamp_tag, " in ", field)
                 : Join("no ", rule.timestamp_field, " field");
    }
    const auto seconds = Seconds(parsed.timestamp);
    if (!seconds)
      return std::string("the timestamp is not a number of seconds");
    parsed.seconds = *seconds;
  }
  // The id is part of the signed content, so without it no MAC could be compared.
  if (!rule.id_field.empty()) {
    const std::string* id = FindField(fields, rule.id_field);
    if (id) parsed.id = ascii::Trim(*id);
    if (parsed.id.empty()) return Join("no ", rule.id_field, " field");
  }
  if (parsed.signatures.empty()) {
    return rule.tag.empty() ? Join("no signature in ", field)
                            : Join("no ", rule.tag, " signature in ", field);
  }
  return parsed;
}

SignatureVerdict Check(const SignatureRule& rule, const HeaderFields& fields,
                       std::string_view body, std::string_view secret,
                       std::int64_t now) {
  // Malformed fields are reported before the secret is looked at, so they win when both are bad.
  auto read = Parse(fields, rule);
  if (auto* malformed = std::get_if<std::string>(&read))
    return Verdict(rule, Kind::kInvalid, std::move(*malformed));
  const Parsed& parsed = std::get<Parsed>(read);
  const internal::SigningKey key(rule.key, secret);
  if (!key.bytes())
    return Verdict(rule, Kind::kInvalid, "the secret is not Base64");
  const auto mac = internal::Hmac(
      rule.digest, *key.bytes(),
      internal::SignedContent(rule.content, parsed.id, parsed.timestamp, body));
  if (!mac) {
    return Verdict(rule, Kind::kInvalid, "the HMAC could not be computed");
  }
  bool matches = false;
  // Told only when nothing matches; one unreadable item does not spoil a good signature beside it.
  std::string bad_encoding;
  // A field may list several signatures, for example while a secret is being changed; one match is
  // enough.
  for (const std::string_view listed : parsed.signatures) {
    const auto bytes = internal::Decode(rule.encoding, listed);
    if (!bytes) {
      bad_encoding =
          Join(rule.encoding == Encoding::kHex ? "bad hex" : "bad Base64",
               " in ", rule.field);
      continue;
    }
    // The length of a MAC is no secret; its bytes are compared in constant
    // time.
    if (bytes->size() == mac->size() &&
        CRYPTO_memcmp(bytes->data(), mac->data(), mac->size()) == 0) {
      matches = true;
    }
  }
  if (!matches) {
    return Verdict(rule, Kind::kInvalid,
                   bad_encoding.empty() ? "does not match the body"
                                        : std::move(bad_encoding));
  }
  const std::int64_t tolerance = rule.tolerance.count();
  // The signature has matched by now, so kStale means a right signature at the wrong time. With a
  // tolerance of 300 an age of 300 still passes and 301 does not.
  if (tolerance > 0) {
    const std::int64_t age = now - parsed.seconds;
    if (age > tolerance) {
      return Verdict(rule, Kind::kStale,
                     Join("timestamp ", std::to_string(age), " s old"));
    }
    // With `now` 1000 and a timestamp of 1400 the age is -400, reported as 400 s in the future.
    if (-age > tolerance) {
      return Verdict(
          rule, Kind::kStale,
          Join("timestamp ", std::to_string(-age), " s in the future"));
    }
  }
  return Verdict(rule, Kind::kValid);
}

}  // namespace

std::optional<SignatureVerdict> Verify(const HeaderFields& fields,
                                       std::string_view body,
                                       const Secrets& secrets,
                                       std::int64_t now) {
  if (secrets.empty()) return std::nullopt;
  bool is_any_present = false;
  // The first present field whose scheme has a secret gives the verdict, even a bad one: a wrong
  // SHA-256 signature is not rescued by a right SHA-1 one. Rules without a secret are passed over.
  for (const SignatureRule& rule : Rules()) {
    if (!FindField(fields, rule.field)) continue;
    is_any_present = true;
    const std::string_view secret = secrets.For(rule.scheme);
    if (!secret.empty()) return Check(rule, fields, body, secret, now);
  }
  // Signed for a scheme without a secret: nothing to say about it.
  if (is_any_present) return std::nullopt;
  // Reached only when no rule's field is in the request, which is why the scheme stays empty.
  return SignatureVerdict{
      .scheme = {}, .verdict = Kind::kUnsigned, .reason = {}};
}

}  // namespace qv::signature
