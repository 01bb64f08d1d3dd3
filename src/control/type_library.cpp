// The type library TESSARONLib as a JSON description, made from the dispatch table.
#include <sstream>
#include <string>

#include "tessaron/dispatch.h"
#include "tessaron/module.h"

namespace tessaron {

namespace {

// Streams one JSON text in order: TypeLibraryDescription writes the fixed frame and calls
// writeMembers for the member arrays filled from the dispatch and event tables. writeMembers picks
// the entries of one kind and sends their names and type names through quoted, which adds the
// quotes and escapes. Commas and indentation are part of the literals, so a new entry in the frame
// has to bring its own separator.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above do not turn negative and pass for control
  // characters; UTF-8 text goes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void writeMembers(std::ostringstream& o, const std::vector<MemberDesc>& members, bool properties,
                  const char* indent) {
  bool first = true;
  for (const auto& m : members) {
    if (m.isProperty != properties) continue;
    // The separator comes before an entry, not after it, because skipped members make it unknown
    // whether another one follows.
    o << (first ? "\n" : ",\n") << indent << "{\"id\": " << m.id << ", \"name\": " << quoted(m.name);
    first = false;
    if (properties) {
      o << ", \"type\": " << quoted(VarTypeName(m.type)) << "}";
      continue;
    }
    o << ", \"result\": " << quoted(VarTypeName(m.type)) << ", \"params\": [";
    for (size_t i = 0; i < m.params.size(); ++i)
      o << (i ? ", " : "") << "{\"name\": " << quoted(m.params[i].name)
        << ", \"type\": " << quoted(VarTypeName(m.params[i].type))
        << ((m.params[i].type & VT_BYREF) ? ", \"out\": true" : "") << "}";
    o << "]}";
  }
  // An empty list stays [] on one line. Otherwise the closing bracket goes two columns left of the
  // entries, 8 spaces becoming 6; an indent shorter than two characters would make substr throw.
  if (!first) o << "\n" << std::string(indent).substr(2);
}

}  // namespace

std::string TypeLibraryDescription() {
  std::ostringstream o;
  o << "{\n";
  o << "  \"name\": \"TESSARONLib\",\n";
  o << "  \"uuid\": " << quoted(GuidToString(LIBID_TESSARONLib)) << ",\n";
  o << "  \"version\": \"1.0\",\n";
  o << "  \"lcid\": \"0x0409\",\n";
  o << "  \"helpstring\": \"Tessaron\",\n";
  o << "  \"helpfile\": \"Tessaron.chm\",\n";
  o << "  \"flags\": [\"control\"],\n";
  o << "  \"imports\": [\"stdole\"],\n";
  o << "  \"interfaces\": [\n";
  o << "    {\n";
  o << "      \"name\": \"_DTessaron\",\n";
  o << "      \"uuid\": " << quoted(GuidToString(DIID__DTessaron)) << ",\n";
  o << "      \"helpstring\": \"Dispatch Tessaron Control\",\n";
  o << "      \"flags\": [\"hidden\", \"dispatchable\"],\n";
  o << "      \"properties\": [";
  writeMembers(o, DispatchMembers(), true, "        ");
  o << "],\n";
  o << "      \"methods\": [";
  writeMembers(o, DispatchMembers(), false, "        ");
  o << "]\n";
  o << "    },\n";
  o << "    {\n";
  o << "      \"name\": \"_DTessaronEvents\",\n";
  o << "      \"uuid\": " << quoted(GuidToString(DIID__DTessaronEvents)) << ",\n";
  // The two escaped bytes are the UTF-8 form of u with umlaut. The second escape ends at the r
  // only because r is no hex digit.
  o << "      \"helpstring\": \"Ereignisschnittstelle f\xC3\xBCr Tessaron Control\",\n";
  o << "      \"flags\": [],\n";
  // Fixed as empty: an event table entry marked as a property would appear in neither list.
  o << "      \"properties\": [],\n";
  o << "      \"methods\": [";
  writeMembers(o, EventMembers(), false, "        ");
  o << "]\n";
  o << "    }\n";
  o << "  ],\n";
  o << "  \"coclasses\": [\n";
  o << "    {\n";
  o << "      \"name\": \"Tessaron\",\n";
  o << "      \"uuid\": " << quoted(GuidToString(CLSID_Tessaron)) << ",\n";
  o << "      \"helpstring\": \"Tessaron Control\",\n";
  o << "      \"flags\": [\"creatable\", \"control\"],\n";
  o << "      \"progid\": " << quoted(kControlProgId) << ",\n";
  o << "      \"interfaces\": [\n";
  o << "        {\"name\": \"_DTessaron\", \"default\": true, \"source\": false},\n";
  o << "        {\"name\": \"_DTessaronEvents\", \"default\": true, \"source\": true}\n";
  o << "      ]\n";
  o << "    }\n";
  o << "  ],\n";
  o << "  \"typedefs\": {\"IPictureDisp*\": \"stdole.IPictureDisp\", \"hyper\": \"pointer-sized integer\"}\n";
  o << "}\n";
  return o.str();
}

}  // namespace tessaron
