// Runs the built binary for the answers that end the program at once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/args.h"
#include "display/palette.h"
#include "display/printer.h"
#include "support/child_process.h"

namespace qv {
namespace {

using testing_support::RunToEnd;

// Removed from the child's environment so that the shell running the tests cannot change an
// answer. Some rows set QUORVANEL_INSPECT, QUORVANEL_INSPECT_TOKEN or QUORVANEL_LOCAL_CA although
// they are listed here, and expect the client to see them, so what a row sets has to win over this
// list.
const std::vector<std::string> kNoColorUnset = {
    "NO_COLOR", "QUORVANEL_API_KEY", "QUORVANEL_SERVER", "QUORVANEL_INSPECT",
    "QUORVANEL_INSPECT_TOKEN", "QUORVANEL_LOCAL_HTTPS", "QUORVANEL_LOCAL_CA",
    "QUORVANEL_LOCAL_HOST", "QUORVANEL_KEEP_CONTENT_TYPE"};

TEST(CliBinary, AnswersAndExitStatus) {
  // The output is captured, not shown on a terminal, and is still expected in colour: with
  // NO_COLOR unset the client uses the ANSI palette.
  const std::string help = cli::FormatHelp(display::Palette::Ansi());
  const auto error = [](const std::string& msg) {
    return display::FormatError(display::Palette::Ansi(), msg);
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
    std::map<std::string, std::string> env = {};
  };
  // The rows also fix which problem is reported first. The word right after "listen" is taken as
  // the port, so "--api-key k 3000" complains of "--api-key" and not of a missing port, and "-h"
  // ahead of a full listen command still gives the help. An inspector address from the environment
  // is named with its variable, one from the command line is not.
  const Case cases[] = {
      {{}, 0, help},
      {{"--help"}, 0, help},
      {{"-h", "listen", "3000"}, 0, help},
      {{"--version"}, 0, "getquorvanel v1.0.5\n"},
      {{"-v", "anything"}, 0, "getquorvanel v1.0.5\n"},
      {{"serve"}, 1, error("Unknown command: serve") + help},
      {{"listen"}, 1, error("Please specify a port: getquorvanel listen 3000")},
      {{"listen", "3000x"}, 1, error("Invalid port: 3000x")},
      {{"listen", "--api-key", "k", "3000"},
       1,
       error("Invalid port: --api-key")},
      {{"listen", "3000", "--inspect=0.0.0.0:4747"},
       1,
       error("Invalid inspector address \"0.0.0.0:4747\": ADDR must be "
             "127.0.0.1, localhost or [::1] (the inspector listens on "
             "loopback only)")},
      {{"listen", "3000", "--inspect=on"},
       1,
       error("Invalid inspector address \"on\": use 1 (the default), PORT, "
             "or ADDR:PORT with ADDR 127.0.0.1, localhost or [::1]")},
      {{"listen", "3000"},
       1,
       error("Invalid inspector address \"on\" in QUORVANEL_INSPECT: use 1 "
             "(the default), PORT, or ADDR:PORT with ADDR 127.0.0.1, "
             "localhost or [::1]"),
       {{"QUORVANEL_INSPECT", "on"}}},
      {{"listen", "3000", "--inspect"},
       1,
       error("Invalid inspector token in QUORVANEL_INSPECT_TOKEN: it must "
             "have at least 16 characters"),
       {{"QUORVANEL_INSPECT_TOKEN", "too-short"}}},
      // The CA file is read before anything connects.
      {{"listen", "3000", "--local-https", "--local-ca", "no-such-ca.pem"},
       1,
       error("Cannot use the CA file \"no-such-ca.pem\": No such file or "
             "directory")},
      {{"listen", "3000", "--local-https"},
       1,
       error("Cannot use the CA file \"no-such-ca.pem\": No such file or "
             "directory"),
       {{"QUORVANEL_LOCAL_CA", "no-such-ca.pem"}}},
      {{"listen", "3000", "--local-host="},
       1,
       error("Invalid local host \"\": it is empty")},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A row that fails is named by its arguments, and the EXPECT checks let the remaining rows
    // run.
    const auto result =
        RunToEnd(QUORVANEL_BINARY, c.args, c.env, kNoColorUnset);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(CliBinary, NoColorRemovesEveryEscapeCode) {
  const auto help = RunToEnd(QUORVANEL_BINARY, {"--help"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.output, cli::FormatHelp(display::Palette::Plain()));
  // An unknown command prints both an error and the help, so searching the whole output for the
  // escape byte covers the two formatters in one run.
  const auto usage = RunToEnd(QUORVANEL_BINARY, {"bogus"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(usage.exit_status, 1);
  EXPECT_EQ(usage.output.find('\x1b'), std::string::npos);
  // An empty NO_COLOR does not count.
  const auto empty = RunToEnd(QUORVANEL_BINARY, {"--help"}, {{"NO_COLOR", ""}});
  EXPECT_EQ(empty.output, cli::FormatHelp(display::Palette::Ansi()));
}

}  // namespace
}  // namespace qv
