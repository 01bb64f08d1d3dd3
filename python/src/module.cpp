// The extension module tessaron._tessaron: the control reached through its dispatch interface, numpy
// views of images, and the AVI reader and writer. The Python package (tessaron/__init__.py) makes the
// members of tessaron.Control from DispatchMembers(), so every automation member is there under its own
// name and the binding cannot drift from the declaration.
//
// Threads: each control call runs with the GIL released and under the control's own (recursive)
// lock, so other Python threads run during the blocking members while calls of one control never
// overlap. Events and host callbacks take the GIL on the thread that raises them.
//
// Image lifetime: an array from Control.image() counts as a view of its image. ReleaseImageHandle on a
// viewed image takes the image out of the table at once (the handle is dead, every member answers it
// like 0) and destroys it when the last view is gone, so no array ever reads freed pixels.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "member_docs.h"
#include "tessaron/dispatch.h"
#include "tessaron/host_services.h"
#include "tessaron/image_access.h"
#include "tessaron/picture.h"
#include "tessaron/sequence.h"
#include "tessaron/sound_inputs.h"
#include "tessaron/tessaron_ctrl.h"
#include "tessaron/version.h"
#include "tessaron/video_devices.h"

namespace py = pybind11;

namespace tessaron::python {
namespace {

// ---- tessaron.Error, defined by the package and handed over at import.
PyObject* g_errorClass = nullptr;  // a strong reference, kept for the life of the process

// Needs the GIL, so callers leave their released section before they come here. The tuple set as
// the error value becomes the three constructor arguments of the class: number, text and detail.
// Until the package has handed its class over, RuntimeError takes its place. The thrown
// error_already_set picks up the error just set and carries it to pybind11.
[[noreturn]] void RaiseError(long number, const std::string& text, const std::string& detail) {
  PyObject* cls = g_errorClass ? g_errorClass : PyExc_RuntimeError;
  py::tuple args = py::make_tuple(number, text, detail);
  PyErr_SetObject(cls, args.ptr());
  throw py::error_already_set();
}

// Texts of the library are UTF-8; bytes that are not come through as surrogate escapes.
py::str ToPyStr(const std::string& s) {
  // A byte that is not valid UTF-8, say 0xFF, becomes the lone surrogate U+DCFF instead of an
  // exception. ToVariant encodes with the same handler and turns it back into 0xFF, so a file name
  // survives the trip to Python and back.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  // The decoder returned a new reference, so it is taken over here. Borrowing it would leak the
  // string.
  return py::reinterpret_steal<py::str>(o);
}

// ---- Views of images

struct ViewEntry {
  // Number of capsules alive for this handle. An entry is in the map only while this is at least
  // 1: ImageView counts up as it creates the entry, and DropView erases it on reaching 0.
  size_t views = 0;
  ImageHold released;  // the image after ReleaseImageHandle, while views remain
};

// Allocated once and never destroyed. A numpy array may be freed while the process is shutting
// down, and its capsule still locks this mutex, which a plain static object might not survive.
std::mutex& ViewsMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Keyed by image handle and used only with ViewsMutex held. It is left undestroyed for the same
// reason as the mutex.
std::unordered_map<int32_t, ViewEntry>& Views() {
  static auto* v = new std::unordered_map<int32_t, ViewEntry>;
  return *v;
}

// Runs from the capsule's destructor when the last array over a view is gone. If the image was
// released meanwhile, its hold sits in the entry and goes with it. If not, the hold is empty, the
// image stays in the table and its handle remains usable.
void DropView(int32_t handle) {
  // Declared outside the locked block, so the image is destroyed after the mutex has been given
  // back.
  ImageHold doomed;
  {
    std::lock_guard<std::mutex> lock(ViewsMutex());
    auto it = Views().find(handle);
    if (it == Views().end()) return;
    if (--it->second.views == 0) {
      doomed = std::move(it->second.released);
      Views().erase(it);
    }
  }
}

// ReleaseImageHandle's side, before the member runs: the image leaves the table here, under the
// views' lock (so that no view can begin in between); a viewed image then lives on with its views,
// an unviewed one dies now. The member itself finds the handle dead and only writes its trace line.
void TakeForRelease(int32_t handle) {
  // Keeps the hold of an unviewed image until the lock is gone, and then destroys the image at the
  // end of the function. For a viewed image the hold has been moved into the entry and nothing is
  // destroyed here.
  ImageHold doomed;
  {
    std::lock_guard<std::mutex> lock(ViewsMutex());
    doomed = TakeImage(handle);
    // An unknown or already released handle gives an empty hold. Returning here also keeps a
    // second release from overwriting the hold that the first one stored in the entry.
    if (!doomed) return;
    auto it = Views().find(handle);
    if (it != Views().end()) it->second.released = std::move(doomed);
  }
}

// A numpy array over the pixels of an image: (h, w, 3) BGR or (h, w), top row first.
py::array ViewOf(const ImagePixels& image, py::handle base) {
  // Signed sizes are needed because the row stride is negated below.
  const ssize_t h = image.height, w = image.width, stride = image.stride;
  // Rows are stored bottom first, so the array starts at the last stored row and steps backwards.
  // With 3 rows and a stride of 8 it starts at byte 16 and reads rows at 16, 8 and 0. The test
  // keeps the pointer inside the buffer when there are no rows.
  uint8_t* top = image.bits + (h > 0 ? (h - 1) * stride : 0);
  if (image.bitCount == 8)
    return py::array(py::dtype::of<uint8_t>(), {h, w}, {-stride, ssize_t{1}}, top, base);
  // Passing a base makes pybind11 wrap the memory. Without one it would copy the pixels, and
  // writes to the array would not reach the image.
  return py::array(py::dtype::of<uint8_t>(), {h, w, ssize_t{3}}, {-stride, ssize_t{3}, ssize_t{1}}, top,
                   base);
}

// Looks the image up and counts the view under one lock, so a release on another thread comes
// either wholly before, and the lookup fails, or wholly after, and finds the count. The array is
// built from the pixel pointer afterwards, when the count already protects the image.
py::array ImageView(int32_t handle) {
  ImagePixels image;
  {
    std::lock_guard<std::mutex> lock(ViewsMutex());
    auto it = Views().find(handle);
    // While views of a released image remain, its entry is still in the map. A new view is refused
    // then, because the handle is dead although the pixels are not.
    if (it != Views().end() && it->second.released)
      throw py::value_error("image handle " + std::to_string(handle) + " was released");
    if (!GetImagePixels(handle, &image))
      throw py::value_error("no image with handle " + std::to_string(handle));
    ++Views()[handle].views;
  }
  // The capsule carries one pointer, so the handle travels in a small heap object that the
  // capsule's destructor frees before it drops the view. Slices of the array keep the capsule
  // alive too, so the count falls only after the last derived array is gone.
  auto* token = new int32_t(handle);
  py::capsule base(token, [](void* p) {
    const int32_t h = *static_cast<int32_t*>(p);
    delete static_cast<int32_t*>(p);
    DropView(h);
  });
  return ViewOf(image, base);
}

// A new contiguous array of an image's shape, and the copy of its rows into one, top row first.
py::array ArrayLike(ssize_t h, ssize_t w, bool gray) {
  // Made without a data pointer, so numpy allocates the memory and owns it. The contents are
  // undefined until the caller fills them.
  return gray ? py::array(py::dtype::of<uint8_t>(), {h, w})
              : py::array(py::dtype::of<uint8_t>(), {h, w, ssize_t{3}});
}
// The destination needs height times row bytes without padding. Row 0 of the copy comes from
// stored row h - 1, which turns the picture the right way up.
void CopyRows(const ImagePixels& image, uint8_t* dst) {
  // Leaves out the padding at the end of the stored rows. A colour image 5 pixels wide has 15
  // bytes per copied row, while the source advances by its stride of 16.
  const ssize_t h = image.height, rowBytes = image.bitCount == 8 ? image.width : ssize_t{3} * image.width;
  for (ssize_t y = 0; y < h; ++y)
    std::memcpy(dst + y * rowBytes, image.bits + (h - 1 - y) * image.stride, static_cast<size_t>(rowBytes));
}

// An owned, contiguous top-row-first copy of an image.
py::array CopyOf(const ImagePixels& image) {
  // The array and its pointer are made while the GIL is held, since both steps touch Python
  // objects. Only the plain memory copy runs without it.
  py::array a = ArrayLike(image.height, image.width, image.bitCount == 8);
  auto* dst = static_cast<uint8_t*>(a.mutable_data());
  {
    py::gil_scoped_release release;
    CopyRows(image, dst);
  }
  return a;
}

// ---- Devices, formats and controls

py::dict StatisticsDict(const CaptureStatistics& s) {
  // Called with the GIL held on a snapshot taken earlier, so the entries belong to one moment. The
  // period stays a pair of integers, which keeps a value such as 1001/30000 exact where a float
  // would round it.
  return py::dict(py::arg("connected") = s.connected, py::arg("running") = s.running,
                  py::arg("recording") = s.recording, py::arg("device_lost") = s.deviceLost,
                  py::arg("streamed_frames") = s.streamedFrames,
                  py::arg("captured_frames") = s.capturedFrames,
                  py::arg("recorded_frames") = s.recordedFrames, py::arg("dropped_frames") = s.droppedFrames,
                  py::arg("period") = py::make_tuple(s.periodNumerator, s.periodDenominator),
                  py::arg("device") = ToPyStr(s.device), py::arg("capture_error") = s.captureError,
                  py::arg("capture_error_detail") = ToPyStr(s.captureErrorDetail));
}

// The device's texts pass through ToPyStr, so a name with bytes outside UTF-8 does not make the
// whole listing fail.
py::dict DeviceDict(const VideoDevice& d) {
  return py::dict(py::arg("index") = d.index, py::arg("name") = ToPyStr(d.name),
                  py::arg("path") = ToPyStr(d.devicePath), py::arg("bus") = ToPyStr(d.busInfo),
                  py::arg("driver") = ToPyStr(d.driverName), py::arg("version") = ToPyStr(d.version),
                  py::arg("test_pattern") = d.isTestPattern, py::arg("present") = d.present,
                  py::arg("multi_planar") = d.multiPlanar);
}

// Works in two steps, as the other queries below do: the library fills plain C++ values with the
// GIL released, then the inner scope ends and the Python objects are built with the GIL held
// again. No Python object may be touched inside the released scope.
py::list DevicesList() {
  std::vector<VideoDevice> devices;
  {
    py::gil_scoped_release release;
    devices = ListVideoDevices();
  }
  py::list out;
  for (const auto& d : devices) out.append(DeviceDict(d));
  return out;
}

// The sound inputs (ListSoundInputs) as dicts: name, description, available, error (None when it
// opened), formats [{"rate", "channels", "bits"}].
py::dict SoundInputDict(const SoundInput& i) {
  py::list formats;
  for (const auto& f : i.formats)
    formats.append(
        py::dict(py::arg("rate") = f.rate, py::arg("channels") = f.channels, py::arg("bits") = f.bits));
  // Both branches of the error value are spelled as py::object because None and a string have no
  // common type for the conditional operator.
  return py::dict(py::arg("name") = ToPyStr(i.name), py::arg("description") = ToPyStr(i.description),
                  py::arg("available") = i.available,
                  py::arg("error") = i.error.empty() ? py::object(py::none()) : py::object(ToPyStr(i.error)),
                  py::arg("formats") = formats);
}

py::list SoundInputsList() {
  std::vector<SoundInput> inputs;
  {
    py::gil_scoped_release release;
    inputs = ListSoundInputs();
  }
  py::list out;
  for (const auto& i : inputs) out.append(SoundInputDict(i));
  return out;
}

// A (rate, bits, channels) tuple as a SoundFormat; ValueError for one a recording cannot write.
SoundFormat SoundFormatOf(const std::tuple<uint32_t, uint16_t, uint16_t>& t) {
  // The tuple order differs from the order of the struct's fields: (44100, 16, 2) becomes rate
  // 44100, channels 2, bits 16. SoundFormatTuple goes the other way, so a format read from Python
  // can be passed back unchanged.
  const SoundFormat f{std::get<0>(t), std::get<2>(t), std::get<1>(t)};
  if (!IsRecordableSoundFormat(f))
    throw py::value_error(
        "a sound format is (rate, bits, channels): rate 8000 to 48000, bits 8 or 16, "
        "channels 1 or 2, not (" +
        std::to_string(f.rate) + ", " + std::to_string(f.bits) + ", " + std::to_string(f.channels) + ")");
  return f;
}

py::tuple SoundFormatTuple(const SoundFormat& f) { return py::make_tuple(f.rate, f.bits, f.channels); }

// ChooseSoundFormat: ((rate, bits, channels) or None, the probed input as a dict).
py::tuple ChooseSoundFormatOf(const std::string& name,
                              const std::tuple<uint32_t, uint16_t, uint16_t>& wanted) {
  // Checked before the GIL is released, so an unusable wish raises ValueError without probing the
  // input.
  const SoundFormat want = SoundFormatOf(wanted);
  SoundFormat chosen;
  SoundInput input;
  bool found;
  {
    py::gil_scoped_release release;
    found = ChooseSoundFormat(name, want, &chosen, &input);
  }
  // The probed input is returned in both cases, so a caller that gets None for the format can
  // still read the input's error and formats.
  return py::make_tuple(found ? py::object(SoundFormatTuple(chosen)) : py::object(py::none()),
                        SoundInputDict(input));
}

// The device a selector names (FindVideoDevice), with whether the test pattern stood in; ValueError
// with the reason when none is.
py::tuple FindDevice(const std::string& selector) {
  VideoDevice device;
  std::string error;
  bool fallback = false;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = FindVideoDevice(selector, &device, &error, &fallback);
  }
  // Thrown outside the released scope, because turning the C++ exception into a Python one needs
  // the GIL. The same holds for the other queries that report through an error text.
  if (!ok) throw py::value_error(error);
  return py::make_tuple(DeviceDict(device), fallback);
}

py::object Interval(const VideoFrameInterval& i) { return py::make_tuple(i.numerator, i.denominator); }

// Returns the formats as nested lists, format to sizes to intervals, along with the format now
// set. For a size the range flag tells whether min and step describe a span, and the intervals
// have a flag of their own.
py::tuple FormatsOf(int index) {
  std::vector<VideoFormat> formats;
  VideoCurrentFormat current;
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = GetVideoFormats(index, &formats, &current, &error);
  }
  if (!ok) throw py::value_error(error);
  py::list list;
  for (const auto& f : formats) {
    py::list sizes;
    for (const auto& z : f.sizes) {
      py::list intervals;
      for (const auto& i : z.intervals) intervals.append(Interval(i));
      sizes.append(
          py::dict(py::arg("width") = z.width, py::arg("height") = z.height, py::arg("range") = z.isRange,
                   py::arg("min") = py::make_tuple(z.minWidth, z.minHeight),
                   py::arg("step") = py::make_tuple(z.stepWidth, z.stepHeight),
                   py::arg("intervals") = intervals, py::arg("intervals_range") = z.intervalsAreRange));
    }
    list.append(py::dict(py::arg("fourcc") = ToPyStr(f.fourccText),
                         py::arg("description") = ToPyStr(f.description),
                         py::arg("compressed") = f.compressed, py::arg("capturable") = f.capturable,
                         py::arg("sizes") = sizes));
  }
  py::dict now(py::arg("fourcc") = ToPyStr(current.fourccText), py::arg("width") = current.width,
               py::arg("height") = current.height, py::arg("interval") = Interval(current.interval));
  return py::make_tuple(list, now);
}

