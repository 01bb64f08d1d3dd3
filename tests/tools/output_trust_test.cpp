// Every writer of a file (the still functions, the control's SaveBMP, SaveJPEG and AVISaveFrameInit, the
// command line's snapshot, record -y and play --export) against what someone may have planted at the
// name it writes: a link to a victim's file, a dangling link, another user's file, a FIFO, a device node,
// a folder. A link is replaced by a file of our own, never followed; another user's file is replaced,
// never written into; what is not a file is refused with a reason and left as it was. No temporary file
// is left behind. The rows with another user's file or a device node need root (chown, mknod).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/oracle.h"
#include "control/ctrl_impl.h"
#include "tessaron/host_services.h"
#include "tessaron/still_file.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherUser = "tessaron-other";
constexpr const char* kVictimBytes = "the victim's own bytes\n";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The second user's uid when we may give files away (root); else -1. Giving a file away needs no
// account, so nobody's uid stands in where the second user was not made.
int OtherUid() {
  if (::geteuid() != 0) return -1;
  if (passwd* pw = ::getpwnam(kOtherUser)) return static_cast<int>(pw->pw_uid);
  return 65534;
}

mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

struct Outcome {
  bool ok = false;
  std::string detail;
};

// One writer: the name it writes in a folder, and how it writes it.
struct Writer {
  const char* name;
  const char* file;
  std::function<Outcome(const std::string& folder, const std::string& target)> write;
};

// The command line with its output collected; ok when it exited with 0.
Outcome Tool(const std::string& args) {
  const oracle::CommandResult r =
      oracle::Run("'" + std::string(TESSARON_TOOL) + "' " + args + " 2>&1 </dev/null");
  return Outcome{r.exitCode == 0, r.out};
}

class OutputTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    input_ = new oracle::TempDir("tessaron-trust-input");
    const Outcome made = Tool("record --frames 2 --fourcc DIB " + oracle::Quote(Input()));
    ASSERT_TRUE(made.ok) << made.detail;
    const Outcome drivers = Tool("drivers");
    std::istringstream lines(drivers.detail);
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i)
      if (line.find("est") != std::string::npos) pattern_ = i;
  }
  static void TearDownTestSuite() {
    delete input_;
    input_ = nullptr;
  }
  static std::string Input() { return *input_ / "in.avi"; }

  std::vector<Writer> Writers() {
    static const std::vector<uint8_t> bits(StillRowBytes(16, 24) * 8, 0x80);
    const StillPixels pixels{bits.data(), 16, 8, 24};
    const std::string driver = std::to_string(pattern_);
    return {
        {"WriteStillBmp", "out.bmp",
         [pixels](const std::string&, const std::string& target) {
           Outcome o;
           o.ok = WriteStillBmp(target, pixels, &o.detail);
           return o;
         }},
        {"WriteStillJpeg", "out.jpg",
         [pixels](const std::string&, const std::string& target) {
           Outcome o;
           o.ok = WriteStillJpeg(target, pixels, 90, &o.detail);
           return o;
         }},
        {"WriteStillPng", "out.png",
         [pixels](const std::string&, const std::string& target) {
           Outcome o;
           o.ok = WriteStillPng(target, pixels, &o.detail);
           return o;
         }},
        {"SaveBMP", "out.bmp",
         [](const std::string&, const std::string& target) {
           HeadlessServices host;
           CTessaronCtrl ctrl(host, 64, 48);
           CtrlInternals(ctrl).m_initialized = TRUE;  // no device needed to save an image
           const LONG image = ctrl.CreateColorImageHandle(16, 8);
           Outcome o{ctrl.SaveBMP(image, target) == VARIANT_TRUE, ctrl.GetLastErrorDetail()};
           ctrl.ReleaseImageHandle(image);
           return o;
         }},
        {"SaveJPEG", "out.jpg",
         [](const std::string&, const std::string& target) {
           HeadlessServices host;
           CTessaronCtrl ctrl(host, 64, 48);
           CtrlInternals(ctrl).m_initialized = TRUE;  // no device needed to save an image
           const LONG image = ctrl.CreateColorImageHandle(16, 8);
           Outcome o{ctrl.SaveJPEG(image, 90, target) == VARIANT_TRUE, ctrl.GetLastErrorDetail()};
           ctrl.ReleaseImageHandle(image);
           return o;
         }},
        {"AVISaveFrameInit", "out.avi",
         [](const std::string&, const std::string& target) {
           HeadlessServices host;
           CTessaronCtrl ctrl(host, 64, 48);
           CtrlInternals(ctrl).m_initialized = TRUE;  // no device needed to save an image
           const LONG image = ctrl.CreateColorImageHandle(16, 8);
           Outcome o;
           o.ok = ctrl.AVISaveFrameInit(target, image, VARIANT_FALSE) == VARIANT_TRUE &&
                  ctrl.AVISaveFrameAdd(image) == VARIANT_TRUE && ctrl.AVISaveFrameClose() == VARIANT_TRUE;
           o.detail = ctrl.GetLastErrorDetail();
           ctrl.ReleaseImageHandle(image);
           return o;
         }},
        {"snapshot", "out.bmp",
         [driver](const std::string&, const std::string& target) {
           return Tool("snapshot -y --driver " + driver + " " + oracle::Quote(target));
         }},
        {"snapshot (renamed)", "out.image",
         [driver](const std::string&, const std::string& target) {
           return Tool("snapshot -y --format jpg --driver " + driver + " " + oracle::Quote(target));
         }},
        {"record -y", "out.avi",
         [driver](const std::string&, const std::string& target) {
           return Tool("record -y --frames 2 --driver " + driver + " " + oracle::Quote(target));
         }},
        {"play --export -y", "frame_000000.bmp",
         [](const std::string& folder, const std::string&) {
           // -y: a still already there is kept without it (nothing is written at all).
           return Tool("play " + oracle::Quote(Input()) + " --count 1 --format bmp -y --export " +
                       oracle::Quote(folder));
         }},
    };
  }

  static oracle::TempDir* input_;
  static int pattern_;
};

