#include "cli/args.h"

#include <fmt/format.h>

#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/build_config.h"
#include "common/env.h"
#include "common/port.h"
#include "inspect/access_token.h"
#include "local/local_server.h"

namespace qv::cli {
namespace {

constexpr std::string_view kExampleKey = "qv_live_xxxxxxxxxxxxxxxx";
constexpr std::string_view kApiKeyOption = "--api-key";
constexpr std::string_view kApiKeyPrefix = "--api-key=";
constexpr std::string_view kInspectOption = "--inspect";
constexpr std::string_view kInspectPrefix = "--inspect=";
constexpr std::string_view kFormatOption = "--format";
constexpr std::string_view kFormatPrefix = "--format=";
constexpr std::string_view kLocalHttpsOption = "--local-https";
constexpr std::string_view kLocalInsecureOption = "--local-insecure";
constexpr std::string_view kKeepContentTypeOption = "--keep-content-type";
constexpr std::string_view kLocalHostOption = "--local-host";
constexpr std::string_view kLocalCaOption = "--local-ca";

std::optional<display::Format> ReadFormat(std::string_view value) {
  if (value == "text") return display::Format::kText;
  if (value == "json") return display::Format::kJson;
  return std::nullopt;
}

// The output format the arguments and the environment ask for, or the
// usage error that says why there is none. As with "--api-key", every
// "--format VALUE" and "--format=VALUE" counts, the value itself is scanned
// too, and the last one wins; every value is read, so that a mistyped one
// never passes unnoticed. The variable counts only where the command line
// names no format, and is then not read at all.
std::expected<display::Format, std::string> ChooseFormat(
    std::span<const std::string_view> args, std::string_view env_format) {
  std::optional<display::Format> chosen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string_view> value;
    if (args[i] == kFormatOption && i + 1 < args.size()) {
      value = args[i + 1];
    } else if (args[i].starts_with(kFormatPrefix)) {
      value = args[i].substr(kFormatPrefix.size());
    }
    if (!value) continue;
    chosen = ReadFormat(*value);
    if (!chosen)
      return std::unexpected(fmt::format("Invalid format: {}", *value));
  }
  if (chosen) return *chosen;
  if (env_format.empty()) return display::Format::kText;
  if (const auto format = ReadFormat(env_format)) return *format;
  return std::unexpected(
      fmt::format("Invalid format: {} in QUORVANEL_FORMAT", env_format));
}

// The inspector as a value asks for it: "0" turns it off (so that the
// command line can undo the environment), anything else is an address.
Result<std::optional<inspect::InspectAddress>> ReadInspectSetting(
    std::string_view value) {
  if (value == "0") return std::nullopt;
  return inspect::ParseInspectAddress(value);
}

// A switch's variable: "1" or "true" turns it on, "0" or "false" off, empty
// leaves it off; anything else is a mistake said as such.
std::expected<bool, std::string> ReadSwitchVariable(std::string_view name,
                                                    std::string_view value) {
  if (value.empty() || value == "0" || value == "false") return false;
  if (value == "1" || value == "true") return true;
  return std::unexpected(
      fmt::format("Invalid {} \"{}\": use 1 or 0", name, value));
}

// The settings of the local server: its host, https and its certificate
// check, and the Content-Type rule. The command line wins over the
// environment. "--local-host NAME" and "--local-ca FILE" take the next
// argument (or "=VALUE"), and the last one wins; one without a value is a
// mistake, since delivering elsewhere than asked would be a surprise. A CA
// file or the skipped check is only read with https: from the command line
// without it, each is a mistake; from the environment, it stays unused.
std::expected<void, std::string> ReadLocalServer(
    std::span<const std::string_view> args, const Environment& env,
    ListenSettings& listen) {
  auto https = ReadSwitchVariable("QUORVANEL_LOCAL_HTTPS", env.local_https);
  if (!https) return std::unexpected(https.error());
  auto keep = ReadSwitchVariable("QUORVANEL_KEEP_CONTENT_TYPE",
                                 env.keep_content_type);
  if (!keep) return std::unexpected(keep.error());
  listen.local_https = *https;
  listen.keep_content_type = *keep;
  std::optional<std::string_view> host;
  std::optional<std::string_view> ca;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (auto [name, target] : {std::pair{kLocalHostOption, &host},
                                std::pair{kLocalCaOption, &ca}}) {
      if (arg == name) {
        if (i + 1 == args.size()) {
          return std::unexpected(
              fmt::format("Please give a value after {}", name));
        }
        *target = args[i + 1];
      } else if (arg.starts_with(name) && arg.size() > name.size() &&
                 arg[name.size()] == '=') {
        *target = arg.substr(name.size() + 1);
      }
    }
    if (arg == kLocalHttpsOption) listen.local_https = true;
    if (arg == kLocalInsecureOption) listen.local_insecure = true;
    if (arg == kKeepContentTypeOption) listen.keep_content_type = true;
  }
  if (host) {
    auto read = local::ReadLocalHost(*host);
    if (!read) return std::unexpected(read.error().message());
    listen.local_host = std::move(*read);
  } else if (!env.local_host.empty()) {
    auto read = local::ReadLocalHost(env.local_host);
    if (!read) {
      return std::unexpected(read.error().message() +
                             " in QUORVANEL_LOCAL_HOST");
    }
    listen.local_host = std::move(*read);
  }
  if (!listen.local_https) {
    if (ca) return std::unexpected("--local-ca needs --local-https");
    if (listen.local_insecure)
      return std::unexpected("--local-insecure needs --local-https");
    return {};
  }
  if (ca && listen.local_insecure) {
    return std::unexpected(
        "--local-ca and --local-insecure contradict each other: give one");
  }
  if (ca && ca->empty())
    return std::unexpected("Please give a file after --local-ca");
  if (!listen.local_insecure)
    listen.local_ca = ca ? std::string(*ca) : env.local_ca;
  return {};
}

}  // namespace

