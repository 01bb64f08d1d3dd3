// A host that includes C libraries' headers before the control's: libjpeg's, and TRUE and FALSE defined
// as GLib defines them. Every public header compiles after them, and the truth values keep their meaning.
// <jpeglib.h> needs size_t and FILE declared before it: the order is kept as it stands.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#undef TRUE
#undef FALSE
#define FALSE (0)
#define TRUE (!FALSE)

// Every installed public header (the list is made from the installed folder).
#include "all_tessaron_headers.h"

int main() {
  tessaron::HeadlessServices host;
  tessaron::CTessaronCtrl ctrl(host, 64, 48);
  ctrl.SetMode(1);  // Sequence mode: nothing to connect
  const tessaron::BOOL yes = TRUE, no = FALSE;
  const boolean jpegYes = TRUE;  // libjpeg's own type beside ours
  if (yes != 1 || no != 0 || jpegYes != 1) return 1;
  ctrl.SetErrorMessages(tessaron::VARIANT_FALSE);
  if (ctrl.GetLastErrorNum() != 0 || !ctrl.GetLastErrorDetail().empty()) return 1;
  std::puts("public headers after <jpeglib.h> and GLib-style TRUE/FALSE: fine");
  return 0;
}
