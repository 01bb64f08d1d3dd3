/*
 * Passes the whole image to the surface in a single stretchDIBits call.
 */
#include "image/draw_image.h"

namespace tessaron {

void DrawImage(Surface& surface, const ImageClass* image, const RECT& displayRect, BOOL scaled) {
  if (image == nullptr || image->m_pBits == nullptr || image->m_pInfo == nullptr) return;
  const RECT source{0, 0, image->m_nWidth, image->m_nHeight};
  // Unscaled, both rectangles are equal, giving a one-to-one copy that ignores displayRect.
  const RECT dest = scaled ? displayRect : source;
  surface.stretchDIBits(dest, source, image->m_pBits, image->m_pInfo,
                        scaled ? StretchMode::Halftone : StretchMode::ColorOnColor);
}

}  // namespace tessaron
