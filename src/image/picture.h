// Building picture objects from images.
#pragma once

#include "image/image_class.h"
#include "tessaron/picture.h"

namespace tessaron {

// A device-dependent bitmap of the image (colour pixels as they are, gray ones through the palette),
// rows turned top-down, in a new picture object. A null Picture when the image has no pixels or
// memory runs out.
Picture PictureFromImage(const ImageClass& image);

}  // namespace tessaron
