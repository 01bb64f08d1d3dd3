/*
 * Keeps images alive under integer handles, owning each through a unique_ptr. Add moves an image
 * in, Find lends a raw pointer, and Release and Take both end the handle, the first destroying the
 * image and the second passing it on. One mutex guards the map and the last id, but Find's pointer
 * is used after the lock is gone, so it must not outlive the image.
 */
#include "image/image_table.h"

#include <limits>
#include <new>

namespace tessaron {

ImageTable& ImageTable::instance() {
  // Never destroyed: images that the host never releases outlive every control, and a handle used during
  // the process's exit still finds a table.
  static ImageTable* table = new ImageTable;
  return *table;
}

int32_t ImageTable::Add(std::unique_ptr<ImageClass> image) {
  if (!image) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // This cap leaves at least one id free, so the search below ends.
  if (images_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max() - 1)) return 0;
  int32_t id = last_;
  do {
    id = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
  } while (images_.count(id) != 0);
  try {
    images_.emplace(id, std::move(image));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // Moves on only after the insertion, so a failed Add uses up no id.
  last_ = id;
  return id;
}

ImageClass* ImageTable::Find(int32_t handle) const {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = images_.find(handle);
  return it == images_.end() ? nullptr : it->second.get();
}

BOOL ImageTable::Release(int32_t handle) {
  if (handle == 0) return FALSE;
  std::unique_ptr<ImageClass> doomed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = images_.find(handle);
    if (it == images_.end()) return FALSE;
    doomed = std::move(it->second);
    images_.erase(it);
  }
  return TRUE;  // the image is destroyed here, outside the lock
}

std::unique_ptr<ImageClass> ImageTable::Take(int32_t handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = images_.find(handle);
  if (it == images_.end()) return nullptr;
  std::unique_ptr<ImageClass> image = std::move(it->second);
  images_.erase(it);
  return image;
}

size_t ImageTable::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return images_.size();
}

}  // namespace tessaron
