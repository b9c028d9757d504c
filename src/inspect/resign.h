#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "local/header_list.h"

namespace qv::inspect {

/// A signature field that Resign signs again, and its scheme.
struct SignatureField {
  std::string_view field;   // as providers write it, e.g. "X-Hub-Signature-256"
  std::string_view scheme;  // "github", "stripe", "standard-webhooks", ...
};

/// Every signature field Resign knows, in its order: the one table the
/// page's hint reads too (through the API).
[[nodiscard]] std::span<const SignatureField> SignatureFields();

/// What Resign did.
struct Resigning {
  /// The schemes re-signed, joined by "+" in the order below (e.g.
  /// "github+slack"); empty when none was.
  std::string scheme;
  /// Why not, briefly, when a secret was given and a scheme was left as it
  /// was, or the request carries no signature field we know; empty otherwise.
  /// Never holds the secret.
  std::string reason;
};

/// Re-signs the signature fields in `fields` for `body`, exactly the bytes
/// that will be sent, with `secret`, at `now` (seconds since the Unix epoch),
/// so that a handler checking the signature and its age accepts a replay with
/// an edited body. Field names match in any case and keep the case they have.
///
/// A scheme is re-signed when its signature field is present; every scheme
/// present is, in this order:
/// - "github": X-Hub-Signature-256 becomes "sha256=" and the lower-case hex
///   HMAC-SHA256 of the body; X-Hub-Signature, "sha1=" and HMAC-SHA1.
/// - "stripe": Stripe-Signature becomes "t=<now>,v1=<hex HMAC-SHA256 of
///   "<now>.<body>">", dropping the older signatures it listed.
/// - "standard-webhooks": webhook-signature becomes the one signature
///   "v1,<Base64 HMAC-SHA256 of "<webhook-id>.<now>.<body>">" and
///   webhook-timestamp "<now>". The key is the bytes the secret encodes in
///   Base64, after its "whsec_" prefix or without one. Left as it was, with a
///   reason, when webhook-id is missing or the secret does not decode.
/// - "shopify": X-Shopify-Hmac-Sha256 becomes the Base64 HMAC-SHA256 of the
///   body.
/// - "slack": X-Slack-Signature becomes "v0=<hex HMAC-SHA256 of
///   "v0:<now>:<body>">" and X-Slack-Request-Timestamp "<now>".
/// Every other scheme uses the secret as its bytes (a Stripe secret starts
/// with "whsec_" too, and is used whole).
///
/// No signature field is added where there was none. A timestamp field that
/// a present scheme signs over is added, at the end, when it is missing: the
/// signature cannot verify without it. A field Resign sets that appears more
/// than once keeps its first place and loses the later copies, so that the
/// handler sees one value. An empty secret changes nothing. The secret goes
/// only into the HMAC; a key decoded from it is cleared once used.
[[nodiscard]] Resigning Resign(local::HeaderList& fields, std::string_view body,
                               std::string_view secret, std::int64_t now);

}  // namespace qv::inspect
