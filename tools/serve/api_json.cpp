/*
 * Builds the JSON text for the web host's answers in two ways. Drivers, formats, controls, codecs
 * and a recording's information go through the shared shape builders as a json::Value and are
 * dumped by Text, while status, the recordings list and errors are written straight out with a
 * JsonWriter and carry kSchema. The functions keep no state between calls, so an answer reflects
 * the library or the arguments at that moment.
 */
#include "api_json.h"

#include <tessaron/codecs.h>
#include <tessaron/video_devices.h>

#include "json.h"
#include "json/shapes.h"

namespace tessaron::serve {

namespace {

std::string Text(const json::Value& v) { return json::Dump(v, 0); }

// Looks the driver up in a fresh device list by its index field, not by its place in the list; an
// unknown number leaves *device alone and sets *error.
bool Device(int driver, VideoDevice* device, std::string* error) {
  for (const VideoDevice& d : ListVideoDevices())
    if (d.index == driver) {
      *device = d;
      return true;
    }
  *error = "there is no capture driver " + std::to_string(driver);
  return false;
}

}  // namespace

std::string DriversJson() { return Text(json::DriversJson(ListVideoDevices())); }

bool FormatsJson(int driver, std::string* out, std::string* error) {
  VideoDevice device;
  std::vector<VideoFormat> formats;
  VideoCurrentFormat current;
  // The lookup runs first, so an unknown driver is reported before the library is asked for its
  // formats; on either failure *out stays untouched.
  if (!Device(driver, &device, error) || !GetVideoFormats(driver, &formats, &current, error)) return false;
  *out = Text(json::FormatsJson(device, formats, current));
  return true;
}

bool ControlsJson(int driver, std::string* out, std::string* error) {
  VideoDevice device;
  std::vector<VideoControl> controls;
  if (!Device(driver, &device, error) || !GetVideoControls(driver, &controls, error)) return false;
  *out = Text(json::ControlsJson(device, controls));
  return true;
}

std::string CodecsJson() { return Text(json::CodecsJson(cli::CodecList())); }

std::string StatusJson(const CameraStatus& s, int clients, unsigned connections) {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("state", s.state).field("error", s.error);
  w.field("driver", s.driver).field("device", s.device).field("width", s.width).field("height", s.height);
  w.key("period").beginObject().field("num", s.periodNumerator).field("den", s.periodDenominator).endObject();
  // The rate is the period turned over: 2/25 of a second gives 25 / 2 = 12.5. A period not yet
  // known has numerator 0 and gives 0.0 instead of a division by zero.
  w.field("fps", s.periodNumerator ? static_cast<double>(s.periodDenominator) / s.periodNumerator : 0.0);
  w.field("frames", s.frames).field("reconnects", s.reconnects);
  w.field("stream_clients", clients).field("connections", connections);
  const RecordingStatus& r = s.recording;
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
    w.field("recording", e.name == recordingNow).endObject();
  }
  w.endArray().endObject();
  return w.str();
}

std::string RecordingInfoJson(const std::string& name, const RecordingInfo& i) {
  // `tessaron info --json`'s shape, with the file's name in the folder for "file", and what the player
  // steps: "length" frames through the reader.
  json::Value v = json::InfoJson(name, i.avi);
  v.set("name", name);
  v.set("length", static_cast<long long>(i.frames));
  return Text(v);
}

std::string ErrorJson(const std::string& message) {
  JsonWriter w;
  w.beginObject().field("schema", kSchema).field("error", message).endObject();
  return w.str();
}

}  // namespace tessaron::serve
