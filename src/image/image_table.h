// The process-wide table of live images. A handle is a non-zero 32-bit id, never an address: ids are
// handed out in increasing order (wrapping past 2^31 - 1, skipping ids still live), so a released id is
// not given out again soon and an unknown, released or made-up id finds nothing. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "image/image_class.h"

namespace tessaron {

class ImageTable {
 public:
  static ImageTable& instance();

  // Takes the image and returns its new handle; 0 for a null image (or when memory runs out).
  int32_t Add(std::unique_ptr<ImageClass> image);
  // The image of a live handle; nullptr for 0 and for every id that is not live.
  ImageClass* Find(int32_t handle) const;
  // Destroys the image; FALSE (doing nothing) when the handle is not live.
  BOOL Release(int32_t handle);
  // Takes the image out of the table: the handle is dead from then on, the image lives on with the
  // caller (a view of its pixels that outlives the handle). Null when the handle is not live.
  std::unique_ptr<ImageClass> Take(int32_t handle);
  // Number of live images.
  size_t Count() const;

  ImageTable() = default;
  ImageTable(const ImageTable&) = delete;
  ImageTable& operator=(const ImageTable&) = delete;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<int32_t, std::unique_ptr<ImageClass>> images_;
  int32_t last_ = 0;
};

}  // namespace tessaron
