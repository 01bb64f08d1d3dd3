// The trace socket against other users: $XDG_RUNTIME_DIR is used only when it is ours and nobody else
// may write there (else the private folder under /tmp, on the sending side as on the viewer's, since
// both ask ViewerPath), and the viewer's socket is 0600 whatever the umask, so no other user can send it
// lines. The rows with another user's folder or a sender of another user need root.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/oracle.h"
#include "trace/trace_it.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

// A uid to give folders away to and to send as (root only); -1 otherwise.
int OtherUid() { return ::geteuid() == 0 ? 65534 : -1; }

std::string Fallback() { return "/tmp/tessaron-" + std::to_string(::geteuid()) + "/TraceIt"; }

class TraceTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    hadOld_ = old != nullptr;
  }
  void TearDown() override {
    if (hadOld_)
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  oracle::TempDir tmp_{"trace-trust"};
  std::string old_;
  bool hadOld_ = false;
};

TEST_F(TraceTrust, TheRuntimeFolderIsTrustedOnlyWhenItIsOurs) {
  struct Row {
    const char* what;
    bool needsRoot;
    bool trusted;
    std::function<std::string(const std::string& base)> make;  // answers the folder to name
  };
  const Row rows[] = {
      {"ours, 0700", false, true,
       [](const std::string& base) {
         fs::create_directory(base + "/run");
         fs::permissions(base + "/run", fs::perms::owner_all);
         return base + "/run";
       }},
      {"ours, 0755", false, true,
       [](const std::string& base) {
         fs::create_directory(base + "/run");
         ::chmod((base + "/run").c_str(), 0755);
         return base + "/run";
       }},
      {"others may write (0777)", false, false,
       [](const std::string& base) {
         fs::create_directory(base + "/run");
         ::chmod((base + "/run").c_str(), 0777);
         return base + "/run";
       }},
      {"the group may write (0770)", false, false,
       [](const std::string& base) {
         fs::create_directory(base + "/run");
         ::chmod((base + "/run").c_str(), 0770);
         return base + "/run";
       }},
      {"a link to a folder of ours", false, false,
       [](const std::string& base) {
         fs::create_directory(base + "/run");
         fs::permissions(base + "/run", fs::perms::owner_all);
         fs::create_directory_symlink(base + "/run", base + "/link");
         return base + "/link";
       }},
      {"a relative name", false, false, [](const std::string&) { return std::string("run"); }},
      {"another user's folder", true, false,
       [](const std::string& base) {
         fs::create_directory(base + "/run");
         fs::permissions(base + "/run", fs::perms::owner_all);
         EXPECT_EQ(::chown((base + "/run").c_str(), OtherUid(), OtherUid()), 0);
         return base + "/run";
       }},
  };
  for (const Row& row : rows) {
    if (row.needsRoot && OtherUid() < 0) continue;
    SCOPED_TRACE(row.what);
    oracle::TempDir base("trace-trust-row");
    const std::string folder = row.make(base.path());
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    EXPECT_EQ(TraceIt::ViewerPath(), row.trusted ? folder + "/TraceIt" : Fallback());
  }
}

TEST_F(TraceTrust, TheViewersSocketIsPrivateWhateverTheUmask) {
  // A folder others may enter (as a runtime folder may be): only the socket's own mode keeps them out.
  const std::string folder = tmp_ / "run";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string path = TraceIt::ViewerPath();
  ASSERT_EQ(path, folder + "/TraceIt");
  for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const mode_t old = ::umask(mask);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(TraceIt::BindViewer(fd.get(), path), 0) << std::strerror(errno);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second viewer at the same place is told so.
    const UniqueFd second(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(TraceIt::BindViewer(second.get(), path), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    // We reach it; another user does not.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::sendto(sender.get(), "ours", 5, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 5);
    if (OtherUid() >= 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgid(static_cast<gid_t>(OtherUid())) != 0 || ::setuid(static_cast<uid_t>(OtherUid())) != 0)
          ::_exit(2);
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const ssize_t n = ::sendto(s, "theirs", 7, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::_exit(n < 0 && errno == EACCES ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user could send a line";
    }
    char buffer[16];
    EXPECT_EQ(::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT), 5);
    EXPECT_EQ(::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1) << "a second line arrived";
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace tessaron
