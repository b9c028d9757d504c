/*
 * Runs tables of command-line words and environment values through ParseCommand and compares the
 * kind, error text and settings that come back. The same approach covers the help and version
 * text, the blanking of API keys in argv, and the test for a key about to travel unencrypted.
 * Parsing goes through the Parse helper, which passes on the environment a row supplies. The tests
 * share no mutable state, so they can run in any order. The second unnamed namespace is the same
 * one as the first, which is why the local server tests there can use Parse and Kind.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/session.h"
#include "common/build_config.h"

namespace qv::cli {
namespace {

using Kind = Command::Kind;

// The default environment stands for no variable set. The views in `args` point at string literals
// in the tables, so the characters outlive both this call and the Command it returns.
Command Parse(std::vector<std::string_view> args, Environment env = {}) {
  return ParseCommand(args, env);
}

// The first word picks the command, and help or version there wins over whatever follows: "-h
// nonsense" is still help. Matching is case-sensitive, so "-v" is the version but "-V" and
// "Listen" are unknown commands.
TEST(ParseCommand, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    Kind kind;
    std::string error;
    // Expected only for an unknown command. A missing or bad port gives its error line alone, so
    // those rows keep the default.
    bool help_after_error = false;
  };
  // 0 and 65536 sit just outside the valid range of 1 to 65535, and the twenty-digit value is too
  // large even for 64 bits, so it must be refused and not wrapped. The whole word has to be the
  // number: "3000x" and " 3000" both fail. The port is the word right after "listen", so "listen
  // --api-key k 3000" reports "--api-key" as the port.
  const Case cases[] = {
      {{}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-h", "nonsense"}, Kind::kHelp, ""},
      {{"--help", "listen", "3000"}, Kind::kHelp, ""},
      {{"--version"}, Kind::kVersion, ""},
      {{"-v", "listen", "3000"}, Kind::kVersion, ""},
      {{"-V"}, Kind::kUsageError, "Unknown command: -V", true},
      {{"Listen", "3000"}, Kind::kUsageError, "Unknown command: Listen", true},
      {{"3000"}, Kind::kUsageError, "Unknown command: 3000", true},
      {{"listen"},
       Kind::kUsageError,
       "Please specify a port: getquorvanel listen 3000"},
      {{"listen", "0"}, Kind::kUsageError, "Invalid port: 0"},
      {{"listen", "65536"}, Kind::kUsageError, "Invalid port: 65536"},
      {{"listen", "abc"}, Kind::kUsageError, "Invalid port: abc"},
      {{"listen", "3000x"}, Kind::kUsageError, "Invalid port: 3000x"},
      {{"listen", ""}, Kind::kUsageError, "Invalid port: "},
      {{"listen", " 3000"}, Kind::kUsageError, "Invalid port:  3000"},
      {{"listen", "-3000"}, Kind::kUsageError, "Invalid port: -3000"},
      {{"listen", "+"}, Kind::kUsageError, "Invalid port: +"},
      {{"listen", "99999999999999999999"},
       Kind::kUsageError,
       "Invalid port: 99999999999999999999"},
      {{"listen", "--api-key", "k", "3000"},
       Kind::kUsageError,
       "Invalid port: --api-key"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The explicit std::string is needed because a string_view cannot be joined to a literal with
    // +.
    for (const auto a : c.args) joined += std::string(a) + " ";
    // The trace lasts until the end of the loop body and is added to a failure's message, which is
    // how a failing row is recognised.
    SCOPED_TRACE(joined);
    const Command command = Parse(c.args);
    // EXPECT and not ASSERT, so that one wrong field does not hide the others or the rows after
    // it.
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.error, c.error);
    EXPECT_EQ(command.help_after_error, c.help_after_error);
  }
}

// The key comes from the last option that has a value, and from the environment only when no
// option gives one. An empty value on the command line still counts as given, so it replaces
// "envkey" with no key.
TEST(ParseCommand, ApiKeyAndServer) {
  // Built from the configured host, so the expected value follows the build configuration.
  const std::string default_endpoint =
      "wss://" + std::string(build_config::kTunnelHost) + "/tunnel";
  struct Case {
    std::vector<std::string_view> args;
    // Filled by position: the API key first, then the server endpoint. An empty endpoint leaves
    // the default in force.
    Environment env;
    std::string want_key;
    std::string want_server;
  };
  // The scan moves on one word at a time, even after taking a value. For "--api-key --api-key c"
  // the first option takes "--api-key" as its key, then that same word is read as an option and
  // takes "c", which wins. In the one-word form the value is whatever follows the first "=", so
  // "--api-key=a=b" gives "a=b".
  const Case cases[] = {
      {{"listen", "3000"}, {}, "", default_endpoint},
      {{"listen", "3000"}, {"envkey", ""}, "envkey", default_endpoint},
      {{"listen", "3000", "--api-key", "a"},
       {"envkey", ""},
       "a",
       default_endpoint},
      {{"listen", "3000", "--api-key", "a", "--api-key", "b"},
       {},
       "b",
       default_endpoint},
      // A trailing "--api-key" changes nothing.
      {{"listen", "3000", "--api-key"},
       {"envkey", ""},
       "envkey",
       default_endpoint},
      {{"listen", "3000", "--api-key", "a", "--api-key"},
       {},
       "a",
       default_endpoint},
      // The taken value is scanned too.
      {{"listen", "3000", "--api-key", "--api-key", "c"},
       {},
       "c",
       default_endpoint},
      {{"listen", "3000", "extra", "--api-key", "a"},
       {},
       "a",
       default_endpoint},
      // "--api-key=KEY" counts as "--api-key KEY", in the same scan.
      {{"listen", "3000", "--api-key=a"},
       {"envkey", ""},
       "a",
       default_endpoint},
      {{"listen", "3000", "--api-key=a=b"}, {}, "a=b", default_endpoint},
      {{"listen", "3000", "--api-key=a", "--api-key", "b"},
       {},
       "b",
       default_endpoint},
      {{"listen", "3000", "--api-key", "a", "--api-key=b"},
       {},
       "b",
       default_endpoint},
      {{"listen", "3000", "--api-key=a", "--api-key"},
       {},
       "a",
       default_endpoint},
      {{"listen", "3000", "--api-key", "--api-key=c"},
       {},
       "c",
       default_endpoint},
      // An empty key, in either form, is an anonymous session.
      {{"listen", "3000", "--api-key="}, {"envkey", ""}, "", default_endpoint},
      {{"listen", "3000", "--api-key", ""},
       {"envkey", ""},
       "",
       default_endpoint},
      // Only the exact option name counts.
      {{"listen", "3000", "--api-keys=a", "--API-KEY=b", "-api-key=c"},
       {"envkey", ""},
       "envkey",
       default_endpoint},
      {{"listen", "3000"},
       {"", "ws://127.0.0.1:9/tunnel"},
       "",
       "ws://127.0.0.1:9/tunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_key + " " + c.want_server);
    const Command command = Parse(c.args, c.env);
    // The listen settings mean something only for this kind, so a mismatch ends the test here, and
    // the later rows are not run.
    ASSERT_EQ(command.kind, Kind::kListen);
    EXPECT_EQ(command.listen.port, 3000);
    EXPECT_EQ(command.listen.api_key, c.want_key);
    EXPECT_EQ(command.listen.server_endpoint, c.want_server);
  }
}

// The options are read first and the variable is consulted only when none was given. "--inspect=0"
// counts as given: it turns the inspector off even when the variable names a port.
TEST(ParseCommand, InspectorFromCommandLineAndEnvironment) {
  using inspect::InspectAddress;
  // What a bare "--inspect" must give, left to the type's own initialisers. The value "1" means
  // this address too, and not port 1.
  const InspectAddress by_default;
  const InspectAddress named{"127.0.0.1", 4747, true};
  // The brackets of "[::1]:4042" only separate the address from the port and are not kept in the
  // host.
  const InspectAddress v6{"::1", 4042, true};
  struct Case {
    std::vector<std::string_view> args;
    std::string env;  // QUORVANEL_INSPECT
    // No value means the inspector is off, either because nothing asked for it or because the
    // deciding value was "0".
    std::optional<InspectAddress> want;
  };
  // A later option replaces an earlier one whole. After "--inspect=4747 --inspect" the result is
  // the default address, not port 4747 carried over.
  const Case cases[] = {
      {{"listen", "3000"}, "", std::nullopt},
      {{"listen", "3000", "--inspect"}, "", by_default},
      {{"listen", "3000", "--inspect=1"}, "", by_default},
      {{"listen", "3000", "--inspect=4747"}, "", named},
      {{"listen", "3000", "--inspect=127.0.0.1:4747"}, "", named},
      {{"listen", "3000", "--inspect=localhost:4041"},
       "",
       InspectAddress{"localhost", 4041, true}},
      {{"listen", "3000", "--inspect=[::1]:4042"}, "", v6},
      {{"listen", "3000", "--inspect=0"}, "", std::nullopt},
      // Any position after the port; the last one wins.
      {{"listen", "3000", "--inspect", "--api-key", "k"}, "", by_default},
      {{"listen", "3000", "extra", "--inspect=4747", "more"}, "", named},
      {{"listen", "3000", "--inspect=4747", "--inspect"}, "", by_default},
      {{"listen", "3000", "--inspect", "--inspect=4747"}, "", named},
      {{"listen", "3000", "--inspect=4747", "--inspect=0"}, "", std::nullopt},
      {{"listen", "3000", "--inspect=0", "--inspect=[::1]:4042"}, "", v6},
      // As with "--api-key", the taken value is scanned too.
      {{"listen", "3000", "--api-key", "--inspect"}, "", by_default},
      // The value needs "=": a separate word is another argument.
      {{"listen", "3000", "--inspect", "4747"}, "", by_default},
      // Only the exact option name counts.
      {{"listen", "3000", "--inspector", "--INSPECT", "-inspect=1"},
       "",
       std::nullopt},
      // The environment, when the command line says nothing.
      {{"listen", "3000"}, "1", by_default},
      {{"listen", "3000"}, "4747", named},
      {{"listen", "3000"}, "[::1]:4042", v6},
      {{"listen", "3000"}, "0", std::nullopt},
      // The command line wins, either way; a bad variable it overrides is
      // not read.
      {{"listen", "3000", "--inspect=0"}, "4747", std::nullopt},
      {{"listen", "3000", "--inspect"}, "4747", by_default},
      {{"listen", "3000", "--inspect=4747"}, "0", named},
      {{"listen", "3000", "--inspect=4747"}, "0.0.0.0:4747", named},
      {{"listen", "3000", "--inspect=0"}, "nonsense", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined + "QUORVANEL_INSPECT=" + c.env);
    // The designated initialiser sets this one variable and leaves the other members of the
    // environment at their defaults.
    const Command command = Parse(c.args, {.inspect = c.env});
    // The streamed error shows why a row was refused when it should have been accepted.
    ASSERT_EQ(command.kind, Kind::kListen) << command.error;
    EXPECT_EQ(command.listen.port, 3000);
    // Two optionals are equal when both are empty or when both hold equal addresses, so this
    // checks on or off as well as the address.
    EXPECT_EQ(command.listen.inspect, c.want);
  }
}

// A token is checked for length and for its characters, but only when the inspector is on. With it
// off, even the five-character "short" passes unnoticed and the kept token is empty.
TEST(ParseCommand, InspectorTokenFromTheEnvironment) {
  const std::string too_short =
      "Invalid inspector token in QUORVANEL_INSPECT_TOKEN: it must have at "
      "least 16 characters";
  const std::string bad_characters =
      "Invalid inspector token in QUORVANEL_INSPECT_TOKEN: use only letters, "
      "digits and - . _ ~";
  struct Case {
    std::vector<std::string_view> args;
    std::string token;  // QUORVANEL_INSPECT_TOKEN
    std::string want;   // the token kept, or the error
    bool is_error = false;
  };
  // The limits are tested from both sides: 16 characters pass and "0123456789abcde", with 15, does
  // not. The rows with a space and with "&x=1" are 17 and 20 characters long, so it is their
  // characters and not their length that fail.
  const Case cases[] = {
      {{"listen", "3000", "--inspect"}, "", ""},
      {{"listen", "3000", "--inspect"}, "0123456789abcdef", "0123456789abcdef"},
      {{"listen", "3000", "--inspect"}, "A-b.C_d~0123456789", "A-b.C_d~0123456789"},
      {{"listen", "3000", "--inspect"}, "0123456789abcde", too_short, true},
      {{"listen", "3000", "--inspect"}, "0123456789 abcdef", bad_characters,
       true},
      {{"listen", "3000", "--inspect"}, "0123456789abcdef&x=1", bad_characters,
       true},
      // Read only where it would be used.
      {{"listen", "3000"}, "short", ""},
      {{"listen", "3000", "--inspect=0"}, "short", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("QUORVANEL_INSPECT_TOKEN=" + c.token);
    const Command command = Parse(c.args, {.inspect_token = c.token});
    // `want` changes meaning here: it is the error for a refused token, otherwise the token
    // itself.
    if (c.is_error) {
      EXPECT_EQ(command.kind, Kind::kUsageError);
      EXPECT_EQ(command.error, c.want);
    } else {
      ASSERT_EQ(command.kind, Kind::kListen) << command.error;
      EXPECT_EQ(command.listen.inspect_token, c.want);
    }
  }
}

// The message depends on what is wrong. A host other than the loopback ones gets the loopback
// line, a number out of range gets the range line, and anything that reads as neither gets the
// list of accepted forms.
TEST(ParseCommand, UnreadableInspectorValuesAreUsageErrors) {
  const std::string loopback_only =
      "ADDR must be 127.0.0.1, localhost or [::1] (the inspector listens on "
      "loopback only)";
  const std::string accepted =
      "use 1 (the default), PORT, or ADDR:PORT with ADDR 127.0.0.1, "
      "localhost or [::1]";
  const std::string range = "the port must be 1 to 65535";
  struct Case {
    std::vector<std::string_view> args;
    std::string env;  // QUORVANEL_INSPECT
    std::string error;
  };
  // "70000" is a number, so it is a range error, while "yes" gets the accepted forms.
  // "localhost:0" is a range error too, although a bare "0" is valid and means off: zero has that
  // meaning only when it stands alone. A bad option is an error even when the variable holds a
  // good value, as in the row with "4747"; there is no falling back.
  const Case cases[] = {
      {{"listen", "3000", "--inspect=0.0.0.0:4747"},
       "",
       "Invalid inspector address \"0.0.0.0:4747\": " + loopback_only},
      {{"listen", "3000", "--inspect=example.com:80"},
       "",
       "Invalid inspector address \"example.com:80\": " + loopback_only},
      {{"listen", "3000", "--inspect=70000"},
       "",
       "Invalid inspector address \"70000\": " + range},
      {{"listen", "3000", "--inspect=yes"},
       "",
       "Invalid inspector address \"yes\": " + accepted},
      {{"listen", "3000", "--inspect="},
       "",
       "Invalid inspector address \"\": " + accepted},
      // Every value is read: a later good one does not hide a bad one.
      {{"listen", "3000", "--inspect=yes", "--inspect=4747"},
       "",
       "Invalid inspector address \"yes\": " + accepted},
      {{"listen", "3000", "--api-key=k", "--inspect=0.0.0.0:4747"},
       "4747",
       "Invalid inspector address \"0.0.0.0:4747\": " + loopback_only},
      // The variable, named in the line.
      {{"listen", "3000"},
       "0.0.0.0:4747",
       "Invalid inspector address \"0.0.0.0:4747\" in QUORVANEL_INSPECT: " +
           loopback_only},
      {{"listen", "3000"},
       "on",
       "Invalid inspector address \"on\" in QUORVANEL_INSPECT: " + accepted},
      {{"listen", "3000", "--api-key", "k"},
       "localhost:0",
       "Invalid inspector address \"localhost:0\" in QUORVANEL_INSPECT: " +
           range},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined + "QUORVANEL_INSPECT=" + c.env);
    const Command command = Parse(c.args, {.inspect = c.env});
    EXPECT_EQ(command.kind, Kind::kUsageError);
    EXPECT_EQ(command.error, c.error);
    EXPECT_FALSE(command.help_after_error);
  }
}

// The comparison is exact, so spaces, blank lines and escape sequences all count. The version
// number is written out in both the help and the version line, and the two must change together.
TEST(Help, ByteForByte) {
  const std::string web(build_config::kWebHost);
  // The "\x1b[1m" and "\x1b[0m" sequences turn bold on and off in a terminal. Neighbouring
  // literals are merged before the + is applied, so the web host lands between two finished pieces
  // of text.
  const std::string want =
      "\n"
      "  getquorvanel v1.0.5\n"
      "\n"
      "  \x1b[1mUSAGE\x1b[0m\n"
      "    npx getquorvanel listen <port> [options]\n"
      "\n"
      "  \x1b[1mCOMMANDS\x1b[0m\n"
      "    listen <port>    Forward webhooks to localhost:<port>\n"
      "\n"
      "  \x1b[1mOPTIONS\x1b[0m\n"
      "    --api-key <key>  Your Quorvanel API key (or set QUORVANEL_API_KEY)\n"
      "    --version        Show version\n"
      "    --help           Show this help\n"
      "\n"
      "  \x1b[1mEXAMPLES\x1b[0m\n"
      "    npx getquorvanel listen 3000\n"
      "    npx getquorvanel listen 8080 --api-key qv_live_xxxxxxxxxxxxxxxx\n"
      "    QUORVANEL_API_KEY=qv_live_xxxxxxxxxxxxxxxx npx getquorvanel listen "
      "3000\n"
      "\n"
      "  \x1b[1mGET YOUR API KEY\x1b[0m\n"
      "    https://" +
      web +
      "/settings\n"
      "\n";
  // The palette is passed in, so the expected escapes do not depend on where the output of the
  // test goes.
  EXPECT_EQ(FormatHelp(display::Palette::Ansi()), want);
  EXPECT_EQ(FormatVersion(), "getquorvanel v1.0.5\n");
}

// Blanking follows the same one-word-at-a-time scan as parsing. The word at index 4 is the value
// of the option at index 3 and is also an option itself, so it must be wiped and still cause
// "qv_secret" at index 5 to be wiped.
TEST(HideApiKeyArguments, OverwritesEveryValueAndNothingElse) {
  std::string words[] = {"getquorvanel", "listen",    "3000", "--api-key",
                         "--api-key",    "qv_secret", "-x"};
  // Writable pointers into `words`, as the function changes the characters in place. There is no
  // closing null pointer as in a real argv, so the count alone marks the end.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  HideApiKeyArguments(static_cast<int>(argv.size()), argv.data());
  // The first option's value was "--api-key" itself; the second's the key.
  EXPECT_STREQ(argv[3], "--api-key");
  // An overwritten value reads as an empty C string, because its first byte is now zero.
  EXPECT_STREQ(argv[4], "");
  EXPECT_STREQ(argv[5], "");
  // The C string checks stop at the first zero byte. Comparing the std::string, whose size is
  // still 9, shows that each of the nine characters of "qv_secret" was overwritten.
  EXPECT_EQ(words[5], std::string(9, '\0'));
  EXPECT_STREQ(argv[6], "-x");
  EXPECT_STREQ(argv[2], "3000");
}

// In the one-word form the name and "=" stay and only the key after them is wiped, each byte
// becoming zero so that the word keeps its length.
TEST(HideApiKeyArguments, BlanksTheKeyOfTheEqualsForm) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> words;  // after the program name
    std::vector<std::string> want;   // the same bytes once blanked
  };
  // The s suffix keeps the embedded zero bytes; a plain literal would be cut at the first one. In
  // "--api-key --api-key=k x" the second word is a value, so its 11 characters go, and "x" stays
  // because that word is not the two-word option. In "--api-key=--api-key k" the 9 characters
  // after "=" go and "k" stays for the same reason.
  const Case cases[] = {
      {{"listen", "3000", "--api-key=qv_secret"},
       {"listen", "3000", "--api-key=\0\0\0\0\0\0\0\0\0"s}},
      {{"--api-key=", "--api-key"}, {"--api-key=", "--api-key"}},
      // The two-word form's value blanked whole, even when it reads like
      // the other form.
      {{"--api-key", "--api-key=k", "x"},
       {"--api-key", "\0\0\0\0\0\0\0\0\0\0\0"s, "x"}},
      {{"--api-key=--api-key", "k"}, {"--api-key=\0\0\0\0\0\0\0\0\0"s, "k"}},
      {{"--api-keys=k", "-api-key=k"}, {"--api-keys=k", "-api-key=k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    // A copy, because the call overwrites the words and the table is const.
    std::vector<std::string> words = c.words;
    std::string program = "getquorvanel";
    std::vector<char*> argv = {program.data()};
    // The pointers are taken once `words` is complete. Adding a word later could move the strings
    // and leave these pointers dangling.
    for (auto& word : words) argv.push_back(word.data());
    HideApiKeyArguments(static_cast<int>(argv.size()), argv.data());
    // The program name at index 0 must come through unchanged.
    EXPECT_EQ(program, "getquorvanel");
    // std::string equality compares sizes and zero bytes too, so a word that was shortened or only
    // partly wiped would fail.
    EXPECT_EQ(words, c.want);
  }
}

// Three things must hold together: a key that is not empty, the ws scheme in any letter case, and
// a host that is not this machine. Changing one of them gives false, and so does an endpoint that
// cannot be read as a URL.
TEST(SendsKeyUnencrypted, OnlyAKeyOverPlainWebSocketToAnotherMachine) {
  struct Case {
    std::string key, server;
    bool want;
  };
  const Case cases[] = {
      {"k", "ws://relay.example/tunnel", true},
      {"k", "WS://relay.example:8080/tunnel", true},
      {"k", "wss://relay.example/tunnel", false},
      {"k", "ws://127.0.0.1:8787/tunnel", false},
      {"k", "ws://localhost:8787/tunnel", false},
      {"k", "ws://[::1]:8787/tunnel", false},
      {"", "ws://relay.example/tunnel", false},
      {"k", "not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.server);
    // The port stays at 3000 in each row, so only the key and the server vary.
    EXPECT_EQ(SendsKeyUnencrypted({3000, c.key, c.server}), c.want);
  }
}

// Help and version are settled first, then the format, then the command and its port. That order
// lets a bad port be reported as JSON when JSON was asked for, while a bad format, which leaves no
// usable choice, is itself reported as text.
TEST(ParseCommand, OutputFormat) {
  using display::Format;
  struct Case {
    std::vector<std::string_view> args;
    std::string env;  // QUORVANEL_FORMAT
    Kind kind;
    // Checked for errors as well as for listening, since a usage error carries a format of its
    // own.
    Format format;
    std::string error = "";
  };
  // The last valid format wins, but a bad value is an error wherever it stands: "--format=xml
  // --format=json" fails on "xml". A trailing "--format" has no value and so does not count as
  // naming one, which leaves the variable's "json" in force. Values are case-sensitive, so "JSON"
  // is refused.
  const Case cases[] = {
      {{"listen", "3000"}, "", Kind::kListen, Format::kText},
      {{"listen", "3000", "--format", "json"},
       "",
       Kind::kListen,
       Format::kJson},
      {{"listen", "3000", "--format=json"}, "", Kind::kListen, Format::kJson},
      {{"listen", "3000", "--format=text"}, "", Kind::kListen, Format::kText},
      {{"listen", "3000", "--api-key", "k", "--format", "json", "--inspect"},
       "",
       Kind::kListen,
       Format::kJson},
      // The variable, when the command line names no format; empty is unset.
      {{"listen", "3000"}, "json", Kind::kListen, Format::kJson},
      {{"listen", "3000"}, "text", Kind::kListen, Format::kText},
      // The command line wins, and the variable is then not read.
      {{"listen", "3000", "--format", "text"},
       "json",
       Kind::kListen,
       Format::kText},
      {{"listen", "3000", "--format=json"},
       "yaml",
       Kind::kListen,
       Format::kJson},
      // The last one counts; a trailing "--format" changes nothing.
      {{"listen", "3000", "--format=json", "--format", "text"},
       "",
       Kind::kListen,
       Format::kText},
      {{"listen", "3000", "--format"}, "json", Kind::kListen, Format::kJson},
      // Any other value, in any position, is a usage error, said as text.
      {{"listen", "3000", "--format", "xml"},
       "json",
       Kind::kUsageError,
       Format::kText,
       "Invalid format: xml"},
      {{"listen", "3000", "--format=JSON"},
       "",
       Kind::kUsageError,
       Format::kText,
       "Invalid format: JSON"},
      {{"listen", "3000", "--format="},
       "",
       Kind::kUsageError,
       Format::kText,
       "Invalid format: "},
      {{"listen", "3000", "--format=xml", "--format=json"},
       "",
       Kind::kUsageError,
       Format::kText,
       "Invalid format: xml"},
      {{"listen", "3000"},
       "yaml",
       Kind::kUsageError,
       Format::kText,
       "Invalid format: yaml in QUORVANEL_FORMAT"},
      // The format is read first, so that other usage errors follow it.
      {{"listen", "3000x", "--format", "json"},
       "",
       Kind::kUsageError,
       Format::kJson,
       "Invalid port: 3000x"},
      {{"listen"},
       "json",
       Kind::kUsageError,
       Format::kJson,
       "Please specify a port: getquorvanel listen 3000"},
      {{"serve", "--format=json"},
       "",
       Kind::kUsageError,
       Format::kJson,
       "Unknown command: serve"},
      {{"listen", "--format", "json", "3000"},
       "",
       Kind::kUsageError,
       Format::kJson,
       "Invalid port: --format"},
      // Help and version are text, whatever is asked.
      {{"--help", "--format", "xml"}, "", Kind::kHelp, Format::kText},
      {{"-v"}, "json", Kind::kVersion, Format::kText},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined + "QUORVANEL_FORMAT=" + c.env);
    const Command command = Parse(c.args, {.format = c.env});
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.format, c.format);
    EXPECT_EQ(command.error, c.error);
  }
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

// What the local server settings came to, in one comparable value.
struct LocalSettings {
  // These defaults are what a plain "listen 3000" must give, so a row names only what differs.
  // Designated initialisers must follow the order of declaration, so moving a member here breaks
  // rows that name several.
  std::string host = "localhost";
  bool https = false;
  bool keep_content_type = false;
  std::string ca;
  bool insecure = false;
  // Compares member by member, so a setting that changed without being expected fails the row as
  // well.
  bool operator==(const LocalSettings&) const = default;
};

// Filled by position, so the order must match the members of LocalSettings. Swapping the two
// neighbouring bools would still compile and would mix up https and the content type.
LocalSettings LocalOf(const ListenSettings& listen) {
  return {listen.local_host, listen.local_https, listen.keep_content_type,
          listen.local_ca, listen.local_insecure};
}

// Options win over variables, and the last of a repeated option counts. A switch variable accepts
// "1" or "true" for on and "0" or "false" for off. A CA file from the environment is dropped
// quietly when https is off or the check is skipped, so it can stay set for runs that do not need
// it.
TEST(ParseCommand, LocalServerSwitchesAndVariables) {
  struct Case {
    std::vector<std::string_view> args;
    // Rows that name several variables must keep to the order in which Environment declares them,
    // as the language requires of designated initialisers.
    Environment env;
    LocalSettings want;
  };
  // "[::1]" loses its brackets and is kept as "::1". With "ca.pem" in the variable, "--local-https
  // --local-ca mine.pem" keeps "mine.pem", while "--local-https --local-insecure" leaves the CA
  // empty.
  const Case cases[] = {
      {{"listen", "3000"}, {}, {}},
      {{"listen", "3000", "--local-https"}, {}, {.https = true}},
      {{"listen", "3000", "--local-https", "--local-ca", "ca.pem"},
       {},
       {.https = true, .ca = "ca.pem"}},
      {{"listen", "3000", "--local-ca=dev ca.pem", "--local-https"},
       {},
       {.https = true, .ca = "dev ca.pem"}},
      {{"listen", "3000", "--local-https", "--local-insecure"},
       {},
       {.https = true, .insecure = true}},
      {{"listen", "3000", "--local-host", "app"}, {}, {.host = "app"}},
      {{"listen", "3000", "--local-host=127.0.0.2"}, {}, {.host = "127.0.0.2"}},
      {{"listen", "3000", "--local-host=[::1]"}, {}, {.host = "::1"}},
      {{"listen", "3000", "--local-host", "a", "--local-host", "b"},
       {},
       {.host = "b"}},
      {{"listen", "3000", "--keep-content-type"},
       {},
       {.keep_content_type = true}},
      // The variables, when the command line says nothing.
      {{"listen", "3000"},
       {.local_https = "1", .local_ca = "ca.pem", .local_host = "app",
        .keep_content_type = "1"},
       {.host = "app", .https = true, .keep_content_type = true,
        .ca = "ca.pem"}},
      {{"listen", "3000"},
       {.local_https = "true", .keep_content_type = "false"},
       {.https = true}},
      {{"listen", "3000"}, {.local_https = "0"}, {}},
      // A CA in the environment is unused without https, and the command
      // line's wins over it; the skipped check leaves it unused too.
      {{"listen", "3000"}, {.local_ca = "ca.pem"}, {}},
      {{"listen", "3000", "--local-https", "--local-ca", "mine.pem"},
       {.local_ca = "ca.pem"},
       {.https = true, .ca = "mine.pem"}},
      {{"listen", "3000", "--local-https", "--local-insecure"},
       {.local_ca = "ca.pem"},
       {.https = true, .insecure = true}},
      {{"listen", "3000", "--local-host", "web"},
       {.local_host = "app"},
       {.host = "web"}},
      // Only the exact names count.
      {{"listen", "3000", "--local-HTTPS", "--local-hosts=x", "-local-https"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    const Command command = Parse(c.args, c.env);
    // A refused row stops the test here with its error shown, before settings that would mean
    // nothing are compared.
    ASSERT_EQ(command.kind, Kind::kListen) << command.error;
    EXPECT_EQ(LocalOf(command.listen), c.want);
  }
}

// Unlike a trailing "--api-key" or "--format", a trailing "--local-host" or "--local-ca" is an
// error. Options that cannot work together are refused too, where the same CA file set by a
// variable would just go unused.
TEST(ParseCommand, BadLocalServerValuesAreUsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    Environment env;
    std::string error;
  };
  // The host may not carry a port, path, user name or space, so "[::1]:3000" fails although
  // "[::1]" alone is accepted. For a host from the environment the variable's name comes at the
  // very end, after the advice. An empty "--local-ca=" asks for a file, while the option with
  // nothing after it asks for a value.
  const Case cases[] = {
      {{"listen", "3000", "--local-host"},
       {},
       "Please give a value after --local-host"},
      {{"listen", "3000", "--local-https", "--local-ca"},
       {},
       "Please give a value after --local-ca"},
      {{"listen", "3000", "--local-host="},
       {},
       "Invalid local host \"\": it is empty"},
      {{"listen", "3000", "--local-host", "app:3000"},
       {},
       "Invalid local host \"app:3000\": give a name or an address only (the "
       "port is the one to listen on), such as app or 127.0.0.2"},
      {{"listen", "3000", "--local-host", "evil.test/path"},
       {},
       "Invalid local host \"evil.test/path\": give a name or an address only "
       "(the port is the one to listen on), such as app or 127.0.0.2"},
      {{"listen", "3000", "--local-host", "user@app"},
       {},
       "Invalid local host \"user@app\": give a name or an address only (the "
       "port is the one to listen on), such as app or 127.0.0.2"},
      {{"listen", "3000", "--local-host", "[::1]:3000"},
       {},
       "Invalid local host \"[::1]:3000\": give a name or an address only "
       "(the port is the one to listen on), such as app or 127.0.0.2"},
      {{"listen", "3000"},
       {.local_host = "a b"},
       "Invalid local host \"a b\": give a name or an address only (the port "
       "is the one to listen on), such as app or 127.0.0.2 in "
       "QUORVANEL_LOCAL_HOST"},
      {{"listen", "3000", "--local-ca", "ca.pem"},
       {},
       "--local-ca needs --local-https"},
      {{"listen", "3000", "--local-insecure"},
       {},
       "--local-insecure needs --local-https"},
      {{"listen", "3000", "--local-https", "--local-ca=ca.pem",
        "--local-insecure"},
       {},
       "--local-ca and --local-insecure contradict each other: give one"},
      {{"listen", "3000", "--local-https", "--local-ca="},
       {},
       "Please give a file after --local-ca"},
      {{"listen", "3000"},
       {.local_https = "yes"},
       "Invalid QUORVANEL_LOCAL_HTTPS \"yes\": use 1 or 0"},
      {{"listen", "3000"},
       {.keep_content_type = "on"},
       "Invalid QUORVANEL_KEEP_CONTENT_TYPE \"on\": use 1 or 0"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    const Command command = Parse(c.args, c.env);
    EXPECT_EQ(command.kind, Kind::kUsageError);
    // The text is compared in full, so rewording a message means changing its row here as well.
    EXPECT_EQ(command.error, c.error);
  }
}

}  // namespace
}  // namespace qv::cli
