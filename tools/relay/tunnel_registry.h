#pragma once

#include <memory>
#include <string>
#include <unordered_map>

namespace qv::relay {

class TunnelSession;

/// The connected clients by token. Holds them weakly: a session lives as
/// long as its connection, and removes itself when that ends.
class TunnelRegistry {
 public:
  void Add(const std::string& token,
           const std::shared_ptr<TunnelSession>& session);
  void Remove(const std::string& token);
  /// The live session for `token`, or null.
  std::shared_ptr<TunnelSession> Find(const std::string& token) const;
  std::size_t size() const { return sessions_.size(); }

 private:
  std::unordered_map<std::string, std::weak_ptr<TunnelSession>> sessions_;
};

}  // namespace qv::relay
