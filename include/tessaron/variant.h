// A small automation value: what the dispatch interface passes in and out. It holds one value of one
// automation type (VARTYPE), or, for the out arguments of Transform and GetImageInfo, a reference to a
// 32-bit integer that the member writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessaron/export.h"
#include "tessaron/picture.h"
#include "tessaron/types.h"

namespace tessaron {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000F);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);

// The automation types, numbered as the platform numbers them.
enum VARTYPE : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_I8 = 20,
  VT_VOID = 24,
  VT_BYREF = 0x4000,
};

// Text of a result code ("DISP_E_TYPEMISMATCH"), or its hexadecimal form when unknown.
TESSARON_API std::string HResultName(HRESULT hr);
// Name of a type as a type library writes it ("long", "VARIANT_BOOL", "BSTR", "long*").
TESSARON_API const char* VarTypeName(uint16_t vt);

class TESSARON_API Variant {
 public:
  Variant() = default;
  static Variant Short(int16_t v);
  static Variant Long(int32_t v);
  static Variant Hyper(int64_t v);
  static Variant Float(float v);
  static Variant Double(double v);
  // VT_BOOL holding VARIANT_TRUE (-1) for true and VARIANT_FALSE (0) for false.
  static Variant Bool(bool v);
  static Variant String(std::string v);
  static Variant FromPicture(Picture picture);
  // VT_I4 | VT_BYREF: the member writes through `target`, which must outlive the call.
  static Variant RefLong(int32_t* target);

  uint16_t type() const { return vt_; }
  bool isEmpty() const { return vt_ == VT_EMPTY; }

  // The value converted to the type, as the platform's conversion does it (numbers and texts both
  // ways, "True"/"False" and -1/0 for booleans); S_OK, DISP_E_TYPEMISMATCH when it cannot be converted,
  // DISP_E_OVERFLOW when it does not fit.
  HRESULT toShort(int16_t& out) const;
  HRESULT toLong(int32_t& out) const;
  HRESULT toHyper(int64_t& out) const;
  HRESULT toFloat(float& out) const;
  HRESULT toDouble(double& out) const;
  HRESULT toBool(bool& out) const;
  HRESULT toString(std::string& out) const;

  int32_t* refLong() const { return vt_ == (VT_I4 | VT_BYREF) ? ref_ : nullptr; }
  const Picture& picture() const { return picture_; }

  // How a script or a log shows the value: numbers in decimal, booleans True/False, texts quoted.
  std::string toDisplay() const;

 private:
  uint16_t vt_ = VT_EMPTY;
  int64_t i_ = 0;
  double r_ = 0;
  std::string s_;
  Picture picture_;
  int32_t* ref_ = nullptr;
};

}  // namespace tessaron
