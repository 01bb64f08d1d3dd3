// `tessaron register`, `tessaron unregister` and `tessaron describe`: the module's registration entry
// points, called in the shared library itself (so that the registry names that library), and the type
// library description.
#include <dlfcn.h>
#include <tessaron/module.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"

namespace {

using tessaron::HRESULT;
namespace cli = tessaron::cli;

// The library to register: --library PATH, else the one installed beside this program, else the one
// of the build tree this program was built in.
std::string findLibrary(const cli::Args& args) {
  // A path given by the user is returned unchecked, so a wrong one shows up as the dlopen error in
  // callEntry.
  if (args.has("--library")) return args.value("--library");
  char self[PATH_MAX];
  // readlink does not end its result with a zero. Asking for one byte less than the buffer holds
  // leaves room for the one added below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    // Cutting at the last slash leaves the program's folder: /usr/bin/tessaron gives /usr/bin, and
    // the library is then looked for under /usr/bin/../ and the library folder set at build time.
    dir = dir.substr(0, dir.rfind('/'));
    std::string installed = dir + "/../" TESSARON_LIBDIR "/libtessaron.so.1";
    if (::access(installed.c_str(), R_OK) == 0) return installed;
  }
  // Reached when the link cannot be read or no readable library is installed; this path is fixed
  // at build time and not tested here.
  return TESSARON_BUILD_LIBRARY;
}

// Shared body of register and unregister. It loads the library, looks the entry point up by name
// and calls it. An unexpected operand is a usage error (status 2); every later failure gives
// status 1.
int callEntry(const cli::Args& args, const char* entry) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  std::string path = findLibrary(args);
  // RTLD_NOW resolves all functions at load time, so a library with missing symbols fails here
  // with a message instead of in the middle of the registration.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    cli::Error(args, "cannot open %s: %s", path.c_str(), ::dlerror());
    return cli::kExitFailed;
  }
  // The cast fixes the signature: the entry must take no arguments and return an HRESULT, which
  // the compiler cannot check.
  auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(library, entry));
  if (!fn) {
    cli::Error(args, "%s has no %s", path.c_str(), entry);
    return cli::kExitFailed;
  }
  HRESULT hr = fn();
  // Only S_OK counts as success; any other code, even a non-error one, is reported as a failure.
  if (hr != tessaron::S_OK) {
    cli::Error(args, "%s failed: %s (registry %s)", entry, tessaron::HResultName(hr).c_str(),
               tessaron::RegistryPath().c_str());
    return cli::kExitFailed;
  }
  std::printf("%s: %s in %s\n", entry, path.c_str(), tessaron::RegistryPath().c_str());
  return 0;
}

// The string serves both as the symbol to look up and as the name in the messages.
int runRegister(const cli::Args& args) { return callEntry(args, "DllRegisterServer"); }
int runUnregister(const cli::Args& args) { return callEntry(args, "DllUnregisterServer"); }

// Loads no library: the text comes from the code this program is linked with, so it has no
// --library option.
int runDescribe(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  std::fputs(tessaron::TypeLibraryDescription().c_str(), stdout);
  return cli::kExitOk;
}

// Copied into both Specs below while static objects are initialised, so it has to stay defined
// above them.
const cli::Option kLibrary{"--library", "", "PATH",
                           "The shared library to call. Default: the libtessaron.so.1 installed beside this "
                           "program (../LIBDIR), else the one of the build tree it was built in."};

cli::RegisterCommand regRegister(
    cli::Spec{"register",
              {"[--library PATH]"},
              "register the control in the per-user registry, so that hosts find it by name",
              "Calls the library's DllRegisterServer entry point, which writes the control's class, its "
              "type library and the library's path into the per-user registry file (in "
              "$XDG_CONFIG_HOME/tessaron, else ~/.config/tessaron; the path is printed). Running it "
              "again rewrites the same entries.",
              {kLibrary},
              {"tessaron register", "tessaron register --library /usr/lib/x86_64-linux-gnu/libtessaron.so.1"},
              cli::Operand::None},
    &runRegister);
cli::RegisterCommand regUnregister(
    cli::Spec{"unregister",
              {"[--library PATH]"},
              "remove the control's entries from the per-user registry",
              "Calls the library's DllUnregisterServer entry point, which removes what register wrote.",
              {kLibrary},
              {"tessaron unregister"},
              cli::Operand::None},
    &runUnregister);
cli::RegisterCommand regDescribe(cli::Spec{"describe",
                                           {""},
                                           "print the type library description (JSON)",
                                           "The control's automation interface as a machine-readable "
                                           "description: its properties, methods with their arguments "
                                           "and dispatch ids, and its events.",
                                           {},
                                           {"tessaron describe > TESSARONLib.json"},
                                           cli::Operand::None},
                                 &runDescribe);

}  // namespace