const char* ControlTypeName(VideoControlType t) {
  switch (t) {
    case VideoControlType::Integer:
      return "int";
    case VideoControlType::Integer64:
      return "int64";
    case VideoControlType::Boolean:
      return "bool";
    case VideoControlType::Menu:
      return "menu";
    case VideoControlType::IntegerMenu:
      return "int_menu";
    case VideoControlType::Button:
      return "button";
  }
  // The switch has no default, so a compiler that checks enumerations can point out a new type
  // without a case. A value outside the enumeration ends here and is described as an integer.
  return "int";
}

py::list ControlsOf(int index) {
  std::vector<VideoControl> controls;
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = GetVideoControls(index, &controls, &error);
  }
  if (!ok) throw py::value_error(error);
  py::list out;
  for (const auto& c : controls) {
    py::list menu;
    for (const auto& m : c.menu) menu.append(py::make_tuple(m.value, ToPyStr(m.name)));
    // The two common flag bits are unpacked into booleans, and the raw flags are passed along so
    // that the remaining bits can still be read from Python.
    out.append(
        py::dict(py::arg("id") = c.id, py::arg("name") = ToPyStr(c.name), py::arg("label") = ToPyStr(c.label),
                 py::arg("type") = ControlTypeName(c.type), py::arg("minimum") = c.minimum,
                 py::arg("maximum") = c.maximum, py::arg("step") = c.step,
                 py::arg("default") = c.defaultValue, py::arg("value") = c.value, py::arg("menu") = menu,
                 py::arg("read_only") = (c.flags & kVideoControlReadOnly) != 0,
                 py::arg("inactive") = (c.flags & kVideoControlInactive) != 0, py::arg("flags") = c.flags));
  }
  return out;
}

