/*
 * Builds the request for a replay in a fixed order: rebuild the stored request, apply the
 * overrides, sign, then check. Signing has to follow the overrides because it covers the final
 * headers and body, and the check comes last so that its verdict describes what is really sent.
 */
#include "inspect/internal/replayer.h"

#include "signature/verify.h"

namespace qv::inspect {
namespace {

// A replay's own secret stands for every scheme.
signature::Secrets ReplaySecrets(const ReplayOverrides& overrides,
                                 const signature::Secrets& default_secrets) {
  // An empty secret counts as none given, so the defaults apply.
  if (overrides.secret.empty()) return default_secrets;
  return signature::Secrets(overrides.secret);
}

}  // namespace

Result<ReplayPlan> PlanReplay(const SeenRequest& stored,
                              ReplayOverrides overrides,
                              const local::LocalServer& server,
                              const signature::Secrets& default_secrets,
                              std::int64_t now) {
  const signature::Secrets secrets = ReplaySecrets(overrides, default_secrets);
  local::LocalRequest as_sent;
  as_sent.method = stored.method;
  as_sent.server = server;
  as_sent.target = stored.path;
  as_sent.headers = stored.fields;
  // Skips copying a body that is about to be replaced; an override of "" counts as a replacement.
  if (!overrides.body) as_sent.body = stored.body;
  as_sent.accept_gzip = stored.accept_gzip;
  Result<local::LocalRequest> changed = local::ChangeLocalRequest(
      std::move(as_sent), {.method = std::move(overrides.method),
                           .path = std::move(overrides.path),
                           .fields = std::move(overrides.fields),
                           .body = std::move(overrides.body)});
  if (!changed) return std::unexpected(changed.error());
  ReplayPlan plan{.request = std::move(*changed)};
  if (overrides.resign && !secrets.empty()) {
    plan.resigning = signature::Resign(plan.request.headers, plan.request.body,
                                       secrets, now);
  }
  // Runs even when re-signing is off, so a changed body sent under its old signature gets its
  // verdict here.
  plan.signature =
      signature::Verify(plan.request.headers, plan.request.body, secrets, now);
  return plan;
}

}  // namespace qv::inspect
