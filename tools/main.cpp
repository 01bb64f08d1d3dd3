#include <algorithm>
#include <cstdio>
#include <cstring>

#include "command.h"

namespace tessaron::cli {

std::vector<Command>& commands() {
  static std::vector<Command> list;
  return list;
}

}  // namespace tessaron::cli

namespace {

void usage(FILE* out) {
  auto list = tessaron::cli::commands();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::fprintf(out, "usage:\n");
  for (const auto& c : list) std::fprintf(out, "  tessaron %s %s\n", c.name.c_str(), c.usage.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const auto& c : tessaron::cli::commands()) {
    if (c.name == argv[1]) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "tessaron: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
