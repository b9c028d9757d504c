#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace qv::relay {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::optional<std::string> api_keys_file;
  std::chrono::seconds response_timeout{35};
  std::string public_url;  // without trailing '/'; empty: from the address
  // A tunnel client with more than this many bytes of events waiting to be
  // written to it is dropped: it is not reading.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  // A tunnel client that takes no bytes of an event for this long is dropped.
  std::chrono::seconds write_timeout{30};
  // Hidden, for tests: a ping after this much silence, a drop after twice it.
  std::chrono::seconds ping_interval{30};
  bool help = false;
};

/// Parses the arguments after the program name ("--flag value" or
/// "--flag=value").
Result<Options> ParseOptions(const std::vector<std::string_view>& args);

/// Reads the API keys file: one key per line, surrounding whitespace and
/// blank lines ignored.
Result<std::unordered_set<std::string>> LoadApiKeys(const std::string& path);

std::string UsageText();

}  // namespace qv::relay
