#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::bench {

/// Minimal HTTP/1.1 framing for the loopback peers, which only ever talk to
/// well-behaved partners: messages are delimited by Content-Length.

/// Length of the header block including its blank line, or nullopt while it
/// is incomplete.
std::optional<std::size_t> HeaderBlockLength(std::string_view data);

/// The Content-Length of a header block (case-insensitive name); 0 if absent.
std::size_t ContentLength(std::string_view header_block);

/// The status code of a response's status line; 0 if it does not read.
int StatusCode(std::string_view header_block);

}  // namespace qv::bench
