/*
 * Builds the command lines and environments for the processes a benchmark starts, and picks ports
 * for them. StartClient passes the port and extra options as arguments and the relay address as a
 * variable, while StartStandIn passes everything as flags. Both hand back an owning pointer, so
 * dropping it kills the process. Default paths point beside the running executable, so binaries
 * built into one directory find each other.
 */
#include "harness/client_launch.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

namespace qv::bench {

namespace {

// `name` in the directory of this executable, or bare `name` (looked up in
// PATH) when that cannot be read.
std::string Sibling(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path() / name).string();
}

}  // namespace

std::string DefaultClientPath() { return Sibling("getquorvanel"); }

std::string DefaultStandInPath() { return Sibling("getquorvanel-standin"); }

std::unique_ptr<ChildProcess> StartClient(const std::string& program,
                                          const std::string& relay_url,
                                          int local_port,
                                          const std::vector<std::string>& extra,
                                          const ChildProcess::Env& env) {
  std::vector<std::string> args{"listen", std::to_string(local_port)};
  // Extra options go after the subcommand and the port.
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcess::Env all{{"QUORVANEL_SERVER", relay_url}, {"NO_COLOR", "1"}};
  all.insert(all.end(), env.begin(), env.end());
  // Loopback only: no proxy, no account; no secret unless given.
  std::vector<std::string> unset{
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",       "https_proxy",
      "ALL_PROXY",  "all_proxy",  "QUORVANEL_API_KEY", "QUORVANEL_INSPECT",
      "QUORVANEL_FORMAT"};
  for (const std::string_view name :
       {"QUORVANEL_WEBHOOK_SECRET", "QUORVANEL_WEBHOOK_SECRET_GITHUB",
        "QUORVANEL_WEBHOOK_SECRET_STRIPE",
        "QUORVANEL_WEBHOOK_SECRET_STANDARD_WEBHOOKS",
        "QUORVANEL_WEBHOOK_SECRET_SHOPIFY", "QUORVANEL_WEBHOOK_SECRET_SLACK"}) {
    // A secret the caller passes in env must not also be listed for removal. With only
    // QUORVANEL_WEBHOOK_SECRET_SLACK given, the other five names are unset, so that secrets from
    // the surrounding shell do not reach the client.
    const bool given = std::ranges::any_of(
        env, [&](const auto& entry) { return entry.first == name; });
    if (!given) unset.emplace_back(name);
  }
  return std::make_unique<ChildProcess>(program, std::move(args), all, unset);
}

int FreeLoopbackPort() {
  boost::asio::io_context io;
  // Binding to port 0 makes the system choose an unused port. The acceptor closes on return, so
  // nothing is listening there afterwards and the caller can bind the port itself.
  const boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::unique_ptr<ChildProcess> StartStandIn(const std::string& program,
                                           const std::string& relay_url,
                                           std::chrono::seconds limit) {
  // Both lists are empty, so this process's environment is passed on without changes, unlike in
  // StartClient.
  return std::make_unique<ChildProcess>(
      program,
      std::vector<std::string>{"--relay=" + relay_url,
                               "--timeout=" + std::to_string(limit.count())},
      ChildProcess::Env{}, std::vector<std::string>{});
}

}  // namespace qv::bench
