// Drawing an image into the control's surface, as the engines' Draw routines do.
#pragma once

#include "image/image_class.h"
#include "tessaron/surface.h"

namespace tessaron {

// Nothing for a null image (handle 0) or one without pixels. Scaled: the whole image stretched into
// displayRect with the smooth (halftone) scale; otherwise drawn at (0, 0) at its own size. Gray images
// go through their palette. Does not take surface.lock(): a caller that shares the surface with another
// painting thread holds it.
void DrawImage(Surface& surface, const ImageClass* image, const RECT& displayRect, BOOL scaled);

}  // namespace tessaron
