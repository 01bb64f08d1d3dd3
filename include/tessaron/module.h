// The library as a component: its identity (GUIDs, ProgIDs), its class factories, the four module entry
// points exported from libtessaron.so, a per-user registry of components, and a loader that creates a
// registered class by ProgID or class GUID without linking the library.
//
// The registry is a text file, one "key=value" line each, in $XDG_CONFIG_HOME/tessaron/registry (or
// ~/.config/tessaron/registry). Registration writes the control class, the property page class and the
// type library there; unregistration removes exactly those entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessaron/export.h"
#include "tessaron/types.h"
#include "tessaron/variant.h"

namespace tessaron {

class CTessaronCtrl;
class CTessaronPropPage;
class HostServices;
class TessaronDispatch;

struct TESSARON_API GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  bool operator==(const GUID& o) const;
};

// "{6C1E3A52-4D2B-4F8A-9B71-2E5D8C0A4F11}"
TESSARON_API std::string GuidToString(const GUID& guid);
TESSARON_API std::optional<GUID> GuidFromString(const std::string& text);

TESSARON_API extern const GUID LIBID_TESSARONLib;
TESSARON_API extern const GUID DIID__DTessaron;
TESSARON_API extern const GUID DIID__DTessaronEvents;
TESSARON_API extern const GUID CLSID_Tessaron;
TESSARON_API extern const GUID CLSID_TessaronPropPage;
TESSARON_API extern const GUID IID_IClassFactory;

inline constexpr const char* kControlProgId = "TESSARON.TessaronCtrl.1";
inline constexpr const char* kPropPageProgId = "TESSARON.TessaronPropPage.1";
inline constexpr DWORD kMiscStatus = 0x20191;

// An object made by a class factory: the control (with its dispatch interface) or the property page.
class TESSARON_API ComObject {
 public:
  virtual ~ComObject();
  virtual const GUID& ClassId() const = 0;
  // The control and its dispatch interface; null for the property page.
  virtual CTessaronCtrl* Control() = 0;
  virtual TessaronDispatch* Dispatch() = 0;
  // The property page; null for the control.
  virtual CTessaronPropPage* PropertyPage() = 0;
};

class TESSARON_API ClassFactory {
 public:
  virtual ~ClassFactory();
  // A new object whose windows and dialogs use the host's services.
  virtual HRESULT CreateInstance(HostServices& host, std::unique_ptr<ComObject>& object) = 0;
  // Keeps the module loaded while locked.
  virtual HRESULT LockServer(bool lock) = 0;
  // Writes (TRUE) or removes (FALSE) the class's registry entries.
  virtual BOOL UpdateRegistry(BOOL registering) = 0;
};

// The registry file in use for this user.
TESSARON_API std::string RegistryPath();

// Creates an object of a registered class, named by ProgID or by class GUID text, by opening the library
// that the registry names and asking its class factory. REGDB_E_CLASSNOTREG when the class is not
// registered (or its entry is not trustworthy: a registry file others may write, a relative library
// path), CLASS_E_CLASSNOTAVAILABLE when the library cannot be opened or has no factory for it.
TESSARON_API HRESULT CreateRegisteredObject(const std::string& progIdOrClsid, HostServices& host,
                                            std::unique_ptr<ComObject>& object);

// The type library as a machine-readable description (JSON), made from the dispatch table.
TESSARON_API std::string TypeLibraryDescription();

}  // namespace tessaron

// The module's entry points, exported with C linkage.
extern "C" {
TESSARON_API tessaron::HRESULT DllRegisterServer();
TESSARON_API tessaron::HRESULT DllUnregisterServer();
// *ppv receives a tessaron::ClassFactory* for the class; iid must be IID_IClassFactory.
TESSARON_API tessaron::HRESULT DllGetClassObject(const tessaron::GUID* clsid, const tessaron::GUID* iid,
                                                 void** ppv);
// S_OK when no object of the module is alive and no factory is locked, else S_FALSE.
TESSARON_API tessaron::HRESULT DllCanUnloadNow();
}
