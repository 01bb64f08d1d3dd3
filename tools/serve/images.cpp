/*
 * Encodes a bottom-up picture in memory as a complete JPEG, BMP or PNG file returned in a string.
 * The three encoders refuse null bits and sizes below 1 with an empty string, and take the
 * distance between rows from DibStride. JPEG is left to the library, while BMP and PNG are put
 * together field by field with the small byte writers at the top. A bitCount of 8 means gray; the
 * encoders treat other values as blue-green-red.
 */
#include "images.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace tessaron::serve {

namespace {

// Low byte first, the order of BMP fields: 0x1234 is written as 34 12.
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void PutBig32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}
// The length counts the data alone but the CRC covers type and data, so the two are joined before
// it is computed. The empty IEND chunk still takes 12 bytes.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  PutBig32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// One tjhandle per thread: the library's compressor is not shared between threads.
struct Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

// Rounds a row up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4
// words, so 16 bytes for 15 bytes of pixels.
size_t DibStride(int width, int bitCount) {
  return ((static_cast<size_t>(width) * static_cast<size_t>(bitCount) + 31) / 32) * 4;
}

std::string EncodeJpeg(const DibView& dib, int quality) {
  if (dib.bits == nullptr || dib.width < 1 || dib.height < 1) return {};
  thread_local Compressor compressor;
  if (!compressor.handle) return {};
  // A null pointer makes the library allocate the output, so the bytes are copied into the string
  // and the buffer goes back through tjFree, after a failure too.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool gray = dib.bitCount == 8;
  const int rc = tjCompress2(compressor.handle, dib.bits, dib.width,
                             static_cast<int>(DibStride(dib.width, dib.bitCount)), dib.height,
                             gray ? TJPF_GRAY : TJPF_BGR, &out, &size, gray ? TJSAMP_GRAY : TJSAMP_420,
                             quality, TJFLAG_BOTTOMUP | TJFLAG_FASTDCT);
  std::string jpeg;
  if (rc == 0 && out) jpeg.assign(reinterpret_cast<const char*>(out), size);
  if (out) tjFree(out);
  return jpeg;
}

std::string EncodeBmp(const DibView& dib) {
  if (dib.bits == nullptr || dib.width < 1 || dib.height < 1) return {};
  const size_t stride = DibStride(dib.width, dib.bitCount);
  // Gray needs 256 palette entries of 4 bytes, so its pixels start at 14 + 40 + 1024 = 1078;
  // colour pixels start at 54.
  const uint32_t palette = dib.bitCount == 8 ? 256 * 4 : 0;
  const uint32_t offset = 14 + 40 + palette;
  const size_t pixels = stride * static_cast<size_t>(dib.height);
  std::string s;
  s.reserve(offset + pixels);
  s += "BM";
  Put32(s, static_cast<uint32_t>(offset + pixels));
  Put32(s, 0);
  Put32(s, offset);
  Put32(s, 40);
  Put32(s, static_cast<uint32_t>(dib.width));
  // A positive height declares the bottom row first, which is why the rows can be appended below
  // unchanged, padding included.
  Put32(s, static_cast<uint32_t>(dib.height));
  Put16(s, 1);
  Put16(s, static_cast<uint32_t>(dib.bitCount));
  Put32(s, 0);
  Put32(s, static_cast<uint32_t>(pixels));
  Put32(s, 0);  // no resolution, as the control's SaveBMP writes
  Put32(s, 0);
  Put32(s, dib.bitCount == 8 ? 256 : 0);
  Put32(s, 0);
  for (uint32_t i = 0; i < palette / 4; ++i) {
    for (int k = 0; k < 3; ++k) s += static_cast<char>(i);
    s += '\0';
  }
  s.append(reinterpret_cast<const char*>(dib.bits), pixels);
  return s;
}

std::string EncodePng(const DibView& dib) {
  if (dib.bits == nullptr || dib.width < 1 || dib.height < 1) return {};
  const size_t stride = DibStride(dib.width, dib.bitCount);
  const size_t channels = dib.bitCount == 8 ? 1 : 3;
  const size_t row = static_cast<size_t>(dib.width) * channels;
  std::vector<uint8_t> raw((row + 1) * static_cast<size_t>(dib.height));
  for (int y = 0; y < dib.height; ++y) {
    // PNG wants the top row first, so y = 0 reads the last stored row. Copying just the row's
    // pixels leaves the padding behind.
    const uint8_t* src = dib.bits + stride * static_cast<size_t>(dib.height - 1 - y);
    uint8_t* dst = raw.data() + (row + 1) * static_cast<size_t>(y);
    dst[0] = 0;  // no filter
    if (channels == 1) {
      std::memcpy(dst + 1, src, row);
    } else {
      for (int x = 0; x < dib.width; ++x) {
        dst[1 + x * 3] = src[x * 3 + 2];
        dst[2 + x * 3] = src[x * 3 + 1];
        dst[3 + x * 3] = src[x * 3];
      }
    }
  }
  // compressBound gives the worst case for the buffer; compress2 then replaces packedSize with the
  // real length, to which the string is cut.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, raw.data(),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return {};
  packed.resize(packedSize);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBig32(header, static_cast<uint32_t>(dib.width));
  PutBig32(header, static_cast<uint32_t>(dib.height));
  header += static_cast<char>(8);
  header += static_cast<char>(channels == 1 ? 0 : 2);
  header += std::string(3, '\0');
  PngChunk(out, "IHDR", header);
  PngChunk(out, "IDAT", packed);
  PngChunk(out, "IEND", "");
  return out;
}

}  // namespace tessaron::serve
