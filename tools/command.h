// Sub-commands of the `tessaron` command-line host. Each cmd_*.cpp registers its command with a static
// RegisterCommand object; main() looks the first argument up.
#pragma once

#include <string>
#include <vector>

namespace tessaron::cli {

// argv[0] is the sub-command's name. Returns the process's exit status.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
  std::string name;
  std::string usage;  // one line: arguments after the name
  CommandFn run;
};

std::vector<Command>& commands();

struct RegisterCommand {
  RegisterCommand(std::string name, std::string usage, CommandFn run) {
    commands().push_back(Command{std::move(name), std::move(usage), run});
  }
};

}  // namespace tessaron::cli
