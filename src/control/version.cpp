/*
 * Returns the version macros through functions, so callers get the values compiled in here.
 */
#include "tessaron/version.h"

namespace tessaron {

const char* LibraryVersion() { return TESSARON_VERSION_STRING; }
int LibraryVersionMajor() { return TESSARON_VERSION_MAJOR; }
int LibraryVersionMinor() { return TESSARON_VERSION_MINOR; }
int LibraryVersionPatch() { return TESSARON_VERSION_PATCH; }

}  // namespace tessaron
