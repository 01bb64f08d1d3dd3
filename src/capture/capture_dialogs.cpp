// The capture window's four dialogs (video format, source, display, compression), shown through the
// host services.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture/capture_window_impl.h"
#include "tessaron/host_services.h"

namespace tessaron {

using namespace capwin;

namespace {

constexpr const char* kUncompressedName = "Full Frames (Uncompressed)";

std::string SizeText(const SIZE& s) { return std::to_string(s.cx) + " x " + std::to_string(s.cy); }

// "25 fps", "12.5 fps", "29.97 fps" for an interval in seconds per frame.
std::string RateText(const std::pair<uint32_t, uint32_t>& interval) {
  char text[32];
  // The interval is first/second seconds per frame, so the rate is its inverse: 1001/30000 gives
  // "29.97". The first number must not be 0; dlgVideoFormat removes such intervals beforehand.
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(interval.second) / interval.first);
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  // The two decimals guarantee a point, which stops the loop above from eating zeros of the whole
  // number: "30.00" becomes "30." and then "30".
  if (s.back() == '.') s.pop_back();
  return s + " fps";
}

// One field of a dialog: kind, id, label, value, and for integers the range.
DialogField Field(DialogField::Kind kind, std::string id, std::string label, int64_t value,
                  int64_t minimum = 0, int64_t maximum = 0) {
  DialogField f;
  f.id = std::move(id);
  f.label = std::move(label);
  f.kind = kind;
  f.value = value;
  f.minimum = minimum;
  f.maximum = maximum;
  return f;
}

using Kind = DialogField::Kind;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Dialogs

BOOL CaptureWindow::dlgVideoFormat() {
  Impl& m = *impl_;
  // The format stays fixed while a sequence runs, so the dialog is refused then.
  if (!m.driver || !m.driver->hasFormatDialog() || m.host == nullptr || m.sequence.load() != Impl::kNone)
    return FALSE;
  const std::vector<CaptureFormat> formats = m.driver->enumerateFormats();
  if (formats.empty()) return FALSE;
  const BITMAPINFOHEADER current = HeaderOf(m.driver->format());

  DialogRequest request;
  request.id = "video-format";
  request.title = "Video Format";
  // The first format is preselected when none matches the current one.
  DialogField format = Field(Kind::Choice, "format", "Format", 0);
  std::vector<SIZE> sizes;  // every size of every format, in the order first met
  for (size_t i = 0; i < formats.size(); ++i) {
    format.choices.push_back(formats[i].description);
    const BITMAPINFOHEADER h = HeaderOf(formats[i].block);
    // Size is left out of the match because it is a field of its own; the sign of the height
    // counts, so bottom-up and top-down variants stay distinct.
    if (h.biCompression == current.biCompression && h.biBitCount == current.biBitCount &&
        (h.biHeight < 0) == (current.biHeight < 0))
      format.value = static_cast<int64_t>(i);
    for (const SIZE& s : formats[i].sizes) {
      if (std::none_of(sizes.begin(), sizes.end(),
                       [&](const SIZE& t) { return t.cx == s.cx && t.cy == s.cy; }))
        sizes.push_back(s);
    }
  }
  // Smallest area first, the narrower first among equals: 320 x 480 comes before 480 x 320. The
  // order must be final before the choices are built, since the dialog's answer is an index into
  // this vector.
  std::sort(sizes.begin(), sizes.end(), [](const SIZE& a, const SIZE& b) {
    return a.cx * a.cy != b.cx * b.cy ? a.cx * a.cy < b.cx * b.cy : a.cx < b.cx;
  });
  // With -1 no size is preselected, which remains so when the current size is not among those
  // listed.
  DialogField size = Field(Kind::Choice, "size", "Size (the nearest the format offers)", -1);
  for (size_t i = 0; i < sizes.size(); ++i) {
    size.choices.push_back(SizeText(sizes[i]));
    if (sizes[i].cx == current.biWidth && sizes[i].cy == DibAbsHeight(current.biHeight))
      size.value = static_cast<int64_t>(i);
  }
  request.fields.push_back(std::move(format));
  request.fields.push_back(std::move(size));
  // The rates the device offers at its current format and size; the one it runs at is chosen.
  std::vector<std::pair<uint32_t, uint32_t>> intervals = m.driver->frameIntervals();
  // A zero in either place would end up as a divisor, in RateText or in the period computed below.
  // They go before the choices are built, so that choice i stays intervals[i].
  intervals.erase(std::remove_if(intervals.begin(), intervals.end(),
                                 [](const auto& iv) { return iv.first == 0 || iv.second == 0; }),
                  intervals.end());
  if (!intervals.empty()) {
    DialogField rate = Field(Kind::Choice, "rate", "Frame rate", -1);
    uint32_t num = 0, den = 0;
    const bool known = m.driver->devicePeriod(&num, &den);
    for (size_t i = 0; i < intervals.size(); ++i) {
      rate.choices.push_back(RateText(intervals[i]));
      // Cross-multiplying compares the fractions exactly, whatever terms they are given in: 2/50
      // equals 1/25 because 2 * 25 == 50 * 1. The 64-bit products cannot overflow.
      if (known && uint64_t{intervals[i].first} * den == uint64_t{intervals[i].second} * num)
        rate.value = static_cast<int64_t>(i);
    }
    request.fields.push_back(std::move(rate));
  }
  if (!m.host->runDialog(request)) return FALSE;

  const DialogField* chosenFormat = request.field("format");
  const DialogField* chosenSize = request.field("size");
  if (chosenFormat == nullptr || chosenFormat->value < 0 ||
      chosenFormat->value >= static_cast<int64_t>(formats.size()))
    return FALSE;
  std::vector<uint8_t> block = formats[static_cast<size_t>(chosenFormat->value)].block;
  BITMAPINFOHEADER h = HeaderOf(block);
  // The size the format's own block carries is the fallback when no valid size was chosen.
  SIZE wanted{h.biWidth, DibAbsHeight(h.biHeight)};
  if (chosenSize != nullptr && chosenSize->value >= 0 &&
      chosenSize->value < static_cast<int64_t>(sizes.size()))
    wanted = sizes[static_cast<size_t>(chosenSize->value)];
  h.biWidth = wanted.cx;
  // A negative height marks a top-down picture; the sign comes from the chosen format and only the
  // magnitude from the chosen size.
  h.biHeight = h.biHeight < 0 ? -wanted.cy : wanted.cy;
  std::memcpy(block.data(), &h, sizeof(h));
  uint32_t periodUs = 0;  // a rate chosen in the dialog becomes the sequence's frame period
  if (const DialogField* r = request.field("rate");
      r != nullptr && r->value >= 0 && r->value < static_cast<int64_t>(intervals.size())) {
    const auto& iv = intervals[static_cast<size_t>(r->value)];
    // Seconds per frame to microseconds, rounded to nearest by adding half the divisor: 1001/30000
    // gives 33367, where plain division would give 33366.
    periodUs = static_cast<uint32_t>(
        std::min<uint64_t>((uint64_t{iv.first} * 1000000 + iv.second / 2) / iv.second, UINT32_MAX));
  }
  // The format goes first: if the driver refuses it, the stored period and the driver's period are
  // left as they were.
  return m.withStreamingPaused([&] {
    if (!m.driver->setFormat(block)) return false;
    if (periodUs != 0) {
      m.parms.dwRequestMicroSecPerFrame = periodUs;
      m.driver->setFramePeriodUs(periodUs);
    }
    return true;
  })
             ? TRUE
             : FALSE;
}

BOOL CaptureWindow::dlgVideoSource() {
  Impl& m = *impl_;
  if (!m.driver || !m.driver->hasSourceDialog() || m.host == nullptr) return FALSE;
  // This copy keeps the values from before the dialog, which a cancel needs because onChange
  // alters the driver while the dialog is still open.
  const std::vector<DriverControl> controls = m.driver->controls();
  DialogRequest request;
  request.id = "video-source";
  request.title = "Video Source";
  for (const DriverControl& c : controls) {
    const Kind kind = c.kind == DriverControl::Kind::Integer   ? Kind::Integer
                      : c.kind == DriverControl::Kind::Boolean ? Kind::Boolean
                                                               : Kind::Choice;
    DialogField f = Field(kind, c.id, c.label, c.value, c.minimum, c.maximum);
    f.choices = c.choices;
    f.step = c.step;
    request.fields.push_back(std::move(f));
  }
  // Both onChange and the loop after the dialog use this raw pointer, so the driver must stay
  // connected until they are done.
  CaptureDriver* driver = m.driver.get();
  // Changes show at once in a running preview; Cancel puts the old values back.
  request.onChange = [driver](const DialogRequest& r, size_t index) {
    if (index < r.fields.size()) driver->setControl(r.fields[index].id, r.fields[index].value);
  };
  const bool ok = m.host->runDialog(request);
  // Fields were added in the order of the controls, so index i pairs them. On OK every final value
  // is set again, which also covers a host that never called onChange.
  for (size_t i = 0; i < controls.size() && i < request.fields.size(); ++i)
    driver->setControl(controls[i].id, ok ? request.fields[i].value : controls[i].value);
  return ok ? TRUE : FALSE;
}

BOOL CaptureWindow::dlgVideoDisplay() {
  Impl& m = *impl_;
  if (!m.driver || !m.driver->hasDisplayDialog() || m.host == nullptr) return FALSE;
  DialogRequest request;
  request.id = "video-display";
  request.title = "Video Display";
  request.fields.push_back(
      Field(Kind::Boolean, "scale", "Stretch the picture to the window", m.scale.load() ? 1 : 0, 0, 1));
  request.fields.push_back(
      Field(Kind::Integer, "rate", "Milliseconds per displayed picture", m.previewMs.load(), 1, 1000));
  if (!m.host->runDialog(request)) return FALSE;
  // A field missing from the answer leaves its setting alone, and a rate outside 1 to 1000 is
  // ignored rather than clamped.
  if (const DialogField* f = request.field("scale")) m.scale = f->value != 0;
  if (const DialogField* f = request.field("rate"); f != nullptr && f->value >= 1 && f->value <= 1000)
    m.previewMs = static_cast<UINT>(f->value);
  return TRUE;
}

// Selects the compressor and quality without a dialog. A compressor is accepted only if the
// registry lists it for a 24-bit picture of the driver's current size, whatever format the driver
// itself delivers; 0 and kFccDIB both mean uncompressed and skip that check.
BOOL CaptureWindow::setCompression(FOURCC compressor, int quality) {
  Impl& m = *impl_;
  if (!m.driver || m.sequence.load() != Impl::kNone) return FALSE;
  if (compressor != 0 && compressor != kFccDIB) {
    const BITMAPINFOHEADER current = HeaderOf(m.driver->format());
    const BITMAPINFOHEADER in24 = DibHeader24(current.biWidth, DibAbsHeight(current.biHeight));
    const std::vector<CodecInfo> codecs = CodecRegistry::Instance().EnumerateCompressors(&in24, sizeof(in24));
    if (std::none_of(codecs.begin(), codecs.end(),
                     [&](const CodecInfo& c) { return c.handler == compressor; }))
      return FALSE;
  }
  // Uncompressed is stored as 0 in either case, the value dlgVideoCompression also writes for its
  // first choice.
  m.compressor = compressor == kFccDIB ? 0 : compressor;
  // Quality is kept in hundredths: 75 becomes 7500, and 150 is first clamped to 100 and becomes
  // 10000.
  m.compressOptions.quality = static_cast<int32_t>(std::clamp(quality, 0, 100) * 100);
  return TRUE;
}

BOOL CaptureWindow::dlgVideoCompression() {
  Impl& m = *impl_;
  if (!m.driver || m.host == nullptr || m.sequence.load() != Impl::kNone) return FALSE;
  const BITMAPINFOHEADER current = HeaderOf(m.driver->format());
  const BITMAPINFOHEADER in24 = DibHeader24(current.biWidth, DibAbsHeight(current.biHeight));
  std::vector<CodecInfo> codecs = CodecRegistry::Instance().EnumerateCompressors(&in24, sizeof(in24));
  // The fixed first choice already stands for uncompressed, so codecs that mean the same are
  // dropped before indexes are handed out.
  codecs.erase(std::remove_if(codecs.begin(), codecs.end(),
                              [](const CodecInfo& c) { return c.handler == 0 || c.handler == kFccDIB; }),
               codecs.end());
  DialogRequest request;
  request.id = "video-compression";
  request.title = "Video Compression";
  DialogField choice = Field(Kind::Choice, "compressor", "Compressor", 0);
  choice.choices.push_back(kUncompressedName);
  for (size_t i = 0; i < codecs.size(); ++i) {
    choice.choices.push_back(codecs[i].description.empty() ? codecs[i].name : codecs[i].description);
    // Choice 0 is the uncompressed entry, so codec i is choice i + 1. When the current compressor
    // is not listed, choice 0 stays selected.
    if (codecs[i].handler == m.compressor) choice.value = static_cast<int64_t>(i + 1);
  }
  request.fields.push_back(std::move(choice));
  // A negative stored quality has no place on the 0 to 100 scale and is shown as 75; OK then
  // stores the number shown, here 7500.
  request.fields.push_back(Field(Kind::Integer, "quality", "Compression quality (0..100)",
                                 m.compressOptions.quality < 0 ? 75 : m.compressOptions.quality / 100, 0,
                                 100));
  request.fields.push_back(Field(Kind::Integer, "keyframes", "Key frame every (frames; 0 = the first only)",
                                 m.compressOptions.keyFrameEvery, 0, 10000));
  request.fields.push_back(Field(Kind::Integer, "datarate", "Data rate (KB per second; 0 = no limit)",
                                 m.compressOptions.bytesPerSecond / 1024, 0, 1000000));
  // Nothing has been stored up to here, so a cancel keeps the earlier compressor and options.
  if (!m.host->runDialog(request)) return FALSE;
  const DialogField* c = request.field("compressor");
  // The upper bound is inclusive because there is one choice more than codecs: with 3 codecs,
  // value 3 is valid and picks codecs[2].
  if (c == nullptr || c->value < 0 || c->value > static_cast<int64_t>(codecs.size())) return FALSE;
  m.compressor = c->value == 0 ? 0 : codecs[static_cast<size_t>(c->value - 1)].handler;
  if (const DialogField* f = request.field("quality"))
    m.compressOptions.quality = static_cast<int32_t>(std::clamp<int64_t>(f->value, 0, 100) * 100);
  if (const DialogField* f = request.field("keyframes"))
    m.compressOptions.keyFrameEvery = static_cast<int32_t>(std::clamp<int64_t>(f->value, 0, 10000));
  // Back from KB to bytes. The clamp keeps the product at 1024000000 or less, which fits the
  // 32-bit field.
  if (const DialogField* f = request.field("datarate"))
    m.compressOptions.bytesPerSecond =
        static_cast<uint32_t>(std::clamp<int64_t>(f->value, 0, 1000000) * 1024);
  return TRUE;
}

}  // namespace tessaron
