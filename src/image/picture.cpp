/*
 * Converts a bottom-up image into a top-down array of 32-bit pixels and gives it out through
 * handles that hold it in a mutex-guarded State. Readers take their own shared_ptr under the lock
 * and then work without it, so a bitmap dropped meanwhile lives until they let go. Dropping
 * empties every handle on the same State, and separate width() and height() calls may fall on
 * either side of it.
 */
#include "image/picture.h"

#include <mutex>
#include <new>

namespace tessaron {

struct Picture::State {
  mutable std::mutex mutex;
  std::shared_ptr<const PictureBitmap> bitmap;
};

Picture::Picture(std::shared_ptr<const PictureBitmap> bitmap) : state_(std::make_shared<State>()) {
  state_->bitmap = std::move(bitmap);
}

std::shared_ptr<const PictureBitmap> Picture::bitmap() const {
  if (!state_) return nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->bitmap;
}

bool Picture::empty() const { return bitmap() == nullptr; }

int Picture::width() const {
  const auto b = bitmap();
  return b ? b->width : 0;
}

int Picture::height() const {
  const auto b = bitmap();
  return b ? b->height : 0;
}

uint32_t Picture::pixel(int x, int y) const {
  const auto b = bitmap();
  if (!b || x < 0 || y < 0 || x >= b->width || y >= b->height) return 0;
  return b->pixels[static_cast<size_t>(y) * static_cast<size_t>(b->width) + static_cast<size_t>(x)];
}

void Picture::dropBitmap() {
  if (!state_) return;
  // Declared before the lock, so it is destroyed after the mutex is released and freeing a large
  // pixel array does not hold up other readers.
  std::shared_ptr<const PictureBitmap> dropped;
  std::lock_guard<std::mutex> lock(state_->mutex);
  dropped.swap(state_->bitmap);
}

long Picture::useCount() const { return state_ ? state_.use_count() : 0; }

Picture PictureFromImage(const ImageClass& image) {
  if (image.m_pBits == nullptr || image.m_pInfo == nullptr || image.m_nWidth <= 0 || image.m_nHeight <= 0) {
    return {};
  }
  try {
    auto bitmap = std::make_shared<PictureBitmap>();
    const int w = image.m_nWidth;
    const int h = image.m_nHeight;
    bitmap->width = w;
    bitmap->height = h;
    bitmap->pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    const auto* palette = reinterpret_cast<const uint8_t*>(image.m_pInfo) + sizeof(BITMAPINFOHEADER);
    for (int y = 0; y < h; ++y) {
      const uint8_t* src =
          image.m_pBits + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(image.m_nStride);
      uint32_t* dst = bitmap->pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      // Both kinds end as 0x00RRGGBB: stored bytes 0x10, 0x20, 0x30 (blue, green, red) become
      // 0x302010, and a gray value of 5 takes its colour from palette bytes 20 to 22.
      if (image.IsGray()) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* q = palette + 4 * src[x];  // blue, green, red, reserved
          dst[x] = (uint32_t{q[2]} << 16) | (uint32_t{q[1]} << 8) | q[0];
        }
      } else {
        for (int x = 0; x < w; ++x) {
          dst[x] = (uint32_t{src[3 * x + 2]} << 16) | (uint32_t{src[3 * x + 1]} << 8) | src[3 * x];
        }
      }
    }
    return Picture(std::move(bitmap));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace tessaron
