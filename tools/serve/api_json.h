// The JSON answers of /api/: drivers, formats, controls, codecs and a recording's information in the
// command line's shapes (tools/json/shapes.h, one definition each), and the web host's own status and
// recordings list.
#pragma once

#include <string>
#include <vector>

#include "camera.h"
#include "frame_reader.h"
#include "recordings.h"

namespace tessaron::serve {

inline constexpr int kSchema = 1;  // the web host's own answers; the shared shapes carry theirs

std::string DriversJson();
// False with *error when the driver cannot be asked.
bool FormatsJson(int driver, std::string* json, std::string* error);
bool ControlsJson(int driver, std::string* json, std::string* error);
std::string CodecsJson();
std::string StatusJson(const CameraStatus& status, int clients, unsigned connections);
std::string RecordingsJson(const std::vector<RecordingEntry>& list, const std::string& recordingNow);
std::string RecordingInfoJson(const std::string& name, const RecordingInfo& info);
std::string ErrorJson(const std::string& message);

}  // namespace tessaron::serve
