// Small JSON helpers of the web host: a writer for the answers and a reader for the flat objects the
// page posts ({"name": "brightness", "value": 128}).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

namespace tessaron::serve {

// The text as a JSON string, quotes included.
std::string JsonQuote(const std::string& text);
std::string JsonNumber(double value);

// Builds one object or array; values are added as already written JSON or through the typed adders.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(const std::string& name);
  JsonWriter& value(const std::string& text);
  JsonWriter& value(const char* text) { return value(std::string(text)); }
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  JsonWriter& value(T number) {
    return integer(std::to_string(number));
  }
  JsonWriter& null();
  JsonWriter& raw(const std::string& json);
  // key + value
  template <class T>
  JsonWriter& field(const std::string& name, const T& v) {
    key(name);
    return value(v);
  }
  const std::string& str() const { return out_; }

 private:
  void comma();
  JsonWriter& integer(const std::string& digits);
  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// A flat JSON object's members: strings as their text, numbers and true/false/null as written. False
// for anything else (nested values, bad syntax, more than 64 members, a text over 4096 bytes).
bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>* members);

// Whole number of a member within [minimum, maximum]; false when missing or not such a number.
bool JsonInt(const std::map<std::string, std::string>& members, const std::string& name, int64_t minimum,
             int64_t maximum, int64_t* value);

}  // namespace tessaron::serve
