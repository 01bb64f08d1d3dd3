// The module object, its two class factories, the four entry points and the loader.
#include "tessaron/module.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "control/registry.h"
#include "control/resources.h"
#include "tessaron/dispatch.h"
#include "tessaron/host_services.h"
#include "tessaron/prop_page.h"
#include "tessaron/tessaron_ctrl.h"
#include "trace/trace_it.h"

namespace tessaron {

// Registry keys and class lookups are built from these values, so changing one cuts off entries
// already registered under the old value.
const GUID LIBID_TESSARONLib = {0x6C1E3A52, 0x4D2B, 0x4F8A, {0x9B, 0x71, 0x2E, 0x5D, 0x8C, 0x0A, 0x4F, 0x11}};
const GUID DIID__DTessaron = {0x6C1E3A53, 0x4D2B, 0x4F8A, {0x9B, 0x71, 0x2E, 0x5D, 0x8C, 0x0A, 0x4F, 0x11}};
const GUID DIID__DTessaronEvents = {
    0x6C1E3A54, 0x4D2B, 0x4F8A, {0x9B, 0x71, 0x2E, 0x5D, 0x8C, 0x0A, 0x4F, 0x11}};
const GUID CLSID_Tessaron = {0x6C1E3A55, 0x4D2B, 0x4F8A, {0x9B, 0x71, 0x2E, 0x5D, 0x8C, 0x0A, 0x4F, 0x11}};
const GUID CLSID_TessaronPropPage = {
    0x6C1E3A56, 0x4D2B, 0x4F8A, {0x9B, 0x71, 0x2E, 0x5D, 0x8C, 0x0A, 0x4F, 0x11}};
// The standard COM identifier of IClassFactory; DllGetClassObject accepts no other interface.
const GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool GUID::operator==(const GUID& o) const {
  return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 && std::memcmp(Data4, o.Data4, 8) == 0;
}

std::string GuidToString(const GUID& g) {
  // The text is 38 characters plus the terminator, so 40 bytes hold it.
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return buffer;
}

std::optional<GUID> GuidFromString(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  GUID g{};
  unsigned d[11];
  int consumed = 0;
  // sscanf returns 11 even when the closing brace does not match, but %n is stored only after that
  // brace, so consumed stays 0 in that case and the text is refused.
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d[0], &d[1], &d[2], &d[3],
                  &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &consumed) != 11 ||
      consumed != 38)
    return std::nullopt;
  g.Data1 = d[0];
  g.Data2 = static_cast<uint16_t>(d[1]);
  g.Data3 = static_cast<uint16_t>(d[2]);
  // d[3] to d[10] hold the eight single bytes; %x needs an unsigned target, so each is narrowed
  // here.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[3 + i]);
  return g;
}

ComObject::~ComObject() = default;
ClassFactory::~ClassFactory() = default;

namespace {

// CTessaronModule: counts live objects and server locks for DllCanUnloadNow.
class CTessaronModule {
 public:
  void AddObject() { ++objects_; }
  void RemoveObject() { --objects_; }
  void Lock(bool lock) { lock ? ++locks_ : --locks_; }
  bool CanUnload() const { return objects_.load() == 0 && locks_.load() <= 0; }

 private:
  std::atomic<long> objects_{0};
  std::atomic<long> locks_{0};
};

// One instance for the library, built on first use; the objects and factories below all count
// here.
CTessaronModule& theModule() {
  static CTessaronModule module;
  return module;
}

// The file of this library, found from an address inside it.
std::string modulePath() {
  Dl_info info{};
  // An empty result means that the path is unknown, and the callers then refuse to register.
  if (!::dladdr(reinterpret_cast<const void*>(&modulePath), &info) || !info.dli_fname) return {};
  char resolved[4096];
  // realpath gives an absolute path with links resolved, which matters because
  // CreateRegisteredObject loads only a path that starts with a slash. If it fails, the loader's
  // own name for the file is returned.
  if (!::realpath(info.dli_fname, resolved)) return info.dli_fname;
  return resolved;
}

class ControlObject final : public ComObject {
 public:
  // dispatch_ is built on control_, so control_ has to be declared first: members are built in
  // declaration order and destroyed in reverse. The object is counted in the body, so a member
  // constructor that throws leaves the count unchanged.
  explicit ControlObject(HostServices& host) : control_(host), dispatch_(control_) {
    theModule().AddObject();
  }
  ~ControlObject() override { theModule().RemoveObject(); }
  const GUID& ClassId() const override { return CLSID_Tessaron; }
  CTessaronCtrl* Control() override { return &control_; }
  TessaronDispatch* Dispatch() override { return &dispatch_; }
  CTessaronPropPage* PropertyPage() override { return nullptr; }

