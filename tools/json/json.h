// A small JSON value for the hosts' machine-readable output: null, booleans, whole numbers (signed and
// unsigned 64-bit, written exactly), floating-point numbers, strings, arrays and objects whose keys keep
// the order they were added in. Dump writes it as UTF-8 text (strings are escaped; bytes that are no
// valid UTF-8 become U+FFFD, so the output always parses).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::json {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  Value(int v) : kind_(Kind::Int), int_(v) {}
  Value(long v) : kind_(Kind::Int), int_(v) {}
  Value(long long v) : kind_(Kind::Int), int_(v) {}
  Value(unsigned v) : kind_(Kind::Uint), uint_(v) {}
  Value(unsigned long v) : kind_(Kind::Uint), uint_(v) {}
  Value(unsigned long long v) : kind_(Kind::Uint), uint_(v) {}
  Value(double v) : kind_(Kind::Double), double_(v) {}
  Value(const char* s) : kind_(Kind::String), string_(s) {}
  Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), string_(s) {}

  static Value Array() {
    Value v;
    v.kind_ = Kind::Array;
    return v;
  }
  static Value Object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
  }

  Kind kind() const { return kind_; }
  // Arrays: appends. Objects: sets a key (replacing its value when it is there, keeping its place).
  Value& push(Value v);
  Value& set(const std::string& key, Value v);
  // An object's value of a key, null when the key is absent.
  const Value* find(const std::string& key) const;
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

  bool asBool() const { return bool_; }
  int64_t asInt() const { return kind_ == Kind::Uint ? static_cast<int64_t>(uint_) : int_; }
  double asDouble() const;
  const std::string& asString() const { return string_; }

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;

  friend void DumpTo(const Value& v, std::string& out, int indent, int depth);
};

// The text of a value. indent > 0: one member or item a line, indented by that many blanks a level;
// 0: all on one line (for one object a line, as in a stream of events). No newline at the end.
std::string Dump(const Value& v, int indent = 2);
void DumpTo(const Value& v, std::string& out, int indent, int depth = 0);

// A string as a JSON string literal, quotes included.
std::string Quote(std::string_view s);

}  // namespace tessaron::json
