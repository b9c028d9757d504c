/*
 * Gives a request's signature fields new values for the body and time passed in. Resign walks the
 * schemes by name; for each it lets Sign compute a value for every rule whose field is present,
 * and writes them with Set only when all of them succeeded. Sign takes its key, content and MAC
 * from the same helpers that checking uses, so both sides compute the same bytes.
 */
#include "signature/resign.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

#include "common/ascii.h"
#include "signature/internal/signing.h"
#include "signature/schemes.h"

namespace qv::signature {
namespace {

using internal::FindField;

// Gives the field `name` the value `value` in its first place, dropping its
// later copies; adds it at the end when it is missing.
void Set(HeaderFields& fields, std::string_view name, std::string value) {
  const auto named = [name](const auto& field) {
    return ascii::EqualsIgnoringCase(field.first, name);
  };
  const auto first = std::ranges::find_if(fields, named);
  if (first == fields.end()) {
    fields.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Starting past `first` spares the field just written; the fields that stay keep their order.
  const auto copies =
      std::ranges::remove_if(std::next(first), fields.end(), named);
  fields.erase(copies.begin(), copies.end());
}

using FieldValues = std::vector<std::pair<std::string_view, std::string>>;

// The fields one rule sets, or why it cannot.
std::variant<FieldValues, std::string> Sign(const SignatureRule& rule,
                                            const HeaderFields& fields,
                                            std::string_view body,
                                            std::string_view secret,
                                            const std::string& now) {
  std::string_view id;
  if (!rule.id_field.empty()) {
    const std::string* found = FindField(fields, rule.id_field);
    if (!found || ascii::Trim(*found).empty())
      return "no " + std::string(rule.id_field) + " field to sign";
    // The id is signed trimmed while its field stays as it came. Checking trims it as well, so
    // both sign the same text.
    id = ascii::Trim(*found);
  }
  const internal::SigningKey key(rule.key, secret);
  // A key that is the secret's text fails here only when empty, and Resign turns an empty secret
  // away before calling.
  if (!key.bytes()) return std::string("the secret is not Base64");
  const auto mac =
      internal::Hmac(rule.digest, *key.bytes(),
                     internal::SignedContent(rule.content, id, now, body));
  if (!mac) return std::string("the HMAC could not be computed");
  std::string value;
  if (!rule.timestamp_tag.empty()) {
    // With the tag "t=", the separator ',' and `now` "1700000000", the value starts as
    // "t=1700000000," and the signature follows.
    value.append(rule.timestamp_tag).append(now) += rule.separator;
  }
  value.append(rule.tag).append(internal::Encode(rule.encoding, *mac));
  FieldValues set;
  set.emplace_back(rule.field, std::move(value));
  if (!rule.timestamp_field.empty())
    set.emplace_back(rule.timestamp_field, now);
  return set;
}

void Append(std::string& list, std::string_view separator,
            std::string_view item) {
  if (!list.empty()) list += separator;
  list += item;
}

}  // namespace

std::span<const SignatureField> SignatureFields() {
  // Built on the first call and not changed afterwards, so the returned span stays valid.
  static const std::vector<SignatureField> fields = [] {
    std::vector<SignatureField> out;
    for (const SignatureRule& rule : Rules())
      out.push_back({rule.field, rule.scheme});
    return out;
  }();
  return fields;
}

Resigning Resign(HeaderFields& fields, std::string_view body,
                 const Secrets& secrets, std::int64_t now) {
  Resigning done;
  if (secrets.empty()) return done;
  const std::string now_text = std::to_string(now);
  bool is_any_present = false;
  for (const std::string_view scheme : SchemeNames()) {
    // Each of the scheme's fields present, all computed before any is set.
    FieldValues changes;
    std::string reason;
    bool is_present = false;
    const std::string_view secret = secrets.For(scheme);
    for (const SignatureRule& rule : Rules()) {
      if (rule.scheme != scheme || !FindField(fields, rule.field)) continue;
      is_present = true;
      if (secret.empty()) {
        reason = "no secret for it";
        break;
      }
      auto signed_fields = Sign(rule, fields, body, secret, now_text);
      // One failure gives up the whole scheme: values already in `changes` are dropped with it, so
      // a scheme never ends up with one field new and another old.
      if (auto* why = std::get_if<std::string>(&signed_fields)) {
        reason = std::move(*why);
        break;
      }
      for (auto& change : std::get<FieldValues>(signed_fields))
        changes.push_back(std::move(change));
    }
    if (!is_present) continue;
    is_any_present = true;
    if (!reason.empty()) {
      Append(done.reason, "; ", std::string(scheme) + ": " + reason);
      continue;
    }
    // Set may move the strings in `fields`. That is harmless here: the names are views into the
    // rules, and the values are owned.
    for (auto& [field, value] : changes) Set(fields, field, std::move(value));
    Append(done.scheme, "+", scheme);
  }
  if (!is_any_present)
    done.reason = "the request carries no signature field of a known scheme";
  return done;
}

}  // namespace qv::signature
