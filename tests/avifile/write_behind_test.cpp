// The writer's write-behind: the same bytes as without it (across RIFF switches and the header and
// index rewritten at the end), and a written file that does not stay in the page cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "avifile_test_util.h"
#include "platform/unique_fd.h"

namespace tessaron::testing {
namespace {

// Catches: a write-behind step that writes or drops the wrong range (bytes differ from a file written
// without it, a chunk lost at a RIFF switch), and one that never lets the pages go.
TEST(WriteBehind, SameBytesAndTheFileLeavesThePageCache) {
  // On the build tree's file system: the temporary folder may be a tmpfs, whose pages cannot go.
  const std::filesystem::path dir = std::filesystem::path(TESSARON_BINARY_DIR) / "write-behind-test";
  std::filesystem::create_directories(dir);
  for (bool odml : {false, true}) {
    SCOPED_TRACE(odml ? "OpenDML" : "AVI 1.0");
    WriteSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.frames = 120;  // 27 MiB
    AviWriteOptions plain, behind;
    if (odml) plain.riffLimit = behind.riffLimit = 4 * 1024 * 1024;
    plain.writeBehindBytes = 0;
    behind.writeBehindBytes = 1024 * 1024;
    const std::string a = (dir / "plain.avi").string(), b = (dir / "behind.avi").string();
    spec.options = &plain;
    ASSERT_EQ(WriteAvi(a, spec), "");
    spec.options = &behind;
    ASSERT_EQ(WriteAvi(b, spec), "");
    EXPECT_TRUE(Bytes(a) == Bytes(b)) << "the files differ";
    std::string probe = Probe(b, "nb_read_frames");
    EXPECT_NE(probe.find("nb_read_frames=120"), std::string::npos) << probe;

    // Read back above; look again at a fresh write.
    ASSERT_EQ(WriteAvi(b, spec), "");
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC) {
      const auto [resident, pages] = ResidentPages(b);
      EXPECT_LT(resident, pages / 4) << resident << " of " << pages << " pages still cached";
    }
    std::filesystem::remove(a);
    std::filesystem::remove(b);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaron::testing
