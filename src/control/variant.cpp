#include "tessaron/variant.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tessaron/picture.h"

namespace tessaron {

std::string HResultName(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return "S_OK";
    case S_FALSE:
      return "S_FALSE";
    case E_NOTIMPL:
      return "E_NOTIMPL";
    case E_NOINTERFACE:
      return "E_NOINTERFACE";
    case E_POINTER:
      return "E_POINTER";
    case E_FAIL:
      return "E_FAIL";
    case E_OUTOFMEMORY:
      return "E_OUTOFMEMORY";
    case E_INVALIDARG:
      return "E_INVALIDARG";
    case DISP_E_MEMBERNOTFOUND:
      return "DISP_E_MEMBERNOTFOUND";
    case DISP_E_TYPEMISMATCH:
      return "DISP_E_TYPEMISMATCH";
    case DISP_E_UNKNOWNNAME:
      return "DISP_E_UNKNOWNNAME";
    case DISP_E_BADVARTYPE:
      return "DISP_E_BADVARTYPE";
    case DISP_E_EXCEPTION:
      return "DISP_E_EXCEPTION";
    case DISP_E_OVERFLOW:
      return "DISP_E_OVERFLOW";
    case DISP_E_BADPARAMCOUNT:
      return "DISP_E_BADPARAMCOUNT";
    case DISP_E_PARAMNOTOPTIONAL:
      return "DISP_E_PARAMNOTOPTIONAL";
    case CLASS_E_CLASSNOTAVAILABLE:
      return "CLASS_E_CLASSNOTAVAILABLE";
    case CLASS_E_NOAGGREGATION:
      return "CLASS_E_NOAGGREGATION";
    case REGDB_E_CLASSNOTREG:
      return "REGDB_E_CLASSNOTREG";
    case SELFREG_E_TYPELIB:
      return "SELFREG_E_TYPELIB";
    case SELFREG_E_CLASS:
      return "SELFREG_E_CLASS";
    default: {
      char buffer[16];
      // Codes without a name print as eight hex digits, for example 0x8000FFFF; the cast gives %X
      // the unsigned argument it needs for negative codes.
      std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(hr));
      return buffer;
    }
  }
}

// The switch matches the whole value, so a by-reference type needs its own case: VT_I4 | VT_BYREF
// is known, other combinations give "?".
const char* VarTypeName(uint16_t vt) {
  switch (vt) {
    case VT_EMPTY:
      return "VARIANT";
    case VT_I2:
      return "short";
    case VT_I4:
      return "long";
    case VT_I8:
      return "hyper";
    case VT_R4:
      return "float";
    case VT_R8:
      return "double";
    case VT_BSTR:
      return "BSTR";
    case VT_DISPATCH:
      return "IPictureDisp*";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_VOID:
      return "void";
    case VT_I4 | VT_BYREF:
      return "long*";
    default:
      return "?";
  }
}

