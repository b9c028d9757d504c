/*
 * Maps tokens to weak session pointers; adding a token again replaces its entry.
 */
#include "relay/tunnel_registry.h"

namespace qv::relay {

void TunnelRegistry::Add(const std::string& token,
                         const std::shared_ptr<TunnelSession>& session) {
  sessions_[token] = session;
}

void TunnelRegistry::Remove(const std::string& token) {
  sessions_.erase(token);
}

std::shared_ptr<TunnelSession> TunnelRegistry::Find(
    const std::string& token) const {
  const auto it = sessions_.find(token);
  // lock() gives null if the session is already destroyed but its entry remains.
  return it == sessions_.end() ? nullptr : it->second.lock();
}

}  // namespace qv::relay
