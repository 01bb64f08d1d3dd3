// Recordings under faults, in both modes, through the control as a host drives it: a disk that fills
// up (a small tmpfs at several sizes), the file deleted or its folder removed while recording, and a
// start that fails over an existing file. Each row checks the member's result, the error number, the
// detail, that an old file is kept, and that every frame reported written is read by our reader and
// by ffprobe. The tmpfs rows need root (mount) and skip without it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "avifile/avi_file.h"
#include "capture/cap_types.h"
#include "capture/capture_window.h"
#include "control/ctrl_impl.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a file holds as our reader sees it: frames (index entries, empty ones included), frames with
// data, and whether every frame decodes; frames -1 when the file cannot be opened.
struct Contents {
  long frames = -1;
  long withData = 0;
  bool allDecode = false;
};

Contents Read(const std::string& path) {
  Contents c;
  PAVIFILE file = nullptr;
  if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) != AVIERR_OK) return c;
  PAVISTREAM video = nullptr;
  if (AVIFileGetStream(file, &video, streamtypeVIDEO, 0) == AVIERR_OK) {
    c.frames = AVIStreamLength(video);
    size_t count = 0;
    const AviIndexEntry* index = AVIStreamIndex(video, &count);
    for (size_t i = 0; i < count; ++i) c.withData += index[i].size > 0 ? 1 : 0;
    c.allDecode = true;
    if (PGETFRAME frames = AVIStreamGetFrameOpen(video, nullptr)) {
      for (LONG f = 0; f < c.frames; ++f) c.allDecode &= AVIStreamGetFrame(frames, f) != nullptr;
      AVIStreamGetFrameClose(frames);
    } else {
      c.allDecode = c.frames == 0;
    }
    AVIStreamRelease(video);
  }
  AVIFileRelease(file);
  return c;
}

// ffprobe's count of the video frames it decodes; -1 when it cannot read the file.
long PeerFrames(const std::string& path) {
  const std::string out = Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
      path + "' 2>/dev/null");
  return out.empty() ? -1 : std::strtol(out.c_str(), nullptr, 10);
}

// "(22 frames kept)" in a detail: 22; -1 without.
long FramesKept(const std::string& detail) {
  const size_t at = detail.rfind(" frame");
  if (at == std::string::npos) return -1;
  const size_t open = detail.rfind('(', at);
  return open == std::string::npos ? -1 : std::strtol(detail.c_str() + open + 1, nullptr, 10);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A private folder (mkdtemp) with an optional small tmpfs inside.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tessaron-faults-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~Scratch() {
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // A tmpfs of size bytes at dir/small; false (with why) when this machine does not allow it.
  bool mountSmall(const std::string& size, std::string* why) {
    if (::geteuid() != 0) return *why = "mounting a small tmpfs needs root", false;
    const fs::path point = dir / "small";
    fs::create_directory(point);
    const std::string options = "size=" + size;
    if (::mount("tessaron-faults", point.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return *why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno), false;
    mounted = point;
    return true;
  }
  fs::path dir;
  fs::path mounted;
};

enum class Mode { Frames, Movie };
enum class Fault { DiskFull, FileDeleted, FolderRemoved, FailedStartOverOldFile };

struct Row {
  const char* name;
  Mode mode;
  Fault fault;
  const char* tmpfsSize;  // DiskFull: the tmpfs
  const char* detailHas;  // a piece of the detail
  // What the row catches.
  const char* catches;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

const Row kRows[] = {
    {"FramesDiskFull1M", Mode::Frames, Fault::DiskFull, "1m", "No space left on device",
     "frame mode on a full disk: 302 without the reason, or frames lost"},
    {"FramesDiskFull3M", Mode::Frames, Fault::DiskFull, "3m", "No space left on device", "the same, later"},
    {"FramesFileDeleted", Mode::Frames, Fault::FileDeleted, nullptr, "deleted",
     "writes into a deleted file reported as success"},
    {"FramesFolderRemoved", Mode::Frames, Fault::FolderRemoved, nullptr, "deleted",
     "writes into a removed folder reported as success"},
    {"FramesFailedStartKeepsOldFile", Mode::Frames, Fault::FailedStartOverOldFile, "512k",
     "No space left on device", "Init deleted the old file before anything was written"},
    {"MovieDiskFull8M", Mode::Movie, Fault::DiskFull, "8m", "No space left on device",
     "a movie recording that hits a full disk stops silently and reports success"},
    {"MovieDiskFull20M", Mode::Movie, Fault::DiskFull, "20m", "No space left on device", "the same, later"},
    {"MovieDiskTooSmallForTheAllocation", Mode::Movie, Fault::DiskFull, "3m", "not enough disk space",
     "the allocation says 'Could not allocate memory' and leaves an empty file"},
    {"MovieFileDeleted", Mode::Movie, Fault::FileDeleted, nullptr, "deleted",
     "a deleted movie file reported as a success"},
    {"MovieFolderRemoved", Mode::Movie, Fault::FolderRemoved, nullptr, "deleted",
     "a removed folder reported as a success"},
    {"MovieFailedStartKeepsOldFile", Mode::Movie, Fault::FailedStartOverOldFile, nullptr, "sound",
     "a start that fails (no sound input) truncates the old file to a 0-frame AVI"},
};

class RecordingFaults : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.dir.empty());
    ctrl = std::make_unique<CTessaronCtrl>(host, 320, 240);
    ASSERT_EQ(ctrl->Init(), VARIANT_TRUE) << ctrl->GetLastErrorString();
  }
  void TearDown() override {
    if (ctrl) ctrl->Close();
    ctrl.reset();
    ::unsetenv("TESSARON_ALSA_DEVICE");
  }
  CaptureWindow* window() { return CtrlInternals(*ctrl).m_vfw.m_hCapWnd.get(); }
  CAPSTATUS status() {
    CAPSTATUS s{};
    window()->getStatus(&s, sizeof s);
    return s;
  }
  // An AVI of a few small frames, made by the frame writer.
  void MakeOldFile(const std::string& path) {
    const LONG image = ctrl->CreateColorImageHandle(64, 48);
    ASSERT_EQ(ctrl->AVISaveFrameInit(path, image, VARIANT_FALSE), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ctrl->AVISaveFrameAdd(image), VARIANT_TRUE);
    ASSERT_EQ(ctrl->AVISaveFrameClose(), VARIANT_TRUE);
    ctrl->ReleaseImageHandle(image);
    ctrl->Close();
    ctrl = std::make_unique<CTessaronCtrl>(host, 320, 240);  // a writer of its own for the recording
    ASSERT_EQ(ctrl->Init(), VARIANT_TRUE);
  }
  // No temporary file of the writer is left in the folder.
  void ExpectNoLeftovers(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
          << name << " left behind";
    }
  }

  HeadlessServices host;
  std::unique_ptr<CTessaronCtrl> ctrl;
  Scratch scratch;
};

