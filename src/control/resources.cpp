// The templates and strings are the text of resources/tessaron.rc.txt, built into the library (the Qt
// host reads the same text); they are parsed once, on first use.
#include "control/resources.h"

#include <sstream>

namespace tessaron {

extern const char* const kControlResourceText;  // generated from resources/tessaron.rc.txt

namespace {

// A quoted string ("..." with no escapes) or a bare word.
bool ReadToken(std::istringstream& in, std::string& out) {
  in >> std::ws;
  if (in.peek() == '"') {
    in.get();
    return static_cast<bool>(std::getline(in, out, '"'));
  }
  return static_cast<bool>(in >> out);
}

struct Resources {
  std::vector<DialogTemplate> templates;
  std::vector<StringResource> strings;
};

// DIALOG <id> "<title>" <width> <height> <style>, its ITEM <kind> <id> "<text>" <x> <y> <width> <height>
// [style] lines up to END, and STRING <id> "<text>"; '#' starts a comment line.
Resources Parse(const std::string& text) {
  Resources r;
  std::istringstream lines(text);
  std::string line;
  DialogTemplate* open = nullptr;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    if (word == "DIALOG") {
      DialogTemplate t{};
      if (in >> t.id && ReadToken(in, t.title) && in >> t.width >> t.height) {
        ReadToken(in, t.style);
        r.templates.push_back(std::move(t));
        open = &r.templates.back();
      }
    } else if (word == "ITEM" && open != nullptr) {
      DialogItemTemplate item{};
      if (in >> item.kind >> item.id && ReadToken(in, item.text) &&
          in >> item.x >> item.y >> item.width >> item.height) {
        ReadToken(in, item.style);
        open->items.push_back(std::move(item));
      }
    } else if (word == "END") {
      open = nullptr;
    } else if (word == "STRING") {
      StringResource s{};
      if (in >> s.id && ReadToken(in, s.text)) r.strings.push_back(std::move(s));
    }
  }
  return r;
}

const Resources& Parsed() {
  static const Resources resources = Parse(kControlResourceText);
  return resources;
}

}  // namespace

const std::vector<DialogTemplate>& DialogTemplates() { return Parsed().templates; }

// The result points into the static table, so the caller must not free it.
const DialogTemplate* FindDialogTemplate(int id) {
  for (const DialogTemplate& t : DialogTemplates())
    if (t.id == id) return &t;
  return nullptr;
}

const std::vector<StringResource>& StringTable() { return Parsed().strings; }

// Returns a copy, and an unknown id gives the same empty string as an empty entry would; 200 gives
// "About", the title of the property page.
std::string LoadResourceString(int id) {
  for (const StringResource& s : StringTable())
    if (s.id == id) return s.text;
  return {};
}

}  // namespace tessaron
