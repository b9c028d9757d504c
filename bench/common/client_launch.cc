/*
 * Finds the client binary beside the running executable and starts it listening for a local port,
 * passing the relay address through the environment. Proxy and key variables are removed so that
 * the caller's shell settings do not change a run.
 */
#include "common/client_launch.h"

#include <filesystem>

namespace bench {

std::string DefaultClientPath() {
  std::error_code ec;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "getquorvanel";
  return (self.parent_path() / "getquorvanel").string();
}

std::unique_ptr<ChildProcess> StartClient(const std::string& program,
                                          const std::string& relay_url,
                                          int local_port) {
  return std::make_unique<ChildProcess>(
      program, std::vector<std::string>{"listen", std::to_string(local_port)},
      ChildProcess::Env{{"QUORVANEL_SERVER", relay_url}, {"NO_COLOR", "1"}},
      // Loopback only: no proxy, no account.
      std::vector<std::string>{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                               "https_proxy", "ALL_PROXY", "all_proxy",
                               "QUORVANEL_API_KEY"});
}

}  // namespace bench
