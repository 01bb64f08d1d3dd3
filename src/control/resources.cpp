/*
 * Holds the dialog layouts and strings as constant tables and looks entries up by number. Each
 * table is built on the first call of its accessor and then lives until the program ends, so
 * references and pointers into it stay valid. Dialogs and strings are numbered separately: 200 is
 * both a dialog and the text "About".
 */
#include "control/resources.h"

namespace tessaron {

const std::vector<DialogTemplate>& DialogTemplates() {
  // Items are in the field order of DialogItemTemplate: kind, id, text, x, y, width, height,
  // style. Items that share kStaticId cannot be told apart by id.
  static const std::vector<DialogTemplate> templates = {
      {IDD_DRIVER_SELECTION,
       "Driver Selection",
       258,
       98,
       "POPUP|CAPTION|SYSMENU|MODALFRAME",
       {
           {"defpushbutton", 1, "OK", 108, 77, 50, 14, "VISIBLE|TABSTOP"},
           {"listbox", IDC_DRIVER_LIST, "", 10, 9, 241, 63,
            "VISIBLE|BORDER|VSCROLL|TABSTOP|NOTIFY|NOINTEGRALHEIGHT"},
       }},
      {IDD_INFO,
       "Info",
       159,
       129,
       "POPUP|CAPTION|SYSMENU|MODALFRAME|SETFOREGROUND|SYSMODAL",
       {
           {"groupbox", 215, "Status", 7, 4, 144, 116, ""},
           {"label", kStaticId, "Device :", 14, 15, 28, 8, ""},
           {"value", 225, "", 50, 15, 38, 8, ""},
           {"label", kStaticId, "Mode :", 14, 24, 23, 8, ""},
           {"value", 224, "Video", 50, 24, 38, 8, ""},
           {"label", kStaticId, "Width :", 14, 34, 24, 8, ""},
           {"value", 213, "0", 50, 34, 19, 8, ""},
           {"label", kStaticId, "Height :", 14, 43, 27, 8, ""},
           {"value", 214, "0", 50, 43, 18, 8, ""},
           {"label", 218, "Preview :", 14, 53, 30, 10, ""},
           {"value", 219, "off", 50, 53, 15, 8, ""},
           {"label", 220, "Overlay :", 14, 63, 30, 10, ""},
           {"value", 221, "off", 50, 63, 15, 8, ""},
           {"label", 216, "Capture :", 14, 74, 30, 10, ""},
           {"value", 217, "off", 50, 74, 11, 8, ""},
           {"label", kStaticId, "Captured Frames :", 26, 86, 61, 10, ""},
           {"value", 222, "0", 90, 86, 52, 10, ""},
           {"label", kStaticId, "Streamed Frames :", 26, 97, 60, 9, ""},
           {"value", 223, "0", 90, 97, 52, 10, ""},
           {"label", kStaticId, "Ratio (0-100) :", 26, 108, 49, 9, ""},
           {"value", 226, "0", 90, 108, 52, 10, ""},
       }},
      {IDD_ABOUT, "", 192, 144, "CHILD", {}},
  };
  return templates;
}

// The result points into the static table, so the caller must not free it.
const DialogTemplate* FindDialogTemplate(int id) {
  for (const DialogTemplate& t : DialogTemplates())
    if (t.id == id) return &t;
  return nullptr;
}

const std::vector<StringResource>& StringTable() {
  static const std::vector<StringResource> strings = {
      {1, "Tessaron"},
      {2, "Tessaron Property Page"},
      {200, "About"},
  };
  return strings;
}

// Returns a copy, and an unknown id gives the same empty string as an empty entry would; 200 gives
// "About", the title of the property page.
std::string LoadResourceString(int id) {
  for (const StringResource& s : StringTable())
    if (s.id == id) return s.text;
  return {};
}

}  // namespace tessaron
