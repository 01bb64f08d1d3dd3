/*
 * Checks the late-bound interface of the control: its member tables, name lookup, calls with
 * converted arguments, and events sent to sinks. The table test compares the library's
 * declarations with a copy written out here, entry by entry. The fixture tests go by name: a name
 * is resolved to an id, and Invoke converts the arguments, runs the member on the control and
 * converts its result back. Events take the opposite way, from the control through the dispatch
 * object to the advised sinks. The last test covers the value conversions by themselves.
 */
#include "tessaron/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaron/events.h"
#include "tessaron/host_services.h"
#include "tessaron/picture.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

// The published interface, written out independently of the library's declaration: a member added,
// renamed, renumbered or retyped there shows up here.
struct Published {
  // Ids run from 1 without gaps in table order, and the test relies on that order when it pairs
  // entries by index.
  DISPID id;
  const char* name;
  // For methods this is the return type, spelled as VarTypeName spells it, because the two are
  // compared as text.
  const char* result;  // for properties: the type
  // Name and type of each parameter from left to right; a type ending in * marks an out argument
  // that the caller passes by reference.
  std::vector<std::pair<const char*, const char*>> params;
};

// A deliberate change to the interface has to be made here as well as in the library. Parameter
// names count too, since callers can look them up by name.
const std::vector<Published> kPublished = {
    {1, "Driver", "long", {}},
    {2, "Mode", "short", {}},
    {3, "ScaledDisplay", "VARIANT_BOOL", {}},
    {4, "ControlWidth", "long", {}},
    {5, "ControlHeight", "long", {}},
    {6, "Picture", "IPictureDisp*", {}},
    {7, "Audio", "VARIANT_BOOL", {}},
    {8, "ShowDriverDlg", "VARIANT_BOOL", {}},
    {9, "Start", "VARIANT_BOOL", {}},
    {10, "Stop", "VARIANT_BOOL", {}},
    {11, "ShowDisplayDlg", "VARIANT_BOOL", {}},
    {12, "ShowFormatDlg", "VARIANT_BOOL", {}},
    {13, "Rewind", "void", {}},
    {14, "Next", "VARIANT_BOOL", {}},
    {15, "Back", "VARIANT_BOOL", {}},
    {16, "SetErrorMessages", "void", {{"flag", "VARIANT_BOOL"}}},
    {17, "GetLen", "long", {}},
    {18, "SetOverlay", "VARIANT_BOOL", {{"flag", "VARIANT_BOOL"}}},
    {19, "Close", "VARIANT_BOOL", {}},
    {20, "GetFrameNumber", "long", {}},
    {21, "GetWidth", "long", {}},
    {22, "GetHeight", "long", {}},
    {23, "SetPreview", "VARIANT_BOOL", {{"flag", "VARIANT_BOOL"}}},
    {24, "Transform", "void", {{"sx", "long"}, {"sy", "long"}, {"dx", "long*"}, {"dy", "long*"}}},
    {25, "ShowRectangle", "void", {{"x0", "long"}, {"y0", "long"}, {"x1", "long"}, {"y1", "long"}}},
    {26, "InitFromFile", "VARIANT_BOOL", {{"filename", "BSTR"}}},
    {27, "ShowInfoDlg", "VARIANT_BOOL", {}},
    {28, "GetFPS", "long", {}},
    {29, "SetResolution", "VARIANT_BOOL", {{"width", "long"}, {"height", "long"}}},
    {30, "Init", "VARIANT_BOOL", {}},
    {31, "Show", "void", {{"image", "long"}}},
    {32, "SaveBMP", "VARIANT_BOOL", {{"image", "long"}, {"name", "BSTR"}}},
    {33, "ReleaseImageHandle", "void", {{"image", "long"}}},
    {34, "GetGrayImageHandle", "long", {}},
    {35, "GetColorImageHandle", "long", {}},
    {36, "GetDataPointer", "hyper", {{"imagehandle", "long"}}},  // pointer-sized on this platform
    {37, "CaptureStripe", "VARIANT_BOOL", {{"imagehandle", "long"}, {"startrow", "long"}, {"num", "long"}}},
    {38, "Capture", "hyper", {{"imagehandle", "long"}}},  // pointer-sized on this platform
    {39, "GetDataSize", "long", {}},
    {40,
     "GetImageInfo",
     "void",
     {{"imagehandle", "long"}, {"width", "long*"}, {"height", "long*"}, {"datasize", "long*"}}},
    {41, "GetImageWidth", "long", {{"imagehandle", "long"}}},
    {42, "GetImageHeight", "long", {{"imagehandle", "long"}}},
    {43, "GetImageDataSize", "long", {{"imagehandle", "long"}}},
    {44, "GetLastErrorNum", "long", {}},
    {45, "GetLastErrorString", "BSTR", {}},
    {46, "ShowSourceDlg", "VARIANT_BOOL", {}},
    {47, "ToGray", "VARIANT_BOOL", {{"colorimagehandle", "long"}, {"grayimagehandle", "long"}}},
    {48, "AVISaveFrameClose", "VARIANT_BOOL", {}},
    {49, "AVISaveFrameAdd", "VARIANT_BOOL", {{"imagehandle", "long"}}},
    {50, "AVISaveFrameSetFps", "VARIANT_BOOL", {{"framerate", "long"}}},
    {51,
     "AVISaveFrameInit",
     "VARIANT_BOOL",
     {{"filename", "BSTR"}, {"imagehandle", "long"}, {"compressiondialog", "VARIANT_BOOL"}}},
    {52, "AVISaveFrameSetSpeed", "VARIANT_BOOL", {{"scale", "long"}}},
    {53, "CreateColorImageHandle", "long", {{"width", "long"}, {"height", "long"}}},
    {54, "CreateGrayImageHandle", "long", {{"width", "long"}, {"height", "long"}}},
    {55, "AVISaveFrameShowCompressionDlg", "VARIANT_BOOL", {{"imagehandle", "long"}}},
    {56,
     "AVISaveFrameSetCompression",
     "VARIANT_BOOL",
     {{"imagehandle", "long"}, {"fourcc", "BSTR"}, {"quality", "long"}}},
    {57, "ToClipboard", "VARIANT_BOOL", {{"imagehandle", "long"}}},
    {58, "CaptureToClipboard", "VARIANT_BOOL", {}},
    {59, "SaveJPEG", "VARIANT_BOOL", {{"imagehandle", "long"}, {"quality", "long"}, {"filename", "BSTR"}}},
    {60, "ToPicture", "IPictureDisp*", {{"imagehandle", "long"}}},
    {61, "AVISaveMovieShowAudioDlg", "VARIANT_BOOL", {}},
    {62, "AVISaveMovieStart", "VARIANT_BOOL", {}},
    {63, "AVISaveMovieInit", "VARIANT_BOOL", {{"filename", "BSTR"}}},
    {64, "AVISaveMovieStop", "VARIANT_BOOL", {}},
    {65, "AVISaveMovieShowCompressionDlg", "VARIANT_BOOL", {}},
    {66, "AVISaveMovieClose", "VARIANT_BOOL", {}},
    {67, "GetVersion", "void", {{"versionstring", "BSTR"}}},
    {68, "AVISaveMovieSetFrameRate", "void", {{"framespersecond", "float"}}},
};