void SetControl(int index, const std::string& name, int64_t value) {
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release release;
    ok = SetVideoControl(index, name, value, &error);
  }
  if (!ok) throw py::value_error(error);
}

// ---- Pictures

struct PyPicture {
  // The type registered with pybind11 as Picture. ToVariant recognises it, so a picture that came
  // out of the control can be passed back into one of its members.
  Picture picture;
};

py::object FromPicture(const Picture& p) {
  if (!p) return py::none();
  return py::cast(PyPicture{p});
}

// ---- Values in and out, as automation converts them

Variant ToVariant(py::handle o) {
  // Asked before the integer test because Python's bool is a subclass of int. In the other order
  // True would arrive as the number 1 with a different automation type.
  if (py::isinstance<py::bool_>(o)) return Variant::Bool(o.cast<bool>());
  // Besides int this takes objects with __index__, such as numpy's integer scalars. Floats are
  // shut out so that a fraction is not cut off here.
  if (py::isinstance<py::int_>(o) || (!py::isinstance<py::float_>(o) && PyIndex_Check(o.ptr()))) {
    py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(o.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) throw py::value_error("integer out of range");
    // The smaller type is preferred: 2147483647 becomes a 32-bit value and 2147483648 a 64-bit
    // one. What does not fit into 64 bits has already been refused with ValueError.
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return Variant::Long(static_cast<int32_t>(v));
    return Variant::Hyper(v);
  }
  if (py::isinstance<py::float_>(o) ||
      (Py_TYPE(o.ptr())->tp_as_number && Py_TYPE(o.ptr())->tp_as_number->nb_float &&
       !py::isinstance<py::str>(o))) {
    const double d = PyFloat_AsDouble(o.ptr());  // numpy's float32 and the like too
    // A result of -1.0 is also a proper value, so it counts as a failure only when Python has an
    // error set.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return Variant::Double(d);
  }
  if (py::isinstance<py::str>(o)) {
    PyObject* b = PyUnicode_AsEncodedString(o.ptr(), "utf-8", "surrogateescape");
    if (!b) throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
    return Variant::String(std::string(bytes));
  }
  if (py::isinstance<PyPicture>(o)) return Variant::FromPicture(o.cast<PyPicture&>().picture);
  if (o.is_none()) return Variant();
  throw py::type_error(std::string("cannot pass a value of type ") + Py_TYPE(o.ptr())->tp_name);
}

// Picks the conversion by the type stored in the variant. The integer widths widen to 64 bits and
// both float widths to double before they become Python numbers. A void or empty result falls to
// the default and becomes None.
py::object FromVariant(const Variant& v) {
  switch (v.type()) {
    case VT_BOOL: {
      bool b = false;
      v.toBool(b);
      return py::bool_(b);
    }
    case VT_I2:
    case VT_I4:
    case VT_I8: {
      int64_t x = 0;
      v.toHyper(x);
      return py::int_(x);
    }
    case VT_R4:
    case VT_R8: {
      double d = 0;
      v.toDouble(d);
      return py::float_(d);
    }
    case VT_BSTR: {
      std::string s;
      v.toString(s);
      return ToPyStr(s);
    }
    case VT_DISPATCH:
      return FromPicture(v.picture());
    default:
      return py::none();
  }
}

// Kept equal to the test in member_docs.cpp: invoke fills and returns exactly the arguments that
// PythonSignature lists in the result.
bool IsOut(const ParamDesc& p) { return p.type == (VT_I4 | VT_BYREF); }

// ---- The host

struct PendingError {
  // Callbacks arrive on whatever thread raises them, so the stored exception has its own lock and
  // does not depend on the control's.
  std::mutex mutex;
  std::optional<py::error_already_set> error;  // the first exception of a callback, raised after the call
  // Must be called with the GIL held. A Python exception must not unwind through the control's own
  // code, so it is parked here until the call has returned.
  void keep(py::error_already_set& e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) {
      error.emplace(std::move(e));
    } else {
      // An exception is already waiting and only one can be raised, so this one goes to Python's
      // hook for unraisable errors instead of disappearing.
      e.discard_as_unraisable("tessaron callback");
    }
  }
  // With the GIL held.
  void raiseIfAny() {
    // Moves the error out under the lock and throws after it is free. The slot is empty by then,
    // so an exception is raised once and does not come back with the next call.
    std::optional<py::error_already_set> e;
    {
      std::lock_guard<std::mutex> lock(mutex);
      e.swap(error);
    }
    if (e) throw std::move(*e);
  }
};

// The control's host services: a Python object's message_box, file_dialog, invalidate and
// request_resize where it has them, the headless services for everything else.
class PyHost final : public HostServices {
 public:
  // Looks for the methods once, with the GIL held, and stores the answers as plain flags that
  // callbacks can read without the GIL. A method added to the host object later is therefore not
  // noticed. With None as host the flags stay false and the headless services answer.
  PyHost(py::object host, PendingError& pending) : host_(std::move(host)), pending_(pending) {
    if (!host_.is_none()) {
      hasMessageBox_ = py::hasattr(host_, "message_box");
      hasFileDialog_ = py::hasattr(host_, "file_dialog");
      hasInvalidate_ = py::hasattr(host_, "invalidate");
      hasResize_ = py::hasattr(host_, "request_resize");
    }
  }
  ~PyHost() override {
    py::gil_scoped_acquire gil;
    // Drops the reference while the GIL is certainly held. Left to the member's own destructor, it
    // would be dropped after the guard above had already given the GIL back.
    host_ = py::object();
  }

