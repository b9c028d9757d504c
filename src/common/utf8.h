#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::utf8 {

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
/// first byte does not begin one (overlong forms and surrogates are invalid).
[[nodiscard]] std::size_t ValidSequenceLength(std::string_view s);

/// Length of the leading run of ASCII bytes, checked eight at a time.
[[nodiscard]] std::size_t AsciiPrefixLength(std::string_view s);

/// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string ToValid(std::string_view text);

/// `text` with one U+FFFD for each maximal subpart of an invalid sequence
/// (the longest start of a sequence that could still have been valid), as
/// WHATWG decoders do: a sequence cut short is one replacement, not one a
/// byte.
[[nodiscard]] std::string ToValidByMaximalSubpart(std::string_view text);

}  // namespace qv::utf8