 private:
  CTessaronCtrl control_;
  TessaronDispatch dispatch_;
};

class PageObject final : public ComObject {
 public:
  explicit PageObject(HostServices& host) : page_(host) { theModule().AddObject(); }
  ~PageObject() override { theModule().RemoveObject(); }
  const GUID& ClassId() const override { return CLSID_TessaronPropPage; }
  CTessaronCtrl* Control() override { return nullptr; }
  TessaronDispatch* Dispatch() override { return nullptr; }
  CTessaronPropPage* PropertyPage() override { return &page_; }

 private:
  CTessaronPropPage page_;
};

std::string classKey(const GUID& clsid) { return "CLSID\\" + GuidToString(clsid); }

// Removes a key and all below it. The prefix ends in a backslash, so erasing A\B takes A\B\C but
// leaves A\BC. The entries are sorted, so the matches form one run that starts at lower_bound.
void eraseTree(RegistryEntries& e, const std::string& key) {
  e.erase(key);
  std::string prefix = key + "\\";
  for (auto it = e.lower_bound(prefix); it != e.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = e.erase(it);
}

// A class factory: creates objects of one class and writes or removes that class's registry entries
// (the entries every class has, plus the ones `extra` adds).
template <typename Object>
class Factory final : public ClassFactory {
 public:
  using Extra = void (*)(RegistryEntries&, const std::string& classKey, const std::string& path);
  // clsid is kept as a reference and progId as a pointer, so both have to outlive the factory,
  // which is a static object in factoryFor.
  Factory(const GUID& clsid, const char* progId, int typeNameString, Extra extra)
      : clsid_(clsid), progId_(progId), typeName_(typeNameString), extra_(extra) {}

  HRESULT CreateInstance(HostServices& host, std::unique_ptr<ComObject>& object) override {
    object = std::make_unique<Object>(host);
    return S_OK;
  }
  // The lock belongs to the whole module, so it counts the same through either factory.
  HRESULT LockServer(bool lock) override {
    theModule().Lock(lock);
    return S_OK;
  }
  BOOL UpdateRegistry(BOOL registering) override {
    std::string path = modulePath();
    // Removal needs no path, so it goes on even when the library's file cannot be found.
    if (registering && path.empty()) return FALSE;
    // The qualified name is needed because this member hides the free function of the same name.
    // The lambda edits the entries, and the function's result becomes TRUE or FALSE.
    return tessaron::UpdateRegistry([&](RegistryEntries& e) {
      std::string k = classKey(clsid_);
      if (!registering) {
        // The ProgID tree has to be erased separately, as it lies outside the CLSID key.
        eraseTree(e, k);
        eraseTree(e, progId_);
        return;
      }
      e[k] = LoadResourceString(typeName_);
      e[k + "\\InprocServer32"] = path;
      e[k + "\\InprocServer32\\ThreadingModel"] = "Apartment";
      e[progId_] = LoadResourceString(typeName_);
      // CreateRegisteredObject follows this entry from the ProgID to the class identifier.
      e[std::string(progId_) + "\\CLSID"] = GuidToString(clsid_);
      if (extra_) extra_(e, k, path);
    })
               ? TRUE
               : FALSE;
  }

 private:
  const GUID& clsid_;
  const char* progId_;
  int typeName_;
  Extra extra_;
};

// What a control class registers beyond any class.
void controlEntries(RegistryEntries& e, const std::string& k, const std::string& path) {
  // The way back from the class to its name; UpdateRegistry writes the other direction.
  e[k + "\\ProgID"] = kControlProgId;
  e[k + "\\ToolboxBitmap32"] = path + ",1";
  e[k + "\\MiscStatus"] = "0";
  e[k + "\\MiscStatus\\1"] = std::to_string(kMiscStatus);
  e[k + "\\Control"] = "";
  e[k + "\\Insertable"] = "";
  e[k + "\\TypeLib"] = GuidToString(LIBID_TESSARONLib);
  e[k + "\\Version"] = "1.0";
}

// The factories are built on the first call and stay owned by this function, so callers must not
// delete the pointer. An unknown class gives null.
ClassFactory* factoryFor(const GUID& clsid) {
  static Factory<ControlObject> control(CLSID_Tessaron, kControlProgId, 1, &controlEntries);
  static Factory<PageObject> page(CLSID_TessaronPropPage, kPropPageProgId, 2, nullptr);
  if (clsid == CLSID_Tessaron) return &control;
  if (clsid == CLSID_TessaronPropPage) return &page;
  return nullptr;
}

std::string typeLibKey() { return "TypeLib\\" + GuidToString(LIBID_TESSARONLib) + "\\1.0"; }

bool registerTypeLibrary(bool registering) {
  std::string path = modulePath();
  if (registering && path.empty()) return false;
  return UpdateRegistry([&](RegistryEntries& e) {
    std::string k = typeLibKey();
    std::string dispatch = "Interface\\" + GuidToString(DIID__DTessaron);
    std::string events = "Interface\\" + GuidToString(DIID__DTessaronEvents);
    if (!registering) {
      eraseTree(e, k);
      eraseTree(e, dispatch);
      eraseTree(e, events);
      return;
    }
    e[k] = "TESSARONLib";
    e[k + "\\0\\linux64"] = path;  // the description is made by the library itself
    e[k + "\\FLAGS"] = "2";        // a control library
    e[k + "\\HELPDIR"] = "";
    // Both interfaces get the same three entries, which tie them to this type library.
    for (const auto& [key, name] :
         {std::pair{dispatch, "_DTessaron"}, std::pair{events, "_DTessaronEvents"}}) {
      e[key] = name;
      e[key + "\\TypeLib"] = GuidToString(LIBID_TESSARONLib);
      e[key + "\\TypeLib\\Version"] = "1.0";
    }
  });
}

}  // namespace

HRESULT CreateRegisteredObject(const std::string& progIdOrClsid, HostServices& host,
                               std::unique_ptr<ComObject>& object) {
  // Emptied first, so a failure before CreateInstance does not leave the caller with an old
  // object.
  object.reset();
  RegistryEntries e;
  if (!ReadRegistry(e)) return REGDB_E_CLASSNOTREG;
  std::string clsidText = progIdOrClsid;
  // Text that parses as a GUID is taken as a class identifier; other text is looked up as a
  // ProgID, whose CLSID entry gives the identifier.
  if (!GuidFromString(clsidText)) {
    auto it = e.find(progIdOrClsid + "\\CLSID");
    if (it == e.end()) return REGDB_E_CLASSNOTREG;
    clsidText = it->second;
  }
  // Parsed again because the text may now come from the registry, where it need not be a valid
  // GUID.
  auto clsid = GuidFromString(clsidText);
  if (!clsid) return REGDB_E_CLASSNOTREG;
  auto server = e.find("CLSID\\" + clsidText + "\\InprocServer32");
  // A name without a slash would make dlopen search the library directories, and a relative path
  // would depend on the current directory, so only an absolute path goes on.
  if (server == e.end() || server->second.empty() || server->second[0] != '/') return REGDB_E_CLASSNOTREG;
  // Loading runs the library's code as this user: only a library that nobody else can have written or
  // replaced, the same test the registry itself passed.
  std::string why;
  if (!TrustedPath(server->second, &why)) {
    g_TraceIt.Write("Module - CreateRegisteredObject: not loading " + server->second + ": " + why);
    return REGDB_E_CLASSNOTREG;
  }
  // The library stays loaded: objects of it may live as long as the process.
  void* library = ::dlopen(server->second.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves all symbols at load, so a library with an undefined function fails here and
  // not at a later call.
  if (!library) return CLASS_E_CLASSNOTAVAILABLE;
  using GetClassObject = HRESULT (*)(const GUID*, const GUID*, void**);
  auto getClassObject = reinterpret_cast<GetClassObject>(::dlsym(library, "DllGetClassObject"));
  if (!getClassObject) return CLASS_E_CLASSNOTAVAILABLE;
  void* factory = nullptr;
  HRESULT hr = getClassObject(&*clsid, &IID_IClassFactory, &factory);
  // S_OK with a null factory is turned into an error, so the cast below has an object to call.
  if (hr != S_OK || !factory) return hr != S_OK ? hr : CLASS_E_CLASSNOTAVAILABLE;
  // The cast from void* fits because DllGetClassObject stores a ClassFactory*, not a pointer to
  // the derived factory type.
  return static_cast<ClassFactory*>(factory)->CreateInstance(host, object);
}

}  // namespace tessaron

using namespace tessaron;

// The type library goes first, then the two classes, each in its own registry update. The first
// failure ends the run, and the result tells which of the two stages it was.
extern "C" HRESULT DllRegisterServer() {
  if (!registerTypeLibrary(true)) return SELFREG_E_TYPELIB;
  for (const GUID* clsid : {&CLSID_Tessaron, &CLSID_TessaronPropPage})
    if (!factoryFor(*clsid)->UpdateRegistry(TRUE)) return SELFREG_E_CLASS;
  return S_OK;
}

extern "C" HRESULT DllUnregisterServer() {
  if (!registerTypeLibrary(false)) return SELFREG_E_TYPELIB;
  for (const GUID* clsid : {&CLSID_Tessaron, &CLSID_TessaronPropPage})
    if (!factoryFor(*clsid)->UpdateRegistry(FALSE)) return SELFREG_E_CLASS;
  return S_OK;
}

// Hands out a factory that the module keeps; no reference is counted, so the caller has nothing to
// release. The output is nulled before the other checks, so an error found by them leaves null.
extern "C" HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!clsid || !iid) return E_INVALIDARG;
  ClassFactory* factory = factoryFor(*clsid);
  if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
  if (!(*iid == IID_IClassFactory)) return E_NOINTERFACE;
  *ppv = factory;
  return S_OK;
}

// A held factory pointer is not counted; living objects and LockServer locks are what keep this at
// S_FALSE.
extern "C" HRESULT DllCanUnloadNow() { return theModule().CanUnload() ? S_OK : S_FALSE; }