  MessageAnswer messageBox(const MessageBoxRequest& r) override {
    // The headless answer needs no Python, so the GIL is taken only when the host has the method.
    // The other callbacks with a flag follow the same pattern.
    if (!hasMessageBox_) return headless_.messageBox(r);
    py::gil_scoped_acquire gil;
    try {
      py::object a = host_.attr("message_box")(ToPyStr(r.text), ToPyStr(r.caption));
      // None counts as Ok, and an integer is taken as the number of the answer. An exception or an
      // unsuitable type also ends in Ok, and in the first case the exception is raised once the
      // member has returned.
      return a.is_none() ? MessageAnswer::Ok : static_cast<MessageAnswer>(a.cast<int>());
    } catch (py::error_already_set& e) {
      pending_.keep(e);
    } catch (const py::cast_error&) {
    }
    return MessageAnswer::Ok;
  }
  std::optional<std::string> fileDialog(const FileDialogRequest& r) override {
    if (!hasFileDialog_) return headless_.fileDialog(r);
    py::gil_scoped_acquire gil;
    try {
      py::object a = host_.attr("file_dialog")(r.save, ToPyStr(r.filter), ToPyStr(r.initialName));
      // None means that no file was chosen. An exception or a result that is not a string gives
      // the control the same answer, so it has one path for all three.
      if (a.is_none()) return std::nullopt;
      return a.cast<std::string>();
    } catch (py::error_already_set& e) {
      pending_.keep(e);
    } catch (const py::cast_error&) {
    }
    return std::nullopt;
  }
  bool runDialog(DialogRequest& r) override { return headless_.runDialog(r); }
  bool createModeless(ModelessWindow& w) override { return headless_.createModeless(w); }
  void showModeless(ModelessWindow& w, bool show) override { headless_.showModeless(w, show); }
  void updateModeless(ModelessWindow& w) override { headless_.updateModeless(w); }
  void destroyModeless(ModelessWindow& w) override { headless_.destroyModeless(w); }
  bool shellOpen(const std::string& target) override { return headless_.shellOpen(target); }
  void requestResize(int width, int height) override {
    // The headless services hear of the request in any case, and the Python method is told in
    // addition, not in their place.
    headless_.requestResize(width, height);
    if (!hasResize_) return;
    py::gil_scoped_acquire gil;
    try {
      host_.attr("request_resize")(width, height);
    } catch (py::error_already_set& e) {
      pending_.keep(e);
    }
  }
  // May come from the streaming thread.
  void invalidate() override {
    if (!hasInvalidate_) return;
    // Waits for the GIL on the calling thread. That is why control calls release the GIL before
    // they run: a call that kept it while waiting for the streaming thread would block that thread
    // here, and neither could go on.
    py::gil_scoped_acquire gil;
    try {
      host_.attr("invalidate")();
    } catch (py::error_already_set& e) {
      pending_.keep(e);
    }
  }

  HeadlessServices& headless() { return headless_; }

 private:
  HeadlessServices headless_;
  py::object host_;
  // Refers to a member of the owning PyControl, which therefore has to outlive this host.
  PendingError& pending_;
  bool hasMessageBox_ = false, hasFileDialog_ = false, hasInvalidate_ = false, hasResize_ = false;
};

// ---- The control

class PyControl final : public DispatchEventSink {
 public:
  // The host comes first because the control keeps using it, and it is made with the GIL held
  // since it asks the Python object for its methods. The control, its dispatch interface and the
  // event connection follow with the GIL released.
  PyControl(int width, int height, py::object host, bool raiseErrors) : raiseErrors_(raiseErrors) {
    host_ = std::make_unique<PyHost>(std::move(host), pending_);
    py::gil_scoped_release release;
    ctrl_ = std::make_unique<CTessaronCtrl>(*host_, width, height);
    dispatch_ = std::make_unique<TessaronDispatch>(*ctrl_);
    // From here on events arrive in Invoke below. The cookie identifies the connection and is
    // needed again to end it.
    cookie_ = dispatch_->Advise(this);
  }
  ~PyControl() override {
    // An exception must not leave a destructor, and close can throw, so whatever it raises is
    // swallowed here.
    try {
      close();
    } catch (...) {
    }
    onDown_ = onMove_ = onUp_ = py::object();
  }

