/*
 * Converts the library's answers, passed in by the caller, into value trees with fixed keys. Each
 * complete answer starts from header() and nests the smaller shapes, such as DriverJson, inside
 * it. Keys appear in the text in the order of the set calls, so moving a call changes the output.
 * Lists are filled through the reference that set returns, which holds only until the parent gets
 * another new key; that is why each loop ends before the parent's next set.
 */
#include "json/shapes.h"

namespace tessaron::json {

namespace {

// An empty text counts as absent and becomes null, so the key itself stays in the object.
Value orNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

// Compares by cross products, so 1/30 equals 2/60 (1 * 60 and 2 * 30). A zero numerator matches
// nothing; without that test 0/0 would equal every interval.
bool sameInterval(const VideoFrameInterval& a, const VideoFrameInterval& b) {
  return a.numerator && b.numerator &&
         static_cast<uint64_t>(a.numerator) * b.denominator ==
             static_cast<uint64_t>(b.numerator) * a.denominator;
}

Value intervalJson(const VideoFrameInterval& i) {
  Value v = Value::Object();
  v.set("interval", Fraction(i.numerator, i.denominator));
  v.set("seconds", Ratio(i.numerator, i.denominator));
  v.set("fps", Ratio(i.denominator, i.numerator));
  return v;
}

const char* typeName(VideoControlType t) {
  switch (t) {
    case VideoControlType::Integer:
      return "integer";
    case VideoControlType::Integer64:
      return "integer64";
    case VideoControlType::Boolean:
      return "boolean";
    case VideoControlType::Menu:
      return "menu";
    case VideoControlType::IntegerMenu:
      return "integer_menu";
    case VideoControlType::Button:
      return "button";
  }
  // Reached only by a value outside the listed types.
  return "integer";
}

// The schema goes in before the caller adds anything, which makes it the first key.
Value header() {
  Value v = Value::Object();
  v.set("schema", kSchema);
  return v;
}

}  // namespace

// The fraction is kept as given, neither reduced nor checked: 50/4 stays 50/4.
Value Fraction(uint64_t num, uint64_t den) {
  Value v = Value::Object();
  v.set("num", num);
  v.set("den", den);
  return v;
}

// Both sides become doubles before the division, so 25/2 gives 12.5 and not 12.
Value Ratio(uint64_t num, uint64_t den) {
  return den == 0 ? Value() : Value(static_cast<double>(num) / static_cast<double>(den));
}

Value DriverJson(const VideoDevice& d) {
  Value v = Value::Object();
  v.set("index", d.index);
  v.set("name", d.name);
  v.set("version", d.version);
  v.set("device_path", orNull(d.devicePath));
  v.set("bus_info", orNull(d.busInfo));
  v.set("driver_name", orNull(d.driverName));
  v.set("is_test_pattern", d.isTestPattern);
  v.set("present", d.present);
  v.set("multi_planar", d.multiPlanar);
  return v;
}

Value DriversJson(const std::vector<VideoDevice>& devices) {
  Value v = header();
  Value& list = v.set("drivers", Value::Array());
  for (const auto& d : devices) list.push(DriverJson(d));
  return v;
}

Value SoundInputJson(const SoundInput& input) {
  Value v = Value::Object();
  v.set("name", input.name);
  v.set("description", input.description);
  v.set("available", input.available);
  v.set("error", orNull(input.error));
  // An input without formats still gets the key, with an empty array.
  Value& list = v.set("formats", Value::Array());
  for (const auto& f : input.formats) {
    Value fv = Value::Object();
    fv.set("rate", f.rate);
    fv.set("channels", static_cast<unsigned>(f.channels));
    fv.set("bits", static_cast<unsigned>(f.bits));
    list.push(std::move(fv));
  }
  return v;
}

Value SoundInputsJson(const std::vector<SoundInput>& inputs, const std::string& defaultName) {
  Value v = header();
  Value& list = v.set("sound_inputs", Value::Array());
  for (const auto& input : inputs) list.push(SoundInputJson(input));
  v.set("default", defaultName);
  return v;
}

Value FormatsJson(const VideoDevice& device, const std::vector<VideoFormat>& formats,
                  const VideoCurrentFormat& current) {
  Value v = header();
  v.set("driver", DriverJson(device));
  Value& list = v.set("formats", Value::Array());
  bool marked = false;  // a code may come twice (bottom-up and top-down RGB): the first is current
  for (const auto& f : formats) {
    // With two entries of the same code, the first gets true and sets marked, which keeps the
    // second at false. An empty fourccText means that no current format is known, and then nothing
    // is marked.
    const bool currentFormat = !marked && !current.fourccText.empty() && f.fourcc == current.fourcc;
    marked = marked || currentFormat;
    Value fv = Value::Object();
    fv.set("fourcc", f.fourcc);
    fv.set("fourcc_text", f.fourccText);
    fv.set("description", f.description);
    fv.set("compressed", f.compressed);
    fv.set("capturable", f.capturable);
    fv.set("current", currentFormat);
    Value& sizes = fv.set("sizes", Value::Array());
    for (const auto& s : f.sizes) {
      // Tied to currentFormat, because the same width and height may be listed under other formats
      // too.
      const bool currentSize = currentFormat && s.width == current.width && s.height == current.height;
      Value sv = Value::Object();
      sv.set("width", s.width);
      sv.set("height", s.height);
      sv.set("is_range", s.isRange);
      // A single size is written as a range of one: 640x480 gets a minimum of 640x480 and steps of
      // 0, so a reader can use these keys without looking at is_range.
      sv.set("min_width", s.isRange ? Value(s.minWidth) : Value(s.width));
      sv.set("min_height", s.isRange ? Value(s.minHeight) : Value(s.height));
      sv.set("step_width", s.isRange ? Value(s.stepWidth) : Value(0));
      sv.set("step_height", s.isRange ? Value(s.stepHeight) : Value(0));
      sv.set("intervals_are_range", s.intervalsAreRange);
      sv.set("current", currentSize);
      Value& intervals = sv.set("intervals", Value::Array());
      for (const auto& i : s.intervals) {
        Value iv = intervalJson(i);
        // True only inside the current size of the current format, as the same interval usually
        // recurs under other sizes.
        iv.set("current", currentSize && sameInterval(i, current.interval));
        intervals.push(std::move(iv));
      }
      sizes.push(std::move(sv));
    }
    list.push(std::move(fv));
  }
  if (current.fourccText.empty()) {
    v.set("current", Value());
  } else {
    Value c = Value::Object();
    c.set("fourcc", current.fourcc);
    c.set("fourcc_text", current.fourccText);
    c.set("width", current.width);
    c.set("height", current.height);
    const Value i = intervalJson(current.interval);
    // Copies interval, seconds and fps straight into the object instead of nesting them under a
    // key of their own.
    for (const auto& m : i.members()) c.set(m.first, m.second);
    // A zero numerator means the interval is unknown. set replaces the fraction copied above with
    // null and the key keeps its place; fps is null already, since Ratio had a zero divisor.
    if (current.interval.numerator == 0) c.set("interval", Value());
    v.set("current", std::move(c));
  }
  return v;
}

Value ControlJson(const VideoControl& c) {
  Value v = Value::Object();
  v.set("id", c.id);
  v.set("name", c.name);
  v.set("label", c.label);
  v.set("type", typeName(c.type));
  v.set("minimum", static_cast<long long>(c.minimum));
  v.set("maximum", static_cast<long long>(c.maximum));
  v.set("step", static_cast<long long>(c.step));
  v.set("default_value", static_cast<long long>(c.defaultValue));
  v.set("value", static_cast<long long>(c.value));
  // Stays an empty array for a control without menu entries.
  Value& menu = v.set("menu", Value::Array());
  for (const auto& e : c.menu) {
    Value ev = Value::Object();
    ev.set("value", static_cast<long long>(e.value));
    ev.set("name", e.name);
    menu.push(std::move(ev));
  }
  // The raw bits go out beside the names, so a bit that the table below does not know is still
  // visible here.
  v.set("flags", c.flags);
  Value& names = v.set("flag_names", Value::Array());
  // The names come out in the order of this table, whatever the bit values are. A control with the
  // slider and disabled bits gives ["disabled", "slider"].
  const std::pair<uint32_t, const char*> kFlags[] = {
      {kVideoControlDisabled, "disabled"},    {kVideoControlGrabbed, "grabbed"},
      {kVideoControlReadOnly, "read_only"},   {kVideoControlUpdate, "update"},
      {kVideoControlInactive, "inactive"},    {kVideoControlSlider, "slider"},
      {kVideoControlWriteOnly, "write_only"}, {kVideoControlVolatile, "volatile"}};
  for (const auto& f : kFlags)
    if (c.flags & f.first) names.push(f.second);
  return v;
}

Value ControlsJson(const VideoDevice& device, const std::vector<VideoControl>& controls) {
  Value v = header();
  v.set("driver", DriverJson(device));
  Value& list = v.set("controls", Value::Array());
  for (const auto& c : controls) list.push(ControlJson(c));
  return v;
}

Value CodecsJson(const std::vector<cli::CodecEntry>& codecs) {
  Value v = header();
  Value& list = v.set("codecs", Value::Array());
  for (const auto& e : codecs) {
    Value c = Value::Object();
    c.set("code", e.code);
    std::string text = e.code;
    // The list holds codes without trailing blanks, but a four-character code needs all four:
    // "DIB" becomes "DIB " here while "code" keeps the short form.
    if (text.size() < 4) text.append(4 - text.size(), ' ');
    c.set("fourcc_text", text);
    c.set("alias_of", orNull(e.aliasOf));
    c.set("description", e.description);
    c.set("can_compress", e.write);
    c.set("can_decompress", e.read);
    c.set("lossless", e.lossless);
    c.set("note", orNull(e.note));
    list.push(std::move(c));
  }
  return v;
}

// The values 0 to 3 are the numeric compression constants of a bitmap header and not character
// codes, so they are handled before the bytes are read as text.
std::string CodecName(uint32_t v) {
  if (v == 0) return "DIB";
  if (v == 1) return "BI_RLE8";
  if (v == 2) return "BI_RLE4";
  if (v == 3) return "BI_BITFIELDS";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte: 0x47504A4D gives 4D, 4A, 50, 47, which is
    // "MJPG".
    const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
    // Bytes outside printable ASCII become '?', so the name can be shown on a terminal.
    s += (c >= 32 && c < 127) ? c : '?';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();  // "DIB " is "DIB"
  return s;
}

namespace {

// For a handler, 0 means that none is named, so it becomes null. CodecName alone would answer
// "DIB", which is right for the compression field only.
Value fourccOrNull(uint32_t v) { return v == 0 ? Value() : Value(CodecName(v)); }

}  // namespace

Value InfoJson(const std::string& path, const AviFileInfo& info) {
  Value v = header();
  v.set("file", path);
  v.set("file_size", info.fileSize);
  v.set("frames", info.frames);
  // A negative count means that the pictures could not be counted.
  v.set("pictures", info.pictures >= 0 ? Value(static_cast<long long>(info.pictures)) : Value());
  v.set("width", info.width);
  v.set("height", info.height);
  v.set("top_down", info.topDown);
  v.set("rate", Fraction(info.rate, info.scale));
  v.set("fps", Ratio(info.rate, info.scale));
  // The frame count is widened before the product, which could overflow 32 bits. 300 frames at
  // rate 25 and scale 2 last 600 / 25 = 24.0 seconds; a rate of 0 gives null.
  v.set("duration", Ratio(static_cast<uint64_t>(info.frames) * info.scale, info.rate));
  v.set("handler", fourccOrNull(info.handler));
  // The number as stored; the next key gives the same value as a name.
  v.set("compression", info.compression);
  v.set("codec", CodecName(info.compression));
  v.set("bit_count", info.bitCount);
  v.set("gray", info.gray);
  v.set("index_source", info.indexSource);
  v.set("frames_recovered", info.framesRecovered);
  v.set("last_chunk_cut", info.lastChunkCut);
  v.set("has_audio", info.hasAudio);
  if (info.hasAudio) {
    Value a = Value::Object();
    a.set("format_tag", info.audioFormatTag);
    // Format tag 1 is PCM in the WAVE format; other tags get null here and are told apart by
    // format_tag.
    a.set("coding", info.audioFormatTag == 1 ? Value("PCM") : Value());
    a.set("channels", info.audioChannels);
    a.set("samples_per_second", info.audioSamplesPerSecond);
    a.set("bits_per_sample", info.audioBitsPerSample);
    a.set("seconds", info.audioSeconds);
    v.set("audio", std::move(a));
  } else {
    v.set("audio", Value());
  }
  return v;
}

Value FramesJson(const std::string& path, const AviFileInfo& info, const std::vector<AviFrameEntry>& frames) {
  Value v = header();
  v.set("file", path);
  v.set("frames", info.frames);
  v.set("pictures", info.pictures >= 0 ? Value(static_cast<long long>(info.pictures)) : Value());
  v.set("rate", Fraction(info.rate, info.scale));
  v.set("fps", Ratio(info.rate, info.scale));
  Value& list = v.set("chunks", Value::Array());
  for (const auto& f : frames) {
    Value e = Value::Object();
    e.set("chunk", f.chunk);
    // A negative frame marks a chunk without a place on the played timeline.
    e.set("frame", f.frame >= 0 ? Value(static_cast<long long>(f.frame)) : Value());
    e.set("offset", f.offset);
    e.set("size", f.size);
    e.set("key_frame", f.keyFrame);
    // Emptiness alone is not enough: an empty delay chunk shows no picture again, so it is not a
    // repeat.
    e.set("repeat", f.size == 0 && !f.delay);
    e.set("delay", f.delay);
    e.set("recovered", f.recovered);
    // The test must precede the casts, since a negative frame would turn into a huge unsigned
    // number. Frame 10 at rate 25 and scale 2 gives pts 20/25 and pts_time 0.8.
    if (f.frame >= 0) {
      e.set("pts", Fraction(static_cast<uint64_t>(f.frame) * info.scale, info.rate));
      e.set("pts_time", Ratio(static_cast<uint64_t>(f.frame) * info.scale, info.rate));
    } else {
      // Both keys are set in this branch too, so every chunk has the same set of keys.
      e.set("pts", Value());
      e.set("pts_time", Value());
    }
    list.push(std::move(e));
  }
  return v;
}

}  // namespace tessaron::json
