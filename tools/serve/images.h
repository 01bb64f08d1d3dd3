// Still pictures of a frame in memory: JPEG (libjpeg-turbo), BMP and PNG, from a 24-bit bottom-up DIB
// as the control's images hold it (rows bottom row first, blue-green-red, padded to 4 bytes).
#pragma once

#include <cstdint>
#include <string>

namespace tessaron::serve {

struct DibView {
  const uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int bitCount = 24;  // 24 colour, 8 gray
};

size_t DibStride(int width, int bitCount);
// Empty when the picture cannot be encoded.
std::string EncodeJpeg(const DibView& dib, int quality);
std::string EncodeBmp(const DibView& dib);
std::string EncodePng(const DibView& dib);

}  // namespace tessaron::serve
