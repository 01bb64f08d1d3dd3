// The file dialog's filter for AVI files, the same in the reader's open and the writers' save dialogs.
#pragma once

namespace tessaron {

inline constexpr const char* kAviFileFilter = "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*||";

}  // namespace tessaron
