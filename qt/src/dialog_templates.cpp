/*
 * Parses the built-in resource text into dialog templates and strings and looks them up by id or
 * title. The text is parsed on the first lookup and kept for the life of the process, and each
 * lookup reads that one result. DialogUnitsToPixels stands apart and scales template coordinates
 * to a widget's font.
 */
#include "dialog_templates.h"

#include <QFontMetrics>
#include <sstream>

namespace tessaron::qt {

extern const char* const kResourceText;  // generated from resources/tessaron.rc.txt

namespace {

// Reads a quoted string ("..." with no escapes) or a bare word.
bool ReadToken(std::istringstream& in, std::string& out) {
  in >> std::ws;
  // The quoted form is what allows spaces and empty text: "" yields an empty string and still
  // counts as read.
  if (in.peek() == '"') {
    in.get();
    std::getline(in, out, '"');
    return static_cast<bool>(in);
  }
  return static_cast<bool>(in >> out);
}

struct Parsed {
  std::vector<Template> templates;
  std::vector<std::pair<int, std::string>> strings;
};

// The static is initialised once, even with several threads calling, and is not changed
// afterwards. The pointers returned by FindTemplate() therefore stay valid.
const Parsed& Resources() {
  static const Parsed parsed = [] {
    Parsed p;
    p.templates = ParseTemplates(kResourceText, &p.strings);
    return p;
  }();
  return parsed;
}

}  // namespace

std::vector<Template> ParseTemplates(const std::string& text,
                                     std::vector<std::pair<int, std::string>>* strings) {
  std::vector<Template> out;
  std::istringstream lines(text);
  std::string line;
  Template* current = nullptr;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    if (word == "DIALOG") {
      Template t;
      if (!(in >> t.id) || !ReadToken(in, t.title) || !(in >> t.width >> t.height)) continue;
      out.push_back(std::move(t));
      // push_back may move the earlier templates, so the pointer is taken again after each one.
      current = &out.back();
    } else if (word == "ITEM" && current != nullptr) {
      TemplateItem item;
      // The order is kind, id, text, x, y, width, height, as in ITEM label 5 "Name" 4 8 40 10. A
      // line with a missing or malformed field is dropped whole.
      if (!(in >> item.kind >> item.id) || !ReadToken(in, item.text) ||
          !(in >> item.x >> item.y >> item.width >> item.height))
        continue;
      current->items.push_back(std::move(item));
    } else if (word == "END") {
      current = nullptr;
    } else if (word == "STRING" && strings != nullptr) {
      int id;
      std::string s;
      if (in >> id && ReadToken(in, s)) strings->emplace_back(id, s);
    }
  }
  return out;
}

const std::vector<Template>& Templates() { return Resources().templates; }

const Template* FindTemplate(int id) {
  for (const Template& t : Templates())
    if (t.id == id) return &t;
  return nullptr;
}

std::string ResourceString(int id) {
  for (const auto& [n, s] : Resources().strings)
    if (n == id) return s;
  return {};
}

const Template* FindTemplateByTitle(const std::string& title) {
  if (title.empty()) return nullptr;
  for (const Template& t : Templates())
    if (t.title == title) return &t;
  // A string may match without a template of its id; the search then goes on to the next string.
  for (const auto& [n, s] : Resources().strings)
    if (s == title)
      if (const Template* t = FindTemplate(n)) return t;
  return nullptr;
}

QRect DialogUnitsToPixels(const QWidget* widget, int x, int y, int width, int height) {
  // One horizontal unit is a quarter of the font's average character width, one vertical unit an
  // eighth of its height.
  const QFontMetrics fm(widget->font());
  // The fallbacks cover a font without usable metrics. With a width of 6 and a height of 13, 50 by
  // 8 units become 75 by 13 pixels. Adding 0.5 rounds to the nearest pixel: 7 units across are
  // 10.5, so 11.
  const double bx = fm.averageCharWidth() > 0 ? fm.averageCharWidth() : 6;
  const double by = fm.height() > 0 ? fm.height() : 13;
  auto hx = [&](int v) { return static_cast<int>(v * bx / 4.0 + 0.5); };
  auto vy = [&](int v) { return static_cast<int>(v * by / 8.0 + 0.5); };
  return QRect(hx(x), vy(y), hx(width), vy(height));
}

}  // namespace tessaron::qt
