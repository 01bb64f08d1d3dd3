// SequenceWriter: the frame-mode AVI writer fed from the caller's memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "image/image_class.h"
#include "sequence/avi_save.h"
#include "tessaron/sequence.h"

namespace tessaron {
namespace {

EngineError ErrorOf(const AVISave& writer) { return writer.GetError(); }

EngineError WriterError(int number, std::string detail) {
  return {number, AVISave::ErrorText(number), std::move(detail)};
}

// Yields "." for "a.avi", "/" for "/a.avi" and "/v" for "/v/a.avi"; the root is a case of its own
// because the text before its slash is empty.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The reason a file could not be made at path, "" when nothing is known against it.
std::string PathProblem(const std::string& path) {
  if (path.empty()) return "no file name given";
  // Tested before any system call, since c_str() ends at the first NUL and stat would look at a
  // shorter name.
  if (path.find('\0') != std::string::npos) return "a file name cannot hold a NUL character";
  struct stat st {};
  // A failed stat is no problem in itself, as the file may just not exist yet; the folder then
  // decides. An existing regular file passes on to the same folder tests.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "cannot create " + path + ": Is a directory";
    if (!S_ISREG(st.st_mode)) return "cannot create " + path + ": not a regular file";
  }
  const std::string folder = FolderOf(path);
  if (stat(folder.c_str(), &st) != 0)
    return "cannot create " + path + ": " + std::strerror(errno) + " (" + folder + ")";
  if (!S_ISDIR(st.st_mode)) return "cannot create " + path + ": " + folder + " is not a directory";
  // Making an entry in a folder takes both write and search permission on it.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "cannot create " + path + ": " + std::strerror(errno);
  return {};
}

}  // namespace

struct SequenceWriter::Impl {
  AVISave writer;
  std::unique_ptr<ImageClass> image;  // the frame as the writer takes it
  // Counts added and repeated frames alike; it keeps its value after close and returns to 0 at the
  // next successful open.
  uint32_t frames = 0;
  bool open = false;
  int32_t width = 0, height = 0;
  bool gray = false;
};

SequenceWriter::SequenceWriter() : impl_(std::make_unique<Impl>()) {}

SequenceWriter::~SequenceWriter() {
  // The result is dropped here, so a caller who must know whether the file was finished calls
  // close first.
  if (impl_->open) impl_->writer.Close();
}

bool SequenceWriter::check(const std::string& path, const SequenceWriterOptions& options,
                           EngineError* error) {
  if (!options.fourcc.empty()) {
    // The compressor is asked with a small colour frame, as open asks with the first frame's format.
    ImageClass probe;
    // A writer local to the check, so that asking about a compressor leaves impl_ and any file it
    // has open untouched.
    AVISave writer;
    if (!probe.Init(16, 16, IMAGE_COLOR) || !writer.SetCompression(&probe, options.fourcc, options.quality)) {
      if (error) *error = ErrorOf(writer);
      return false;
    }
  }
  const std::string problem = PathProblem(path);
  if (!problem.empty()) {
    if (error) *error = WriterError(303, problem);
    return false;
  }
  return true;
}

bool SequenceWriter::open(const std::string& path, int32_t width, int32_t height, bool gray,
                          const SequenceWriterOptions& options, EngineError* error) {
  Impl& d = *impl_;
  // Refusing here keeps the file in progress, its image and its frame count as they are.
  if (d.open) {
    if (error) *error = WriterError(303, "cannot create " + path + ": the writer has a file open already");
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    if (error) *error = WriterError(303, "a file name cannot hold a NUL character");
    return false;
  }
  // Held locally until the writer has accepted everything, so a failed open leaves d.image, the
  // size and the count unchanged.
  auto image = std::make_unique<ImageClass>();
  if (width <= 0 || height <= 0 || !image->Init(width, height, gray ? IMAGE_GRAY : IMAGE_COLOR)) {
    if (error)
      *error =
          WriterError(301, "no image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
    return false;
  }
  if (gray) image->SetGrayPalette();
  d.writer.SetFps(options.rate);
  d.writer.SetSpeed(options.scale);
  d.writer.m_nEncoderThreads = options.encoderThreads;
  // An empty fourcc skips SetCompression, and a refused compressor ends the expression before Init
  // is given the path.
  const bool ok =
      (options.fourcc.empty() || d.writer.SetCompression(image.get(), options.fourcc, options.quality)) &&
      d.writer.Init(path, image.get(), FALSE);
  if (!ok) {
    if (error) *error = ErrorOf(d.writer);
    return false;
  }
  d.image = std::move(image);
  d.open = true;
  d.frames = 0;
  d.width = width;
  d.height = height;
  d.gray = gray;
  return true;
}

bool SequenceWriter::write(const ConstFrameBuffer& frame, EngineError* error) {
  Impl& d = *impl_;
  if (!d.open) {
    if (error) *error = WriterError(300, "the writer has no file open");
    return false;
  }
  if (!frame.data) {
    if (error) *error = WriterError(301, "no pixels given");
    return false;
  }
  ImageClass& image = *d.image;
  // Pixel bytes alone, without row padding: 5 pixels give 15 bytes in colour and 5 in gray.
  const size_t row = static_cast<size_t>(d.width) * (d.gray ? 1 : 3);
  // Turns the picture over, as the image stores its bottom row first: with height 4, the caller's
  // row 0 lands in stored row 3 and row 3 in stored row 0. The signed offsets also allow a
  // negative frame.stride.
  for (int32_t y = 0; y < d.height; ++y)
    std::memcpy(image.m_pBits + static_cast<ptrdiff_t>(d.height - 1 - y) * image.m_nStride,
                frame.data + static_cast<ptrdiff_t>(y) * frame.stride, row);
  if (!d.writer.Add(&image)) {
    if (error) *error = ErrorOf(d.writer);
    return false;
  }
  // Counted only once Add has succeeded, because repeat takes a nonzero count as proof that there
  // is a frame to repeat.
  ++d.frames;
  return true;
}

bool SequenceWriter::repeat(uint32_t count, EngineError* error) {
  Impl& d = *impl_;
  if (!d.open) {
    if (error) *error = WriterError(300, "the writer has no file open");
    return false;
  }
  // Repeating zero times succeeds even before the first frame, so this test stands ahead of the
  // one on d.frames.
  if (count == 0) return true;
  if (d.frames == 0) {
    if (error) *error = WriterError(302, "a repeat needs a frame before it");
    return false;
  }
  if (!d.writer.Repeat(count)) {
    if (error) *error = ErrorOf(d.writer);
    return false;
  }
  d.frames += count;
  return true;
}

bool SequenceWriter::close(EngineError* error) {
  Impl& d = *impl_;
  if (!d.open) return true;
  // Cleared before the result is known: a failed Close is reported once, a second call returns
  // true, and the destructor does not close again.
  d.open = false;
  if (!d.writer.Close()) {
    if (error) *error = ErrorOf(d.writer);
    return false;
  }
  return true;
}

bool SequenceWriter::isOpen() const { return impl_->open; }
uint32_t SequenceWriter::frames() const { return impl_->frames; }
int32_t SequenceWriter::width() const { return impl_->width; }
int32_t SequenceWriter::height() const { return impl_->height; }
bool SequenceWriter::gray() const { return impl_->gray; }

}  // namespace tessaron
