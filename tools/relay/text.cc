/*
 * Splits request targets and looks up query parameters. SplitTarget returns views into the
 * caller's text, which must outlive them, while QueryParam returns a decoded copy.
 */
#include "relay/text.h"

#include "common/percent.h"

namespace qv::relay {
namespace {

Result<std::string> DecodeQueryPart(std::string_view in) {
  auto decoded = percent::DecodeStrict(in);
  if (!decoded)
    return std::unexpected(Wrap("decoding the query", decoded.error()));
  return decoded;
}

}  // namespace

Result<std::optional<std::string>> QueryParam(std::string_view query,
                                              std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{}
                                          : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Keys are decoded before comparing, so one that fails to decode ahead of the match fails the
    // lookup; values of other parameters are skipped undecoded.
    auto key = DecodeQueryPart(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    if (*key != name) continue;
    // A bare name counts as present with an empty value.
    if (eq == std::string_view::npos) return std::optional<std::string>("");
    auto value = DecodeQueryPart(pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
}

Target SplitTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}, false};
  // "/a?" gives an empty query with has_query true, unlike "/a".
  return {target.substr(0, q), target.substr(q + 1), true};
}

}  // namespace qv::relay
