// The modal Driver Selection dialog (template 207): a list of the capture drivers in driver order and an
// OK button. Shown through HostServices::runDialog as a dialog "driver-selection" with one choice field
// "201" (the list box). A selection change is stored at once through DialogRequest::onChange; OK does
// nothing more. Hosts therefore call onChange whenever the user picks another entry.
#pragma once

#include <string>
#include <vector>

#include "tessaron/types.h"

namespace tessaron {

class HostServices;

class CDriverSelectionDialog {
 public:
  static constexpr int kMaxDrivers = 10;
  static constexpr int IDOK = 1;
  static constexpr int IDCANCEL = 2;
  static constexpr const char* kDialogId = "driver-selection";
  static constexpr const char* kListFieldId = "201";

  explicit CDriverSelectionDialog(HostServices& host);

  // Stores the count and the selected index and copies the first count names (at most ten).
  void SetDrivers(const std::vector<std::string>& names, LONG selected, LONG count);
  // The selected index, read after the dialog has ended.
  LONG GetSelected() const { return m_selected; }
  LONG GetCount() const { return m_count; }

  // IDOK or IDCANCEL.
  int DoModal();

 private:
  HostServices& m_host;
  std::vector<std::string> m_names;
  LONG m_selected = 0;
  LONG m_count = 0;
};

}  // namespace tessaron
