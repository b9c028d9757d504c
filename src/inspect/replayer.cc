#include "inspect/replayer.h"

namespace qv::inspect {

Result<ReplayPlan> PlanReplay(const SeenRequest& stored,
                              ReplayOverrides overrides, int port,
                              std::string_view default_secret,
                              std::int64_t now) {
  local::LocalRequest as_sent;
  as_sent.method = stored.method;
  as_sent.port = port;
  as_sent.target = stored.path;
  as_sent.headers = stored.fields;
  if (!overrides.body) as_sent.body = stored.body;
  as_sent.accept_gzip = stored.accept_gzip;
  Result<local::LocalRequest> changed = local::ChangeLocalRequest(
      std::move(as_sent), {.method = std::move(overrides.method),
                           .path = std::move(overrides.path),
                           .fields = std::move(overrides.fields),
                           .body = std::move(overrides.body)});
  if (!changed) return std::unexpected(changed.error());
  ReplayPlan plan{.request = std::move(*changed)};
  const std::string_view secret =
      overrides.secret.empty() ? default_secret : overrides.secret;
  if (overrides.resign && !secret.empty()) {
    plan.resigning =
        Resign(plan.request.headers, plan.request.body, secret, now);
  }
  return plan;
}

}  // namespace qv::inspect