Variant Variant::Short(int16_t v) {
  Variant r;
  r.vt_ = VT_I2;
  r.i_ = v;
  return r;
}
Variant Variant::Long(int32_t v) {
  Variant r;
  r.vt_ = VT_I4;
  r.i_ = v;
  return r;
}
Variant Variant::Hyper(int64_t v) {
  Variant r;
  r.vt_ = VT_I8;
  r.i_ = v;
  return r;
}
Variant Variant::Float(float v) {
  Variant r;
  r.vt_ = VT_R4;
  // Widening to double is exact, so toString can narrow it back to the same float.
  r.r_ = v;
  return r;
}
Variant Variant::Double(double v) {
  Variant r;
  r.vt_ = VT_R8;
  r.r_ = v;
  return r;
}
Variant Variant::Bool(bool v) {
  Variant r;
  r.vt_ = VT_BOOL;
  // VARIANT_TRUE is -1, so a true value converts to the number -1, not 1.
  r.i_ = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
Variant Variant::String(std::string v) {
  Variant r;
  r.vt_ = VT_BSTR;
  r.s_ = std::move(v);
  return r;
}
Variant Variant::FromPicture(Picture picture) {
  Variant r;
  r.vt_ = VT_DISPATCH;
  r.picture_ = std::move(picture);
  return r;
}
// Stores only the address: the conversions read the target when they are called, so it must still
// exist then. A null target is accepted here and reported as a type mismatch by the conversions.
Variant Variant::RefLong(int32_t* target) {
  Variant r;
  r.vt_ = VT_I4 | VT_BYREF;
  r.ref_ = target;
  return r;
}

namespace {

// A text as a number: decimal integers, or a floating-point number; surrounding blanks allowed.
bool parseNumber(const std::string& s, double& out, bool& integral, int64_t& whole) {
  const char* begin = s.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (!*begin) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  // Integers are tried first because a double is exact only up to 2^53: 9007199254740993 would
  // lose its last digit.
  long long v = std::strtoll(begin, &end, 10);
  const char* rest = end;
  while (*rest == ' ' || *rest == '\t') ++rest;
  // "12.5" stops at the point and a number beyond 64 bits sets errno; both go on to the
  // floating-point attempt.
  if (end != begin && !*rest && errno == 0) {
    integral = true;
    whole = v;
    out = static_cast<double>(v);
    return true;
  }
  errno = 0;
  double d = std::strtod(begin, &end);
  rest = end;
  while (*rest == ' ' || *rest == '\t') ++rest;
  // Refuses trailing characters as in "12x", and also "nan", "inf" and overflow such as "1e999",
  // which strtod itself accepts or returns as infinity.
  if (end == begin || *rest || !std::isfinite(d)) return false;
  // whole stays unset on this path, so callers must test integral before they read it.
  integral = false;
  out = d;
  return true;
}

}  // namespace

HRESULT Variant::toHyper(int64_t& out) const {
  switch (vt_) {
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_BOOL:
      out = i_;
      return S_OK;
    case VT_R4:
    case VT_R8: {
      double r = std::nearbyint(r_);  // the platform rounds half to even
      // Written as a negated range so that NaN, which fails every comparison, is refused too. The
      // bounds lie just inside the 64-bit range (about 9.22e18), which keeps the cast below
      // defined.
      if (!(r >= -9.2e18 && r <= 9.2e18)) return DISP_E_OVERFLOW;
      out = static_cast<int64_t>(r);
      return S_OK;
    }
    case VT_BSTR: {
      double d;
      bool integral;
      int64_t whole;
      // The words come before parseNumber, which would reject them; -1 matches the stored form of
      // a true Boolean.
      if (!strcasecmp(s_.c_str(), "true")) {
        out = -1;
        return S_OK;
      }
      if (!strcasecmp(s_.c_str(), "false")) {
        out = 0;
        return S_OK;
      }
      if (!parseNumber(s_, d, integral, whole)) return DISP_E_TYPEMISMATCH;
      if (integral) {
        out = whole;
        return S_OK;
      }
      double r = std::nearbyint(d);
      // Integer texts too long for strtoll also arrive here: "10000000000000000000" is 1e19 and
      // overflows.
      if (!(r >= -9.2e18 && r <= 9.2e18)) return DISP_E_OVERFLOW;
      out = static_cast<int64_t>(r);
      return S_OK;
    }
    case VT_I4 | VT_BYREF:
      if (!ref_) return DISP_E_TYPEMISMATCH;
      out = *ref_;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT Variant::toLong(int32_t& out) const {
  int64_t v;
  HRESULT hr = toHyper(v);
  if (hr != S_OK) return hr;
  // Compared in 64 bits before the cast, which would otherwise wrap: 3000000000 is an overflow,
  // not a negative number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return DISP_E_OVERFLOW;
  out = static_cast<int32_t>(v);
  return S_OK;
}

HRESULT Variant::toShort(int16_t& out) const {
  int64_t v;
  HRESULT hr = toHyper(v);
  if (hr != S_OK) return hr;
  // The same check for 16 bits: 40000 passes toLong but overflows here.
  if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
    return DISP_E_OVERFLOW;
  out = static_cast<int16_t>(v);
  return S_OK;
}

HRESULT Variant::toDouble(double& out) const {
  switch (vt_) {
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_BOOL:
      out = static_cast<double>(i_);
      return S_OK;
    case VT_R4:
    case VT_R8:
      out = r_;
      return S_OK;
    case VT_BSTR: {
      bool integral;
      int64_t whole;
      // The words "true" and "false" are a type mismatch here, unlike in toHyper and toBool.
      return parseNumber(s_, out, integral, whole) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    case VT_I4 | VT_BYREF:
      if (!ref_) return DISP_E_TYPEMISMATCH;
      out = *ref_;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT Variant::toFloat(float& out) const {
  double d;
  HRESULT hr = toDouble(d);
  if (hr != S_OK) return hr;
  // Infinity counts as overflow; NaN compares false and passes through.
  if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
  out = static_cast<float>(d);
  return S_OK;
}

HRESULT Variant::toBool(bool& out) const {
  // Only these two words need handling here; other text must be a number, so "0.0" is false and
  // "2" is true.
  if (vt_ == VT_BSTR) {
    if (!strcasecmp(s_.c_str(), "true")) {
      out = true;
      return S_OK;
    }
    if (!strcasecmp(s_.c_str(), "false")) {
      out = false;
      return S_OK;
    }
  }
  double d;
  HRESULT hr = toDouble(d);
  if (hr != S_OK) return hr;
  out = d != 0;
  return S_OK;
}

HRESULT Variant::toString(std::string& out) const {
  switch (vt_) {
    case VT_BSTR:
      out = s_;
      return S_OK;
    case VT_BOOL:
      out = i_ ? "True" : "False";
      return S_OK;
    case VT_I2:
    case VT_I4:
    case VT_I8:
      out = std::to_string(i_);
      return S_OK;
    case VT_R4: {
      char buffer[64];
      // Without a precision, to_chars gives the shortest text that reads back as the same value.
      // The cast matters: 0.1f prints as 0.1, while its double form would print as
      // 0.10000000149011612.
      auto end = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<float>(r_)).ptr;
      // to_chars writes no terminator, so the end pointer sets the length.
      out.assign(buffer, end);
      return S_OK;
    }
    case VT_R8: {
      char buffer[64];
      auto end = std::to_chars(buffer, buffer + sizeof(buffer), r_).ptr;
      out.assign(buffer, end);
      return S_OK;
    }
    case VT_I4 | VT_BYREF:
      if (!ref_) return DISP_E_TYPEMISMATCH;
      out = std::to_string(*ref_);
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

std::string Variant::toDisplay() const {
  switch (vt_) {
    case VT_EMPTY:
      return "(nothing)";
    case VT_BSTR:
      return "\"" + s_ + "\"";
    case VT_DISPATCH:
      if (!picture_) return "(no picture)";
      if (picture_.empty()) return "(empty picture)";
      return "(picture " + std::to_string(picture_.width()) + "x" + std::to_string(picture_.height()) + ")";
    default: {
      std::string s;
      // Has no error to return, so a failed conversion, such as a null reference, shows as "?".
      return toString(s) == S_OK ? s : "?";
    }
  }
}

}  // namespace tessaron
