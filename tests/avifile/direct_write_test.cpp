// The writer's O_DIRECT path for large chunks: the same bytes as through the page cache (chunks of
// every size and source alignment, beside small ones, across RIFF switches), every chunk in the file
// once its write returns (a writer killed at any moment), and pages that never enter the page cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "avifile_test_util.h"
#include "platform/unique_fd.h"

namespace tessaron::testing {
namespace {

// A folder on the build tree's file system (the temporary folder may be a tmpfs, which takes no
// direct writes), and whether that file system takes them.
class DiskDir {
 public:
  DiskDir() {
    std::string pattern = std::string(TESSARON_BINARY_DIR) + "/direct-write-XXXXXX";
    if (const char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~DiskDir() {
    std::error_code e;
    if (!path_.empty()) std::filesystem::remove_all(path_, e);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool takesDirectWrites() const {
#ifdef STATX_DIOALIGN
    // Asked of a regular file: file systems answer it for those only.
    const std::string probe = file("probe");
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct statx sx {};
    const bool takes = fd && ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
                       (sx.stx_mask & STATX_DIOALIGN) && sx.stx_dio_offset_align > 0;
    ::unlink(probe.c_str());
    return takes;
#else
    return false;
#endif
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Bytes that differ from chunk to chunk and from place to place inside one.
void Fill(uint8_t* p, size_t n, uint32_t seed) {
  uint32_t s = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(s >> 24);
  }
}

// One video chunk: its size and where its bytes start in a page-aligned buffer. kAlignedSource puts
// the chunk's first whole page at a 512-byte aligned address (written from the caller's memory).
constexpr size_t kAlignedSource = ~size_t{0};
struct Chunk {
  uint32_t size;
  size_t sourceOffset;
};

// Writes the chunks (each followed by a small sound chunk) through the AVIFile functions, with room
// for preallocate bytes reserved first.
std::string WriteChunks(const std::string& path, const std::vector<Chunk>& chunks, const AviWriteOptions& o,
                        uint64_t preallocate = 0) {
  PAVIFILE f = nullptr;
  if (AVIFileOpenA(&f, path.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0) return "open";
  AVIFileSetWriteOptions(f, o);
  if (preallocate > 0 && AVIFilePreallocate(f, preallocate) != 0) return "preallocate";
  AVISTREAMINFO vi{};
  vi.fccType = streamtypeVIDEO;
  vi.dwRate = 25;
  vi.dwScale = 1;
  AVISTREAMINFO ai{};
  ai.fccType = streamtypeAUDIO;
  PAVISTREAM v = nullptr, a = nullptr;
  if (AVIFileCreateStreamA(f, &v, &vi) != 0 || AVIFileCreateStreamA(f, &a, &ai) != 0) return "streams";
  BITMAPINFOHEADER bih = Header24(640, 480);
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  if (AVIStreamSetFormat(v, 0, &bih, sizeof bih) != 0 || AVIStreamSetFormat(a, 0, &wf, sizeof wf) != 0)
    return "formats";
  std::string failed;
  for (size_t i = 0; i < chunks.size() && failed.empty(); ++i) {
    const Chunk& c = chunks[i];
    size_t offset = c.sourceOffset;
    if (offset == kAlignedSource) {
      // The writer's first whole page of this chunk starts where the chunk's data reaches a page
      // boundary of the file; its bytes there sit on a 512-byte boundary in memory.
      struct stat st {};
      ::stat(path.c_str(), &st);
      const uint64_t dataAt = static_cast<uint64_t>(st.st_size) + 8, first = (dataAt + 4095) / 4096 * 4096;
      offset = (512 - (first - dataAt) % 512) % 512;
    }
    void* mem = nullptr;
    if (::posix_memalign(&mem, 4096, offset + c.size + 1) != 0) return "memory";
    auto* bytes = static_cast<uint8_t*>(mem) + offset;
    Fill(bytes, c.size, static_cast<uint32_t>(i));
    if (AVIStreamWrite(v, static_cast<LONG>(i), 1, bytes, static_cast<LONG>(c.size), AVIIF_KEYFRAME, nullptr,
                       nullptr) != 0)
      failed = "video write " + std::to_string(i);
    std::free(mem);
    std::vector<int16_t> pcm(37 + i, static_cast<int16_t>(i));
    if (failed.empty() && AVIStreamWrite(a, -1, static_cast<LONG>(pcm.size()), pcm.data(),
                                         static_cast<LONG>(pcm.size() * 2), 0, nullptr, nullptr) != 0)
      failed = "sound write " + std::to_string(i);
  }
  AVIStreamRelease(a);
  AVIStreamRelease(v);
  if (AVIFileRelease(f) != 0 && failed.empty()) failed = "close";
  return failed;
}

// Catches: pages of a chunk written to the wrong place or not at all by the direct path (a head or
// tail page lost, a staging-buffer piece repeated or skipped, the odd chunk's pad byte), and direct
// writes that disturb the buffered chunks, indexes and header around them.
TEST(DirectWrites, SameBytesAsThroughThePageCache) {
  DiskDir dir;
  ASSERT_TRUE(dir.ok());
  const std::vector<Chunk> chunks = {
      {921600, 0},  // a 640x480 frame
      {921600, 3},  // the same from an odd address
      {921601, 1},  // odd: a pad byte after it
      {300000, kAlignedSource},
      {921600, kAlignedSource},
      {262144, 8},                // a run of whole pages just below the least direct write
      {262144 + 8192, 5},         // just above
      {100, 0},                   // small chunks between the large ones
      {0, 0},                     // an empty (dropped) frame
      {9u * 1024 * 1024 + 5, 2},  // more than the staging buffer holds
      {4096 * 300 - 8, 0},        // ends on a page boundary when it starts on one
      {6220800, 7},               // a 1920x1080 frame
      {6220800, kAlignedSource},
  };
  enum Case { kAvi1, kOpenDml, kPreallocated };
  for (Case c : {kAvi1, kOpenDml, kPreallocated}) {
    SCOPED_TRACE(c == kAvi1 ? "AVI 1.0" : c == kOpenDml ? "OpenDML" : "room reserved for the first 16 MiB");
    AviWriteOptions buffered, direct;
    buffered.directWrites = false;
    if (c == kOpenDml)
      buffered.riffLimit = direct.riffLimit = 8 * 1024 * 1024;  // RIFF switches between chunks
    const uint64_t room = c == kPreallocated ? 16u << 20 : 0;
    const std::string a = dir.file("buffered.avi"), b = dir.file("direct.avi");
    ASSERT_EQ(WriteChunks(a, chunks, buffered, room), "");
    ASSERT_EQ(WriteChunks(b, chunks, direct, room), "");
    const std::vector<char> bytesA = Bytes(a), bytesB = Bytes(b);
    ASSERT_EQ(bytesA.size(), bytesB.size());
    EXPECT_TRUE(bytesA == bytesB) << "the files differ";

    // And the reader (ours, and ffprobe's packet count) finds every chunk as written.
    PAVIFILE f = nullptr;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, b.c_str(), OF_READ, nullptr), 0);
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    ASSERT_EQ(AVIStreamLength(s), static_cast<LONG>(chunks.size()));
    for (size_t i = 0; i < chunks.size(); ++i) {
      std::vector<uint8_t> want(chunks[i].size + 1), got(chunks[i].size + 1);
      Fill(want.data(), chunks[i].size, static_cast<uint32_t>(i));
      LONG bytes = -1;
      ASSERT_EQ(AVIStreamRead(s, static_cast<LONG>(i), 1, got.data(), static_cast<LONG>(got.size()), &bytes,
                              nullptr),
                0);
      ASSERT_EQ(bytes, static_cast<LONG>(chunks[i].size)) << "chunk " << i;
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + bytes, got.begin())) << "chunk " << i;
    }
    AVIStreamRelease(s);
    AVIFileRelease(f);
    const std::string probe = RunCommand(
        "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
        "stream=nb_read_packets -of default=nw=1 '" +
        b + "' 2>&1");
    EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(chunks.size() - 1)), std::string::npos)
        << probe << " (ffmpeg skips the empty chunk)";
  }
}

// Catches: direct writes that still leave the file in the page cache (written twice, once each way),
// on a file system that takes them.
TEST(DirectWrites, LargeChunksStayOutOfThePageCache) {
  DiskDir dir;
  ASSERT_TRUE(dir.ok());
  if (!dir.takesDirectWrites()) GTEST_SKIP() << "the build tree's file system takes no direct writes";
  AviWriteOptions direct;
  direct.writeBehindBytes = 0;  // nothing but the direct path lets pages go
  const std::string path = dir.file("direct.avi");
  ASSERT_EQ(WriteChunks(path, std::vector<Chunk>(40, Chunk{921600, 1}), direct), "");
  const auto [resident, pages] = ResidentPages(path);
  EXPECT_LT(resident, pages / 10) << resident << " of " << pages << " pages cached";
}

// Catches: a chunk whose partial last page sits only in the writer's memory (or a direct write still
// in flight) when AVIStreamWrite returns: a writer killed then loses frames it reported written.
TEST(DirectWrites, EveryReturnedChunkSurvivesAKill) {
  DiskDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int kW = 640, kH = 480;
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = dir.file("killed" + std::to_string(round) + ".avi");
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      AviWriteOptions o;
      o.riffLimit = round == 1 ? 4 * 1024 * 1024 : o.riffLimit;
      SetDefaultAviWriteOptions(o);
      PAVIFILE f = nullptr;
      PAVISTREAM s = CreateVideo24(path, kW, kH, &f);
      if (!s) _exit(2);
      for (int i = 0; i < 100000; ++i) {
        std::vector<uint8_t> p = Picture(kW, kH, i % 100);
        if (AVIStreamWrite(s, i, 1, p.data(), static_cast<LONG>(p.size()), AVIIF_KEYFRAME, nullptr,
                           nullptr) != 0)
          _exit(3);
        const char c = 1;  // one byte for each chunk whose write returned
        if (::write(done[1], &c, 1) != 1) _exit(4);
      }
      _exit(5);
    }
    ::close(done[1]);
    // Kill it after some chunks, at a random moment of the next one's write.
    const int wait = 10 + round * 7;
    int returned = 0;
    char c = 0;
    while (returned < wait && ::read(done[0], &c, 1) == 1) ++returned;
    ::usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(done[0], &c, 1) == 1) ++returned;  // writes that returned before the kill landed
    ::close(done[0]);
    ASSERT_GE(returned, wait);

    PAVIFILE f = nullptr;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    const LONG n = AVIStreamLength(s);
    EXPECT_GE(n, returned);
    EXPECT_LE(n, returned + 1);
    PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    for (LONG i = 0; i < n; ++i) {
      auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
      ASSERT_NE(dib, nullptr) << "frame " << i;
      std::vector<uint8_t> want = Picture(kW, kH, static_cast<int>(i % 100));
      ASSERT_EQ(CompareDibs(dib + 40, want.data(), kW, kH).max, 0) << "frame " << i;
    }
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(s);
    AVIFileRelease(f);
    EXPECT_EQ(FfmpegDecode(path).size(), static_cast<size_t>(n) * kW * kH * 3);
  }
}

