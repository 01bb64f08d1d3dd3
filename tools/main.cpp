#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "verbose.h"

namespace cli = tessaron::cli;

namespace {

// Build-time outputs: `tessaron --man [COMMAND]`, `tessaron --bash-completion` and `tessaron --commands`
// print the man pages, the completion script and the command names, made from the same Specs as --help.
int printMan(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(cli::MainManPage().c_str(), stdout);
    return cli::kExitOk;
  }
  const cli::Command* c = cli::findCommand(argv[2]);
  if (!c) {
    std::fprintf(stderr, "tessaron: unknown command '%s'\n", argv[2]);
    return cli::kExitUsage;
  }
  std::fputs(cli::ManPage(c->spec).c_str(), stdout);
  return cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(cli::MainHelpText().c_str(), stderr);
    return cli::kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    if (first == "help" && argc > 2) {
      const cli::Command* c = cli::findCommand(argv[2]);
      if (c) {
        std::fputs(cli::HelpText(c->spec).c_str(), stdout);
        return cli::kExitOk;
      }
      std::fprintf(stderr, "tessaron: unknown command '%s' (see tessaron --help)\n", argv[2]);
      return cli::kExitUsage;
    }
    std::fputs(cli::MainHelpText().c_str(), stdout);
    return cli::kExitOk;
  }
  if (first == "--version" || first == "-V") {
    std::fputs(cli::VersionText().c_str(), stdout);
    return cli::kExitOk;
  }
  if (first == "--man") return printMan(argc, argv);
  if (first == "--commands") {
    for (const auto& c : cli::commands()) std::printf("%s\n", c.spec.name.c_str());
    return cli::kExitOk;
  }
  if (first == "--bash-completion") {
    std::fputs(cli::BashCompletion().c_str(), stdout);
    return cli::kExitOk;
  }
  const cli::Command* c = cli::findCommand(first);
  if (!c) {
    std::vector<std::string> names;
    for (const auto& k : cli::commands()) names.push_back(k.spec.name);
    const std::string near = cli::Suggest(first, names);
    if (!near.empty())
      std::fprintf(stderr, "tessaron: unknown command '%s' (did you mean %s? see tessaron --help)\n", argv[1],
                   near.c_str());
    else
      std::fprintf(stderr, "tessaron: unknown command '%s' (see tessaron --help)\n", argv[1]);
    return cli::kExitUsage;
  }
  cli::Args args;
  const int parsed = cli::Parse(c->spec, argc - 1, argv + 1, &args);
  if (parsed >= 0) return parsed;
  // -v: this process's trace lines, from the trace log, on standard error while the command runs.
  cli::TraceEcho echo;
  if (args.has("--verbose") && c->spec.name != "trace") echo.start(args);
  return c->run(args);
}