  void close() {
    // Closing twice is harmless, as the second call finds no control and returns. The refusal of a
    // nested close is only noted under the lock and thrown after the scope has ended and the GIL
    // is back.
    bool nested = false;
    {
      // The GIL goes before the mutex is awaited, here and in locked and call. The thread that
      // holds the mutex may need the GIL for a callback, so waiting for the mutex with the GIL
      // held could block both.
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!ctrl_) return;
      // Holding the lock with a call under way means that call is ours (an event handler or a host
      // callback of this thread): the control cannot go while its own member runs.
      nested = depth_ > 0;
      if (!nested) {
        // Takes things down in the reverse order of their making: the event connection, then the
        // dispatch interface that works on the control, then the control itself.
        dispatch_->Unadvise(cookie_);
        dispatch_.reset();
        ctrl_.reset();
      }
    }
    if (nested) throw std::runtime_error("a control cannot be closed from within one of its own calls");
    // Goes last, since the control was built on this host and may use it until it is destroyed.
    host_.reset();
  }
  bool closed() const { return !ctrl_; }
  bool raiseErrors() const { return raiseErrors_; }
  void setRaiseErrors(bool on) { raiseErrors_ = on; }

  // Takes the position of the member in DispatchMembers(), not its dispatch id, and the input
  // arguments in declared order. Out arguments are not passed by the caller. They are supplied
  // here and come back in the result, behind the member's own value if it has one.
  py::object invoke(size_t index, const py::tuple& args) {
    const auto& members = DispatchMembers();
    if (index >= members.size()) throw py::index_error("no such member");
    const MemberDesc& m = members[index];
    std::vector<Variant> values;
    // Sized for all parameters before the loop, because the variants hold addresses of its
    // elements. Growing it later would move the elements and leave those addresses dangling.
    std::vector<int32_t> outs(m.params.size(), 0);
    values.reserve(m.params.size());
    size_t given = 0;
    for (size_t i = 0; i < m.params.size(); ++i) {
      if (IsOut(m.params[i])) {
        values.push_back(Variant::RefLong(&outs[i]));
        continue;
      }
      // Counts only the inputs consumed so far. For a member with one input and three out
      // arguments a call with one value passes, an empty call fails here, and two values fail at
      // the check after the loop.
      if (given >= args.size())
        throw py::type_error(m.name + "() is missing argument '" + m.params[i].name + "'");
      values.push_back(ToVariant(args[given++]));
    }
    if (given != args.size())
      throw py::type_error(m.name + "() takes " + std::to_string(given) + " arguments");
    // Has to happen before the member runs, so that an image with live views is taken from the
    // table instead of being destroyed by the member. If the value does not convert, nothing is
    // taken and the call below reports the bad argument.
    if (m.name == "ReleaseImageHandle") {
      int32_t handle = 0;
      if (values[0].toLong(handle) == S_OK) TakeForRelease(handle);
    }
    Variant result;
    const HRESULT hr = call(m, m.isProperty ? DISPATCH_PROPERTYGET : DISPATCH_METHOD, values, &result);
    if (hr != S_OK) return py::none();  // not reached: call raises
    py::object value = FromVariant(result);
    std::vector<py::object> outValues;
    for (size_t i = 0; i < m.params.size(); ++i)
      if (IsOut(m.params[i])) outValues.push_back(py::int_(outs[i]));
    // Without out arguments the value is returned bare. Otherwise a tuple is built even for a
    // single out argument, in the order PythonSignature writes.
    if (outValues.empty()) return value;
    if (m.type != VT_VOID) outValues.insert(outValues.begin(), value);
    py::tuple t(outValues.size());
    for (size_t i = 0; i < outValues.size(); ++i) t[i] = outValues[i];
    return t;
  }

  void put(size_t index, const py::object& value) {
    const auto& members = DispatchMembers();
    if (index >= members.size() || !members[index].isProperty) throw py::index_error("no such property");
    // A property is set by passing the new value as the one argument. No result is expected, hence
    // the null pointer in the call.
    std::vector<Variant> values{ToVariant(value)};
    call(members[index], DISPATCH_PROPERTYPUT, values, nullptr);
  }

  // Runs fn on the control with the GIL released and the control's lock held.
  template <typename F>
  auto locked(F&& fn) {
    // An optional, because the value is made inside the locked scope and used after it, and its
    // type may lack a default constructor. The decltype operand is not evaluated, so an already
    // destroyed control does no harm here.
    std::optional<decltype(fn(*ctrl_))> r;
    bool wasClosed = false;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!ctrl_) {
        wasClosed = true;
      } else {
        // Marks the call as under way, so that close, reached from a callback of this same thread,
        // can tell that it is nested.
        Depth depth(depth_);
        r.emplace(fn(*ctrl_));
      }
    }
    // Raised here and not where it was noticed, because Python exceptions need the GIL, which is
    // back only now.
    if (wasClosed) throw py::value_error("the control is closed");
    // An exception from a callback takes precedence, and the result of the call is then dropped.
    pending_.raiseIfAny();
    return std::move(*r);
  }
  template <typename F>
  void lockedVoid(F&& fn) {
    // Returns a dummy 0, since an optional cannot hold void.
    locked([&](CTessaronCtrl& c) {
      fn(c);
      return 0;
    });
  }

  bool readinessWaits() {
    return locked([](CTessaronCtrl& c) { return c.GetReadinessWaits(); });
  }
  void setReadinessWaits(bool on) {
    lockedVoid([on](CTessaronCtrl& c) { c.SetReadinessWaits(on); });
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    // Copied into plain strings under the control's lock. The conversion to a Python list happens
    // after the GIL has been taken again.
    return locked([&](CTessaronCtrl&) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& m : host_->headless().messages()) out.emplace_back(m.request.text, m.request.caption);
      return out;
    });
  }
  void clearMessages() {
    lockedVoid([&](CTessaronCtrl&) { host_->headless().clearMessages(); });
  }
  std::string lastErrorDetail() {
    return locked([](CTessaronCtrl& c) { return c.GetLastErrorDetail(); });
  }
  bool waitForFrame(double seconds) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // together with the negative numbers.
    if (!(seconds >= 0)) throw py::value_error("the time-out is a number of seconds, 0 and up");
    // The limit is the largest 32-bit unsigned value, and an infinite time-out ends there too.
    // Converting a larger double to uint32_t would be undefined. 1.5 seconds become 1500, and
    // fractions of a millisecond are cut off.
    const double ms = std::min(seconds * 1000.0, 4294967295.0);
    return locked([ms](CTessaronCtrl& c) { return c.WaitForFrame(static_cast<uint32_t>(ms)); });
  }
  int encoderThreads() {
    return locked([](CTessaronCtrl& c) { return c.GetEncoderThreads(); });
  }
  void setEncoderThreads(int threads) {
    if (threads < 0) throw py::value_error("encoder threads are 0 (one per CPU) and up");
    lockedVoid([threads](CTessaronCtrl& c) { c.SetEncoderThreads(threads); });
  }

  // AVISaveMovieSetCompression (not an automation member): the codec of the movie AVISaveMovieInit opened.
  bool setMovieCompression(const std::string& fourcc, int quality) {
    return locked([&](CTessaronCtrl& c) {
      return c.AVISaveMovieSetCompression(fourcc, static_cast<LONG>(quality)) == VARIANT_TRUE;
    });
  }
  std::string soundInput() {
    return locked([](CTessaronCtrl& c) { return c.GetSoundInput(); });
  }
  void setSoundInput(const std::string& name) {
    // The control answers false when it refuses the change, and the binding turns that into an
    // exception, because a Python property assignment has no result to look at.
    if (!locked([&name](CTessaronCtrl& c) { return c.SetSoundInput(name); }))
      throw py::value_error("the sound input cannot change while a recording runs");
  }
  py::tuple soundFormat() {
    return SoundFormatTuple(locked([](CTessaronCtrl& c) { return c.GetSoundFormat(); }));
  }
  void setSoundFormat(const py::object& value) {
    // None selects the default-constructed format. A value that is not a tuple of three fitting
    // integers fails in the cast, before the control is asked.
    const SoundFormat f = value.is_none()
                              ? SoundFormat{}
                              : SoundFormatOf(value.cast<std::tuple<uint32_t, uint16_t, uint16_t>>());
    if (!locked([&f](CTessaronCtrl& c) { return c.SetSoundFormat(f); }))
      throw py::value_error("the sound format cannot change while a recording runs");
  }

  bool setRequestedFrameRate(uint32_t numerator, uint32_t denominator) {
    return locked([=](CTessaronCtrl& c) { return c.SetRequestedFrameRate(numerator, denominator); });
  }
  py::dict statistics() {
    const CaptureStatistics s = locked([](CTessaronCtrl& c) { return c.GetCaptureStatistics(); });
    return StatisticsDict(s);
  }
  py::dict soundStatistics() {
    const SoundStatistics s = locked([](CTessaronCtrl& c) { return c.GetSoundStatistics(); });
    // A rate of 0 means that there is no sound format, which Python sees as None.
    return py::dict(
        py::arg("format") = s.format.rate ? py::object(SoundFormatTuple(s.format)) : py::object(py::none()),
        py::arg("samples") = s.samples, py::arg("overruns") = s.overruns,
        py::arg("lost_samples") = s.lostSamples);
  }

  // One live frame for Camera: waits up to timeout seconds for it, then hands it out as a new array
  // (copy: colour frames straight from the capture buffer, gray ones through the gray image) or as a
  // view of the image (the next read overwrites it). (array or None, sequence, capture time in s).
  py::tuple readFrame(int32_t handle, bool gray, bool copy, double timeout, int32_t width, int32_t height) {
    if (!(timeout >= 0)) throw py::value_error("the time-out is a number of seconds, 0 and up");
    const auto ms = static_cast<uint32_t>(std::min(timeout * 1000.0, 4294967295.0));
    py::array out;
    FrameBuffer buffer;
    // A colour copy is captured straight into the new array, which saves a pass through the image.
    // Gray frames and views go through the image of the given handle.
    const bool direct = copy && !gray;
    if (direct) {
      // Allocated before the lock because making an array needs the GIL. The rows have no padding,
      // so the stride is three bytes per pixel of the width.
      out = ArrayLike(height, width, false);
      buffer = {static_cast<uint8_t*>(out.mutable_data()), static_cast<ptrdiff_t>(width) * 3};
    }
    struct Result {
      bool ok = false;
      CapturedFrameInfo info;
    };
    // Waiting, capturing and asking for the frame's data happen under one lock, so no other call
    // of this control can capture in between and make the sequence number belong to another frame.
    const Result r = locked([&](CTessaronCtrl& c) {
      Result result;
      // The answer of the wait is not used, since the capture that follows decides whether there
      // is a frame. A time-out of 0 skips the wait and takes what is there.
      if (ms > 0) c.WaitForFrame(ms);
      result.ok = direct ? c.CaptureInto(buffer, width, height) : c.Capture(handle) != 0;
      if (result.ok) c.GetCapturedFrameInfo(&result.info);
      return result;
    });
    // An array allocated for the direct path is dropped here, so the caller does not get to see
    // unfilled memory.
    if (!r.ok) return py::make_tuple(py::none(), 0, 0.0);
    if (!direct) {
      if (copy) {
        ImagePixels image;
        if (!GetImagePixels(handle, &image))
          throw py::value_error("no image with handle " + std::to_string(handle));
        out = CopyOf(image);
      } else {
        out = ImageView(handle);
      }
    }
    // The time stamp is in microseconds, so 2500000 is returned as 2.5 seconds.
    return py::make_tuple(out, r.info.sequence, static_cast<double>(r.info.timestampUs) / 1e6);
  }

  // Set from Python and read with the GIL held. A handler that was never assigned is a null
  // object, while one that was cleared may be None, so Invoke tests for both.
  py::object onDown_, onMove_, onUp_;

 private:
  struct ErrorState {
    LONG number = 0;
    std::string text, detail;
  };

  // Shared by invoke and put. Everything needed for an exception is gathered into locals under the
  // lock, and the exceptions are raised after the GIL is back. A closed control comes first, then
  // a callback's exception, then a failed dispatch, and last an error recorded by the member.
  HRESULT call(const MemberDesc& m, uint16_t flags, std::vector<Variant>& values, Variant* result) {
    unsigned argErr = 0;
    HRESULT hr = S_OK;
    bool wasClosed = false, failed = false;
    ErrorState after;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (!ctrl_) {
        wasClosed = true;
      } else {
        // A count is compared and not the last error number, because the same error occurring
        // twice would leave the number unchanged.
        const unsigned long before = ctrl_->GetErrorCount();
        Depth depth(depth_);
        hr = dispatch_->Invoke(m.id, flags, values, result, &argErr);
        if (raiseErrors_ && hr == S_OK && ctrl_->GetErrorCount() != before) {
          failed = true;
          // Read while the lock is still held, so that another thread's call cannot replace the
          // error before it is copied.
          const EngineError e = ctrl_->GetLastError();
          after = {e.number, e.text, e.detail};
        }
      }
    }
    if (wasClosed) throw py::value_error("the control is closed");
    pending_.raiseIfAny();
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) {
      // The dispatch call reports the position of the argument it could not convert. Setting a
      // property has no declared parameters to look in, so the name falls back to "value".
      const std::string arg = argErr < m.params.size() ? m.params[argErr].name : std::string("value");
      const std::string what = m.name + "(): argument '" + arg + "' cannot be converted to " +
                               VarTypeName(m.params.empty() ? m.type : m.params[argErr].type);
      // A value of a suitable kind that is too large is a ValueError, and one of the wrong kind a
      // TypeError, following Python's usual distinction.
      if (hr == DISP_E_OVERFLOW) throw py::value_error(what + " (out of range)");
      throw py::type_error(what);
    }
    if (hr != S_OK) throw std::runtime_error(m.name + "(): " + HResultName(hr));
    if (failed) RaiseError(after.number, after.text, after.detail);
    return hr;
  }

  // Events through the dispatch route, on the thread that gave the control its input.
  void Invoke(DISPID id, const std::vector<Variant>& args) override {
    py::gil_scoped_acquire gil;
    // Holding a reference of its own lets a handler replace itself while it is running. An id
    // other than mouse down or mouse move is treated as mouse up.
    py::object fn = id == DISPID_MOUSEDOWN ? onDown_ : id == DISPID_MOUSEMOVE ? onMove_ : onUp_;
    if (!fn || fn.is_none()) return;
    try {
      fn(FromVariant(args[0]), FromVariant(args[1]), FromVariant(args[2]), FromVariant(args[3]));
    } catch (py::error_already_set& e) {
      // The exception cannot pass through the control, so it waits in pending_ and is raised by
      // the member call that led to the event.
      pending_.keep(e);
    }
  }

  // Counts the calls under way on the thread that holds the lock.
  struct Depth {
    // Counting in constructor and destructor keeps the depth right when a call ends by an
    // exception. The counter is only touched with the control's mutex held, so it needs no
    // protection of its own.
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    int& d_;
  };

  // Recursive, so that an event handler may call members of the control that raised the event on
  // the same thread.
  std::recursive_mutex mutex_;
  int depth_ = 0;
  // Declared ahead of the host, which refers to it. Members are destroyed in reverse order, so the
  // dispatch interface goes first, then the control, the host and finally this.
  PendingError pending_;
  std::unique_ptr<PyHost> host_;
  std::unique_ptr<CTessaronCtrl> ctrl_;
  std::unique_ptr<TessaronDispatch> dispatch_;
  DWORD cookie_ = 0;
  bool raiseErrors_ = false;
};

