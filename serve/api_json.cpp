/*
 * Turns device lists, camera status and recording data into JSON text, building each reply in a
 * local JsonWriter and opening it with the schema field. The functions that query a driver return
 * false when the query fails and hand the text back through a pointer; the others return the text
 * itself. Objects and arrays are opened and closed by hand, so a begin call needs its matching end
 * in the right place or the nesting of all that follows shifts. Frame rates and periods are
 * written both as exact integer pairs and as doubles, with 0.0 standing in where the divisor is
 * zero.
 */
#include "api_json.h"

#include <tessaron/codecs.h>
#include <tessaron/video_devices.h>

#include "json.h"

namespace tessaron::serve {

namespace {

// The switch has no default, so a value without a case drops through to "integer" and the result
// is never null. A new control type needs its own case here, or clients will see it as an integer.
const char* ControlType(VideoControlType t) {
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
  return "integer";
}

// Writes one whole object as a value, so the caller must have just written a key or be inside an
// array. The fraction is seconds per frame, which makes fps its reciprocal: 1/30 gives seconds of
// about 0.033 and fps of 30.
void Interval(JsonWriter& w, const VideoFrameInterval& i) {
  w.beginObject().field("num", i.numerator).field("den", i.denominator);
  // The cast comes before the division because integer division would turn 1/30 into 0.
  w.field("seconds", i.denominator ? static_cast<double>(i.numerator) / i.denominator : 0.0);
  w.field("fps", i.numerator ? static_cast<double>(i.denominator) / i.numerator : 0.0).endObject();
}

}  // namespace

std::string DriversJson() {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).key("drivers").beginArray();
  for (const VideoDevice& d : ListVideoDevices()) {
    w.beginObject().field("index", d.index).field("name", d.name).field("version", d.version);
    w.field("device", d.devicePath).field("bus", d.busInfo).field("driver", d.driverName);
    w.field("test_pattern", d.isTestPattern).field("present", d.present).field("multi_planar", d.multiPlanar);
    w.endObject();
  }
  w.endArray().endObject();
  return w.str();
}

