#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace qv::tunnel {

/// The most bytes of a CONNECT reply header that are read.
inline constexpr std::size_t kConnectReplyLimit = 16 * 1024;

/// Where the header of a CONNECT reply ends in `received`: the offset just
/// past its empty line ("\r\n\r\n"), or npos while it is incomplete. Bytes
/// after that offset belong to the tunnel.
[[nodiscard]] std::size_t ConnectReplyHeaderEnd(std::string_view received);

/// Reads a CONNECT reply header, status line through the empty line. Only a
/// status line "HTTP/1.<digit> 2xx" (optionally followed by a space and a
/// reason phrase) opens a tunnel; its status code is returned. Field lines
/// must read "name: value". Failure texts quote at most the first 80
/// characters of the status line, control characters shown as "?".
[[nodiscard]] Result<int> ParseConnectReply(std::string_view header);

/// What a SOCKS5 proxy chose from the authentication methods offered.
enum class Socks5Auth { kNone, kPassword };

/// Checks the method choice (RFC 1928 §3): version 5, and a method that was
/// offered: "no authentication", or username/password when `offered_password`.
[[nodiscard]] Result<Socks5Auth> CheckSocks5MethodChoice(
    std::span<const std::uint8_t, 2> reply, bool offered_password);

/// Checks the username/password status (RFC 1929): version 1, status 0.
[[nodiscard]] Result<void> CheckSocks5AuthStatus(
    std::span<const std::uint8_t, 2> reply);

/// Checks the first five bytes of a SOCKS5 connect reply (RFC 1928 §6):
/// version 5, reply code 0 (others fail with their meaning), reserved byte 0,
/// address type IPv4, domain or IPv6. Returns how many bytes of the reply
/// are still to be read: the rest of the bound address and the port.
[[nodiscard]] Result<std::size_t> CheckSocks5ConnectReply(
    std::span<const std::uint8_t, 5> head);

}  // namespace qv::tunnel
