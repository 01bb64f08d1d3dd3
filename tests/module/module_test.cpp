// The module as a host meets it: registration into the per-user registry, creation by ProgID or class
// GUID through the registry and the library's class factory, unloading, and unregistration.
#include "tessaron/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tessaron/dispatch.h"
#include "tessaron/host_services.h"
#include "tessaron/prop_page.h"

namespace tessaron {
namespace {

namespace fs = std::filesystem;

// Splits each line at its first equals sign, so a value may contain more of them. Lines without
// one are skipped, a repeated key keeps its last value, and a file that cannot be opened gives an
// empty map.
std::map<std::string, std::string> readRegistry() {
  std::map<std::string, std::string> entries;
  std::ifstream in(RegistryPath());
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

// Points XDG_CONFIG_HOME at a new folder for each test, so registration never touches the registry
// of the user who runs the tests.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaron-module-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // A folder its owner cannot write or enter could not be emptied, so the owner's rights come
    // back first.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(home_);
  }
  fs::path home_;
};

TEST_F(ModuleTest, RegisterWritesTheClassesAndTheTypeLibrary) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  auto e = readRegistry();
  const std::string cls = "CLSID\\" + GuidToString(CLSID_Tessaron);
  const std::string page = "CLSID\\" + GuidToString(CLSID_TessaronPropPage);
  // Looking up a missing key yields an empty string, so an entry that was not written fails the
  // comparison.
  EXPECT_EQ(e[std::string("TESSARON.TessaronCtrl.1\\CLSID")], GuidToString(CLSID_Tessaron));
  EXPECT_EQ(e[cls], "Tessaron");
  EXPECT_EQ(e[cls + "\\ProgID"], "TESSARON.TessaronCtrl.1");
  EXPECT_EQ(e[cls + "\\InprocServer32\\ThreadingModel"], "Apartment");
  // The number is stored as decimal text, here 131473.
  EXPECT_EQ(e[cls + "\\MiscStatus\\1"], std::to_string(0x20191));
  EXPECT_EQ(e[cls + "\\TypeLib"], GuidToString(LIBID_TESSARONLib));
  EXPECT_EQ(e[cls + "\\Version"], "1.0");
  EXPECT_EQ(e[cls + "\\ToolboxBitmap32"].substr(e[cls + "\\ToolboxBitmap32"].size() - 2), ",1");
  // A relative path would depend on the working directory of the host that loads the library.
  EXPECT_TRUE(fs::path(e[cls + "\\InprocServer32"]).is_absolute());
  EXPECT_NE(e[cls + "\\InprocServer32"].find("libtessaron.so"), std::string::npos);
  EXPECT_EQ(e[page], "Tessaron Property Page");
  EXPECT_EQ(e[std::string("TESSARON.TessaronPropPage.1\\CLSID")], GuidToString(CLSID_TessaronPropPage));
  EXPECT_EQ(e["TypeLib\\" + GuidToString(LIBID_TESSARONLib) + "\\1.0"], "TESSARONLib");
  struct stat st {};
  ASSERT_EQ(::stat(RegistryPath().c_str(), &st), 0);
  // The mask keeps the bits of group and others: 0600 gives 0, while 0644 would give 044.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the registry is private to its user";
}