// ---- Sequences: the AVI reader and writer

class PyReader {
 public:
  // Opens the file at once, so a constructed reader has been opened successfully. On failure the
  // exception is raised after the GIL is back, and Python gets no object.
  PyReader(const std::string& path, bool gray) {
    bool ok = false;
    EngineError error;
    {
      py::gil_scoped_release release;
      ok = reader_.open(path, gray, &error);
    }
    if (!ok) RaiseError(error.number, error.text, error.detail);
  }
  ~PyReader() {
    py::gil_scoped_release release;
    reader_.close();
  }

  long length() const { return reader_.length(); }
  int width() const { return reader_.width(); }
  int height() const { return reader_.height(); }
  // The rate is kept as a fraction: 30000 over 1001 gives about 29.97. A scale of 0 gives 0
  // instead of a division by zero.
  double fps() const { return reader_.scale() ? static_cast<double>(reader_.rate()) / reader_.scale() : 0; }
  long position() const { return reader_.position(); }
  bool isOpen() const { return reader_.isOpen(); }
  std::vector<double> timestamps() const {
    // A negative length is raised to 0 first, as the conversion to an unsigned size would turn it
    // into a huge number.
    std::vector<double> t(static_cast<size_t>(std::max(reader_.length(), 0)));
    for (size_t n = 0; n < t.size(); ++n) t[n] = reader_.frameTime(static_cast<int32_t>(n));
    return t;
  }
  std::vector<int32_t> keyframes() const {
    py::gil_scoped_release release;
    return reader_.keyFrames();
  }

  // The frame at the reader's position, moving on; None past the last frame.
  py::object read() {
    return readWith(
        [this](const FrameBuffer& out, EngineError* error) { return reader_.readNext(out, nullptr, error); });
  }

  // Frame n, exactly: the position is set and the frame read under the reader's one lock.
  py::object frame(long n) {
    // Checked before the number is narrowed to 32 bits, so that a huge index cannot wrap into a
    // valid one. Negative numbers are refused and do not count from the end.
    if (n < 0 || n >= length()) throw py::index_error("frame " + std::to_string(n) + " out of range");
    const auto k = static_cast<int32_t>(n);
    py::object f = readWith(
        [this, k](const FrameBuffer& out, EngineError* error) { return reader_.read(k, out, error); });
    // The reader makes its own check during the read. Its "out of range" arrives as None, which
    // suits read() but has to be an IndexError for a frame asked for by number.
    if (f.is_none()) throw py::index_error("frame " + std::to_string(n) + " out of range");
    return f;
  }
  // Limits the position to 0 up to the length, both included. With 100 frames, 250 becomes 100,
  // where the next read finds no frame, and -5 becomes 0.
  void seek(long n) { reader_.seek(static_cast<int32_t>(std::clamp<long>(n, 0, length()))); }

  void close() {
    py::gil_scoped_release release;
    reader_.close();
  }

 private:
  template <class Read>
  py::object readWith(Read&& readInto) {
    // Each read gets an array of its own, so frames handed out earlier are not overwritten. The
    // size comes from the reader and must be known before the GIL is released, because the
    // allocation needs it.
    py::array out = ArrayLike(reader_.height(), reader_.width(), reader_.gray());
    FrameBuffer buffer{static_cast<uint8_t*>(out.mutable_data()), static_cast<ptrdiff_t>(reader_.rowBytes())};
    EngineError error;
    SequenceReader::Status status;
    {
      py::gil_scoped_release release;
      status = readInto(buffer, &error);
    }
    switch (status) {
      case SequenceReader::Status::kOk:
        return std::move(out);
      case SequenceReader::Status::kOutOfRange:
        // Running past the last frame is the normal end of reading and not an error, so the caller
        // sees None.
        return py::none();
      case SequenceReader::Status::kClosed:
        throw py::value_error("the reader is closed");
      case SequenceReader::Status::kFailed:
        break;
    }
    // Only a failed read gets here. RaiseError does not return, so the function needs no value at
    // its end.
    RaiseError(error.number, error.text, error.detail);
  }

  SequenceReader reader_;
};

class PyWriter {
 public:
  // Only checks and stores the settings. The frame size is not known yet, so the file is opened by
  // the first write, and errors in the path or the options show up there.
  PyWriter(std::string path, std::string fourcc, double fps, int quality) : path_(std::move(path)) {
    // The negated comparison refuses NaN too. The upper limit keeps the thousandths below within
    // 32 bits, as 1e6 times 1000 is 1000000000.
    if (!(fps > 0) || fps > 1e6) throw py::value_error("fps must be positive");
    options_.fourcc = std::move(fourcc);
    options_.quality = quality;
    // Whole rates as rate / 1, others in thousandths.
    if (fps == static_cast<double>(static_cast<uint32_t>(fps))) {
      options_.rate = static_cast<uint32_t>(fps);
      options_.scale = 1;
    } else {
      // 29.97 becomes 29970 over 1000. Adding a half rounds to the nearest integer, so a product
      // that lands just below a whole number is not cut down by one.
      options_.rate = static_cast<uint32_t>(fps * 1000 + 0.5);
      options_.scale = 1000;
    }
  }
  ~PyWriter() {
    py::gil_scoped_release release;
    // A failure at this point goes unreported, since a destructor cannot raise. Calling close from
    // Python is the way to learn whether the file was finished properly.
    writer_.close();
  }

