// The public access to the pixels of image handles.
#include "tessaron/image_access.h"

#include "image/image_table.h"

namespace tessaron {
namespace {

ImagePixels PixelsOf(ImageClass& image) {
  // No pixels are copied: the pointer is the image's own buffer, so the view dies when the image
  // is destroyed or initialised again.
  return {image.m_pBits, image.m_nWidth, image.m_nHeight, image.m_nStride, image.IsGray() ? 8 : 24};
}

}  // namespace

struct ImageHold::Owned {
  std::unique_ptr<ImageClass> image;
};

// Defaulted here rather than in the header because destroying owned_ needs Owned complete.
ImageHold::ImageHold() = default;
ImageHold::~ImageHold() = default;
ImageHold::ImageHold(ImageHold&&) noexcept = default;
ImageHold& ImageHold::operator=(ImageHold&&) noexcept = default;

bool GetImagePixels(LONG handle, ImagePixels* out) {
  ImageClass* image = ImageTable::instance().Find(handle);
  // On failure *out is left untouched.
  if (!image || !out) return false;
  *out = PixelsOf(*image);
  return true;
}

ImageHold TakeImage(LONG handle) {
  ImageHold hold;
  std::unique_ptr<ImageClass> image = ImageTable::instance().Take(handle);
  if (!image) return hold;
  // Must precede the move below, which empties the local pointer; the buffer address stays valid
  // because only ownership changes hands.
  hold.pixels_ = PixelsOf(*image);
  hold.owned_ = std::make_unique<ImageHold::Owned>();
  hold.owned_->image = std::move(image);
  return hold;
}

size_t LiveImageCount() { return ImageTable::instance().Count(); }

}  // namespace tessaron
