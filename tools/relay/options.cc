/*
 * Turns the command line into Options and reads the file of accepted keys. Arguments are split
 * into flag and value, the flag is checked against the known ones, and the value goes to the
 * parser for its kind; the first error ends the parsing and comes back as a Result for the caller
 * to print. A flag given twice keeps its last value.
 */
#include "relay/options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "common/ascii.h"

namespace qv::relay {
namespace {

Result<long> ParseNumber(std::string_view flag, std::string_view text, long min,
                         long max) {
  long value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: for "30s" from_chars stops at the 's', so end falls short and
  // the text is refused. Empty text and numbers too big for a long show up as an error in ec.
  if (ec != std::errc{} || end != text.data() + text.size() || value < min ||
      value > max) {
    return std::unexpected(
        Error::Failure(std::string(flag) + " wants a whole number from " +
                       std::to_string(min) + " to " + std::to_string(max) +
                       ", not '" + std::string(text) + "'"));
  }
  return value;
}

// "HOST:PORT" or "[V6]:PORT".
Result<void> ParseAddress(std::string_view text, Options& options) {
  // The last colon divides host and port, so the colons of an IPv6 host stay in the host:
  // "[::1]:80" splits into "[::1]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(Error::Failure("--addr wants HOST:PORT, not '" +
                                          std::string(text) + "'"));
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParseNumber("--addr port", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  options.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  options.port = static_cast<int>(*port);
  return {};
}

// Only the prefix is checked; a path in the URL is kept, minus its trailing slashes.
Result<void> ParsePublicUrl(std::string_view text, Options& options) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    return std::unexpected(
        Error::Failure("--public-url wants an http:// or https:// URL, not '" +
                       std::string(text) + "'"));
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  options.public_url = std::string(text);
  return {};
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    std::optional<std::string_view> value;
    // The first '=' splits, so a value may hold more of them: "--api-keys=a=b" gives "a=b".
    if (const auto eq = flag.find('=');
        flag.starts_with("--") && eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "--help" || flag == "-h") {
      // Parsing goes on, so a bad argument after --help is still an error.
      options.help = true;
      continue;
    }
    // A flag added here needs its own branch below, or it falls to the last one, which sets
    // ping_interval.
    const bool known = flag == "--addr" || flag == "--api-keys" ||
                       flag == "--response-timeout" || flag == "--public-url" ||
                       flag == "--ping-interval" || flag == "--write-timeout" ||
                       flag == "--max-queued-mib";
    if (!known) {
      return std::unexpected(
          Error::Failure("unknown argument '" + std::string(flag) + "'"));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return std::unexpected(
            Error::Failure(std::string(flag) + " wants a value"));
      }
      // Taken as the value even if it starts with "--"; the increment keeps the loop from reading
      // it as a flag.
      value = args[++i];
    }
    Result<void> parsed;
    if (flag == "--addr") {
      parsed = ParseAddress(*value, options);
    } else if (flag == "--api-keys") {
      options.api_keys_file = std::string(*value);
    } else if (flag == "--public-url") {
      parsed = ParsePublicUrl(*value, options);
    } else if (flag == "--max-queued-mib") {
      auto mib = ParseNumber(flag, *value, 1, 65536);
      if (!mib) {
        parsed = std::unexpected(mib.error());
      } else {
        // Cast first, so the product is computed in size_t: 65536 MiB is 2^36 bytes, more than a
        // 32-bit long holds.
        options.max_queued_bytes = static_cast<std::size_t>(*mib) * 1024 * 1024;
      }
    } else {
      auto seconds = ParseNumber(flag, *value, 1, 86400);
      if (!seconds) {
        parsed = std::unexpected(seconds.error());
      } else if (flag == "--response-timeout") {
        options.response_timeout = std::chrono::seconds(*seconds);
      } else if (flag == "--write-timeout") {
        options.write_timeout = std::chrono::seconds(*seconds);
      } else {
        options.ping_interval = std::chrono::seconds(*seconds);
      }
    }
    if (!parsed) return std::unexpected(parsed.error());
  }
  return options;
}

Result<std::unordered_set<std::string>> LoadApiKeys(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected(Error::Failure(
        "cannot read the API keys file '" + path + "'", std::strerror(errno)));
  }
  std::unordered_set<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view key = ascii::Trim(line, ascii::kWhiteSpace);
    if (!key.empty()) keys.emplace(key);
  }
  // The loop also ends at end of file, which is normal; bad() means a read error, and a partial
  // key set must not pass as the full one.
  if (in.bad()) {
    return std::unexpected(Error::Failure(
        "cannot read the API keys file '" + path + "'", std::strerror(errno)));
  }
  return keys;
}

// The defaults are written out by hand and must follow those in Options. --ping-interval is left
// out because it is hidden.
std::string UsageText() {
  return R"(usage: getquorvanel-relay [--addr HOST:PORT] [--api-keys FILE]
                          [--response-timeout SECONDS] [--public-url URL]
                          [--max-queued-mib MIB] [--write-timeout SECONDS]

A development relay for getquorvanel: clients connect a WebSocket to
ws://HOST:PORT/tunnel, webhooks sent to http://HOST:PORT/t/TOKEN/... reach them.

  --addr HOST:PORT            where to listen (default 127.0.0.1:8787; port 0 picks one)
  --api-keys FILE             accepted API keys, one per line; without it any
                              non-empty key counts as authenticated
  --response-timeout SECONDS  how long a webhook waits for the client (default 35)
  --public-url URL            base of the tunnel URLs instead of http://HOST:PORT
  --max-queued-mib MIB        events waiting to be written to one client before
                              it is dropped as not reading (default 64)
  --write-timeout SECONDS     how long a client may take no bytes of an event
                              before it is dropped (default 30)
  -h, --help                  this text
)";
}

}  // namespace qv::relay
