/*
 * Writes JSON by appending to one string, and reads a flat object back into a map of texts. On the
 * writing side, keys, values and opening brackets pass through comma(), which decides from two
 * flags whether a separator is due. On the reading side, ParseFlatJson moves a Cursor through the
 * text and gives up at the first thing it does not expect. Values stay text until JsonInt converts
 * and checks one.
 */
#include "json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/json.h"

namespace tessaron::serve {

// The command line's quoting: escapes, and U+FFFD for bytes that are no valid UTF-8, so that a file
// name with such bytes still gives an answer the page parses.
std::string JsonQuote(const std::string& text) { return json::Quote(text); }

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.15g", value);
  return buf;
}

// For {"a":1,"b":2}: key a finds first_ set and clears it, value 1 uses up afterKey_, and key b
// then gets the comma.
void JsonWriter::comma() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonWriter& JsonWriter::beginObject() {
  comma();
  out_ += '{';
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // A closed object is itself an element of what surrounds it, so the next sibling needs a comma.
  // That is why one flag does without a stack of nesting levels.
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::beginArray() {
  comma();
  out_ += '[';
  first_ = true;
  return *this;
}
JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_ = false;
  return *this;
}
JsonWriter& JsonWriter::key(const std::string& name) {
  comma();
  out_ += JsonQuote(name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::value(const std::string& text) {
  comma();
  out_ += JsonQuote(text);
  return *this;
}
// Takes digits from std::to_string, so a 64-bit number keeps them all; through JsonNumber it would
// be rounded to 15.
JsonWriter& JsonWriter::integer(const std::string& digits) {
  comma();
  out_ += digits;
  return *this;
}
JsonWriter& JsonWriter::value(double number) {
  comma();
  out_ += JsonNumber(number);
  return *this;
}
JsonWriter& JsonWriter::value(bool flag) {
  comma();
  out_ += flag ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  comma();
  out_ += "null";
  return *this;
}
// Nothing is checked here: the text must be exactly one complete JSON value, since an empty one
// after a key would break the syntax.
JsonWriter& JsonWriter::raw(const std::string& json) {
  comma();
  out_ += json;
  return *this;
}

namespace {

// Refers to the caller's text without copying it, so the text must outlive the cursor. After a
// failure i stays where reading stopped.
struct Cursor {
  const std::string& s;
  size_t i = 0;
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool string(std::string* out) {
    blanks();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out->clear();
    while (i < s.size()) {
      const char c = s[i++];
      if (c == '"') return true;
      // Raw control characters are refused. Without the cast, UTF-8 bytes from 0x80 up would be
      // negative where char is signed, and refused as well.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i >= s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (i + 4 > s.size()) return false;
          unsigned code = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s[i++];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              code |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          if (code < 0x80) {
            *out += static_cast<char>(code);
          } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
      if (out->size() > 4096) return false;
    }
    return false;
  }
  // Takes a run of letters, digits, signs and points without judging it: 12abc passes here and is
  // turned down by JsonInt. A nested { or [ gives an empty run and fails.
  bool scalar(std::string* out) {
    blanks();
    const size_t start = i;
    while (i < s.size() &&
           (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.'))
      ++i;
    if (i == start || i - start > 64) return false;
    *out = s.substr(start, i - start);
    return true;
  }
};

}  // namespace

// After a false return the map may hold the members read so far, so the caller must go by the
// result.
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>* members) {
  members->clear();
  if (text.size() > 65536) return false;
  Cursor c{text};
  if (!c.eat('{')) return false;
  // The empty object is handled apart because the loop demands a name on each round, which also
  // refuses a trailing comma as in {"a":1,}.
  if (c.eat('}')) {
    c.blanks();
    return c.i == text.size();
  }
  for (;;) {
    std::string name, value;
    if (!c.string(&name) || !c.eat(':')) return false;
    c.blanks();
    if (c.i < text.size() && text[c.i] == '"') {
      if (!c.string(&value)) return false;
    } else if (!c.scalar(&value)) {
      return false;
    }
    (*members)[name] = value;
    // Counts distinct names: a repeated one replaces its earlier value.
    if (members->size() > 64) return false;
    if (c.eat(',')) continue;
    if (!c.eat('}')) return false;
    c.blanks();
    return c.i == text.size();
  }
}

// The map does not tell "128" in quotes from a bare 128, so both are accepted. Use *value only
// after a true return.
bool JsonInt(const std::map<std::string, std::string>& members, const std::string& name, int64_t minimum,
             int64_t maximum, int64_t* value) {
  auto it = members.find(name);
  if (it == members.end()) return false;
  const std::string& t = it->second;
  if (t == "true" || t == "false") {
    *value = t == "true" ? 1 : 0;
    return *value >= minimum && *value <= maximum;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // strtoll reports overflow through errno alone, hence the reset above. 12.5 stops at the point
  // and is refused; an empty text would otherwise pass as 0.
  if (t.empty() || *end != '\0' || errno != 0 || v < minimum || v > maximum) return false;
  *value = v;
  return true;
}

}  // namespace tessaron::serve
