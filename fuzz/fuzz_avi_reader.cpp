// libFuzzer target: an arbitrary file through the AVI reader: open, streams, formats, information,
// every frame through the frame decompressor (forwards and one jump back), audio reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "avifile/avi_file.h"

using namespace tessaron;

// Copies each input into an anonymous in-memory file, so that a reader which takes only a path can
// open it without a disk file. Frames, formats and samples that come back are discarded: a run
// matters only for crashes and sanitizer reports, and every path returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("avi", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; an error leaves a shorter
  // file, which is still parsed.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Opening this path gives a new file offset of 0, so fd needs no rewind, but it must stay open
  // until then.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  PAVIFILE file = nullptr;
  if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) == 0) {
    for (LONG k = 0; k < 4; ++k) {
      PAVISTREAM s = nullptr;
      if (AVIFileGetStream(file, &s, 0, k) != 0) break;
      AVISTREAMINFO info{};
      AVIStreamInfoA(s, &info, sizeof info);
      LONG fsize = 0;
      // The null buffer asks for the size only; the second call fills a buffer of that size.
      if (AVIStreamReadFormat(s, 0, nullptr, &fsize) == 0 && fsize > 0) {
        std::vector<uint8_t> fmt(static_cast<size_t>(fsize));
        AVIStreamReadFormat(s, 0, fmt.data(), &fsize);
      }
      const LONG length = AVIStreamLength(s);
      if (info.fccType == streamtypeVIDEO) {
        PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
        if (g != nullptr) {
          LONG n = length < 12 ? length : 12;
          for (LONG i = 0; i < n; ++i) AVIStreamGetFrame(g, i);
          // With 12 frames this goes from 11 back to 6.
          if (n > 2) AVIStreamGetFrame(g, n / 2);
          AVIStreamGetFrameClose(g);
        }
        std::vector<uint8_t> buf(1 << 16);
        LONG got = 0;
        // A length of 0 makes the start -1.
        AVIStreamRead(s, length - 1, 1, buf.data(), static_cast<LONG>(buf.size()), &got, nullptr);
      } else {
        std::vector<uint8_t> buf(1 << 16);
        LONG got = 0;
        AVIStreamRead(s, 0, 4096, buf.data(), static_cast<LONG>(buf.size()), &got, nullptr);
        // A length of 11 starts at 1.
        if (length > 10)
          AVIStreamRead(s, length - 10, 10, buf.data(), static_cast<LONG>(buf.size()), &got, nullptr);
      }
      AVIStreamIsKeyFrame(s, 0);
      AVIStreamRelease(s);
    }
    AVIFileRelease(file);
  }
  close(fd);
  return 0;
}