TEST_P(RecordingFaults, FailsLoudlyAndKeepsEveryReportedFrame) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.catches);
  fs::path folder = scratch.dir;
  if (row.tmpfsSize != nullptr) {
    std::string why;
    if (!scratch.mountSmall(row.tmpfsSize, &why)) GTEST_SKIP() << why;
    folder = scratch.mounted;
  }
  if (row.fault == Fault::FolderRemoved) {
    folder /= "sub";
    fs::create_directory(folder);
  }
  const std::string path = (folder / "rec.avi").string();
  std::string old;
  if (row.fault == Fault::FailedStartOverOldFile) {
    MakeOldFile(path);
    old = Slurp(path);
    ASSERT_GT(Read(path).frames, 0);
  }
  auto fault = [&] {
    if (row.fault == Fault::FileDeleted) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    if (row.fault == Fault::FolderRemoved) fs::remove_all(folder);
  };
  const bool fileRemains = row.fault == Fault::DiskFull || row.fault == Fault::FailedStartOverOldFile;
  long reported = -1;  // frames the recording reported written

  if (row.mode == Mode::Frames) {
    // 640x480: 900 KiB a frame, more than the small tmpfs of the failed-start row has room for.
    const LONG w = row.fault == Fault::FailedStartOverOldFile ? 640 : 160;
    const LONG image = ctrl->CreateColorImageHandle(w, w * 3 / 4);
    ASSERT_EQ(ctrl->AVISaveFrameInit(path, image, VARIANT_FALSE), VARIANT_TRUE) << ctrl->GetLastErrorDetail();
    long written = 0;
    bool failed = false;
    for (int f = 0; f < 400 && !failed; ++f) {
      if (f == 5 && (row.fault == Fault::FileDeleted || row.fault == Fault::FolderRemoved)) fault();
      if (ctrl->AVISaveFrameAdd(image) == VARIANT_TRUE) {
        ++written;
      } else {
        failed = true;
        EXPECT_EQ(ctrl->GetLastErrorNum(), 302);
        const std::string detail = ctrl->GetLastErrorDetail();
        EXPECT_NE(detail.find(row.detailHas), std::string::npos) << detail;
        EXPECT_NE(detail.find(path), std::string::npos) << detail;
        EXPECT_EQ(FramesKept(detail), written) << detail;
      }
    }
    EXPECT_TRUE(failed) << "the fault never showed";
    ctrl->AVISaveFrameClose();  // reported by Add already
    ctrl->ReleaseImageHandle(image);
    reported = written;
  } else {
    if (row.fault == Fault::FailedStartOverOldFile) {
      ::setenv("TESSARON_ALSA_DEVICE", "tessaron-no-such-sound-device", 1);
      ctrl->SetAudio(VARIANT_TRUE);
    }
    if (ctrl->AVISaveMovieInit(path) != VARIANT_TRUE) {
      // Only the disk too small for the allocation is refused here.
      EXPECT_STREQ(row.detailHas, "not enough disk space");
      EXPECT_EQ(ctrl->GetLastErrorNum(), 315);
      const std::string detail = ctrl->GetLastErrorDetail();
      EXPECT_NE(detail.find(row.detailHas), std::string::npos) << detail;
      EXPECT_FALSE(fs::exists(path)) << "a refused allocation left a file";
      ExpectNoLeftovers(folder);
      return;
    }
    if (ctrl->AVISaveMovieStart() != VARIANT_TRUE) {
      EXPECT_EQ(row.fault, Fault::FailedStartOverOldFile) << ctrl->GetLastErrorDetail();
      EXPECT_EQ(ctrl->GetLastErrorNum(), 319);
      const std::string detail = ctrl->GetLastErrorDetail();
      EXPECT_NE(detail.find(row.detailHas), std::string::npos) << detail;
      EXPECT_TRUE(Slurp(path) == old) << "a failed start touched the old file";
      ExpectNoLeftovers(folder);
      ctrl->AVISaveMovieClose();
      return;
    }
    ASSERT_NE(row.fault, Fault::FailedStartOverOldFile) << "the start did not fail";
    if (row.fault == Fault::FileDeleted || row.fault == Fault::FolderRemoved) {
      ASSERT_TRUE(WaitFor([&] { return status().dwCurrentVideoFrame >= 5; }, 10000));
      fault();
    }
    // The fault ends the recording by itself.
    EXPECT_TRUE(WaitFor([&] { return !window()->isCapturing(); }, 20000)) << "the recording went on";
    EXPECT_EQ(ctrl->AVISaveMovieStop(), VARIANT_FALSE) << "a failed recording reported as a success";
    EXPECT_EQ(ctrl->GetLastErrorNum(), 302);
    const std::string detail = ctrl->GetLastErrorDetail();
    EXPECT_NE(detail.find(row.detailHas), std::string::npos) << detail;
    EXPECT_NE(detail.find(path), std::string::npos) << detail;
    EXPECT_EQ(status().dwReturn, static_cast<DWORD>(IDS_CAP_FILE_WRITE_ERROR));
    EXPECT_EQ(ctrl->Stop(), VARIANT_TRUE) << "reported twice";
    ctrl->AVISaveMovieClose();
    reported = FramesKept(detail);
    EXPECT_GE(reported, 0) << detail;
  }

  if (!fileRemains) {
    EXPECT_FALSE(fs::exists(path));
    return;
  }
  if (row.fault == Fault::FailedStartOverOldFile) {
    EXPECT_TRUE(Slurp(path) == old) << "the old file was touched before a frame was written";
    ExpectNoLeftovers(folder);
    return;
  }
  const Contents c = Read(path);
  ASSERT_GE(c.frames, 0) << "our reader cannot open the file";
  EXPECT_GT(reported, 0);
  EXPECT_EQ(c.frames, reported) << "frames reported written and frames in the file differ";
  EXPECT_TRUE(c.allDecode) << "a frame reported written cannot be read";
  EXPECT_EQ(PeerFrames(path), c.withData) << "ffprobe does not read every frame";
  ExpectNoLeftovers(folder);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordingFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

// Reading refuses what is not a regular file at once: a FIFO with no writer would block for ever (the
// test would hang until its timeout).
TEST(ReadingFaults, AFifoOrAFolderIsRefusedAtOnce) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const std::string fifo = (scratch.dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* detailHas;
  } cases[] = {{fifo, "not a regular file (a FIFO)"},
               {scratch.dir.string(), "not a regular file (a folder)"},
               {(scratch.dir / "missing.avi").string(), "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HeadlessServices host;
    CTessaronCtrl ctrl(host, 64, 48);
    ctrl.SetMode(1);  // Sequence mode
    EXPECT_EQ(ctrl.InitFromFile(c.path), VARIANT_FALSE);
    PAVIFILE file = nullptr;
    EXPECT_EQ(AVIFileOpenA(&file, c.path.c_str(), OF_READ, nullptr), AVIERR_FILEOPEN);
    EXPECT_NE(AVIFileLastErrorDetail().find(c.detailHas), std::string::npos) << AVIFileLastErrorDetail();
  }
}

}  // namespace
}  // namespace tessaron
