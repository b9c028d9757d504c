#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::inspect {

/// The shortest token a developer may choose (QUORVANEL_INSPECT_TOKEN).
inline constexpr std::size_t kMinTokenLength = 16;

/// A new random token for one run: 128 bits from OpenSSL's generator, as
/// 32 lower-case hex digits.
[[nodiscard]] Result<std::string> NewAccessToken();

/// Checks a token the developer chose: at least kMinTokenLength characters,
/// each a letter, a digit or one of "-._~", so that it stands in a URL and
/// a header field as it is. Fails with a message for the user.
[[nodiscard]] Result<void> CheckAccessToken(std::string_view token);

/// The token a request carries: the value of "Authorization: Bearer T"
/// (the scheme's name in any case), else of the query parameter "token"
/// (for EventSource, which cannot set fields); empty when neither is there.
[[nodiscard]] std::string_view PresentedToken(std::string_view authorization,
                                              std::string_view target);

/// Whether `given` is `expected`, in time that does not depend on where they
/// differ.
[[nodiscard]] bool TokensMatch(std::string_view expected,
                               std::string_view given);

}  // namespace qv::inspect
