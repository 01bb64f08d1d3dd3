/*
 * Builds trees of values and writes them as JSON text. push and set grow a tree in place and hand
 * back the stored element, so nested parts can be filled where they lie. Dump starts an empty
 * string and DumpTo walks the tree recursively, appending to that one string; keys and string
 * values both pass through quoteTo, which does the escaping and the UTF-8 check.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tessaron::json {

// A value of another kind is first replaced by an empty array, losing what it held. The returned
// reference lasts until the array next grows, since the vector may then move its items.
Value& Value::push(Value v) {
  if (kind_ != Kind::Array) *this = Array();
  items_.push_back(std::move(v));
  return items_.back();
}

// Keys are searched one by one, so a key occurs once. Adding a new key may move the members and
// ends references from earlier calls: fill a nested list before setting the next key of its
// parent.
Value& Value::set(const std::string& key, Value v) {
  if (kind_ != Kind::Object) *this = Object();
  for (auto& m : members_)
    if (m.first == key) return m.second = std::move(v);
  members_.emplace_back(key, std::move(v));
  return members_.back().second;
}

const Value* Value::find(const std::string& key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

// A value that is no number gives 0, the initial double_. Whole numbers beyond 2^53 may be
// rounded.
double Value::asDouble() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(int_);
    case Kind::Uint:
      return static_cast<double>(uint_);
    default:
      return double_;
  }
}

namespace {

// The length of the UTF-8 sequence at s[i] (1 to 4), 0 when it is not a valid one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; this check also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. E2 82 AC yields 0x20AC and
  // passes; E0 80 80 yields 0 and fails.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

void quoteTo(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          char u[8];
          std::snprintf(u, sizeof(u), "\\u%04x", c);
          out += u;
        }
      }
      ++i;
    } else {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        // Skips just one byte, so that valid text right after a bad byte survives: E2 41 becomes
        // U+FFFD and "A".
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
  }
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  if (indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  quoteTo(s, out);
  return out;
}

// depth is the level of v's own closing bracket; its items are written one level deeper.
void DumpTo(const Value& v, std::string& out, int indent, int depth) {
  switch (v.kind_) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.bool_ ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.int_);
      return;
    case Value::Kind::Uint:
      out += std::to_string(v.uint_);
      return;
    case Value::Kind::Double: {
      // JSON has no spelling for infinity or NaN.
      if (!std::isfinite(v.double_)) {
        out += "null";
        return;
      }
      // The shortest text that reads back as the same double; whole values keep a ".0" so that a
      // reader sees a float where the schema has one.
      char text[64];
      // to_chars writes no terminator, so the length comes from r.ptr.
      const auto r = std::to_chars(text, text + sizeof(text), v.double_);
      std::string s(text, r.ptr);
      // 30 becomes "30.0", while "1e+30" already reads as a float and stays.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      out += s;
      return;
    }
    case Value::Kind::String:
      quoteTo(v.string_, out);
      return;
    case Value::Kind::Array:
      if (v.items_.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items_.size(); ++i) {
        // When indenting, the line break follows the comma, so the blank is left out and no line
        // ends in one.
        if (i) out += indent > 0 ? "," : ", ";
        newline(out, indent, depth + 1);
        DumpTo(v.items_[i], out, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    case Value::Kind::Object:
      if (v.members_.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.members_.size(); ++i) {
        if (i) out += indent > 0 ? "," : ", ";
        newline(out, indent, depth + 1);
        quoteTo(v.members_[i].first, out);
        out += ": ";
        DumpTo(v.members_[i].second, out, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      return;
  }
}

std::string Dump(const Value& v, int indent) {
  std::string out;
  DumpTo(v, out, indent, 0);
  return out;
}

}  // namespace tessaron::json
