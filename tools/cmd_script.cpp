// `tessaron script FILE|-`: drives a control through its dispatch interface, one call per line.
#include <sys/stat.h>
#include <tessaron/dispatch.h>
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "command.h"
#include "script_runner.h"

namespace {

namespace cli = tessaron::cli;

// Has to stay above reg, which copies it during static initialisation; objects of one file are
// initialised in the order they are defined.
const cli::Spec kSpec{
    "script",
    {"FILE", "-"},
    "drive a control through its automation interface, one call per line",
    "Reads the script from FILE, or from standard input for '-', and runs it line by line against one "
    "control through the dispatch table (the interface other hosts use by name). Lines:\n\n"
    "'Member arg, arg...' calls a method or reads a property and prints the result; 'name = Member "
    "arg...' keeps the result in a variable; 'Property = value' sets a property; '#' starts a comment. "
    "Values are whole numbers, decimals, \"strings\" (with \\\" and \\\\), True, False and variable "
    "names; an out argument names the variable that receives it.\n\n"
    "The run stops at the first line the dispatch refuses or whose result is False, and reports the line, "
    "the result and the control's last error. Message boxes are printed on standard error.",
    {},
    {"printf 'Init\\nh = GetColorImageHandle\\nStart\\nCapture h\\nSaveJPEG h, 90, \"f.jpg\"\\nClose\\n' | "
     "tessaron script -"},
    cli::Operand::File,
    "A line that fails ends the run with status 1.",
};

int run(const cli::Args& args) {
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the script file, or - for standard input"
                                                    : "one script file only");
  const std::string path = args.operands()[0];
  std::ifstream file;
  // Points at standard input or at file. The stream is declared outside the branch so that it is
  // still open when the runner reads from it.
  std::istream* in = &std::cin;
  if (path != "-") {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      cli::Error(args, "cannot open %s: %s", path.c_str(), std::strerror(errno));
      return cli::kExitFailed;
    }
    // Opening a directory for reading can succeed and fail only at the first read, which would
    // look like an empty script, so it is refused here by name.
    if (S_ISDIR(st.st_mode)) {
      cli::Error(args, "cannot read %s: %s", path.c_str(), std::strerror(EISDIR));
      return cli::kExitFailed;
    }
    file.open(path);
    // stat needs no read permission on the file itself, so the open can still fail after it.
    if (!file) {
      cli::Error(args, "cannot open %s: %s", path.c_str(), std::strerror(errno));
      return cli::kExitFailed;
    }
    in = &file;
  }
  tessaron::HeadlessServices services;
  services.setEchoMessages(true);
  int status;
  {
    // Each object holds on to the one before it, and the block destroys them in reverse order:
    // runner, dispatch, control. The services, declared outside, outlive the control.
    tessaron::CTessaronCtrl control(services);
    tessaron::TessaronDispatch dispatch(control);
    tessaron::cli::ScriptRunner runner(dispatch, stdout, stderr);
    // The runner's result becomes the exit status of the command; status is declared outside the
    // block to survive it.
    status = runner.run(*in);
  }
  return status;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
