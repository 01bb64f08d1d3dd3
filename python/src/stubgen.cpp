// Writes the package's stubs (__init__.pyi): the template with "@MEMBERS@" replaced by the members of
// the dispatch declaration, with their signatures and docstrings. Fails when the descriptions and the
// declaration disagree. Usage: tessaron_pystubs TEMPLATE OUTPUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "member_docs.h"

namespace {

// Puts pad before each non-empty line; blank lines stay bare, so the stub gets no trailing spaces.
// A final newline in text is dropped, which is why callers add their own.
std::string Indent(const std::string& text, const std::string& pad) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out += "\n";
    first = false;
    out += line.empty() ? line : pad + line;
  }
  return out;
}

// A backslash would start an escape inside the Python literal, so it is doubled: \d is written as
// \\d and Python reads back \d.
std::string Quoted(const std::string& doc) {
  std::string s;
  for (char ch : doc) {
    if (ch == '\\')
      s += "\\\\";
    else
      s += ch;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaron;
  using namespace tessaron::python;
  if (argc != 3) {
    std::cerr << "usage: tessaron_pystubs TEMPLATE OUTPUT\n";
    return 2;
  }
  // Runs before the output is opened, so a mismatch leaves an existing stub untouched; every
  // problem is printed before exiting.
  const auto problems = CheckMemberDocs();
  for (const auto& p : problems) std::cerr << "tessaron_pystubs: " << p << "\n";
  if (!problems.empty()) return 1;

  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "tessaron_pystubs: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();

  std::string members;
  for (const auto& m : DispatchMembers()) {
    const std::string doc = "\"\"\"" + Quoted(Docstring(m)) + "\n\"\"\"";
    if (m.isProperty) {
      members += "    @property\n    def " + m.name + "(self) -> " + PythonType(m.type) + ":\n" +
                 Indent(doc, "        ") + "\n        ...\n";
      // The setter must follow the getter, because its decorator refers to the property defined
      // there.
      members += "    @" + m.name + ".setter\n    def " + m.name + "(self, value: " + PythonType(m.type) +
                 ") -> None: ...\n";
    } else {
      const std::string sig = PythonSignature(m);
      // Splits the signature to insert self: "(a: int) -> str" gives params "a: int" and the tail
      // " -> str". The first ')' is taken as the end of the parameters, so none may occur inside
      // them.
      const auto open = sig.find('(');
      std::string params = sig.substr(open + 1, sig.find(')') - open - 1);
      members += "    def " + m.name + "(self" + (params.empty() ? "" : ", " + params) + ")" +
                 sig.substr(sig.find(')') + 1) + ":\n" + Indent(doc, "        ") + "\n        ...\n";
    }
  }
  // The newline belongs to the marker because each member already ends with one.
  const std::string marker = "@MEMBERS@\n";
  const auto at = text.find(marker);
  if (at == std::string::npos) {
    std::cerr << "tessaron_pystubs: no @MEMBERS@ line in " << argv[1] << "\n";
    return 1;
  }
  text.replace(at, marker.size(), members);
  std::ofstream out(argv[2]);
  out << text;
  // Closing flushes the buffer, so the check below also catches late write errors, as well as a
  // failed open.
  out.close();
  if (!out) {
    std::cerr << "tessaron_pystubs: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
