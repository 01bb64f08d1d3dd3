// The JSON shapes of the hosts' machine-readable answers: `tessaron drivers|formats|controls|codecs|info
// --json`, `tessaron frames --json`, and any other host that answers the same questions (a web server's
// /api/...) -- one definition of each shape, so that every host gives the same JSON.
//
// How to use it: link the static library `tessaron_cli_json` (public headers of libtessaron only),
// include "json/shapes.h" (tools/ on the include path), ask the library (tessaron::ListVideoDevices(),
// GetVideoFormats(), GetVideoControls(), ListVideoCodecs() through CodecList(), ReadAviFileInfo(),
// ReadAviFrameIndex()) and hand the answer to the shape's function; json::Dump(value) gives the text:
//
//   #include "json/shapes.h"
//   std::puts(tessaron::json::Dump(tessaron::json::DriversJson(tessaron::ListVideoDevices())).c_str());
//
// Rules of every shape (also in the man pages, tessaron-COMMAND(1), section JSON): one object per
// answer with "schema": kSchema first; keys in snake_case, named after the C++ API's members
// (devicePath -> "device_path"); numbers as numbers; times in seconds as floats beside the exact
// fractions AVI and V4L2 store ({"num": 25, "den": 2}); absent things as null, never left out. A
// release only adds keys; a key that changes its meaning or goes away raises kSchema.
#pragma once

#include <tessaron/avi_info.h>
#include <tessaron/sound_inputs.h>
#include <tessaron/video_devices.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/codec_list.h"
#include "json/json.h"

namespace tessaron::json {

inline constexpr int kSchema = 1;

// {"num": num, "den": den}
Value Fraction(uint64_t num, uint64_t den);
// num / den as a float, null when den is 0.
Value Ratio(uint64_t num, uint64_t den);

// One driver: {"index", "name", "version", "device_path", "bus_info", "driver_name", "is_test_pattern",
// "present", "multi_planar"} (the paths null for the test pattern).
Value DriverJson(const VideoDevice& device);
// {"schema", "drivers": [DriverJson...]}
Value DriversJson(const std::vector<VideoDevice>& devices);

// One sound input: {"name", "description", "available", "error" (null when it opened), "formats":
// [{"rate", "channels", "bits"}]}.
Value SoundInputJson(const SoundInput& input);
// {"schema", "sound_inputs": [SoundInputJson...], "default": the name a recording uses without one}
Value SoundInputsJson(const std::vector<SoundInput>& inputs, const std::string& defaultName);

// {"schema", "driver": DriverJson, "formats": [{"fourcc", "fourcc_text", "description", "compressed",
// "capturable", "current", "sizes": [{"width", "height", "is_range", "min_width", "min_height",
// "step_width", "step_height", "intervals_are_range", "current", "intervals": [{"interval": {"num",
// "den"}, "seconds", "fps", "current"}]}]}], "current": {"fourcc", "fourcc_text", "width", "height",
// "interval", "seconds", "fps"} or null}. An interval is seconds per frame (1/30 s: {"num": 1,
// "den": 30}, fps 30.0).
Value FormatsJson(const VideoDevice& device, const std::vector<VideoFormat>& formats,
                  const VideoCurrentFormat& current);

// One control: {"id", "name", "label", "type" ("integer", "integer64", "boolean", "menu",
// "integer_menu", "button"), "minimum", "maximum", "step", "default_value", "value", "menu": [{"value",
// "name"}], "flags", "flag_names": ["disabled", "grabbed", "read_only", "update", "inactive", "slider",
// "write_only", "volatile"]}.
Value ControlJson(const VideoControl& control);
// {"schema", "driver": DriverJson, "controls": [ControlJson...]}
Value ControlsJson(const VideoDevice& device, const std::vector<VideoControl>& controls);

// {"schema", "codecs": [{"code", "fourcc_text", "alias_of", "description", "can_compress",
// "can_decompress", "lossless", "note"}]}: the codes as `record --fourcc` takes them ("DIB"), an
// alias with the code of its codec (read only: can_compress false) and why.
Value CodecsJson(const std::vector<cli::CodecEntry>& codecs);

// The name `tessaron codecs` gives a stream's codec: "DIB" for uncompressed (0), the four characters
// of a code ("MJPG"), "BI_RLE8", "BI_RLE4", "BI_BITFIELDS".
std::string CodecName(uint32_t compression);

// {"schema", "file", "file_size", "frames", "pictures", "width", "height", "top_down", "rate": {"num":
// dwRate, "den": dwScale}, "fps", "duration", "handler", "compression", "codec", "bit_count", "gray",
// "index_source", "frames_recovered", "last_chunk_cut", "has_audio", "audio": null or {"format_tag",
// "coding", "channels", "samples_per_second", "bits_per_sample", "seconds"}}. "frames": the stream's
// chunks; "pictures": what play plays (null when no decoder takes the stream); "duration":
// frames × den / num.
Value InfoJson(const std::string& path, const AviFileInfo& info);

// {"schema", "file", "frames", "pictures", "rate", "fps", "chunks": [{"chunk", "frame", "offset",
// "size", "key_frame", "repeat", "delay", "recovered", "pts": {"num", "den"}, "pts_time"}]}: every
// chunk of the first video stream in stream order. "pts" is the chunk's frame of the played timeline
// in seconds (frame × dwScale / dwRate as the fraction frame × den / num; null for a delay chunk).
// "repeat": an empty chunk that shows the picture before it again.
Value FramesJson(const std::string& path, const AviFileInfo& info, const std::vector<AviFrameEntry>& frames);

}  // namespace tessaron::json
