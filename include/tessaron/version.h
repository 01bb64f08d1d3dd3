// The library's version. These three numbers are the one place the version is kept: the build reads
// them for the package version, the shared library's soname (libtessaron.so.MAJOR) and the CMake and
// pkg-config files.
#pragma once

#include "tessaron/export.h"

#define TESSARON_VERSION_MAJOR 1
#define TESSARON_VERSION_MINOR 0
#define TESSARON_VERSION_PATCH 0
#define TESSARON_VERSION_STRING "1.0.0"

namespace tessaron {

// The version of the library the program runs with ("1.0.0"), which may be newer than the
// TESSARON_VERSION_STRING it was built against.
TESSARON_API const char* LibraryVersion();
TESSARON_API int LibraryVersionMajor();
TESSARON_API int LibraryVersionMinor();
TESSARON_API int LibraryVersionPatch();

}  // namespace tessaron
