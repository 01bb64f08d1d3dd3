// The control's dialog templates (the text of resources/tessaron.rc.txt, built into the library) and
// their layout in Qt: dialog units become pixels of the widget's font, as the platform converts them.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

namespace tessaron::qt {

struct TemplateItem {
  std::string kind;  // defpushbutton, listbox, groupbox, label, value
  int id = -1;
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
};

struct Template {
  int id = 0;
  std::string title;
  int width = 0, height = 0;
  std::vector<TemplateItem> items;
};

// Every template of the built-in resource text, parsed once.
const std::vector<Template>& Templates();
// nullptr when there is no template with this id.
const Template* FindTemplate(int id);
// A string of the resource table ("" for none).
std::string ResourceString(int id);
// The template of a window with this title: its own title, or the string of its id.
const Template* FindTemplateByTitle(const std::string& title);

// Parses the resource text (exposed for the tests).
std::vector<Template> ParseTemplates(const std::string& text,
                                     std::vector<std::pair<int, std::string>>* strings);

// Dialog units to pixels of the widget's font.
QRect DialogUnitsToPixels(const QWidget* widget, int x, int y, int width, int height);

}  // namespace tessaron::qt
