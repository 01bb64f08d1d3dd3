// `tessaron script FILE|-`: drives a control through its dispatch interface, one call per line.
#include <fstream>
#include <iostream>

#include "command.h"
#include "script_runner.h"
#include "tessaron/dispatch.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace {

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessaron script FILE|-\n");
    return 2;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  if (std::string(argv[1]) != "-") {
    file.open(argv[1]);
    if (!file) {
      std::fprintf(stderr, "tessaron script: cannot open %s\n", argv[1]);
      return 2;
    }
    in = &file;
  }
  tessaron::HeadlessServices services;
  services.setEchoMessages(true);
  int status;
  {
    tessaron::CTessaronCtrl control(services);
    tessaron::TessaronDispatch dispatch(control);
    tessaron::cli::ScriptRunner runner(dispatch, stdout, stderr);
    status = runner.run(*in);
  }
  return status;
}

tessaron::cli::RegisterCommand reg("script", "FILE|-  (one automation call per line)", &run);

}  // namespace
