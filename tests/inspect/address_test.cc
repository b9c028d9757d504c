/*
 * Drives the parser and the URL builder from tables: each row is one input with the exact result
 * or error text it must give. The parser turns a text value into a loopback host, a port and a
 * flag, or into an error that quotes the value. The URL builder goes the other way, and the last
 * test joins the two as a round trip. SCOPED_TRACE names the row in a parser table that failed.
 */
#include "inspect/address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <system_error>

namespace qv::inspect {
namespace {

TEST(ParseInspectAddress, LoopbackAddressesAndPorts) {
  struct Case {
    std::string_view value;
    InspectAddress want;
  };
  const Case cases[] = {
      // "1" turns it on where it would be anyway; port 1 needs an address.
      {"1", {"127.0.0.1", 4040, false}},
      {"4040", {"127.0.0.1", 4040, true}},
      {"4747", {"127.0.0.1", 4747, true}},
      {"65535", {"127.0.0.1", 65535, true}},
      {"+4041", {"127.0.0.1", 4041, true}},
      {"04041", {"127.0.0.1", 4041, true}},
      {"127.0.0.1:1", {"127.0.0.1", 1, true}},
      {"127.0.0.1:4747", {"127.0.0.1", 4747, true}},
      {"localhost:4041", {"localhost", 4041, true}},
      {"LocalHost:4041", {"localhost", 4041, true}},
      {"[::1]:4042", {"::1", 4042, true}},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    const Result<InspectAddress> got = ParseInspectAddress(value);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// The reason depends on the shape of the value. With a colon the address is judged first and the
// port second, so "[::1]" fails on its address. Without one, a number out of range gets the range
// text, and "4040 " or "0x10" gets the general text.
TEST(ParseInspectAddress, RefusesWhatIsNotLoopbackOrNotAPort) {
  const std::string accepted =
      "use 1 (the default), PORT, or ADDR:PORT with ADDR 127.0.0.1, "
      "localhost or [::1]";
  const std::string loopback_only =
      "ADDR must be 127.0.0.1, localhost or [::1] (the inspector listens on "
      "loopback only)";
  const std::string range = "the port must be 1 to 65535";
  struct Case {
    std::string_view value;
    std::string why;
  };
  const Case cases[] = {
      // Reachable from other machines, or not an address at all.
      {"0.0.0.0:4747", loopback_only},
      {"192.168.1.20:4040", loopback_only},
      {"example.com:4040", loopback_only},
      {"localhost.example.com:4040", loopback_only},
      {"127.0.0.2:4040", loopback_only},
      {"[::]:4040", loopback_only},
      {"::1:4040", loopback_only},  // IPv6 needs its brackets
      {"[::1]", loopback_only},
      {":4040", loopback_only},
      {"http://127.0.0.1:4040", loopback_only},
      {" 127.0.0.1:4040", loopback_only},
      // A port out of range, alone or after a good address.
      {"0", range},
      {"65536", range},
      {"-4040", range},
      {"99999999999999999999", range},
      {"127.0.0.1:0", range},
      {"localhost:", range},
      {"[::1]:65536", range},
      {"127.0.0.1:40 40", range},
      {"localhost:http", range},
      // Not meant as a port or an address.
      {"", accepted},
      {"yes", accepted},
      {"true", accepted},
      {"localhost", accepted},
      {"127.0.0.1", accepted},
      {"4040 ", accepted},
      {"0x10", accepted},
  };
  for (const auto& [value, why] : cases) {
    SCOPED_TRACE(value);
    const Result<InspectAddress> got = ParseInspectAddress(value);
    ASSERT_FALSE(got.has_value());
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(got.error().message(), "Invalid inspector address \"" +
                                         std::string(value) + "\": " + why);
    EXPECT_EQ(got.error().code, Errc::kBadValue);
  }
}

TEST(InspectUrl, BracketsOnlyIpv6) {
  struct Case {
    InspectAddress address;
    std::string_view want;
  };
  // An address left at its defaults gives port 4040, and the flag has no effect on the URL.
  const Case cases[] = {
      {{}, "http://127.0.0.1:4040"},
      {{"localhost", 4041, false}, "http://localhost:4041"},
      {{"::1", 4042, true}, "http://[::1]:4042"},
      {{"127.0.0.1", 65535, true}, "http://127.0.0.1:65535"},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(InspectUrl(address), want);
  }
}

TEST(InspectUrl, ShowsWhatTheParserRead) {
  // The banner's URL is the address the value named, back in the form it
  // was written (letter case apart).
  const std::string_view values[] = {"127.0.0.1:4747", "localhost:4041",
                                     "[::1]:4042"};
  for (const std::string_view value : values) {
    const Result<InspectAddress> address = ParseInspectAddress(value);
    ASSERT_TRUE(address.has_value()) << value;
    EXPECT_EQ(InspectUrl(*address), "http://" + std::string(value));
  }
}

}  // namespace
}  // namespace qv::inspect
