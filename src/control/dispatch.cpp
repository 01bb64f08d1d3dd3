// The dispatch interface of the control, made from one declaration (kDeclaration below): each entry
// names the member of CTessaronCtrl it calls, its dispatch id, its automation result type and its
// arguments with their automation types. The table, the type library description and the calls are
// all made from it; the compiler checks every entry against the C++ member's signature.
#include "tessaron/dispatch.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tessaron/events.h"
#include "tessaron/picture.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {

namespace {

// A string as a template argument.
template <size_t N>
struct Name {
  // N counts the terminating zero, so "Mode" gives N = 5 and text can be used as an ordinary C
  // string.
  char text[N];
  // Left implicit so that a plain string literal can stand as a template argument, with N deduced
  // from its length.
  constexpr Name(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The C++ form of each automation type, as the members take and return them.
template <uint16_t VT>
struct Automation;
// The primary template is only declared, so an entry using a type without a specialization does
// not compile. In each specialization Cpp is the type in the member's signature, Storage is what
// holds the converted value during the call, from reads an argument and to wraps a result.
template <>
struct Automation<VT_BOOL> {
  using Cpp = VARIANT_BOOL;
  using Storage = VARIANT_BOOL;
  static HRESULT from(const Variant& v, Storage& s) {
    bool b = false;
    HRESULT hr = v.toBool(b);
    s = b ? 1 : 0;  // a VARIANT_BOOL argument reaches the member as 0 or 1
    return hr;
  }
  // Any nonzero value counts as true, so a member may return 1 or -1 with the same effect.
  static Variant to(Cpp v) { return Variant::Bool(v != 0); }
};
template <>
struct Automation<VT_I2> {
  using Cpp = short;
  using Storage = short;
  static HRESULT from(const Variant& v, Storage& s) { return v.toShort(s); }
  static Variant to(Cpp v) { return Variant::Short(v); }
};
template <>
struct Automation<VT_I4> {
  using Cpp = LONG;
  using Storage = LONG;
  static HRESULT from(const Variant& v, Storage& s) { return v.toLong(s); }
  static Variant to(Cpp v) { return Variant::Long(v); }
};
template <>
struct Automation<VT_I8> {  // data pointers: pointer-sized
  using Cpp = intptr_t;
  using Storage = intptr_t;
  static HRESULT from(const Variant& v, Storage& s) {
    int64_t x = 0;
    HRESULT hr = v.toHyper(x);
    s = static_cast<intptr_t>(x);
    return hr;
  }
  static Variant to(Cpp v) { return Variant::Hyper(v); }
};
template <>
struct Automation<VT_R4> {
  using Cpp = float;
  using Storage = float;
  static HRESULT from(const Variant& v, Storage& s) { return v.toFloat(s); }
  static Variant to(Cpp v) { return Variant::Float(v); }
};
// Storage is a real string although the member takes a reference. The converted text lives in the
// argument tuple and so stays valid until the member returns.
template <>
struct Automation<VT_BSTR> {
  using Cpp = const std::string&;
  using Storage = std::string;
  static HRESULT from(const Variant& v, Storage& s) { return v.toString(s); }
  static Variant to(const std::string& v) { return Variant::String(v); }
};
template <>
struct Automation<VT_DISPATCH> {
  using Cpp = const Picture&;
  using Storage = Picture;
  static HRESULT from(const Variant& v, Storage& s) {
    // An empty variant is accepted as "no picture"; every other type except VT_DISPATCH is a
    // mismatch.
    if (v.type() == VT_EMPTY) {
      s = Picture();
      return S_OK;
    }
    if (v.type() != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    s = v.picture();
    return S_OK;
  }
  static Variant to(const Picture& v) { return Variant::FromPicture(v); }
};
// Storage is the caller's own LONG pointer, so what the member writes lands directly in the
// caller's variable and nothing is copied back afterwards. There is no to function, which keeps
// this type from being declared as a result.
template <>
struct Automation<VT_I4 | VT_BYREF> {  // out argument
  using Cpp = LONG*;
  using Storage = LONG*;
  static HRESULT from(const Variant& v, Storage& s) {
    s = v.refLong();
    // A null pointer is refused here, so a member called through dispatch never sees a null out
    // argument.
    return s ? S_OK : DISP_E_TYPEMISMATCH;
  }
};

// Result types: string results come back by value.
template <uint16_t VT>
struct Result {
  using Cpp = typename Automation<VT>::Cpp;
};
template <>
struct Result<VT_BSTR> {
  using Cpp = std::string;
};
template <>
struct Result<VT_DISPATCH> {
  using Cpp = Picture;
};
// VT_VOID has no Automation specialization, so the general Result could not be formed for it.
template <>
struct Result<VT_VOID> {
  using Cpp = void;
};

// Takes a pointer to member apart into its return type and a tuple of its parameter types, which
// MethodCall compares with the declaration.
template <typename F>
struct Signature;
template <typename R, typename... P>
struct Signature<R (CTessaronCtrl::*)(P...)> {
  using Ret = R;
  using Params = std::tuple<P...>;
};
// A const member function has a different pointer type, so without this second form const members
// could not be declared.
template <typename R, typename... P>
struct Signature<R (CTessaronCtrl::*)(P...) const> {
  using Ret = R;
  using Params = std::tuple<P...>;
};

// Exists only as a type: it carries an argument's name and automation type through the templates
// and is never instantiated as an object. The text belongs to the template argument, which has
// static storage, so the returned pointer stays valid.
template <Name N, uint16_t VT>
struct Arg {
  static constexpr uint16_t type = VT;
  static constexpr const char* name() { return N.text; }
};

using Thunk = HRESULT (*)(CTessaronCtrl&, std::vector<Variant>&, Variant*, unsigned*);

// What the table keeps for each member: its description and the functions that run it. A null put
// marks a method, and Invoke looks at desc.isProperty before it would use put.
struct Entry {
  MemberDesc desc;
  Thunk call = nullptr;  // method call or property get
  Thunk put = nullptr;   // property put
};

// Converts the arguments from left to right into out. If the second of three fails, hr takes its
// error, *argErr becomes 1 and the third is not read. args[I] is not range checked, so the caller
// must compare the count first. With no arguments the fold does nothing and S_OK remains.
template <typename... A, size_t... I>
HRESULT convertArgs(const std::vector<Variant>& args,
                    std::tuple<typename Automation<A::type>::Storage...>& out, unsigned* argErr,
                    std::index_sequence<I...>) {
  HRESULT hr = S_OK;
  // Stops at the first argument that does not convert.
  ((hr == S_OK ? (hr = Automation<A::type>::from(args[I], std::get<I>(out)),
                  hr != S_OK && argErr ? (*argErr = static_cast<unsigned>(I), 0) : 0)
               : 0),
   ...);
  return hr;
}

// Adapts one member function to the common Thunk form. Everything about the member is a template
// argument, so a distinct static function results for each declared member and the table can hold
// plain function pointers.
template <auto Fn, uint16_t R, typename... A>
struct MethodCall {
  using Sig = Signature<decltype(Fn)>;
  // These checks tie the declaration to the C++ class: changing a parameter or result type of a
  // member without changing its entry stops the build instead of corrupting a call.
  static_assert(std::tuple_size_v<typename Sig::Params> == sizeof...(A),
                "argument count differs from the member");
  static_assert(std::is_same_v<typename Sig::Params, std::tuple<typename Automation<A::type>::Cpp...>>,
                "argument types differ from the member");
  static_assert(std::is_same_v<typename Sig::Ret, typename Result<R>::Cpp>,
                "result type differs from the member");

  static HRESULT call(CTessaronCtrl& c, std::vector<Variant>& args, Variant* result, unsigned* argErr) {
    // Must precede convertArgs, which indexes args by the declared count. Arguments are neither
    // optional nor defaulted: too few and too many are both refused.
    if (args.size() != sizeof...(A)) return DISP_E_BADPARAMCOUNT;
    std::tuple<typename Automation<A::type>::Storage...> storage;
    HRESULT hr = convertArgs<A...>(args, storage, argErr, std::index_sequence_for<A...>{});
    // The member runs only when every argument has converted, so a failed call has no side effect
    // on the control.
    if (hr != S_OK) return hr;
    std::apply(
        [&](auto&... s) {
          // A void call cannot initialize a variable, so the two cases need separate branches
          // chosen at compile time.
          if constexpr (R == VT_VOID) {
            (c.*Fn)(s...);
            // Clears whatever the caller's variant held before, so an old value is not mistaken
            // for a result.
            if (result) *result = Variant();
          } else {
            // The member is called even when result is null; only its value is dropped then.
            auto value = (c.*Fn)(s...);
            if (result) *result = Automation<R>::to(value);
          }
        },
        storage);
    // S_OK says that the call was made. A member that fails reports that through its own result,
    // such as a false VT_BOOL.
    return S_OK;
  }
};

// Builds the entry of a method. The description and the thunk come from the same R and A, so what
// is published about the arguments cannot drift from what is converted.
template <auto Fn, DISPID Id, Name N, uint16_t R, typename... A>
Entry method() {
  Entry e;
  e.desc = MemberDesc{Id, N.text, false, R, {ParamDesc{A::name(), A::type}...}};
  e.call = &MethodCall<Fn, R, A...>::call;
  return e;
}

// One type T serves as both the getter's result and the setter's single argument, so the two
// accessors must agree on it. The getter takes no arguments and the setter must return void. The
// setter's argument is left out of desc.params, so GetIDsOfNames does not find "value" as a
// parameter name.
template <auto Get, auto Put, DISPID Id, Name N, uint16_t T>
Entry property() {
  Entry e;
  e.desc = MemberDesc{Id, N.text, true, T, {}};
  e.call = &MethodCall<Get, T>::call;
  e.put = &MethodCall<Put, VT_VOID, Arg<"value", T>>::call;
  return e;
}

// The name is pasted after Get and Set: Driver yields GetDriver, SetDriver and the published name
// "Driver". Both members must therefore exist under exactly those names.
#define TESS_PROPERTY(NAME, ID, TYPE) \
  property<&CTessaronCtrl::Get##NAME, &CTessaronCtrl::Set##NAME, ID, #NAME, TYPE>()
// __VA_OPT__ adds the comma only when arguments follow, so Stop with no arguments and Show with
// one can share this macro.
#define TESS_METHOD(NAME, ID, RESULT, ...) \
  method<&CTessaronCtrl::NAME, ID, #NAME, RESULT __VA_OPT__(, ) __VA_ARGS__>()
#define TESS_ARG(NAME, TYPE) Arg<#NAME, TYPE>

// The declaration: every property and method of _DTessaron, in id order. Data pointers (GetDataPointer,
// Capture) are pointer-sized (hyper), since a 32-bit long cannot hold an address here.
std::vector<Entry> kDeclaration() {
  // Ids have to stay unique, since findEntry returns the first match. Arguments are listed in the
  // order of the C++ parameters. The compiler compares types but not names: swapping the two VT_I4
  // names of ToGray would still build, and callers that look up parameters by name would get the
  // wrong positions.
  return {
      TESS_PROPERTY(Driver, 1, VT_I4),
      TESS_PROPERTY(Mode, 2, VT_I2),
      TESS_PROPERTY(ScaledDisplay, 3, VT_BOOL),
      TESS_PROPERTY(ControlWidth, 4, VT_I4),
      TESS_PROPERTY(ControlHeight, 5, VT_I4),
      TESS_PROPERTY(Picture, 6, VT_DISPATCH),
      TESS_PROPERTY(Audio, 7, VT_BOOL),
      TESS_METHOD(ShowDriverDlg, 8, VT_BOOL),
      TESS_METHOD(Start, 9, VT_BOOL),
      TESS_METHOD(Stop, 10, VT_BOOL),
      TESS_METHOD(ShowDisplayDlg, 11, VT_BOOL),
      TESS_METHOD(ShowFormatDlg, 12, VT_BOOL),
      TESS_METHOD(Rewind, 13, VT_VOID),
      TESS_METHOD(Next, 14, VT_BOOL),
      TESS_METHOD(Back, 15, VT_BOOL),
      TESS_METHOD(SetErrorMessages, 16, VT_VOID, TESS_ARG(flag, VT_BOOL)),
      TESS_METHOD(GetLen, 17, VT_I4),
      TESS_METHOD(SetOverlay, 18, VT_BOOL, TESS_ARG(flag, VT_BOOL)),
      TESS_METHOD(Close, 19, VT_BOOL),
      TESS_METHOD(GetFrameNumber, 20, VT_I4),
      TESS_METHOD(GetWidth, 21, VT_I4),
      TESS_METHOD(GetHeight, 22, VT_I4),
      TESS_METHOD(SetPreview, 23, VT_BOOL, TESS_ARG(flag, VT_BOOL)),
      TESS_METHOD(Transform, 24, VT_VOID, TESS_ARG(sx, VT_I4), TESS_ARG(sy, VT_I4),
                  TESS_ARG(dx, VT_I4 | VT_BYREF), TESS_ARG(dy, VT_I4 | VT_BYREF)),
      TESS_METHOD(ShowRectangle, 25, VT_VOID, TESS_ARG(x0, VT_I4), TESS_ARG(y0, VT_I4), TESS_ARG(x1, VT_I4),
                  TESS_ARG(y1, VT_I4)),
      TESS_METHOD(InitFromFile, 26, VT_BOOL, TESS_ARG(filename, VT_BSTR)),
      TESS_METHOD(ShowInfoDlg, 27, VT_BOOL),
      TESS_METHOD(GetFPS, 28, VT_I4),
      TESS_METHOD(SetResolution, 29, VT_BOOL, TESS_ARG(width, VT_I4), TESS_ARG(height, VT_I4)),
      TESS_METHOD(Init, 30, VT_BOOL),
      TESS_METHOD(Show, 31, VT_VOID, TESS_ARG(image, VT_I4)),
      TESS_METHOD(SaveBMP, 32, VT_BOOL, TESS_ARG(image, VT_I4), TESS_ARG(name, VT_BSTR)),
      TESS_METHOD(ReleaseImageHandle, 33, VT_VOID, TESS_ARG(image, VT_I4)),
      TESS_METHOD(GetGrayImageHandle, 34, VT_I4),
      TESS_METHOD(GetColorImageHandle, 35, VT_I4),
      TESS_METHOD(GetDataPointer, 36, VT_I8, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(CaptureStripe, 37, VT_BOOL, TESS_ARG(imagehandle, VT_I4), TESS_ARG(startrow, VT_I4),
                  TESS_ARG(num, VT_I4)),
      TESS_METHOD(Capture, 38, VT_I8, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(GetDataSize, 39, VT_I4),
      TESS_METHOD(GetImageInfo, 40, VT_VOID, TESS_ARG(imagehandle, VT_I4), TESS_ARG(width, VT_I4 | VT_BYREF),
                  TESS_ARG(height, VT_I4 | VT_BYREF), TESS_ARG(datasize, VT_I4 | VT_BYREF)),
      TESS_METHOD(GetImageWidth, 41, VT_I4, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(GetImageHeight, 42, VT_I4, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(GetImageDataSize, 43, VT_I4, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(GetLastErrorNum, 44, VT_I4),
      TESS_METHOD(GetLastErrorString, 45, VT_BSTR),
      TESS_METHOD(ShowSourceDlg, 46, VT_BOOL),
      TESS_METHOD(ToGray, 47, VT_BOOL, TESS_ARG(colorimagehandle, VT_I4), TESS_ARG(grayimagehandle, VT_I4)),
      TESS_METHOD(AVISaveFrameClose, 48, VT_BOOL),
      TESS_METHOD(AVISaveFrameAdd, 49, VT_BOOL, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(AVISaveFrameSetFps, 50, VT_BOOL, TESS_ARG(framerate, VT_I4)),
      TESS_METHOD(AVISaveFrameInit, 51, VT_BOOL, TESS_ARG(filename, VT_BSTR), TESS_ARG(imagehandle, VT_I4),
                  TESS_ARG(compressiondialog, VT_BOOL)),
      TESS_METHOD(AVISaveFrameSetSpeed, 52, VT_BOOL, TESS_ARG(scale, VT_I4)),
      TESS_METHOD(CreateColorImageHandle, 53, VT_I4, TESS_ARG(width, VT_I4), TESS_ARG(height, VT_I4)),
      TESS_METHOD(CreateGrayImageHandle, 54, VT_I4, TESS_ARG(width, VT_I4), TESS_ARG(height, VT_I4)),
      TESS_METHOD(AVISaveFrameShowCompressionDlg, 55, VT_BOOL, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(AVISaveFrameSetCompression, 56, VT_BOOL, TESS_ARG(imagehandle, VT_I4),
                  TESS_ARG(fourcc, VT_BSTR), TESS_ARG(quality, VT_I4)),
      TESS_METHOD(ToClipboard, 57, VT_BOOL, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(CaptureToClipboard, 58, VT_BOOL),
      TESS_METHOD(SaveJPEG, 59, VT_BOOL, TESS_ARG(imagehandle, VT_I4), TESS_ARG(quality, VT_I4),
                  TESS_ARG(filename, VT_BSTR)),
      TESS_METHOD(ToPicture, 60, VT_DISPATCH, TESS_ARG(imagehandle, VT_I4)),
      TESS_METHOD(AVISaveMovieShowAudioDlg, 61, VT_BOOL),
      TESS_METHOD(AVISaveMovieStart, 62, VT_BOOL),
      TESS_METHOD(AVISaveMovieInit, 63, VT_BOOL, TESS_ARG(filename, VT_BSTR)),
      TESS_METHOD(AVISaveMovieStop, 64, VT_BOOL),
      TESS_METHOD(AVISaveMovieShowCompressionDlg, 65, VT_BOOL),
      TESS_METHOD(AVISaveMovieClose, 66, VT_BOOL),
      TESS_METHOD(GetVersion, 67, VT_VOID, TESS_ARG(versionstring, VT_BSTR)),
      TESS_METHOD(AVISaveMovieSetFrameRate, 68, VT_VOID, TESS_ARG(framespersecond, VT_R4)),
  };
}

// Built once, on first use, and not changed afterwards. That is why findEntry and GetIDsOfNames
// can hold pointers into it.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = kDeclaration();
  return entries;
}

// Null means that no member has this id, which Invoke answers with DISP_E_MEMBERNOTFOUND.
const Entry* findEntry(DISPID id) {
  const auto& t = table();
  auto it = std::find_if(t.begin(), t.end(), [id](const Entry& e) { return e.desc.id == id; });
  return it == t.end() ? nullptr : &*it;
}

}  // namespace

// Copies only the descriptions out of the table, in the same order, and keeps the thunks private.
// The list is static, so the returned reference stays valid between calls.
const std::vector<MemberDesc>& DispatchMembers() {
  static const std::vector<MemberDesc> members = [] {
    std::vector<MemberDesc> m;
    for (const auto& e : table()) m.push_back(e.desc);
    return m;
  }();
  return members;
}

// Describes the calls that go out to the sinks, which is why they are not in the table that Invoke
// searches. The parameter order and types here must match the variants that EventBridge::send
// builds.
const std::vector<MemberDesc>& EventMembers() {
  static const std::vector<MemberDesc> events = {
      {DISPID_MOUSEDOWN,
       "MouseDown",
       false,
       VT_VOID,
       {{"Button", VT_I2}, {"Shift", VT_I2}, {"x", VT_I4}, {"y", VT_I4}}},
      {DISPID_MOUSEMOVE,
       "MouseMove",
       false,
       VT_VOID,
       {{"Button", VT_I2}, {"Shift", VT_I2}, {"x", VT_I4}, {"y", VT_I4}}},
      {DISPID_MOUSEUP,
       "MouseUp",
       false,
       VT_VOID,
       {{"Button", VT_I2}, {"Shift", VT_I2}, {"x", VT_I4}, {"y", VT_I4}}},
  };
  return events;
}

DispatchEventSink::~DispatchEventSink() = default;

// Turns the control's mouse events into dispatch calls of one sink.
class TessaronDispatch::EventBridge final : public MouseEventSink {
 public:
  // The sink is borrowed, not owned, and must stay alive for as long as its subscription does.
  explicit EventBridge(DispatchEventSink* sink) : sink_(sink) {}
  void MouseDown(short button, short shift, int32_t x, int32_t y) override {
    send(DISPID_MOUSEDOWN, button, shift, x, y);
  }
  void MouseMove(short button, short shift, int32_t x, int32_t y) override {
    send(DISPID_MOUSEMOVE, button, shift, x, y);
  }
  void MouseUp(short button, short shift, int32_t x, int32_t y) override {
    send(DISPID_MOUSEUP, button, shift, x, y);
  }

 private:
  void send(DISPID id, short button, short shift, int32_t x, int32_t y) {
    // The values go in declaration order, Button first and y last, not reversed as in a COM
    // DISPPARAMS array.
    sink_->Invoke(id, {Variant::Short(button), Variant::Short(shift), Variant::Long(x), Variant::Long(y)});
  }
  DispatchEventSink* sink_;
};

TessaronDispatch::TessaronDispatch(CTessaronCtrl& control) : control_(control) {}

// The control stores plain pointers to the bridges, so they are unsubscribed here, before the
// members of this object and the bridges with them are destroyed. It follows that the control must
// outlive this object.
TessaronDispatch::~TessaronDispatch() {
  for (const auto& [cookie, controlCookie] : controlCookies_) control_.UnadviseMouseEvents(controlCookie);
}

// The first name is the member and the rest are its parameters, all compared without regard to
// case. A parameter's id is its position from 0: {"savejpeg", "quality"} gives {59, 1}.
HRESULT TessaronDispatch::GetIDsOfNames(const std::vector<std::string>& names,
                                        std::vector<DISPID>& ids) const {
  // Filled before any check, so whichever way the method returns, ids has one element per name and
  // the unresolved ones read DISPID_UNKNOWN.
  ids.assign(names.size(), DISPID_UNKNOWN);
  if (names.empty()) return E_INVALIDARG;
  const Entry* found = nullptr;
  for (const auto& e : table())
    if (!strcasecmp(e.desc.name.c_str(), names[0].c_str())) found = &e;
  if (!found) return DISP_E_UNKNOWNNAME;
  ids[0] = found->desc.id;
  HRESULT hr = S_OK;
  // An unknown parameter does not end the loop. The remaining names are still resolved, and the
  // error in hr is kept for the return.
  for (size_t i = 1; i < names.size(); ++i) {
    const auto& params = found->desc.params;
    auto it = std::find_if(params.begin(), params.end(),
                           [&](const ParamDesc& p) { return !strcasecmp(p.name.c_str(), names[i].c_str()); });
    if (it == params.end())
      hr = DISP_E_UNKNOWNNAME;
    else
      ids[i] = static_cast<DISPID>(it - params.begin());
  }
  return hr;
}

// Finds the entry by id, picks a thunk by the flags and leaves the argument count, conversion and
// result to it. Errors from the thunk pass through unchanged, with argErr set when an argument did
// not convert.
HRESULT TessaronDispatch::Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result,
                                 unsigned* argErr) {
  const Entry* e = findEntry(id);
  if (!e) return DISP_E_MEMBERNOTFOUND;
  if (e->desc.isProperty) {
    // Tested first, so a property call that carries the put flag together with others goes to the
    // setter.
    if (flags & DISPATCH_PROPERTYPUT) return e->put(control_, args, result, argErr);
    if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) return e->call(control_, args, result, argErr);
    return DISP_E_MEMBERNOTFOUND;
  }
  // A method answers to the get flag as well as to the method flag, since automation clients may
  // send both when they cannot tell a method from a property. A put flag alone is refused.
  if (!(flags & DISPATCH_METHOD) && !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
  return e->call(control_, args, result, argErr);
}

// Wraps the sink in a bridge and subscribes that to the control. The cookie returned is this
// object's own number, mapped to the control's cookie, and is valid only for Unadvise here. 0
// means that nothing was subscribed.
DWORD TessaronDispatch::Advise(DispatchEventSink* sink) {
  if (!sink) return 0;
  auto bridge = std::make_unique<EventBridge>(sink);
  DWORD controlCookie = control_.AdviseMouseEvents(bridge.get());
  // The bridge is still held by the local unique_ptr, so a refused subscription frees it and
  // leaves no trace in the maps.
  if (!controlCookie) return 0;
  DWORD cookie = nextCookie_++;
  sinks_[cookie] = sink;
  controlCookies_[cookie] = controlCookie;
  // Moving the unique_ptr leaves the bridge at its heap address, so the pointer the control
  // already holds stays good, even when the vector grows later.
  bridges_.push_back(std::move(bridge));
  return cookie;
}

// Ends one subscription. An unknown cookie, or one already given back, returns false and changes
// nothing.
bool TessaronDispatch::Unadvise(DWORD cookie) {
  auto it = controlCookies_.find(cookie);
  if (it == controlCookies_.end()) return false;
  // The control is told before the erase, because erasing invalidates the iterator that holds its
  // cookie.
  control_.UnadviseMouseEvents(it->second);
  controlCookies_.erase(it);
  sinks_.erase(cookie);
  return true;
}

}  // namespace tessaron
