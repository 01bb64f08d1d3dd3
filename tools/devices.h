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

// A --size (width > 0) that no capturable format of the driver lists (as a size, or inside a range at
// its steps) is a wrong command line: false after the usage message with the sizes it offers (*status
// 2). True when the size is offered, none was asked for, or the driver cannot be asked or lists none.
bool CheckSize(const Args& args, long index, long width, long height, int* status);

// --fps N of a command that opens a driver.
Option FpsOption(const char* meaning);
// Asks the control for fps frames a second (before Init). After Init, ReportDeviceRate says on
// standard error when the device settled on another rate; it says nothing when they agree or the
// device does not tell.
void RequestDeviceRate(CTessaronCtrl& ctrl, long fps);
void ReportDeviceRate(const Args& args, CTessaronCtrl& ctrl, long fps);

}  // namespace tessaron::cli
