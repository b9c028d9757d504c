#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bench {

/// Command-line options of the form --name=value (or --name for "true").
class Flags {
 public:
  /// Throws std::invalid_argument on an argument that is no option or not in
  /// `known`.
  Flags(int argc, char** argv, const std::vector<std::string>& known);

  std::string String(std::string_view name, std::string fallback) const;
  long Number(std::string_view name, long fallback) const;
  /// A comma-separated list of numbers.
  std::vector<long> Numbers(std::string_view name,
                            std::vector<long> fallback) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace qv::bench
