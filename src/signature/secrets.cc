/*
 * Reads webhook secrets from named variables and picks the one for a scheme. Read stores each
 * scheme's own secret at the scheme's position in SchemeNames(), and For finds it again by the
 * same position, falling back to the common one.
 */
#include "signature/secrets.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/env.h"

namespace qv::signature {

Secrets Secrets::Read(
    const std::function<std::string(const char* name)>& lookup) {
  Secrets secrets;
  secrets.common_ = lookup(std::string(kCommonVariable).c_str());
  const auto names = SchemeNames();
  for (std::size_t i = 0; i < names.size(); ++i)
    secrets.own_[i] = lookup(VariableFor(names[i]).c_str());
  return secrets;
}

Secrets Secrets::FromEnvironment() { return Read(GetEnv); }

std::string Secrets::VariableFor(std::string_view scheme) {
  std::string name = std::string(kCommonVariable) + "_";
  for (const char c : scheme) name += c == '-' ? '_' : ascii::ToUpper(c);
  return name;
}

// The view points into this object, which must outlive it. A name not in SchemeNames() gets the
// common secret.
std::string_view Secrets::For(std::string_view scheme) const {
  const auto names = SchemeNames();
  const auto found = std::ranges::find(names, scheme);
  if (found != names.end()) {
    const auto index = static_cast<std::size_t>(found - names.begin());
    if (!own_[index].empty()) return own_[index];
  }
  return common_;
}

bool Secrets::empty() const {
  return common_.empty() &&
         std::ranges::all_of(own_, [](const auto& s) { return s.empty(); });
}

}  // namespace qv::signature
