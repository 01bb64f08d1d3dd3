// The reader over the library's SequenceReader: frame n exactly as the control's Capture gives it after
// stepping to n, read straight into a bottom-up DIB.
#include "frame_reader.h"

#include <tessaron/avi_info.h>
#include <tessaron/sequence.h>

#include "images.h"

namespace tessaron::serve {

namespace {

// Spells the code low byte first: 0x47504A4D gives 4D, 4A, 50, 47, which is "MJPG". Bytes outside
// printable ASCII become '?', so the text always has four characters, as it has for code 0.
std::string FourccText(uint32_t code) {
  if (code == 0) return "DIB ";
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    s[static_cast<size_t>(i)] = c >= 32 && c < 127 ? c : '?';
  }
  return s;
}

std::string Reason(const EngineError& e) { return e.detail.empty() ? e.text : e.detail; }

class SequenceFrameReader final : public FrameReader {
 public:
  bool open(const std::string& path, std::string* error) {
    EngineError why;
    if (!reader_.open(path, false, &why)) {
      *error = Reason(why);
      return false;
    }
    info_.frames = reader_.length();
    info_.width = reader_.width();
    info_.height = reader_.height();
    info_.rate = reader_.rate();
    info_.scale = reader_.scale();
    AviFileInfo avi;
    // The stream's handler is preferred and the compression code used when it is 0. Unreadable
    // headers do not fail the open: codec then stays empty.
    if (ReadAviFileInfo(path, &avi)) info_.codec = FourccText(avi.handler ? avi.handler : avi.compression);
    info_.avi = avi;
    return true;
  }

  const RecordingInfo& info() const override { return info_; }

  bool read(long n, FramePixels* out, std::string* error) override {
    const size_t stride = DibStride(info_.width, 24);
    out->width = info_.width;
    out->height = info_.height;
    // Sized and zeroed anew on each call, so one FramePixels can be reused between frames.
    out->dib.assign(stride * static_cast<size_t>(info_.height), 0);
    FrameBuffer target;
    // The reader gets the top row first, and a bottom-up DIB keeps it last: with height 480 the
    // target starts at row 479 and the negative stride steps back to row 0. The height test keeps
    // 0 from giving row -1.
    target.data = out->dib.data() + stride * static_cast<size_t>(info_.height > 0 ? info_.height - 1 : 0);
    target.stride = -static_cast<ptrdiff_t>(stride);
    EngineError why;
    switch (reader_.read(static_cast<int32_t>(n), target, &why)) {
      case SequenceReader::Status::kOk:
        return true;
      case SequenceReader::Status::kOutOfRange:
        *error = "frame " + std::to_string(n) + " is not in the recording (0 to " +
                 std::to_string(info_.frames - 1) + ")";
        return false;
      case SequenceReader::Status::kClosed:
        *error = "the recording is closed";
        return false;
      case SequenceReader::Status::kFailed:
        *error = "frame " + std::to_string(n) + ": " + Reason(why);
        return false;
    }
    return false;
  }

 private:
  SequenceReader reader_;
  RecordingInfo info_;
};

}  // namespace

// The caller owns the reader; on failure it is freed here and only *error is left.
std::unique_ptr<FrameReader> OpenFrameReader(const std::string& path, std::string* error) {
  auto reader = std::make_unique<SequenceFrameReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

}  // namespace tessaron::serve
