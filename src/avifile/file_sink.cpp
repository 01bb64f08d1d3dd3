#include "avifile/file_sink.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avifile/riff.h"

namespace tessaron {

using namespace riff;

namespace {

// O_DIRECT: the least run of whole pages in one chunk worth a direct write, the largest staging
// buffer (bigger runs go in pieces) and the huge page size the buffer is aligned to.
constexpr uint64_t kDirectMinBytes = 256 * 1024;
constexpr size_t kStageMaxBytes = 8u << 20;
constexpr size_t kHugePageBytes = 2u << 20;

}  // namespace

void FileSink::attach(int fd, bool directWrites, uint64_t writeBehindBytes) {
  fd_ = fd;
  directWrites_ = directWrites;
  writeBehindBytes_ = writeBehindBytes;
}

void FileSink::endDirect() {
  directFd_.reset();
  stage_.reset();
  stageSize_ = 0;
  directWrites_ = false;
}

void FileSink::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

bool FileSink::writeChunk(uint64_t pos, const uint32_t head[2], const void* data, uint32_t size) {
  static const uint8_t kPad = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint64_t dataAt = pos + 8, dataEnd = dataAt + size;
  if (size >= kDirectMinBytes && useDirect()) {
    // The whole pages inside the chunk's data go direct; the partial pages at either end (shared with
    // the chunks before and after, and the header) stay in the page cache, so that no page is ever
    // written both ways.
    const uint64_t block = directBlock_;
    const uint64_t first = (dataAt + block - 1) / block * block, last = dataEnd / block * block;
    if (last > first && last - first >= kDirectMinBytes) {
      iovec front[2] = {{const_cast<uint32_t*>(head), 8}, {const_cast<uint8_t*>(bytes), first - dataAt}};
      iovec back[2] = {{const_cast<uint8_t*>(bytes + (last - dataAt)), dataEnd - last},
                       {const_cast<uint8_t*>(&kPad), size & 1u}};
      return WriteVecAllAt(fd_, pos, front, front[1].iov_len > 0 ? 2 : 1) &&
             writeDirect(first, bytes + (first - dataAt), last - first) && WriteVecAllAt(fd_, last, back, 2);
    }
  }
  iovec iov[3] = {{const_cast<uint32_t*>(head), 8},
                  {const_cast<uint8_t*>(bytes), size},
                  {const_cast<uint8_t*>(&kPad), size & 1u}};
  return WriteVecAllAt(fd_, pos, iov, size == 0 ? 1 : ((size & 1) ? 3 : 2));
}

bool FileSink::useDirect() {
  if (!directWrites_ || fd_ < 0) return false;
  if (directChecked_) return static_cast<bool>(directFd_);
  directChecked_ = true;
#ifdef STATX_DIOALIGN
  // Only where the file system says how it takes direct writes (a tmpfs, or one without them, does
  // not); a second descriptor of the same file, so that the first one stays buffered.
  const int fd = fd_;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || (sx.stx_mask & STATX_DIOALIGN) == 0 ||
      sx.stx_dio_offset_align == 0 || sx.stx_dio_mem_align == 0 || sx.stx_dio_offset_align > kHugePageBytes ||
      sx.stx_dio_mem_align > kHugePageBytes)
    return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd direct(::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  struct stat a {
  }, b{};
  if (!direct || ::fstat(fd, &a) != 0 || ::fstat(direct.get(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return false;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  directBlock_ = std::max<uint64_t>({page, sx.stx_dio_offset_align, 4096});
  directMemAlign_ = sx.stx_dio_mem_align;
  directFd_ = std::move(direct);
  return true;
#else
  return false;
#endif
}

bool FileSink::writeDirect(uint64_t pos, const uint8_t* data, size_t size) {
  while (size > 0) {
    // From the caller's memory when it is aligned as the file system asks, else through the staging
    // buffer (huge pages where the system has them: fewer pages to pin for each write).
    const uint8_t* from = data;
    size_t n = size;
    if (reinterpret_cast<uintptr_t>(data) % directMemAlign_ != 0) {
      if (stageSize_ < std::min(size, kStageMaxBytes)) {
        const size_t want =
            (std::min(size, kStageMaxBytes) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        stage_.reset(static_cast<uint8_t*>(std::aligned_alloc(kHugePageBytes, want)));
        stageSize_ = stage_ ? want : 0;
        if (stage_) ::madvise(stage_.get(), want, MADV_HUGEPAGE);
      }
      if (!stage_) break;  // no memory for it: the rest through the page cache
      n = std::min(size, stageSize_);
      std::memcpy(stage_.get(), data, n);
      from = stage_.get();
    }
    const ssize_t w = ::pwrite(directFd_.get(), from, n, static_cast<off_t>(pos));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EINVAL) {
      directFd_.reset();  // refused after all: this file is written through the page cache from now on
      break;
    }
    if (w < 0) return false;
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    // A short write (the disk is full, say) leaves a rest that need not be aligned: the page cache
    // takes it, and reports the failure if there is one.
    pos += static_cast<uint64_t>(w);
    data += w;
    size -= static_cast<size_t>(w);
    if (static_cast<size_t>(w) < n) break;
  }
  return size == 0 || WriteAllAt(fd_, pos, data, size);
}

void FileSink::afterChunk(uint64_t end) {
  const uint64_t window = writeBehindBytes_;
  if (end < submittedTo_) submittedTo_ = droppedTo_ = 0;  // cut back: start over
  if (window == 0 || fd_ < 0 || end - submittedTo_ < window) return;
  const int fd = fd_;
  // The window before the one just filled has had a window's time to reach the disk: wait for it and
  // let its pages go. Failures (a file system without these calls) leave the page cache to itself.
  if (submittedTo_ > droppedTo_) {
    const auto from = static_cast<off64_t>(droppedTo_),
               bytes = static_cast<off64_t>(submittedTo_ - droppedTo_);
    if (::sync_file_range(fd, from, bytes,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) ==
        0)
      ::posix_fadvise(fd, from, bytes, POSIX_FADV_DONTNEED);
    droppedTo_ = submittedTo_;
  }
  ::sync_file_range(fd, static_cast<off64_t>(submittedTo_), static_cast<off64_t>(end - submittedTo_),
                    SYNC_FILE_RANGE_WRITE);
  submittedTo_ = end;
}

}  // namespace tessaron