TEST(DispatchTable, EveryPublishedMemberWithItsIdArgumentsAndTypes) {
  const auto& members = DispatchMembers();
  // This must be fatal: the loop indexes both tables with the same i, and a shorter library table
  // would be read past its end.
  ASSERT_EQ(members.size(), kPublished.size()) << "7 properties and 61 methods";
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    const auto& p = kPublished[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(m.id, p.id);
    EXPECT_EQ(m.name, p.name);
    // Ids 1 to 7 are the properties, so the published table needs no flag of its own for them.
    EXPECT_EQ(m.isProperty, p.id <= 7);
    EXPECT_STREQ(VarTypeName(m.type), p.result);
    // Fatal for the same reason as the member count, as the inner loop indexes both parameter
    // lists with k.
    ASSERT_EQ(m.params.size(), p.params.size());
    for (size_t k = 0; k < p.params.size(); ++k) {
      EXPECT_EQ(m.params[k].name, p.params[k].first);
      EXPECT_STREQ(VarTypeName(m.params[k].type), p.params[k].second);
    }
  }
  const auto& events = EventMembers();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, -605);
  EXPECT_EQ(events[0].name, "MouseDown");
  EXPECT_EQ(events[1].id, -606);
  EXPECT_EQ(events[2].id, -607);
  EXPECT_EQ(events[2].name, "MouseUp");
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : control_(services_), dispatch_(control_) {}

  // A failed lookup marks the test as failed but does not stop it; the call that follows then runs
  // with whatever id came back.
  DISPID id(const std::string& name) {
    std::vector<DISPID> ids;
    EXPECT_EQ(dispatch_.GetIDsOfNames({name}, ids), S_OK) << name;
    return ids.empty() ? DISPID_UNKNOWN : ids[0];
  }
  // Resolves the name anew for each call, so lookup and Invoke are exercised together. Arguments
  // are given left to right, unlike the reversed array of a COM DISPPARAMS. The vector is a copy,
  // so callers can pass a temporary list.
  HRESULT call(const std::string& name, std::vector<Variant> args, Variant* result = nullptr,
               uint16_t flags = DISPATCH_METHOD, unsigned* argErr = nullptr) {
    return dispatch_.Invoke(id(name), flags, args, result, argErr);
  }

  // The declaration order matters: the control is built on the services and the dispatch object on
  // the control, and destruction runs in reverse.
  HeadlessServices services_;
  CTessaronCtrl control_;
  TessaronDispatch dispatch_;
};