  void write(const py::array& frame) {
    if (closed_) throw py::value_error("the writer is closed");
    if (frame.ndim() != 2 && !(frame.ndim() == 3 && frame.shape(2) == 3))
      throw py::value_error("a frame is (height, width, 3) BGR or (height, width) gray");
    // Other element types are refused instead of converted, because silent narrowing would change
    // the pixel values.
    if (frame.dtype().kind() != 'u' || frame.itemsize() != 1) throw py::type_error("frames are uint8 arrays");
    const bool gray = frame.ndim() == 2;
    const auto h = static_cast<int32_t>(frame.shape(0)), w = static_cast<int32_t>(frame.shape(1));
    // Gives a contiguous row-major array. A slice or a flipped view is copied for this, while an
    // array that is already contiguous is used as it is. The variable keeps the memory alive until
    // the write below is done.
    auto pixels = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(frame);
    const ConstFrameBuffer buffer{pixels.data(), static_cast<ptrdiff_t>(w) * (gray ? 1 : 3)};
    EngineError error;
    bool ok = false;
    // The first frame fixes the size and the type of the file, and later ones must match it. The
    // size is checked before the GIL is released, so the refusal can be thrown directly.
    if (!writer_.isOpen()) {
      if (w <= 0 || h <= 0) throw py::value_error("frame size refused");
      py::gil_scoped_release release;
      ok = writer_.open(path_, w, h, gray, options_, &error);
    } else {
      if (w != writer_.width() || h != writer_.height() || gray != writer_.gray())
        throw py::value_error("every frame must have the first frame's size and type");
      ok = true;
    }
    if (ok) {
      py::gil_scoped_release release;
      ok = writer_.write(buffer, &error);
    }
    if (!ok) RaiseError(error.number, error.text, error.detail);
    // Reached only when the frame was accepted, since RaiseError leaves the function.
    ++frames_;
  }
  void repeat(uint32_t count) {
    if (closed_) throw py::value_error("the writer is closed");
    EngineError error;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = writer_.repeat(count, &error);
    }
    if (!ok) RaiseError(error.number, error.text, error.detail);
    // Repeated frames count like written ones, but only after the writer has taken them.
    frames_ += count;
  }
  void close() {
    EngineError error;
    bool ok = true;
    {
      py::gil_scoped_release release;
      ok = writer_.close(&error);
    }
    // Set before a possible exception, so the writer counts as closed even when finishing the file
    // failed, and later writes are refused.
    closed_ = true;
    if (!ok) RaiseError(error.number, error.text, error.detail);
  }
  long frames() const { return frames_; }

 private:
  // Kept until the first frame arrives, when the file can be opened.
  std::string path_;
  SequenceWriterOptions options_;
  SequenceWriter writer_;
  long frames_ = 0;
  bool closed_ = false;
};

// The position in this list is the index that _invoke and _put expect when the list comes from
// DispatchMembers(), so its order must be left as it is. The same function serves the events.
py::list MembersList(const std::vector<MemberDesc>& members) {
  py::list out;
  for (const auto& m : members) {
    py::list params;
    for (const auto& p : m.params)
      params.append(
          py::make_tuple(p.name, p.type, IsOut(p), PythonType(p.type), ArgumentMeaning(m.name, p.name)));
    out.append(py::dict(py::arg("id") = m.id, py::arg("name") = m.name, py::arg("is_property") = m.isProperty,
                        py::arg("type") = m.type, py::arg("python_type") = PythonType(m.type),
                        py::arg("params") = params, py::arg("doc") = Docstring(m),
                        py::arg("signature") = PythonSignature(m)));
  }
  return out;
}

}  // namespace
}  // namespace tessaron::python