oracle::TempDir* OutputTrust::input_ = nullptr;
int OutputTrust::pattern_ = 0;

// What is planted at the target, and what must hold afterwards.
enum class Expect { Replaced, Refused };
struct Plant {
  const char* what;
  bool needsRoot;
  Expect expect;
  std::function<void(const std::string& folder, const std::string& target, int other)> make;
  std::function<void(const std::string& folder, const std::string& target, int other)> check;
};

void ExpectOursAndWhole(const std::string& target) {
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0) << target;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the target is not a regular file now";
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~Umask());
  EXPECT_GT(st.st_size, 60);  // the smallest file written here, a flat 16x8 PNG, has 82 bytes
  EXPECT_NE(Slurp(target), kVictimBytes);
}

void ExpectVictimUntouched(const std::string& victim, int other) {
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(Slurp(victim), kVictimBytes) << "the victim's file was written";
  if (other >= 0) {
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(other));
  }
}

const Plant kPlants[] = {
    {"a link to another user's file", false, Expect::Replaced,
     [](const std::string& folder, const std::string& target, int other) {
       Put(folder + "/victim", kVictimBytes);
       if (other >= 0) {
         ASSERT_EQ(::chown((folder + "/victim").c_str(), other, other), 0);
       }
       fs::create_symlink(folder + "/victim", target);
     },
     [](const std::string& folder, const std::string& target, int other) {
       ExpectVictimUntouched(folder + "/victim", other);
       ExpectOursAndWhole(target);
     }},
    {"a dangling link", false, Expect::Replaced,
     [](const std::string& folder, const std::string& target, int) {
       fs::create_symlink(folder + "/created-through-the-link", target);
     },
     [](const std::string& folder, const std::string& target, int) {
       EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/created-through-the-link")))
           << "a file was made where the link pointed";
       ExpectOursAndWhole(target);
     }},
    {"another user's file (mode 0666)", true, Expect::Replaced,
     [](const std::string& folder, const std::string& target, int other) {
       Put(target, kVictimBytes);
       ASSERT_EQ(::chown(target.c_str(), other, other), 0);
       ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
       // A second name of their file, to see whether its bytes change.
       ASSERT_EQ(::link(target.c_str(), (folder + "/victim").c_str()), 0);
     },
     [](const std::string& folder, const std::string& target, int other) {
       ExpectVictimUntouched(folder + "/victim", other);
       ExpectOursAndWhole(target);
     }},
    {"another user's empty file", true, Expect::Replaced,
     [](const std::string& folder, const std::string& target, int other) {
       Put(target, "");
       ASSERT_EQ(::chown(target.c_str(), other, other), 0);
       ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
       ASSERT_EQ(::link(target.c_str(), (folder + "/victim").c_str()), 0);
     },
     [](const std::string& folder, const std::string& target, int other) {
       struct stat st {};
       ASSERT_EQ(::lstat((folder + "/victim").c_str(), &st), 0);
       EXPECT_EQ(st.st_size, 0) << "the other user's empty file was written into";
       EXPECT_EQ(st.st_uid, static_cast<uid_t>(other));
       ExpectOursAndWhole(target);
     }},
    {"a FIFO", false, Expect::Refused,
     [](const std::string&, const std::string& target, int) { ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0); },
     [](const std::string&, const std::string& target, int) {
       struct stat st {};
       ASSERT_EQ(::lstat(target.c_str(), &st), 0);
       EXPECT_TRUE(S_ISFIFO(st.st_mode));
     }},
    {"a device node", true, Expect::Refused,
     [](const std::string&, const std::string& target, int) {
       ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);  // as /dev/null
     },
     [](const std::string&, const std::string& target, int) {
       struct stat st {};
       ASSERT_EQ(::lstat(target.c_str(), &st), 0);
       EXPECT_TRUE(S_ISCHR(st.st_mode));
     }},
    {"a folder", false, Expect::Refused,
     [](const std::string&, const std::string& target, int) { fs::create_directory(target); },
     [](const std::string&, const std::string& target, int) { EXPECT_TRUE(fs::is_directory(target)); }},
};

