#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qv::inspect {

/// Where the inspector listens: loopback only.
struct InspectAddress {
  std::string host = "127.0.0.1";  // "127.0.0.1", "localhost" or "::1"
  int port = 4040;
  /// A port was named: when it is taken the inspector does not start. When
  /// not, 4040 or the first free one of 4041-4049 is used.
  bool port_named = false;

  friend bool operator==(const InspectAddress&,
                         const InspectAddress&) = default;
};

/// Reads the value of `--inspect=VALUE` or of QUORVANEL_INSPECT: "1" = the
/// default; "PORT"; "ADDR:PORT" with ADDR one of 127.0.0.1, localhost, [::1]
/// (ADDR's letters in any case). Anything else fails with a message for the
/// user that names the value and what is accepted.
[[nodiscard]] Result<InspectAddress> ParseInspectAddress(
    std::string_view value);

/// The URL the banner shows: "http://127.0.0.1:4040", "http://localhost:4041",
/// "http://[::1]:4042".
[[nodiscard]] std::string InspectUrl(const InspectAddress& address);

}  // namespace qv::inspect
