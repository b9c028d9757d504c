#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/signature_verdict.h"
#include "signature/header_fields.h"
#include "signature/secrets.h"

namespace qv::signature {

/// Checks an event's signature as it arrived: its `fields` (names in any
/// case) and exactly the `body` received, at `now` (Unix seconds), by the
/// provider's rule (see Rules()), comparing MACs in constant time.
///
/// The scheme checked is the first of Rules() whose signature field is
/// present and which has a secret, so GitHub's SHA-256 field wins over its
/// SHA-1 one. It is valid when one of the values listed (Stripe's several
/// v1=, Standard Webhooks' space-separated list) matches; stale when one
/// matches but its timestamp is more than the scheme's tolerance away;
/// invalid when none matches or a field is malformed (no t=, bad Base64, a
/// missing webhook-id), with a reason naming what is wrong; unsigned when no
/// signature field of a known scheme is present.
///
/// Nothing, when no secret applies: none is set, or the signature fields
/// present all belong to schemes without one.
[[nodiscard]] std::optional<SignatureVerdict> Verify(const HeaderFields& fields,
                                                     std::string_view body,
                                                     const Secrets& secrets,
                                                     std::int64_t now);

}  // namespace qv::signature