TEST_F(OutputTrust, PlantedTargetsAreReplacedOrRefusedNeverWrittenThrough) {
  const int other = OtherUid();
  for (const Writer& writer : Writers()) {
    for (const Plant& plant : kPlants) {
      if (plant.needsRoot && other < 0) continue;
      SCOPED_TRACE(std::string(writer.name) + ", " + plant.what);
      oracle::TempDir dir("tessaron-trust");
      ASSERT_TRUE(dir.ok());
      const std::string target = dir / writer.file;
      plant.make(dir.path(), target, other);
      const Outcome o = writer.write(dir.path(), target);
      if (plant.expect == Expect::Replaced) {
        EXPECT_TRUE(o.ok) << o.detail;
      } else {
        EXPECT_FALSE(o.ok);
        // The control's SaveBMP and SaveJPEG record no reason; every other writer says why.
        const std::string name = writer.name;
        const bool folder = fs::is_directory(target);
        const bool saysWhy = folder ? o.detail.find("folder") != std::string::npos ||
                                          o.detail.find("Is a directory") != std::string::npos
                                    : o.detail.find("not a regular file") != std::string::npos;
        if (name != "SaveBMP" && name != "SaveJPEG") {
          EXPECT_TRUE(saysWhy) << o.detail;
        }
      }
      plant.check(dir.path(), target, other);
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        EXPECT_EQ(name.find(".part"), std::string::npos) << name << " left behind";
        EXPECT_EQ(name.find(".tessaron-snapshot"), std::string::npos) << name << " left behind";
      }
    }
  }
}

// A disk without room for what a command will write is named as such before anything is written: the
// stills of play --export are counted against the free space first, and a movie whose room cannot be
// reserved says it is disk space that is short (the writer's own text speaks of memory). Needs root
// for the small tmpfs.
TEST_F(OutputTrust, AFullDiskIsNamedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  oracle::TempDir dir("tessaron-trust-full");
  ASSERT_TRUE(dir.ok());
  if (::system(("mount -t tmpfs -o size=64k tmpfs " + oracle::Quote(dir.path()) + " 2>/dev/null").c_str()) !=
      0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  const Outcome stills =
      Tool("play " + oracle::Quote(Input()) + " --export " + oracle::Quote(dir / "stills"));
  const Outcome movie = Tool("record --movie --seconds 1 --driver " + std::to_string(pattern_) + " " +
                             oracle::Quote(dir / "movie.avi"));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (!e.is_directory()) left.push_back(e.path().filename());
  ::system(("umount " + oracle::Quote(dir.path())).c_str());
  EXPECT_FALSE(stills.ok);
  EXPECT_NE(stills.detail.find("not enough disk space in " + dir / "stills" + " for 2 stills"),
            std::string::npos)
      << stills.detail;
  EXPECT_FALSE(movie.ok);
  EXPECT_NE(movie.detail.find("not enough disk space for " + dir / "movie.avi"), std::string::npos)
      << movie.detail;
  EXPECT_NE(
      movie.detail.find("error 315: Tessaron (SaveAVI) - Could not allocate memory for AVI-File (disk space, "
                        "not memory)"),
      std::string::npos)
      << movie.detail;
  EXPECT_TRUE(left.empty()) << left.front() << " left behind";
}

}  // namespace
}  // namespace tessaron
