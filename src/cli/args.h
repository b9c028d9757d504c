#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "display/output.h"
#include "display/palette.h"
#include "inspect/address.h"

namespace qv::cli {

/// What `listen` needs to run a session.
struct ListenSettings {
  int port = 0;
  std::string api_key;          // empty: an anonymous session
  std::string server_endpoint;  // a ws:// or wss:// URL
  std::optional<inspect::InspectAddress> inspect;  // nullopt: off
  /// The inspector's access token the developer chose; empty: a new one
  /// for each run.
  std::string inspect_token;
  /// The local server: its host ("localhost" unless named), whether it
  /// speaks https, and whether it gets the sender's Content-Type.
  std::string local_host = "localhost";
  bool local_https = false;
  bool keep_content_type = false;
  /// With local_https: a PEM file of CAs to trust besides the system's, or
  /// no certificate check at all.
  std::string local_ca;
  bool local_insecure = false;
};

/// The environment variables the entry reads; empty when unset.
struct Environment {
  std::string api_key;        // QUORVANEL_API_KEY
  std::string server;         // QUORVANEL_SERVER
  std::string inspect;        // QUORVANEL_INSPECT
  std::string inspect_token;  // QUORVANEL_INSPECT_TOKEN
  std::string format;         // QUORVANEL_FORMAT
  std::string local_https;    // QUORVANEL_LOCAL_HTTPS
  std::string local_ca;       // QUORVANEL_LOCAL_CA
  std::string local_host;     // QUORVANEL_LOCAL_HOST
  std::string keep_content_type;  // QUORVANEL_KEEP_CONTENT_TYPE

  static Environment FromProcess();
};

/// What the command line asks for.
struct Command {
  enum class Kind { kHelp, kVersion, kUsageError, kListen };
  Kind kind = Kind::kHelp;
  std::string error;  // kUsageError: the line to show
  bool help_after_error = false;
  /// How the run (or the usage error) is shown. Help and version are
  /// always text.
  display::Format format = display::Format::kText;
  ListenSettings listen;  // kListen
};

/// Reads the arguments that follow the program name.
Command ParseCommand(std::span<const std::string_view> args,
                     const Environment& env);

std::string DefaultServerEndpoint();
std::string FormatHelp(const display::Palette& palette);
std::string FormatVersion();

/// Overwrites every argument that follows a "--api-key", and the KEY of
/// every "--api-key=KEY", in the process's own argument memory, so that the
/// key no longer shows in the process list or /proc/PID/cmdline. Call once
/// the arguments were read.
void HideApiKeyArguments(int argc, char** argv);

}  // namespace qv::cli
