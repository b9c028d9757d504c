#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "signature/schemes.h"

namespace qv::signature {

/// The webhook signing secrets the developer gave: one for every scheme,
/// and one per scheme that wins over it for that scheme (a developer often
/// receives from two providers at once). Never shown, logged or stored: they
/// go only into a signature computation.
class Secrets {
 public:
  /// Names the variable that holds every scheme's secret, and the one per
  /// scheme, e.g. QUORVANEL_WEBHOOK_SECRET_STANDARD_WEBHOOKS.
  static constexpr std::string_view kCommonVariable =
      "QUORVANEL_WEBHOOK_SECRET";

  /// No secret: nothing is checked or signed.
  Secrets() = default;
  /// `common` for every scheme (a replay's own secret).
  explicit Secrets(std::string common) : common_(std::move(common)) {}

  /// Reads the variables through `lookup` (empty when unset).
  static Secrets Read(
      const std::function<std::string(const char* name)>& lookup);
  /// Reads the process's environment.
  static Secrets FromEnvironment();

  /// The variable that holds `scheme`'s own secret.
  static std::string VariableFor(std::string_view scheme);

  /// The secret for `scheme`: its own, else the common one; empty: none.
  std::string_view For(std::string_view scheme) const;
  /// True when no scheme has a secret.
  bool empty() const;

 private:
  std::string common_;
  std::array<std::string, kSchemeCount> own_;  // as SchemeNames() orders them
};

}  // namespace qv::signature
