// Entry: reads the command line and the environment, then answers help,
// version and usage errors here or hands `listen` to the session loop.
#include <chrono>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/session.h"
#include "display/json_lines.h"
#include "display/json_output.h"
#include "display/printer.h"
#include "display/text_output.h"

namespace cli = qv::cli;
namespace display = qv::display;

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const display::Printer printer(display::Palette::FromEnvironment());
  const cli::Command command =
      cli::ParseCommand(args, cli::Environment::FromProcess());

  const auto usage_error = [&](const std::string& error, bool help_after) {
    if (command.format == display::Format::kJson) {
      display::WriteOut(display::JsonUsageErrorLine(
          std::chrono::system_clock::now(), error));
      return 1;
    }
    printer.Error(error);
    if (help_after) display::WriteOut(cli::FormatHelp(printer.palette()));
    return 1;
  };
  switch (command.kind) {
    case cli::Command::Kind::kHelp:
      display::WriteOut(cli::FormatHelp(printer.palette()));
      return 0;
    case cli::Command::Kind::kVersion:
      display::WriteOut(cli::FormatVersion());
      return 0;
    case cli::Command::Kind::kUsageError:
      return usage_error(command.error, command.help_after_error);
    case cli::Command::Kind::kListen: {
      cli::HideApiKeyArguments(argc,
                               argv);  // `args` is not read after this
      // The CA file is read now, so that a wrong one is said before anything
      // connects.
      auto local_tls = cli::LocalTlsOf(command.listen);
      if (!local_tls) return usage_error(local_tls.error().message(), false);
      if (command.format == display::Format::kJson) {
        return cli::Run(command.listen, std::move(*local_tls),
                        display::JsonOutput())
                   ? 0
                   : 1;
      }
      return cli::Run(command.listen, std::move(*local_tls),
                      display::TextOutput(printer))
                 ? 0
                 : 1;
    }
  }
  return 0;
}
