// `tessaron register`, `tessaron unregister` and `tessaron describe`: the module's registration entry
// points, called in the shared library itself (so that the registry names that library), and the type
// library description.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "tessaron/module.h"

namespace {

using tessaron::HRESULT;

// The library to register: --library PATH, else the one installed beside this program, else the one
// of the build tree this program was built in.
std::string findLibrary(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--library")) return argv[i + 1];
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::string installed = dir + "/../" TESSARON_LIBDIR "/libtessaron.so.1";
    if (::access(installed.c_str(), R_OK) == 0) return installed;
  }
  return TESSARON_BUILD_LIBRARY;
}

int callEntry(int argc, char** argv, const char* entry) {
  std::string path = findLibrary(argc, argv);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "tessaron %s: cannot open %s: %s\n", argv[0], path.c_str(), ::dlerror());
    return 1;
  }
  auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(library, entry));
  if (!fn) {
    std::fprintf(stderr, "tessaron %s: %s has no %s\n", argv[0], path.c_str(), entry);
    return 1;
  }
  HRESULT hr = fn();
  if (hr != tessaron::S_OK) {
    std::fprintf(stderr, "tessaron %s: %s failed: %s\n", argv[0], entry, tessaron::HResultName(hr).c_str());
    return 1;
  }
  std::printf("%s: %s in %s\n", entry, path.c_str(), tessaron::RegistryPath().c_str());
  return 0;
}

int runRegister(int argc, char** argv) { return callEntry(argc, argv, "DllRegisterServer"); }
int runUnregister(int argc, char** argv) { return callEntry(argc, argv, "DllUnregisterServer"); }

int runDescribe(int, char**) {
  std::fputs(tessaron::TypeLibraryDescription().c_str(), stdout);
  return 0;
}

tessaron::cli::RegisterCommand regRegister("register", "[--library PATH]", &runRegister);
tessaron::cli::RegisterCommand regUnregister("unregister", "[--library PATH]", &runUnregister);
tessaron::cli::RegisterCommand regDescribe("describe", "(prints the type library description)", &runDescribe);

}  // namespace