TEST_F(DispatchTest, NamesAreFoundWithoutRegardToCase) {
  std::vector<DISPID> ids;
  EXPECT_EQ(dispatch_.GetIDsOfNames({"capturestripe", "NUM", "imageHandle"}, ids), S_OK);
  // The first name gives the member's id and the others give zero-based parameter positions: num
  // is the third parameter of CaptureStripe, hence 2, and imageHandle the first, hence 0.
  EXPECT_EQ(ids, (std::vector<DISPID>{37, 2, 0}));
  EXPECT_EQ(dispatch_.GetIDsOfNames({"NoSuchMember"}, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(dispatch_.GetIDsOfNames({"Transform", "sx", "bogus"}, ids), DISP_E_UNKNOWNNAME);
  // One unknown parameter fails the whole lookup, yet the names that were found keep their ids and
  // only the unknown one gets DISPID_UNKNOWN.
  EXPECT_EQ(ids, (std::vector<DISPID>{24, 0, DISPID_UNKNOWN}));
  EXPECT_EQ(dispatch_.GetIDsOfNames({}, ids), E_INVALIDARG);
}

TEST_F(DispatchTest, BooleansGoInAsOneAndZeroAndComeOutAsMinusOneAndZero) {
  // Any non-zero value reaches the member as 1: the stored property shows it.
  ASSERT_EQ(call("ScaledDisplay", {Variant::Long(7)}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  EXPECT_NE(control_.SaveToPropertyBag().find("ScaledDisplay=1"), std::string::npos)
      << control_.SaveToPropertyBag();
  Variant r;
  ASSERT_EQ(call("ScaledDisplay", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(r.type(), VT_BOOL);
  int64_t v = 0;
  r.toHyper(v);
  // True comes out as VARIANT_TRUE, which is -1, although the member itself was given 1.
  EXPECT_EQ(v, -1);
  ASSERT_EQ(call("ScaledDisplay", {Variant::String("False")}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  ASSERT_EQ(call("ScaledDisplay", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  r.toHyper(v);
  EXPECT_EQ(v, 0);
  // A failing VARIANT_BOOL member answers 0.
  ASSERT_EQ(call("Start", {}, &r), S_OK);
  // A member that fails is still a successful call: Invoke answers S_OK, and the failure shows
  // only in the returned value.
  EXPECT_EQ(r.type(), VT_BOOL);
  r.toHyper(v);
  EXPECT_EQ(v, 0);
}

TEST_F(DispatchTest, PropertiesReadBackAndMethodsReturnTheirTypes) {
  Variant r;
  // The property is a short, so the text "1" is converted on the way in and reads back as VT_I2.
  ASSERT_EQ(call("Mode", {Variant::String("1")}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  ASSERT_EQ(call("Mode", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(r.type(), VT_I2);
  EXPECT_EQ(r.toDisplay(), "1");
  ASSERT_EQ(call("Mode", {}, &r), S_OK) << "a property may be read with a method call";
  ASSERT_EQ(call("GetLastErrorString", {}, &r), S_OK);
  EXPECT_EQ(r.type(), VT_BSTR);
  // The second argument is a short passed for a long, which is widened without an error.
  ASSERT_EQ(call("CreateColorImageHandle", {Variant::Long(4), Variant::Short(2)}, &r), S_OK);
  EXPECT_EQ(r.type(), VT_I4);
  int32_t handle = 0;
  r.toLong(handle);
  EXPECT_NE(handle, 0);
  ASSERT_EQ(call("GetImageDataSize", {Variant::Long(handle)}, &r), S_OK);
  // A 4 by 2 colour image has 3 bytes a pixel: 12 bytes a row, already a multiple of 4, times 2
  // rows.
  EXPECT_EQ(r.toDisplay(), "24");
  ASSERT_EQ(call("GetDataPointer", {Variant::Long(handle)}, &r), S_OK);
  EXPECT_EQ(r.type(), VT_I8);
  int64_t address = 0;
  r.toHyper(address);
  EXPECT_EQ(address, control_.GetDataPointer(handle)) << "the whole pointer, not its low 32 bits";
  ASSERT_EQ(call("ToPicture", {Variant::Long(handle)}, &r), S_OK);
  EXPECT_EQ(r.type(), VT_DISPATCH);
  ASSERT_EQ(call("AVISaveMovieSetFrameRate", {Variant::Double(12.5)}, &r), S_OK);
  // A void method empties the result; r still held the picture from the call before.
  EXPECT_EQ(r.type(), VT_EMPTY);
  call("ReleaseImageHandle", {Variant::Long(handle)});
}

TEST_F(DispatchTest, OutArgumentsAreWritten) {
  Variant r;
  ASSERT_EQ(call("CreateGrayImageHandle", {Variant::Long(641), Variant::Long(2)}, &r), S_OK);
  // Starting at -1, which is not a valid answer for these values, shows whether each one was
  // really written.
  int32_t w = -1, h = -1, size = -1;
  ASSERT_EQ(call("GetImageInfo", {r, Variant::RefLong(&w), Variant::RefLong(&h), Variant::RefLong(&size)}),
            S_OK);
  EXPECT_EQ(w, 641);
  EXPECT_EQ(h, 2);
  // A gray row of 641 bytes is padded to the next multiple of 4, which is 644, and two rows make
  // 1288.
  EXPECT_EQ(size, 1288);
  int32_t dx = -1, dy = -1;
  ASSERT_EQ(
      call("Transform", {Variant::Long(10), Variant::Long(20), Variant::RefLong(&dx), Variant::RefLong(&dy)}),
      S_OK);
  EXPECT_GE(dx, 0);
  EXPECT_GE(dy, 0);
}

struct BadCall {
  const char* what;
  const char* member;
  uint16_t flags;
  std::vector<Variant> args;
  HRESULT expected;
  // Zero-based position of the offending argument, compared only when the expected result is a
  // type mismatch or an overflow.
  unsigned argErr;
};

TEST_F(DispatchTest, BadCallsFailClearlyAndNeverReachTheMember) {
  int32_t slot = 0;
  // The overflow rows lie outside the target type: 1e12 is above 2147483647 and 70000 above 32767.
  // In the Transform row the plain value stands at position 2, where dx needs a reference, while
  // the reference to slot after it is well formed.
  std::vector<BadCall> cases = {
      {"too few", "CreateColorImageHandle", DISPATCH_METHOD, {Variant::Long(1)}, DISP_E_BADPARAMCOUNT, 0},
      {"too many", "Init", DISPATCH_METHOD, {Variant::Long(1)}, DISP_E_BADPARAMCOUNT, 0},
      {"text for a long",
       "CreateColorImageHandle",
       DISPATCH_METHOD,
       {Variant::Long(4), Variant::String("wide")},
       DISP_E_TYPEMISMATCH,
       1},
      {"too big for a long",
       "CreateColorImageHandle",
       DISPATCH_METHOD,
       {Variant::Double(1e12), Variant::Long(4)},
       DISP_E_OVERFLOW,
       0},
      {"too big for a short", "Mode", DISPATCH_PROPERTYPUT, {Variant::Long(70000)}, DISP_E_OVERFLOW, 0},
      {"value for an out argument",
       "Transform",
       DISPATCH_METHOD,
       {Variant::Long(1), Variant::Long(1), Variant::Long(0), Variant::RefLong(&slot)},
       DISP_E_TYPEMISMATCH,
       2},
      {"put on a method", "Init", DISPATCH_PROPERTYPUT, {Variant::Long(1)}, DISP_E_MEMBERNOTFOUND, 0},
      {"put without a value", "Driver", DISPATCH_PROPERTYPUT, {}, DISP_E_BADPARAMCOUNT, 0},
      {"picture from a number", "Picture", DISPATCH_PROPERTYPUT, {Variant::Long(3)}, DISP_E_TYPEMISMATCH, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No row expects 99, so an index that Invoke left unset cannot pass for a right one.
    unsigned argErr = 99;
    size_t messages = services_.messages().size();
    EXPECT_EQ(call(c.member, c.args, nullptr, c.flags, &argErr), c.expected) << HResultName(c.expected);
    // A wrong argument count or an unknown member concerns no single argument, so the index is not
    // compared there.
    if (c.expected == DISP_E_TYPEMISMATCH || c.expected == DISP_E_OVERFLOW) {
      EXPECT_EQ(argErr, c.argErr);
    }
    EXPECT_EQ(services_.messages().size(), messages) << "the member was not called";
  }
  std::vector<Variant> none;
  EXPECT_EQ(dispatch_.Invoke(9999, DISPATCH_METHOD, none, nullptr), DISP_E_MEMBERNOTFOUND);
  // Event ids belong to the outgoing interface; they are sent to sinks and cannot be invoked on
  // the control.
  EXPECT_EQ(dispatch_.Invoke(-605, DISPATCH_METHOD, none, nullptr), DISP_E_MEMBERNOTFOUND);
}

class RecordingSink final : public DispatchEventSink {
 public:
  void Invoke(DISPID id, const std::vector<Variant>& args) override {
    ids.push_back(id);
    // The ids pile up over all events, but the types are those of the latest event only.
    types.clear();
    for (const auto& a : args) types.push_back(a.type());
  }
  std::vector<DISPID> ids;
  std::vector<uint16_t> types;
};

TEST_F(DispatchTest, MouseEventsReachEverySinkUntilUnadvised) {
  RecordingSink a, b;
  DWORD ca = dispatch_.Advise(&a), cb = dispatch_.Advise(&b);
  ASSERT_NE(ca, 0u);
  ASSERT_NE(cb, 0u);
  // Zero is never a valid cookie here: it is the answer to a null sink.
  EXPECT_EQ(dispatch_.Advise(nullptr), 0u);
  control_.OnLButtonDown(MK_LBUTTON, 5, 6);
  control_.OnMouseMove(MK_LBUTTON, 7, 8);
  control_.OnLButtonUp(0, 7, 8);
  EXPECT_EQ(a.ids, (std::vector<DISPID>{-605, -606, -607}));
  EXPECT_EQ(b.ids, a.ids);
  // These are the argument types of the MouseUp, the last event the sink saw.
  EXPECT_EQ(a.types, (std::vector<uint16_t>{VT_I2, VT_I2, VT_I4, VT_I4}));
  EXPECT_TRUE(dispatch_.Unadvise(ca));
  // A cookie works once; a second Unadvise with it reports false.
  EXPECT_FALSE(dispatch_.Unadvise(ca));
  control_.OnLButtonDown(MK_LBUTTON, 1, 1);
  // Only b receives the fourth event, which shows that removing one sink leaves the other
  // connected.
  EXPECT_EQ(a.ids.size(), 3u);
  EXPECT_EQ(b.ids.size(), 4u);
}

// Each value is converted to text and to a long. Spaces around a number are ignored for the long
// but kept in the text, and True becomes -1 as in VARIANT_BOOL. Halves round to the even
// neighbour, so 2.5 gives 2 and 3.5 gives 4. -2147483649 is one below the smallest long and
// therefore overflows.
TEST(VariantConversion, AsAutomationConvertsValues) {
  struct Case {
    Variant v;
    const char* asText;
    HRESULT longResult;
    int32_t asLong;
  } cases[] = {
      {Variant::String(" 42 "), " 42 ", S_OK, 42},
      {Variant::String("2.5"), "2.5", S_OK, 2},  // rounds half to even
      {Variant::String("3.5"), "3.5", S_OK, 4},
      {Variant::String("True"), "True", S_OK, -1},
      {Variant::String("x1"), "x1", DISP_E_TYPEMISMATCH, 0},
      {Variant::String(""), "", DISP_E_TYPEMISMATCH, 0},
      {Variant::Bool(true), "True", S_OK, -1},
      {Variant::Double(-2147483649.0), "-2147483649", DISP_E_OVERFLOW, 0},
      {Variant::Hyper(int64_t{1} << 40), "1099511627776", DISP_E_OVERFLOW, 0},
  };
  for (auto& c : cases) {
    std::string s;
    EXPECT_EQ(c.v.toString(s), S_OK);
    EXPECT_EQ(s, c.asText);
    int32_t l = 0;
    EXPECT_EQ(c.v.toLong(l), c.longResult) << c.asText;
    // The number is compared only after a successful conversion; the asLong of a failing row is a
    // mere filler.
    if (c.longResult == S_OK) {
      EXPECT_EQ(l, c.asLong) << c.asText;
    }
  }
  std::string s;
  // An empty variant has no text form: it is a type mismatch, not an empty string.
  EXPECT_EQ(Variant().toString(s), DISP_E_TYPEMISMATCH);
}

}  // namespace
}  // namespace tessaron
