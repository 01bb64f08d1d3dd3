// The automation surface of the control: the dispatch interface _DTessaron (7 properties, 61
// methods) and the event interface _DTessaronEvents, reachable by name and dispatch id as an
// automation client reaches them.
//
// One declaration in the library lists every member with its id, name, argument names and automation
// types; the table below, the type library description and the calls into CTessaronCtrl are all made
// from it, and the compiler checks it against the C++ members.
//
// Arguments are passed in their written order (not reversed). Host's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/export.h"
#include "tessaron/variant.h"

namespace tessaron {

class CTessaronCtrl;

using DISPID = int32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;

// Invoke flags.
inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

struct ParamDesc {
  std::string name;
  uint16_t type;  // VARTYPE; VT_I4 | VT_BYREF for an out argument
};

struct MemberDesc {
  DISPID id;
  std::string name;
  bool isProperty;
  uint16_t type;  // result type of a method; the value type of a property
  std::vector<ParamDesc> params;
};

// Every member of _DTessaron in id order, and the events of _DTessaronEvents.
TESSARON_API const std::vector<MemberDesc>& DispatchMembers();
TESSARON_API const std::vector<MemberDesc>& EventMembers();

// Receives events through the dispatch route: Invoke(-605, {Button, Shift, x, y}) for MouseDown,
// -606 MouseMove, -607 MouseUp (Button and Shift VT_I2, x and y VT_I4).
class TESSARON_API DispatchEventSink {
 public:
  virtual ~DispatchEventSink();
  virtual void Invoke(DISPID id, const std::vector<Variant>& args) = 0;
};

class TESSARON_API TessaronDispatch {
 public:
  explicit TessaronDispatch(CTessaronCtrl& control);
  ~TessaronDispatch();
  TessaronDispatch(const TessaronDispatch&) = delete;
  TessaronDispatch& operator=(const TessaronDispatch&) = delete;

  // names[0] is a member, the others its argument names; names are matched without regard to case.
  // ids gets one id per name (DISPID_UNKNOWN for those not found); DISP_E_UNKNOWNNAME if any was not.
  HRESULT GetIDsOfNames(const std::vector<std::string>& names, std::vector<DISPID>& ids) const;

  // Calls the member. flags: DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT (a get may
  // also come as DISPATCH_METHOD). DISP_E_MEMBERNOTFOUND for an unknown id or a wrong kind of call,
  // DISP_E_BADPARAMCOUNT for a wrong number of arguments, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (with
  // *argErr = the argument's index) for an argument that cannot be converted; the member is then not
  // called. result may be null.
  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result,
                 unsigned* argErr = nullptr);

  // Event sinks; a cookie of 0 means refused.
  DWORD Advise(DispatchEventSink* sink);
  bool Unadvise(DWORD cookie);

  CTessaronCtrl& control() { return control_; }

 private:
  class EventBridge;
  CTessaronCtrl& control_;
  std::map<DWORD, DispatchEventSink*> sinks_;
  std::map<DWORD, DWORD> controlCookies_;
  std::vector<std::unique_ptr<EventBridge>> bridges_;
  DWORD nextCookie_ = 1;
};

}  // namespace tessaron
