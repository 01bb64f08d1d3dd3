// The reader over the control in Sequence mode: Rewind, Next and Back step it, Capture takes the frame
// at the current number.
#include "frame_reader.h"

#include <tessaron/avi_info.h>
#include <tessaron/host_services.h>
#include <tessaron/tessaron_ctrl.h>

#include <cstring>

#include "images.h"

namespace tessaron::serve {

namespace {

// The code is unpacked from its lowest byte up, so 0x47504A4D reads "MJPG". Zero means
// uncompressed and becomes "DIB ", and bytes outside printable ASCII become '?' so the text stays
// fit for display.
std::string FourccText(uint32_t code) {
  if (code == 0) return "DIB ";
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    s[static_cast<size_t>(i)] = c >= 32 && c < 127 ? c : '?';
  }
  return s;
}

class CtrlFrameReader final : public FrameReader {
 public:
  // Also cleans up after an open that failed halfway: ctrl_ is null if the file header could not
  // be read, and image_ is 0 if no image was made. The image goes first, while the control that
  // owns the handle still exists.
  ~CtrlFrameReader() override {
    if (ctrl_) {
      if (image_) ctrl_->ReleaseImageHandle(image_);
      ctrl_->Stop();
      ctrl_->Close();
    }
  }

  bool open(const std::string& path, std::string* error) {
    AviFileInfo avi;
    EngineError why;
    if (!ReadAviFileInfo(path, &avi, &why)) {
      *error = why.detail.empty() ? why.text : why.detail;
      return false;
    }
    ctrl_ = std::make_unique<CTessaronCtrl>(services_);
    ctrl_->SetReadinessWaits(true);
    ctrl_->SetMode(1);
    if (!ctrl_->InitFromFile(path)) return fail(error);
    info_.frames = ctrl_->GetLen();
    info_.width = ctrl_->GetWidth();
    info_.height = ctrl_->GetHeight();
    info_.rate = avi.rate;
    info_.scale = avi.scale;
    // The stream handler names the codec; the compression field of the format is used when the
    // handler is zero.
    info_.codec = FourccText(avi.handler ? avi.handler : avi.compression);
    image_ = ctrl_->CreateColorImageHandle(info_.width, info_.height);
    if (!image_) {
      *error = "no image of " + std::to_string(info_.width) + "x" + std::to_string(info_.height) +
               " could be made";
      return false;
    }
    if (!ctrl_->Start()) return fail(error);
    return true;
  }

  const RecordingInfo& info() const override { return info_; }

  // Moves the control's position to n step by step, then captures there and copies the pixels out.
  bool read(long n, FramePixels* out, std::string* error) override {
    if (n < 0 || n >= info_.frames) {
      *error = "frame " + std::to_string(n) + " is not in the recording (0 to " +
               std::to_string(info_.frames - 1) + ")";
      return false;
    }
    long at = ctrl_->GetFrameNumber();
    // Rewinds when n is nearer to the start than to the current position. At 100, a request for 30
    // rewinds because 30 < 70, while one for 80 does not because 80 is not below 20.
    if (n < at && n < at - n) {
      ctrl_->Rewind();
      at = ctrl_->GetFrameNumber();
    }
    while (at < n && ctrl_->Next()) at = ctrl_->GetFrameNumber();
    while (at > n && ctrl_->Back()) at = ctrl_->GetFrameNumber();
    // The stepping loops also end when a step is refused, so the position is checked before a
    // wrong frame could be handed out.
    if (at != n) {
      *error = "the reader stopped at frame " + std::to_string(at) + " before frame " + std::to_string(n);
      return false;
    }
    const intptr_t bits = ctrl_->Capture(image_);
    if (!bits) {
      const EngineError e = ctrl_->GetReaderError();
      *error = "frame " + std::to_string(n) + ": " + (e.detail.empty() ? e.text : e.detail);
      return false;
    }
    out->width = ctrl_->GetImageWidth(image_);
    out->height = ctrl_->GetImageHeight(image_);
    const size_t size = DibStride(out->width, 24) * static_cast<size_t>(out->height);
    const auto* p = reinterpret_cast<const uint8_t*>(ctrl_->GetDataPointer(image_));
    // The pixels are copied because image_ is reused by each read.
    out->dib.assign(p, p + size);
    return true;
  }

 private:
  bool fail(std::string* error) {
    const std::string detail = ctrl_->GetLastErrorDetail();
    *error = detail.empty() ? ctrl_->GetLastErrorString() : detail;
    return false;
  }

  HeadlessServices services_;
  // Declared after services_, so the control is destroyed before the services it was given.
  std::unique_ptr<CTessaronCtrl> ctrl_;
  LONG image_ = 0;
  RecordingInfo info_;
};

}  // namespace

std::unique_ptr<FrameReader> OpenFrameReader(const std::string& path, std::string* error) {
  auto reader = std::make_unique<CtrlFrameReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

}  // namespace tessaron::serve
