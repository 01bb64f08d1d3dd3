// The registry and the loader against another user on the same machine: what someone else owns or may
// write is never merged, never loaded, never written through. The cases that need a second user run
// when the test runs as root (the user is made before them, see otherUser); otherwise they skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tessaron/host_services.h"
#include "tessaron/module.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherUser = "tessaron-other";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> registryEntries() {
  std::map<std::string, std::string> entries;
  std::ifstream in(RegistryPath());
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

bool mapped(const std::string& path) { return slurp("/proc/self/maps").find(path) != std::string::npos; }

// The second user's uid (ctest makes the user before these tests: second_user.sh); made here when the
// program runs alone, where another program making it at the same time is no failure; -1 without root.
int otherUser() {
  if (::geteuid() != 0) return -1;
  if (passwd* pw = ::getpwnam(kOtherUser)) return static_cast<int>(pw->pw_uid);
  const std::string cmd = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                          kOtherUser + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    // made by another program meanwhile, or refused: the look-up below says which
  }
  passwd* pw = ::getpwnam(kOtherUser);
  return pw ? static_cast<int>(pw->pw_uid) : -1;
}

// Runs what as the other user in a child process; true when it returned true.
bool asOther(int uid, const std::function<bool()>& what) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(static_cast<gid_t>(uid)) != 0 && ::setgid(65534) != 0) ::_exit(2);
    if (::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(2);
    ::_exit(what() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RegistryTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaron-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    library_ = registryEntries()["CLSID\\" + GuidToString(CLSID_Tessaron) + "\\InprocServer32"];
    ASSERT_FALSE(library_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // A registry of ours whose control class is served by the library at path.
  void nameLibrary(const std::string& path) {
    std::ofstream out(RegistryPath(), std::ios::trunc);
    out << "TESSARON.Planted.1\\CLSID=" << GuidToString(CLSID_Tessaron) << "\n"
        << "CLSID\\" << GuidToString(CLSID_Tessaron) << "\\InprocServer32=" << path << "\n";
    out.close();
    fs::permissions(RegistryPath(), fs::perms::owner_read | fs::perms::owner_write);
  }
  HRESULT create(const std::string& progId) {
    HeadlessServices host;
    std::unique_ptr<ComObject> object;
    return CreateRegisteredObject(progId, host, object);
  }
  fs::path home_;
  std::string library_;
};

// A library that someone else could have written or replaced is not loaded (its constructors would run
// as us). Each row is one way the library or a folder above it fails the test.
TEST_F(RegistryTrust, ALibraryOthersCouldHaveWrittenIsNotLoaded) {
  const int other = otherUser();
  struct Row {
    const char* what;
    bool needsOtherUser;
    std::function<void(const fs::path& dir, const fs::path& lib)> make;
  };
  const Row rows[] = {
      {"the library is another user's", true,
       [&](const fs::path&, const fs::path& lib) { ASSERT_EQ(::chown(lib.c_str(), other, other), 0); }},
      {"the library may be written by others", false,
       [](const fs::path&, const fs::path& lib) {
         fs::permissions(lib, fs::perms::others_write, fs::perm_options::add);
       }},
      {"its folder may be written by others (no sticky bit)", false,
       [](const fs::path& dir, const fs::path&) { fs::permissions(dir, fs::perms::all); }},
      {"a folder above it is another user's", true,
       [&](const fs::path& dir, const fs::path&) {
         ASSERT_EQ(::chown(dir.parent_path().c_str(), other, other), 0);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsOtherUser && other < 0) continue;
    const fs::path top = home_ / ("case" + std::to_string(n++));
    const fs::path dir = top / "lib";
    fs::create_directories(dir);
    const fs::path lib = dir / "libtessaron-copy.so";
    fs::copy_file(library_, lib);
    row.make(dir, lib);
    nameLibrary(lib.string());
    EXPECT_EQ(create("TESSARON.Planted.1"), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(mapped(lib.string())) << "the library was loaded";
  }
  if (other < 0) GTEST_SKIP() << "the rows with a second user need root";
}

// Another user appends an entry to a registry that others may write, then we run register: the
// registry is refused, not merged (the entry would become ours), and stays as it was.
TEST_F(RegistryTrust, AnAppendedEntryIsNotMergedByRegister) {
  const int other = otherUser();
  if (other < 0) GTEST_SKIP() << "needs root to act as a second user";
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(home_ / "tessaron", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(RegistryPath(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                     fs::perms::others_exec));  // 0666
  const std::string planted = "TESSARON.Planted.1\\CLSID=" + GuidToString(CLSID_Tessaron) + "\n";
  ASSERT_TRUE(asOther(other, [&] {
    std::ofstream out(RegistryPath(), std::ios::app);
    out << planted;
    return static_cast<bool>(out.flush());
  })) << "the second user could not append";
  const std::string before = slurp(RegistryPath());
  EXPECT_NE(DllRegisterServer(), S_OK);
  EXPECT_EQ(slurp(RegistryPath()), before) << "the registry was rewritten";
  struct stat st {};
  ASSERT_EQ(::stat(RegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "an untrusted registry must not be made to look trusted";
  EXPECT_EQ(create("TESSARON.Planted.1"), REGDB_E_CLASSNOTREG);
}

// Another user owns the config folder and plants symbolic links where the temporary file would go
// (the old name, and a few guesses): register refuses the folder and writes through none of them.
TEST_F(RegistryTrust, APlantedTemporaryFileLinkIsNotWrittenThrough) {
  const int other = otherUser();
  if (other < 0) GTEST_SKIP() << "needs root to act as a second user";
  const fs::path victim = home_ / "victim.txt";
  std::ofstream(victim) << "precious\n";
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path config = home_ / "tessaron";
  fs::remove(RegistryPath());
  ASSERT_EQ(::chown(config.c_str(), other, other), 0);
  ASSERT_TRUE(asOther(other, [&] {
    bool ok = true;
    for (int pid : {::getppid(), ::getppid() + 1, 1})
      ok &= ::symlink(victim.c_str(), (config / ("registry.tmp." + std::to_string(pid))).c_str()) == 0;
    ok &= ::symlink(victim.c_str(), (config / "registry").c_str()) == 0;
    return ok;
  }));
  EXPECT_NE(DllRegisterServer(), S_OK) << "a config folder another user owns was accepted";
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_EQ(create("TESSARON.TessaronCtrl.1"), REGDB_E_CLASSNOTREG);
}

// Our own folder with a planted link in place of the temporary file (as a file left by an earlier
// run could be): the temporary file is made new, never opened through a link.
TEST_F(RegistryTrust, TheTemporaryFileIsAlwaysNew) {
  const fs::path victim = home_ / "victim.txt";
  std::ofstream(victim) << "precious\n";
  const fs::path config = home_ / "tessaron";
  fs::create_symlink(victim, config / ("registry.tmp." + std::to_string(::getpid())));
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(slurp(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::lstat(RegistryPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(config)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("registry.tmp.", 0) == 0) {
      EXPECT_TRUE(fs::is_symlink(entry.path())) << name << " left behind";
    }
  }
}

}  // namespace
}  // namespace tessaron
