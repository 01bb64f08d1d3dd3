// What the host adds to the control's errors: the file and the operating system's reason first, then
// the control's number and text. Also the checks of input and output files the commands share.
#pragma once

#include <tessaron/tessaron_ctrl.h>

#include <string>

#include "command.h"

namespace tessaron::cli {

// The reason the control keeps for its last error ("" when it has none or keeps none).
std::string ControlDetail(CTessaronCtrl& ctrl);

// "tessaron CMD: DETAIL" (the control's reason, else fallback when given), then
// "tessaron CMD: WHAT failed: error N: TEXT". Returns kExitFailed.
int ControlFailure(const Args& args, CTessaronCtrl& ctrl, const char* what, const std::string& fallback = "");

// Why an input file cannot be read as an AVI file ("" when nothing is visibly wrong): missing, a
// folder, not a regular file, empty, or not a RIFF AVI file.
std::string InputProblem(const std::string& path);
// Why a file cannot be created at path ("" when nothing is visibly wrong): no such folder, a folder
// in the way, no permission to write into the folder.
std::string OutputProblem(const std::string& path);
// True when path is a FIFO, socket or device that reading would block on or consume.
bool IsSpecialFile(const std::string& path);

// Refuses an output that exists unless overwrite is set, and one that is a folder or no regular
// file. Reports and returns false when the command must stop.
bool OutputAllowed(const Args& args, const std::string& path, bool overwrite);

// "path" lower-cased extension without the dot ("jpg" for x.JPG), "" when none.
std::string Extension(const std::string& path);

}  // namespace tessaron::cli
