// The control's resources: dialog templates and the string table, read from resources/tessaron.rc.txt
// (built into the library; the Qt host builds its dialogs from the same text).
#pragma once

#include <string>
#include <vector>

namespace tessaron {

inline constexpr int kStaticId = -1;  // a label without an identifier

struct DialogItemTemplate {
  std::string kind;  // defpushbutton, listbox, groupbox, label, value
  int id;
  std::string text;
  int x, y, width, height;
  std::string style;
};

struct DialogTemplate {
  int id;
  std::string title;
  int width, height;
  std::string style;
  std::vector<DialogItemTemplate> items;
};

struct StringResource {
  int id;
  std::string text;
};

inline constexpr int IDD_DRIVER_SELECTION = 207;
inline constexpr int IDD_INFO = 216;
inline constexpr int IDD_ABOUT = 200;
inline constexpr int IDC_DRIVER_LIST = 201;

// nullptr for an unknown template id.
const DialogTemplate* FindDialogTemplate(int id);
const std::vector<DialogTemplate>& DialogTemplates();
const std::vector<StringResource>& StringTable();
// Empty for an unknown id.
std::string LoadResourceString(int id);

}  // namespace tessaron
