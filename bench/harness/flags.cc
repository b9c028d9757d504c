/*
 * Parses the command line once into a map from option name to text. The getters convert that text
 * when asked, so a malformed number throws at the getter, not in the constructor.
 */
#include "harness/flags.h"

#include <algorithm>
#include <stdexcept>

namespace qv::bench {

Flags::Flags(int argc, char** argv, const std::vector<std::string>& known) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with("--")) {
      throw std::invalid_argument("unexpected argument " + std::string(arg));
    }
    const std::size_t eq = arg.find('=');
    // In "--runs=5" the '=' is at 6, so the name is the 4 characters from 2; without '=' it is all
    // the rest.
    const std::string name(arg.substr(2, eq == arg.npos ? arg.npos : eq - 2));
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw std::invalid_argument("unknown option --" + name);
    }
    // A repeated option keeps its last value, and only the first '=' splits.
    values_[name] = eq == arg.npos ? "true" : std::string(arg.substr(eq + 1));
  }
}

std::string Flags::String(std::string_view name, std::string fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

long Flags::Number(std::string_view name, long fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : std::stol(it->second);
}

std::vector<long> Flags::Numbers(std::string_view name,
                                 std::vector<long> fallback) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  std::vector<long> out;
  std::string_view rest = it->second;
  // "1,8,64" gives three numbers. An empty item, as in "1,,8", makes std::stol throw, while an
  // empty value gives an empty list, not the fallback.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    out.push_back(std::stol(std::string(rest.substr(0, comma))));
    rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace qv::bench