bool FormatsJson(int driver, std::string* json, std::string* error) {
  std::vector<VideoFormat> formats;
  VideoCurrentFormat current;
  // The query runs before any JSON is built, so on failure *json keeps its old content and *error
  // is left to GetVideoFormats.
  if (!GetVideoFormats(driver, &formats, &current, error)) return false;
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("driver", driver);
  w.key("current").beginObject().field("fourcc", current.fourccText).field("width", current.width);
  w.field("height", current.height).key("interval");
  Interval(w, current.interval);
  w.endObject();
  w.key("formats").beginArray();
  for (const VideoFormat& f : formats) {
    w.beginObject().field("fourcc", f.fourccText).field("description", f.description);
    w.field("compressed", f.compressed).field("capturable", f.capturable).key("sizes").beginArray();
    for (const VideoFrameSize& s : f.sizes) {
      w.beginObject().field("width", s.width).field("height", s.height).field("range", s.isRange);
      // The limits and steps are written for ranges alone, so a reader of the JSON must test
      // "range" before looking for them.
      if (s.isRange) {
        w.field("min_width", s.minWidth).field("min_height", s.minHeight);
        w.field("step_width", s.stepWidth).field("step_height", s.stepHeight);
      }
      w.field("intervals_are_range", s.intervalsAreRange).key("intervals").beginArray();
      for (const VideoFrameInterval& i : s.intervals) Interval(w, i);
      w.endArray().endObject();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  *json = w.str();
  return true;
}

bool ControlsJson(int driver, std::string* json, std::string* error) {
  std::vector<VideoControl> controls;
  if (!GetVideoControls(driver, &controls, error)) return false;
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("driver", driver).key("controls").beginArray();
  for (const VideoControl& c : controls) {
    w.beginObject().field("id", c.id).field("name", c.name).field("label", c.label);
    w.field("type", ControlType(c.type)).field("minimum", c.minimum).field("maximum", c.maximum);
    w.field("step", c.step).field("default", c.defaultValue).field("value", c.value);
    // Three flag bits are spelled out as booleans, and the raw mask follows as "flags" so that
    // bits without a boolean of their own still reach the client.
    w.field("read_only", (c.flags & kVideoControlReadOnly) != 0);
    w.field("inactive", (c.flags & kVideoControlInactive) != 0);
    w.field("disabled", (c.flags & kVideoControlDisabled) != 0);
    w.field("flags", c.flags);
    // The "menu" key is left out when there are no entries, so clients must treat it as optional.
    if (!c.menu.empty()) {
      w.key("menu").beginArray();
      for (const VideoControlMenuEntry& m : c.menu)
        w.beginObject().field("value", m.value).field("name", m.name).endObject();
      w.endArray();
    }
    w.endObject();
  }
  w.endArray().endObject();
  *json = w.str();
  return true;
}

std::string CodecsJson() {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).key("codecs").beginArray();
  for (const VideoCodec& c : ListVideoCodecs()) {
    w.beginObject().field("fourcc", c.fourccText).field("name", c.name).field("description", c.description);
    w.field("compress", c.canCompress).field("decompress", c.canDecompress).field("lossless", c.lossless);
    w.key("aliases").beginArray();
    for (const std::string& a : c.aliases) w.value(a);
    w.endArray().endObject();
  }
  w.endArray().endObject();
  return w.str();
}

// The two counts are passed in separately from the camera status and written beside its fields.
std::string StatusJson(const CameraStatus& s, int clients, unsigned connections) {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("state", s.state).field("error", s.error);
  w.field("driver", s.driver).field("device", s.device).field("width", s.width).field("height", s.height);
  w.key("period").beginObject().field("num", s.periodNumerator).field("den", s.periodDenominator).endObject();
  // The period is the time of one frame, so the rate is denominator over numerator: 1/25 gives 25.
  w.field("fps", s.periodNumerator ? static_cast<double>(s.periodDenominator) / s.periodNumerator : 0.0);
  w.field("frames", s.frames).field("reconnects", s.reconnects);
  w.field("stream_clients", clients).field("connections", connections);
  const RecordingStatus& r = s.recording;
  // The nested object has its own "frames" and "error" keys, which belong to the recording and not
  // to the stream fields of the same names outside it.
  w.key("recording")
      .beginObject()
      .field("active", r.active)
      .field("name", r.name)
      .field("seconds", r.seconds);
  w.field("frames", r.frames).field("drops", r.drops).field("bytes", r.bytes).field("error", r.error);
  w.endObject().endObject();
  return w.str();
}

std::string RecordingsJson(const std::vector<RecordingEntry>& list, const std::string& recordingNow) {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).key("recordings").beginArray();
  for (const RecordingEntry& e : list) {
    w.beginObject().field("name", e.name).field("bytes", e.bytes).field("modified", e.modified);
    // The match is on the exact name, so recordingNow must be in the same form as the names in the
    // list.
    w.field("recording", e.name == recordingNow).endObject();
  }
  w.endArray().endObject();
  return w.str();
}

std::string RecordingInfoJson(const std::string& name, const RecordingInfo& i) {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("name", name).field("frames", i.frames);
  w.field("width", i.width).field("height", i.height).field("codec", i.codec);
  w.key("rate").beginObject().field("num", i.rate).field("den", i.scale).endObject();
  // Here the pair is frames per second, not a period, so the division runs the other way from
  // StatusJson: 30000/1001 gives about 29.97.
  w.field("fps", i.scale ? static_cast<double>(i.rate) / i.scale : 0.0).field("seconds", i.seconds());
  w.endObject();
  return w.str();
}

std::string ErrorJson(const std::string& message) {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("error", message).endObject();
  return w.str();
}

}  // namespace tessaron::serve
