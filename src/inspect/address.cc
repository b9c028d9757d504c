#include "inspect/address.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/ascii.h"
#include "common/port.h"

namespace qv::inspect {
namespace {

struct LoopbackName {
  std::string_view written;  // as ADDR in "ADDR:PORT"
  std::string_view host;     // as InspectAddress::host
};

// Only names that can never reach past this machine: the inspector shows
// every webhook the client relayed.
constexpr std::array<LoopbackName, 3> kLoopbackNames = {{
    {"127.0.0.1", "127.0.0.1"},
    {"localhost", "localhost"},
    {"[::1]", "::1"},
}};

constexpr std::string_view kWhatIsAccepted =
    "use 1 (the default), PORT, or ADDR:PORT with ADDR 127.0.0.1, localhost "
    "or [::1]";
constexpr std::string_view kLoopbackOnly =
    "ADDR must be 127.0.0.1, localhost or [::1] (the inspector listens on "
    "loopback only)";
constexpr std::string_view kPortRange = "the port must be 1 to 65535";

// Digits with an optional sign: meant as a port, whatever its range.
bool LooksLikeANumber(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    text.remove_prefix(1);
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string_view> LoopbackHost(std::string_view written) {
  for (const auto& name : kLoopbackNames) {
    if (ascii::EqualsIgnoringCase(written, name.written)) return name.host;
  }
  return std::nullopt;
}

}  // namespace

Result<InspectAddress> ParseInspectAddress(std::string_view value) {
  const auto fail = [value](std::string_view why) {
    return std::unexpected(Error::Coded(
        Errc::kBadValue, fmt::format("Invalid inspector address \"{}\"", value),
        std::string(why)));
  };
  if (value == "1") return InspectAddress{};

  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    if (!LooksLikeANumber(value)) return fail(kWhatIsAccepted);
    const std::optional<int> port = ParsePort(value);
    if (!port) return fail(kPortRange);
    return InspectAddress{.port = *port, .port_named = true};
  }

  const std::optional<std::string_view> host =
      LoopbackHost(value.substr(0, colon));
  if (!host) return fail(kLoopbackOnly);
  const std::optional<int> port = ParsePort(value.substr(colon + 1));
  if (!port) return fail(kPortRange);
  return InspectAddress{
      .host = std::string(*host), .port = *port, .port_named = true};
}

std::string InspectUrl(const InspectAddress& address) {
  // An IPv6 address is bracketed in a URL, its colons apart from the port's.
  if (address.host.find(':') != std::string::npos)
    return fmt::format("http://[{}]:{}", address.host, address.port);
  return fmt::format("http://{}:{}", address.host, address.port);
}

}  // namespace qv::inspect
