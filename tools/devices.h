// Choosing the capture driver of a command: --driver N (its index in `tessaron drivers`) or
// --device PATH|NAME (a camera by its device node or a part of its name). Shared by every command
// that opens a driver.
#pragma once

#include <tessaron/tessaron_ctrl.h>

#include "command.h"

namespace tessaron::cli {

// The two options, for a command's Spec.
Option DriverOption();
Option DeviceOption();

// The driver index the options choose (0 when neither is given: the first camera, else the test
// pattern, which is then noted on standard error). False after reporting why; *status is the exit
// status to return then.
bool ChooseDriver(const Args& args, long* index, int* status);

// --fps N of a command that opens a driver.
Option FpsOption(const char* meaning);
// Asks the control for fps frames a second (before Init). After Init, ReportDeviceRate says on
// standard error when the device settled on another rate; it says nothing when they agree or the
// device does not tell.
void RequestDeviceRate(CTessaronCtrl& ctrl, long fps);
void ReportDeviceRate(const Args& args, CTessaronCtrl& ctrl, long fps);

}  // namespace tessaron::cli