TEST_F(ModuleTest, CreateByProgIdOrClassIdThenUnloadAndUnregister) {
  // Someone else's entry must survive our unregistration.
  fs::create_directories(home_ / "tessaron");
  {
    std::ofstream other(home_ / "tessaron" / "registry");
    other << "CLSID\\{00000000-0000-0000-0000-000000000001}=Other\n";
  }
  // The stream creates the file with rights that depend on the umask, and a registry that others
  // may write is refused. Setting 0600 makes the outcome the same everywhere.
  fs::permissions(home_ / "tessaron" / "registry", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // Declared outside the block because the objects made with it must not outlive it.
  HeadlessServices host;
  {
    std::unique_ptr<ComObject> object;
    ASSERT_EQ(CreateRegisteredObject("TESSARON.TessaronCtrl.1", host, object), S_OK);
    ASSERT_TRUE(object && object->Dispatch());
    EXPECT_EQ(object->ClassId(), CLSID_Tessaron);
    std::vector<DISPID> ids;
    // A property is read in two steps, as a script host does it: the name gives an id, and the id
    // goes into Invoke.
    ASSERT_EQ(object->Dispatch()->GetIDsOfNames({"ControlWidth"}, ids), S_OK);
    Variant width;
    std::vector<Variant> none;
    ASSERT_EQ(object->Dispatch()->Invoke(ids[0], DISPATCH_PROPERTYGET, none, &width), S_OK);
    EXPECT_EQ(width.toDisplay(), "384");
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "an object is alive";

    std::unique_ptr<ComObject> byGuid;
    // The same function takes the text of a class GUID in place of a ProgID.
    ASSERT_EQ(CreateRegisteredObject(GuidToString(CLSID_TessaronPropPage), host, byGuid), S_OK);
    ASSERT_TRUE(byGuid->PropertyPage());
    EXPECT_EQ(byGuid->PropertyPage()->title(), "About");
  }
  // Both objects ended with the block, and the count of live objects must be back to zero.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  void* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(&CLSID_Tessaron, &IID_IClassFactory, &factory), S_OK);
  // A lock has to hold the library in memory even when no object exists.
  static_cast<ClassFactory*>(factory)->LockServer(true);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "locked";
  static_cast<ClassFactory*>(factory)->LockServer(false);
  // A well-formed GUID that names no class is refused for the class; the next call has a good
  // class and is refused for the interface.
  EXPECT_EQ(DllGetClassObject(&LIBID_TESSARONLib, &IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(DllGetClassObject(&CLSID_Tessaron, &CLSID_Tessaron, &factory), E_NOINTERFACE);

  ASSERT_EQ(DllUnregisterServer(), S_OK);
  auto e = readRegistry();
  // The entry written by hand at the start is the one left, so unregistering removes by key and
  // not the whole file.
  ASSERT_EQ(e.size(), 1u) << "exactly our entries are gone";
  EXPECT_EQ(e.begin()->second, "Other");
  std::unique_ptr<ComObject> object;
  EXPECT_EQ(CreateRegisteredObject("TESSARON.TessaronCtrl.1", host, object), REGDB_E_CLASSNOTREG);
}

TEST_F(ModuleTest, ATypeLibraryThatCannotBeRegisteredRegistersNoClass) {
  // The registry's folder cannot be made: a file stands where it should be.
  std::ofstream(home_ / "tessaron") << "not a folder";
  // The type library's own code comes back, and no class entry may exist without it.
  EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
  EXPECT_TRUE(readRegistry().empty());
}

TEST_F(ModuleTest, ARegistryOthersMayWriteIsNotTrusted) {
  ASSERT_EQ(DllRegisterServer(), S_OK);
  // Adds a single bit to a registry that worked until then, so the refusal below can only come
  // from the rights.
  fs::permissions(RegistryPath(), fs::perms::others_write, fs::perm_options::add);
  HeadlessServices host;
  std::unique_ptr<ComObject> object;
  EXPECT_EQ(CreateRegisteredObject("TESSARON.TessaronCtrl.1", host, object), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(object);
  // An unknown ProgID gives the same code, so a caller cannot tell it from a refused registry.
  EXPECT_EQ(CreateRegisteredObject("TESSARON.NoSuchThing.1", host, object), REGDB_E_CLASSNOTREG);
}

TEST(PropertyPage, WebAddressCommandOpensThePageOrSaysWhereItIs) {
  HeadlessServices host;
  CTessaronPropPage page(host);
  EXPECT_EQ(page.title(), "About");
  page.onCommand(CTessaronPropPage::kWebAddressCommand);
  ASSERT_EQ(host.shellRequests().size(), 1u);
  EXPECT_EQ(host.shellRequests()[0], CTessaronPropPage::kWebAddress);
  EXPECT_TRUE(host.messages().empty());
  // From here the host reports that it could not open the page, and the address must reach the
  // user in a message instead.
  host.setShellOpenResult(false);
  page.onCommand(CTessaronPropPage::kWebAddressCommand);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_NE(host.messages()[0].request.text.find(CTessaronPropPage::kWebAddress), std::string::npos);
  page.onCommand(1);  // another command: nothing
  // Two web address commands made two requests, the failed one included; the unknown command added
  // none.
  EXPECT_EQ(host.shellRequests().size(), 2u);
}

TEST(Guids, TextRoundTrip) {
  EXPECT_EQ(GuidFromString(GuidToString(CLSID_Tessaron)).value(), CLSID_Tessaron);
  // One digit short at the end, then without braces, then with a character after the closing
  // brace: the whole text has to match the form.
  EXPECT_FALSE(GuidFromString("{6C1E3A55-4D2B-4F8A-9B71-2E5D8C0A4F1}"));
  EXPECT_FALSE(GuidFromString("6C1E3A55-4D2B-4F8A-9B71-2E5D8C0A4F11"));
  EXPECT_FALSE(GuidFromString("{6C1E3A55-4D2B-4F8A-9B71-2E5D8C0A4F11}x"));
}

}  // namespace
}  // namespace tessaron
