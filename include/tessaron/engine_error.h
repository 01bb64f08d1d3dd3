// The last error of one of the control's engines (or of a file operation of the library): the number
// and text as the engine's error table has them, and the reason in the user's words with its context.
#pragma once

#include <string>

#include "tessaron/types.h"

namespace tessaron {

struct EngineError {
  LONG number = 0;     // 0: no error recorded
  std::string text;    // "Tessaron (AVI) - Can't open avi file."
  std::string detail;  // "cannot open x.avi: No such file or directory"; "" when the engine knows no more
};

}  // namespace tessaron
