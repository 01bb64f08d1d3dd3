// SequenceReader: the AVI engine behind one lock, reading into the caller's memory.
#include <cstring>
#include <mutex>

#include "image/image_class.h"
#include "platform/dib.h"
#include "sequence/avi.h"
#include "tessaron/sequence.h"

namespace tessaron {

struct SequenceReader::Impl {
  mutable std::mutex mutex;
  AVI avi;
  std::unique_ptr<ImageClass> image;  // the decoded frame, as the control's images hold it
  bool gray = false;
  int32_t length = 0, width = 0, height = 0;
  uint32_t rate = 0, scale = 0;

  void fill(EngineError* error) const {
    if (error) *error = avi.GetError();
  }

  // Frame n into out; the lock is held.
  Status readLocked(int32_t n, const FrameBuffer& out, EngineError* error) {
    if (avi.m_bFailed) {
      avi.Capture(image.get());  // records the failure that closed the reader once more
      fill(error);
      return Status::kFailed;
    }
    if (!avi.m_bOpen || !image) return Status::kClosed;
    if (n < 0 || n >= length) return Status::kOutOfRange;
    avi.m_nFrame = n;
    // A buffer laid out as the decoded image (bottom-up rows padded to 4 bytes: data at the last
    // stored row, the stride negative) takes the frame straight from the decoder.
    const ptrdiff_t dibStride = static_cast<ptrdiff_t>(DibStride(width, 24));
    if (!gray && height > 0 && out.stride == -dibStride) {
      uint8_t* first = out.data - static_cast<ptrdiff_t>(height - 1) * dibStride;
      if (!avi.CaptureDib(first, static_cast<size_t>(dibStride) * static_cast<size_t>(height))) {
        fill(error);
        return Status::kFailed;
      }
      return Status::kOk;
    }
    if (!avi.Capture(image.get())) {
      fill(error);
      return Status::kFailed;
    }
    const size_t row = static_cast<size_t>(width) * (gray ? 1 : 3);
    const uint8_t* bottom = image->m_pBits;
    for (int32_t y = 0; y < height; ++y)
      std::memcpy(out.data + static_cast<ptrdiff_t>(y) * out.stride,
                  bottom + static_cast<ptrdiff_t>(height - 1 - y) * image->m_nStride, row);
    return Status::kOk;
  }
};

SequenceReader::SequenceReader() : impl_(std::make_unique<Impl>()) {
  // Nothing runs on after a reader stops, so its close need not wait the engine's fixed 500 ms.
  impl_->avi.m_bReadinessWaits = TRUE;
}

SequenceReader::~SequenceReader() { close(); }

bool SequenceReader::open(const std::string& path, bool gray, EngineError* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& d = *impl_;
  d.avi.Close();
  d.image.reset();
  if (!d.avi.Init(path) || !d.avi.Start()) {
    d.fill(error);
    d.avi.Close();
    return false;
  }
  auto image = std::make_unique<ImageClass>();
  if (!image->Init(d.avi.m_nWidth, d.avi.m_nHeight, gray ? IMAGE_GRAY : IMAGE_COLOR)) {
    d.avi.Close();
    if (error)
      *error = {203, AVI::ErrorText(203),
                path + ": no memory for a frame of " + std::to_string(d.avi.m_nWidth) + "x" +
                    std::to_string(d.avi.m_nHeight)};
    return false;
  }
  d.image = std::move(image);
  d.gray = gray;
  d.length = static_cast<int32_t>(d.avi.GetLen());
  d.width = d.avi.m_nWidth;
  d.height = d.avi.m_nHeight;
  d.rate = d.avi.m_streamInfo.dwRate;
  d.scale = d.avi.m_streamInfo.dwScale;
  d.avi.m_nFrame = 0;
  return true;
}

void SequenceReader::close() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->avi.Close();
  impl_->image.reset();
}

bool SequenceReader::isOpen() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->avi.m_bOpen && impl_->image;
}

int32_t SequenceReader::length() const { return impl_->length; }
int32_t SequenceReader::width() const { return impl_->width; }
int32_t SequenceReader::height() const { return impl_->height; }
bool SequenceReader::gray() const { return impl_->gray; }
int SequenceReader::bitCount() const { return impl_->gray ? 8 : 24; }
uint32_t SequenceReader::rate() const { return impl_->rate; }
uint32_t SequenceReader::scale() const { return impl_->scale; }
size_t SequenceReader::rowBytes() const { return static_cast<size_t>(impl_->width) * (impl_->gray ? 1 : 3); }
size_t SequenceReader::frameBytes() const { return rowBytes() * static_cast<size_t>(impl_->height); }

double SequenceReader::frameTime(int32_t n) const {
  return impl_->rate ? static_cast<double>(n) * impl_->scale / impl_->rate : 0.0;
}

std::vector<int32_t> SequenceReader::keyFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<int32_t> keys;
  if (!impl_->avi.m_bOpen || !impl_->avi.m_pStream) return keys;
  for (int32_t n = 0; n < impl_->length; ++n)
    if (AVIStreamIsKeyFrame(impl_->avi.m_pStream, n)) keys.push_back(n);
  return keys;
}

SequenceReader::Status SequenceReader::read(int32_t n, const FrameBuffer& out, EngineError* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->readLocked(n, out, error);
}

SequenceReader::Status SequenceReader::readNext(const FrameBuffer& out, int32_t* number, EngineError* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const int32_t n = impl_->avi.m_nFrame;
  if (number) *number = n;
  const Status status = impl_->readLocked(n, out, error);
  // Capture moved the engine on; a frame out of range leaves the position where it was.
  return status;
}

int32_t SequenceReader::position() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->avi.m_nFrame;
}

void SequenceReader::seek(int32_t n) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->avi.m_nFrame = n < 0 ? 0 : n > impl_->length ? impl_->length : n;
}

}  // namespace tessaron