Environment Environment::FromProcess() {
  return {.api_key = GetEnv("QUORVANEL_API_KEY"),
          .server = GetEnv("QUORVANEL_SERVER"),
          .inspect = GetEnv("QUORVANEL_INSPECT"),
          .inspect_token = GetEnv("QUORVANEL_INSPECT_TOKEN"),
          .format = GetEnv("QUORVANEL_FORMAT"),
          .local_https = GetEnv("QUORVANEL_LOCAL_HTTPS"),
          .local_ca = GetEnv("QUORVANEL_LOCAL_CA"),
          .local_host = GetEnv("QUORVANEL_LOCAL_HOST"),
          .keep_content_type = GetEnv("QUORVANEL_KEEP_CONTENT_TYPE")};
}

std::string DefaultServerEndpoint() {
  return fmt::format("wss://{}/tunnel", build_config::kTunnelHost);
}

namespace {

// Everything but help, version and the output format.
Command ParseListen(std::span<const std::string_view> args,
                    const Environment& env) {
  using Kind = Command::Kind;
  if (args[0] != "listen") {
    return {.kind = Kind::kUsageError,
            .error = fmt::format("Unknown command: {}", args[0]),
            .help_after_error = true};
  }
  if (args.size() < 2) {
    return {.kind = Kind::kUsageError,
            .error = "Please specify a port: getquorvanel listen 3000"};
  }
  const std::optional<int> port = ParsePort(args[1]);
  if (!port) {
    return {.kind = Kind::kUsageError,
            .error = fmt::format("Invalid port: {}", args[1])};
  }

  ListenSettings listen{.port = *port, .api_key = env.api_key};
  // Every "--api-key" with a value after it and every "--api-key=KEY"
  // counts; the last one wins. The value itself is scanned too, so
  // "--api-key --api-key k" yields "k". An empty value ("--api-key=" or
  // "--api-key ''") asks for an anonymous session, whatever the environment
  // says. "--inspect" and "--inspect=VALUE" follow the same rules; every
  // value is read, so that a mistyped one never passes unnoticed.
  bool inspect_named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kApiKeyOption && i + 1 < args.size()) {
      listen.api_key = std::string(args[i + 1]);
    } else if (args[i].starts_with(kApiKeyPrefix)) {
      listen.api_key = std::string(args[i].substr(kApiKeyPrefix.size()));
    } else if (args[i] == kInspectOption) {
      listen.inspect = inspect::InspectAddress{};
      inspect_named = true;
    } else if (args[i].starts_with(kInspectPrefix)) {
      auto setting = ReadInspectSetting(args[i].substr(kInspectPrefix.size()));
      if (!setting) {
        return {.kind = Kind::kUsageError, .error = setting.error().message()};
      }
      listen.inspect = std::move(*setting);
      inspect_named = true;
    }
  }
  // The environment counts only where the command line said nothing. Empty
  // is unset.
  if (!inspect_named && !env.inspect.empty()) {
    auto setting = ReadInspectSetting(env.inspect);
    if (!setting) {
      const Error& error = setting.error();
      return {.kind = Kind::kUsageError,
              .error = Error::Failure(error.context + " in QUORVANEL_INSPECT",
                                      error.cause)
                           .message()};
    }
    listen.inspect = std::move(*setting);
  }
  // A chosen token is checked only where it would be used.
  if (listen.inspect && !env.inspect_token.empty()) {
    if (auto checked = inspect::CheckAccessToken(env.inspect_token); !checked) {
      return {.kind = Kind::kUsageError, .error = checked.error().message()};
    }
    listen.inspect_token = env.inspect_token;
  }
  if (auto local = ReadLocalServer(args, env, listen); !local) {
    return {.kind = Kind::kUsageError, .error = local.error()};
  }
  listen.server_endpoint =
      env.server.empty() ? DefaultServerEndpoint() : env.server;
  return {.kind = Kind::kListen, .listen = std::move(listen)};
}

}  // namespace