PYBIND11_MODULE(_tessaron, m) {
  using namespace tessaron;
  using namespace tessaron::python;
  m.doc() = "The Tessaron control for Python (extension module; import tessaron).";
  // The version the module was compiled against. library_version below asks the loaded library
  // instead, so the two can be compared at run time.
  m.attr("__version__") = TESSARON_VERSION_STRING;
  m.def(
      "library_version", [] { return std::string(LibraryVersion()); },
      "The version of the libtessaron.so the module runs with.");

  m.def("_set_error_class", [](py::object cls) {
    // Lets go of a class set earlier before the new one is stored. release() hands the reference
    // over to the global, which keeps the class alive without a Python variable.
    Py_XDECREF(g_errorClass);
    g_errorClass = cls.release().ptr();
  });
  m.def(
      "members", [] { return MembersList(DispatchMembers()); },
      "Every member of the dispatch declaration: id, name, kind, types, arguments and docstring.");
  m.def(
      "events", [] { return MembersList(EventMembers()); }, "The events of the declaration.");
  m.def("doc_problems", &CheckMemberDocs, "Members or arguments without a description (empty when none).");
  m.def("_live_views", [] {
    std::lock_guard<std::mutex> lock(ViewsMutex());
    size_t n = 0;
    // Adds up the views and not the entries, so an image with two arrays counts as 2. Images
    // already released are included while arrays still show them.
    for (const auto& [h, e] : Views()) n += e.views;
    return n;
  });
  m.def("_live_images", [] { return LiveImageCount(); });
  m.def("_devices", &DevicesList, "The video devices in Driver order, as dicts.");
  m.def("_sound_inputs", &SoundInputsList,
        "The sound inputs (ALSA capture PCMs), the default first, as dicts.");
  m.def("_choose_sound_format", &ChooseSoundFormatOf, py::arg("name"), py::arg("wanted"),
        "ChooseSoundFormat: ((rate, bits, channels) the input records nearest to wanted, or None; the "
        "probed input as a dict).");
  m.def("_default_sound_format", [] { return SoundFormatTuple(DefaultSoundFormat()); });
  m.def("_default_sound_input", [] { return ToPyStr(DefaultSoundInput()); });
  m.def("_find_device", &FindDevice, py::arg("selector"));
  m.def("_formats", &FormatsOf, py::arg("index"));
  m.def("_controls", &ControlsOf, py::arg("index"));
  m.def("_set_control", &SetControl, py::arg("index"), py::arg("name"), py::arg("value"));
  // Tests the path and the options without making a writer, so unsuitable settings can be reported
  // before the first frame is written.
  m.def("_check_writer", [](const std::string& path, const std::string& fourcc, int quality) {
    SequenceWriterOptions options;
    options.fourcc = fourcc;
    options.quality = quality;
    EngineError error;
    if (!SequenceWriter::check(path, options, &error)) RaiseError(error.number, error.text, error.detail);
  });

  // Has no constructor for Python, so pictures come only from the control.
  py::class_<PyPicture>(m, "Picture", "A picture object of the control (Picture property, ToPicture).")
      .def_property_readonly("width", [](const PyPicture& p) { return p.picture.width(); })
      .def_property_readonly("height", [](const PyPicture& p) { return p.picture.height(); })
      .def_property_readonly("empty", [](const PyPicture& p) { return p.picture.empty(); })
      .def(
          "pixel", [](const PyPicture& p, int x, int y) { return p.picture.pixel(x, y); },
          "Pixel 0x00RRGGBB at (x, y) from the top left.")
      .def(
          "to_array",
          [](const PyPicture& p) -> py::object {
            auto bitmap = p.picture.bitmap();
            if (!bitmap) return py::none();
            const ssize_t h = bitmap->height, w = bitmap->width;
            py::array a(py::dtype::of<uint8_t>(), {h, w, ssize_t{3}});
            auto* dst = static_cast<uint8_t*>(a.mutable_data());
            for (size_t i = 0; i < bitmap->pixels.size(); ++i) {
              const uint32_t px = bitmap->pixels[i];
              // Takes the packed value apart from the low byte upwards, which gives blue, green,
              // red: 0x00112233 becomes the bytes 0x33, 0x22, 0x11. This is the channel order of
              // the image views too.
              dst[3 * i] = px & 0xFF;
              dst[3 * i + 1] = (px >> 8) & 0xFF;
              dst[3 * i + 2] = (px >> 16) & 0xFF;
            }
            return a;
          },
          "A (height, width, 3) BGR copy of the bitmap; None when empty.");

  // The automation members are not bound one by one. They are reached through _invoke and _put by
  // index, so a new one in the declaration needs no line here. What follows by name is what lies
  // outside that declaration, such as settings, statistics and the host's input.
  py::class_<PyControl>(m, "_Control")
      .def(py::init<int, int, py::object, bool>(), py::arg("width") = 384, py::arg("height") = 288,
           py::arg("host") = py::none(), py::arg("raise_errors") = false)
      .def("_invoke", &PyControl::invoke)
      .def("_put", &PyControl::put)
      .def("close", &PyControl::close, "Destroys the control (closing its engines). Idempotent.")
      .def_property_readonly("closed", &PyControl::closed)
      .def_property("readiness_waits", &PyControl::readinessWaits, &PyControl::setReadinessWaits,
                    "Off (the default): Init, Start, Stop, Close and the display switches keep their fixed "
                    "waits. On: each waits only until what it waits for has happened.")
      .def_property("encoder_threads", &PyControl::encoderThreads, &PyControl::setEncoderThreads,
                    "Threads that compress AVISaveFrameAdd's MJPG frames (and a movie's through MJPG). 1 "
                    "(the default): none, AVISaveFrameAdd writes its frame before it answers. 0: one per "
                    "CPU, at most 4; then a frame that fails to be written is reported by a later "
                    "AVISaveFrameAdd or by AVISaveFrameClose. Taken by the next AVISaveFrameInit.")
      .def_property("sound_input", &PyControl::soundInput, &PyControl::setSoundInput,
                    "The sound input (ALSA name) a movie recording with Audio on records from; \"\" goes "
                    "back to the default ($TESSARON_ALSA_DEVICE, else \"default\"). tessaron.sound_inputs() "
                    "lists them. ValueError while a recording runs.")
      .def_property("sound_format", &PyControl::soundFormat, &PyControl::setSoundFormat,
                    "The sound format (rate, bits, channels) a movie recording with Audio on records in, "
                    "(11025, 8, 1) unless set; None goes back to that. Taken by AVISaveMovieStart, which "
                    "fails with the input's reason when the input does not record it "
                    "(tessaron.choose_sound_format gives one it does). ValueError for a format a recording "
                    "cannot write (rate 8000 to 48000, bits 8 or 16, channels 1 or 2) and while a "
                    "recording runs.")
      .def("_set_requested_frame_rate", &PyControl::setRequestedFrameRate)
      .def("_set_movie_compression", &PyControl::setMovieCompression)
      .def("statistics", &PyControl::statistics,
           "The live capture's counters and state (GetCaptureStatistics) as a dict.")
      .def("sound_statistics", &PyControl::soundStatistics,
           "The running or last movie recording's sound (GetSoundStatistics) as a dict: format ((rate, bits, "
           "channels), None without sound), samples (in the file, lost ones included), overruns (times the "
           "input overran) and lost_samples (the sound they lost, written as silence in its place).")
      .def("_read_frame", &PyControl::readFrame)
      .def("wait_for_frame", &PyControl::waitForFrame, py::arg("timeout") = 1.0,
           "Sleeps, with the GIL released, until Capture would deliver a live frame or timeout seconds "
           "have passed: True when one is there (it takes none). False on time-out, when nothing "
           "streams, after the device was lost, and outside Video mode. Other calls on this control "
           "wait meanwhile.")
      .def_property("raise_errors", &PyControl::raiseErrors, &PyControl::setRaiseErrors,
                    "Whether a recorded error raises tessaron.Error.")
      .def(
          "image", [](PyControl&, int32_t handle) { return ImageView(handle); }, py::arg("handle"),
          "A numpy array viewing the image's pixels without a copy: (h, w, 3) uint8 BGR for colour, "
          "(h, w) for gray, top row first. The array keeps the image alive.")
      .def("_copy",
           [](PyControl&, int32_t handle) {
             // The control argument is not used, as the handle is looked up without reference to a
             // particular control. Unlike the view, the result owns its pixels and does not hold
             // back the image's release.
             ImagePixels image;
             if (!GetImagePixels(handle, &image))
               throw py::value_error("no image with handle " + std::to_string(handle));
             return CopyOf(image);
           })
      .def("last_error_detail", &PyControl::lastErrorDetail,
           "The detail of the last recorded error (the reason with its context), \"\" when it has none.")
      .def("messages", &PyControl::messages, "The message boxes shown so far, as (text, caption).")
      .def("clear_messages", &PyControl::clearMessages)
      .def_readwrite("on_mouse_down", &PyControl::onDown_, "Called as fn(button, shift, x, y) on MouseDown.")
      .def_readwrite("on_mouse_move", &PyControl::onMove_, "Called as fn(button, shift, x, y) on MouseMove.")
      .def_readwrite("on_mouse_up", &PyControl::onUp_, "Called as fn(button, shift, x, y) on MouseUp.")
#define TESS_INPUT(NAME)                                                    \
  def(                                                                      \
      #NAME,                                                                \
      [](PyControl& c, uint32_t flags, LONG x, LONG y) {                    \
        c.lockedVoid([&](CTessaronCtrl& ctrl) { ctrl.NAME(flags, x, y); }); \
      },                                                                    \
      py::arg("flags"), py::arg("x"), py::arg("y"),                         \
      "Mouse input of the host: MK_* flags, control coordinates.")
      .TESS_INPUT(OnLButtonDown)
      .TESS_INPUT(OnLButtonUp)
      .TESS_INPUT(OnRButtonDown)
      .TESS_INPUT(OnRButtonUp)
      .TESS_INPUT(OnMButtonDown)
      .TESS_INPUT(OnMButtonUp)
      .TESS_INPUT(OnMouseMove)
      .TESS_INPUT(OnLButtonDblClk)
      .TESS_INPUT(OnRButtonDblClk)
      .TESS_INPUT(OnMButtonDblClk)
#undef TESS_INPUT
      .def("OnKeyDown",
           [](PyControl& c, uint32_t key) { c.lockedVoid([&](CTessaronCtrl& x) { x.OnKeyDown(key); }); })
      .def("OnKeyUp",
           [](PyControl& c, uint32_t key) { c.lockedVoid([&](CTessaronCtrl& x) { x.OnKeyUp(key); }); })
      .def("SetKeyState",
           [](PyControl& c, short s) { c.lockedVoid([&](CTessaronCtrl& x) { x.SetKeyState(s); }); })
      .def(
          "OnSize",
          [](PyControl& c, int w, int h) { c.lockedVoid([&](CTessaronCtrl& x) { x.OnSize(w, h); }); },
          "The host gave the control's window a new client size.")
      .def("OnDraw", [](PyControl& c) { c.lockedVoid([](CTessaronCtrl& x) { x.OnDraw(); }); });

  // The reader binds length as __len__, so len() works on it. Frames come through read() in order
  // or through frame() by number.
  py::class_<PyReader>(m, "_Reader")
      .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("gray") = false)
      .def("__len__", &PyReader::length)
      .def_property_readonly("width", &PyReader::width)
      .def_property_readonly("height", &PyReader::height)
      .def_property_readonly("fps", &PyReader::fps)
      .def_property_readonly("position", &PyReader::position)
      .def_property_readonly("is_open", &PyReader::isOpen)
      .def("timestamps", &PyReader::timestamps)
      .def("keyframes", &PyReader::keyframes)
      .def("read", &PyReader::read)
      .def("frame", &PyReader::frame)
      .def("seek", &PyReader::seek)
      .def("close", &PyReader::close);

  // frames counts what was written and repeated successfully and can still be read after close.
  py::class_<PyWriter>(m, "_Writer")
      .def(py::init<std::string, std::string, double, int>(), py::arg("path"), py::arg("fourcc"),
           py::arg("fps"), py::arg("quality"))
      .def("write", &PyWriter::write)
      .def("repeat", &PyWriter::repeat, py::arg("count"))
      .def("close", &PyWriter::close)
      .def_property_readonly("frames", &PyWriter::frames);

  // The bits for the flags argument of the mouse input methods, exported so that Python code can
  // combine them by name.
  m.attr("MK_LBUTTON") = MK_LBUTTON;
  m.attr("MK_RBUTTON") = MK_RBUTTON;
  m.attr("MK_SHIFT") = MK_SHIFT;
  m.attr("MK_CONTROL") = MK_CONTROL;
  m.attr("MK_MBUTTON") = MK_MBUTTON;
}
