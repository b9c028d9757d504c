#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "signature/header_fields.h"
#include "signature/secrets.h"

namespace qv::signature {

/// A signature field that Resign signs again, and its scheme.
struct SignatureField {
  std::string_view field;   // as providers write it, e.g. "X-Hub-Signature-256"
  std::string_view scheme;  // "github", "stripe", "standard-webhooks", ...
};

/// Every signature field of Rules(), in its order: what the page's hint
/// reads (through the API) instead of a copy.
[[nodiscard]] std::span<const SignatureField> SignatureFields();

/// What Resign did.
struct Resigning {
  /// The schemes re-signed, joined by "+" in the order of Rules() (e.g.
  /// "github+slack"); empty when none was.
  std::string scheme;
  /// Why not, briefly, when a scheme present was left as it was, or the
  /// request carries no signature field we know; empty otherwise. Never
  /// holds a secret.
  std::string reason;
};

/// Re-signs the signature fields in `fields` for `body`, exactly the bytes
/// that will be sent, with each scheme's secret from `secrets`, at `now`
/// (seconds since the Unix epoch), so that a handler checking the signature
/// and its age accepts a replay with an edited body. Field names match in
/// any case and keep the case they have.
///
/// Every scheme whose signature field is present is signed by its rule (see
/// Rules()): each of its fields present gets the one signature for the body
/// (older ones it listed are dropped), and its timestamp field, if it has
/// one, `now`. Stripe writes "t=<now>," before its signature. A scheme
/// without a secret, or whose secret or fields cannot make a signature (a
/// Standard Webhooks secret that is not Base64, no webhook-id), is left as
/// it was, and the reason says why.
///
/// No signature field is added where there was none. A timestamp field that
/// a present scheme signs over is added, at the end, when it is missing: the
/// signature cannot verify without it. A field Resign sets that appears more
/// than once keeps its first place and loses the later copies, so that the
/// handler sees one value. Empty `secrets` change nothing. A secret goes
/// only into the HMAC; a key decoded from it is cleared once used.
[[nodiscard]] Resigning Resign(HeaderFields& fields, std::string_view body,
                               const Secrets& secrets, std::int64_t now);

}  // namespace qv::signature