Command ParseCommand(std::span<const std::string_view> args,
                     const Environment& env) {
  using Kind = Command::Kind;
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    return {.kind = Kind::kHelp};
  }
  if (args[0] == "--version" || args[0] == "-v")
    return {.kind = Kind::kVersion};
  // The format first: it decides how any other usage error is shown. A
  // format that cannot be read is said as text.
  const auto format = ChooseFormat(args, env.format);
  if (!format) return {.kind = Kind::kUsageError, .error = format.error()};
  Command command = ParseListen(args, env);
  command.format = *format;
  return command;
}

std::string FormatHelp(const display::Palette& p) {
  return fmt::format(
      "\n"
      "  getquorvanel v{version}\n"
      "\n"
      "  {bold}USAGE{reset}\n"
      "    npx getquorvanel listen <port> [options]\n"
      "\n"
      "  {bold}COMMANDS{reset}\n"
      "    listen <port>    Forward webhooks to localhost:<port>\n"
      "\n"
      "  {bold}OPTIONS{reset}\n"
      "    --api-key <key>  Your Quorvanel API key (or set QUORVANEL_API_KEY)\n"
      "    --version        Show version\n"
      "    --help           Show this help\n"
      "\n"
      "  {bold}EXAMPLES{reset}\n"
      "    npx getquorvanel listen 3000\n"
      "    npx getquorvanel listen 8080 --api-key {key}\n"
      "    QUORVANEL_API_KEY={key} npx getquorvanel listen 3000\n"
      "\n"
      "  {bold}GET YOUR API KEY{reset}\n"
      "    https://{web}/settings\n"
      "\n",
      fmt::arg("version", build_config::kVersion), fmt::arg("bold", p.bold),
      fmt::arg("reset", p.reset), fmt::arg("key", kExampleKey),
      fmt::arg("web", build_config::kWebHost));
}

std::string FormatVersion() {
  return fmt::format("getquorvanel v{}\n", build_config::kVersion);
}

void HideApiKeyArguments(int argc, char** argv) {
  // Every range first, then the blanking: a value may itself read
  // "--api-key" or "--api-key=KEY", and blanking it must not hide the
  // option it stands after.
  std::vector<std::span<char>> values;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == kApiKeyOption && i + 1 < argc) {
      values.emplace_back(argv[i + 1], std::strlen(argv[i + 1]));
    } else if (arg.starts_with(kApiKeyPrefix)) {
      values.emplace_back(argv[i] + kApiKeyPrefix.size(),
                          arg.size() - kApiKeyPrefix.size());
    }
  }
  for (const std::span<char> value : values)
    std::memset(value.data(), 0, value.size());
}

}  // namespace qv::cli