// Catches: a direct write cut short by a full disk (here the file size limit) taken for a whole chunk,
// or leaving a partial chunk at the end: the chunks reported written, and only those, read back.
TEST(DirectWrites, AFullDiskKeepsEveryReportedChunk) {
  DiskDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int kW = 640, kH = 480;
  // Limits that fall inside a chunk's first page, its whole pages and its last page.
  for (const uint64_t limit : {uint64_t{5} << 20, (uint64_t{5} << 20) + 123456, uint64_t{4608000} + 4096}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string path = dir.file("full.avi");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {
        limit, limit
      };
      ::setrlimit(RLIMIT_FSIZE, &lim);
      PAVIFILE f = nullptr;
      PAVISTREAM s = CreateVideo24(path, kW, kH, &f);
      if (!s) _exit(2);
      WriteUntilFullAndExit(f, s, kW, kH, 12);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int ok = WEXITSTATUS(status) - 10;
    ASSERT_GT(ok, 0);
    PAVIFILE f = nullptr;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), 0);
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    ASSERT_EQ(AVIStreamLength(s), ok);
    PGETFRAME g = AVIStreamGetFrameOpen(s, nullptr);
    ASSERT_NE(g, nullptr);
    for (LONG i = 0; i < ok; ++i) {
      auto* dib = static_cast<uint8_t*>(AVIStreamGetFrame(g, i));
      ASSERT_NE(dib, nullptr) << "frame " << i;
      std::vector<uint8_t> want = Picture(kW, kH, static_cast<int>(i));
      ASSERT_EQ(CompareDibs(dib + 40, want.data(), kW, kH).max, 0) << "frame " << i;
    }
    AVIStreamGetFrameClose(g);
    AVIStreamRelease(s);
    AVIFileRelease(f);
    EXPECT_EQ(FfmpegDecode(path).size(), static_cast<size_t>(ok) * kW * kH * 3);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tessaron::testing
