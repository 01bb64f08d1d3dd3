/*
 * Saves and loads property values in two forms, a binary stream and lines of key=value text. Each
 * Exchange method works both ways: m_loading decides whether the value is written or read, so one
 * sequence of calls serves both. The binary form stores no names, which makes the order of calls
 * its format, and ExchangeVersion has to succeed first. The text form finds values by key in any
 * order and keeps the caller's value when a key is missing. A false result leaves the value as it
 * was.
 */
#include "tessaron/prop_exchange.h"

#include <charconv>
#include <cstring>

namespace tessaron {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'S', 'P', 'X'};
constexpr DWORD kNewestMajor = 1;

// The major version is the upper 16 bits: 0x00010005 gives 1 and is read, 0x00020000 gives 2 and
// is refused. The lower bits are not checked.
bool VersionReadable(DWORD version) { return (version >> 16) <= kNewestMajor; }

template <typename T>
void PutLE(std::vector<uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  // Shifting makes the byte order independent of the machine: 0x00010002 is written as 02 00 01
  // 00.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

template <typename T>
T GetLE(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // The bytes are joined as unsigned and get their sign from the last cast: FE FF read as a short
  // gives 0xFFFE, then -2.
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | (static_cast<U>(p[i]) << (8 * i)));
  return static_cast<T>(u);
}

}  // namespace

PropExchange::~PropExchange() = default;

// ---- binary stream ---------------------------------------------------------------------------------

BinaryPropExchange::BinaryPropExchange(std::vector<uint8_t>& out) : m_loading(false), m_out(&out) {}

// Keeps the pointer, not a copy, so the bytes have to outlive this object. Null data counts as
// empty, so the first read fails.
BinaryPropExchange::BinaryPropExchange(const uint8_t* data, size_t size)
    : m_loading(true), m_data(data), m_size(data ? size : 0) {}

bool BinaryPropExchange::Read(void* dst, size_t n) {
  // m_pos never passes m_size, so the subtraction cannot wrap, while m_pos + n could. A failed
  // read moves nothing.
  if (m_size - m_pos < n) return false;
  std::memcpy(dst, m_data + m_pos, n);
  m_pos += n;
  return true;
}

void BinaryPropExchange::Write(const void* src, size_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  m_out->insert(m_out->end(), p, p + n);
}

bool BinaryPropExchange::ExchangeVersion(DWORD& version) {
  if (!m_loading) {
    Write(kMagic, sizeof kMagic);
    PutLE<uint32_t>(*m_out, version);
    m_headerDone = true;
    return true;
  }
  // Four magic bytes, then four of version. m_headerDone is set only after all checks, so a
  // refused header also blocks the exchanges that follow.
  uint8_t head[8];
  if (!Read(head, sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0) return false;
  DWORD stored = GetLE<uint32_t>(head + 4);
  if (!VersionReadable(stored)) return false;
  version = stored;
  m_headerDone = true;
  return true;
}

bool BinaryPropExchange::ExchangeExtent(SIZE& extent) {
  if (!m_headerDone) return false;
  if (!m_loading) {
    PutLE<int32_t>(*m_out, extent.cx);
    PutLE<int32_t>(*m_out, extent.cy);
    return true;
  }
  uint8_t b[8];
  // Both numbers are read in one go, so data cut off after cx changes neither.
  if (!Read(b, sizeof b)) return false;
  extent.cx = GetLE<int32_t>(b);
  extent.cy = GetLE<int32_t>(b + 4);
  return true;
}

bool BinaryPropExchange::ExchangeBool(const char*, BOOL& value) {
  if (!m_headerDone) return false;
  if (!m_loading) {
    PutLE<int32_t>(*m_out, value ? 1 : 0);
    return true;
  }
  uint8_t b[4];
  if (!Read(b, sizeof b)) return false;
  int32_t v = GetLE<int32_t>(b);
  if (v != 0 && v != 1) return false;  // not a truth value this writer makes: damaged data
  value = v;
  return true;
}

bool BinaryPropExchange::ExchangeLong(const char*, LONG& value) {
  if (!m_headerDone) return false;
  if (!m_loading) {
    PutLE<int32_t>(*m_out, value);
    return true;
  }
  uint8_t b[4];
  if (!Read(b, sizeof b)) return false;
  value = GetLE<int32_t>(b);
  return true;
}

bool BinaryPropExchange::ExchangeShort(const char*, short& value) {
  if (!m_headerDone) return false;
  if (!m_loading) {
    // Two bytes here, not four, so changing a property between short and long shifts all that
    // follows in the stream.
    PutLE<int16_t>(*m_out, value);
    return true;
  }
  uint8_t b[2];
  if (!Read(b, sizeof b)) return false;
  value = GetLE<int16_t>(b);
  return true;
}

// ---- text property bag ---------------------------------------------------------------------------

PropertyBag::PropertyBag() : m_loading(false) {}

// Reads the text line by line, with LF or CRLF endings. One bad line ends the parsing and clears
// m_valid, after which each Exchange method fails, even for keys read before it.
PropertyBag::PropertyBag(std::string_view text) : m_loading(true) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    // The first = splits the line, so a=b=c gives the key a and the value b=c.
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) {
      m_valid = false;
      return;
    }
    std::string_view key = line.substr(0, eq);
    for (char c : key) {
      // Keys hold visible ASCII only, so "a = 1" is refused for the space before the sign.
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) {
        m_valid = false;
        return;
      }
    }
    std::string k(key), v(line.substr(eq + 1));
    bool replaced = false;
    // A repeated key keeps its first place but takes the last value.
    for (auto& e : m_entries) {
      if (e.first == k) {
        e.second = v;
        replaced = true;
      }
    }
    if (!replaced) m_entries.emplace_back(std::move(k), std::move(v));
    if (end == text.size()) break;
  }
}

bool PropertyBag::Has(std::string_view key) const {
  for (const auto& e : m_entries)
    if (e.first == key) return true;
  return false;
}

bool PropertyBag::ReadInteger(const char* key, int64_t minimum, int64_t maximum, int64_t& value) const {
  for (const auto& e : m_entries) {
    if (e.first != key) continue;
    const std::string& s = e.second;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be one number in range: 12x, a leading space and a value too big for
    // 64 bits all fail. The range also keeps the callers' narrowing casts exact: 40000 for a short
    // is refused and does not become -25536.
    if (ec != std::errc() || p != s.data() + s.size() || v < minimum || v > maximum) return false;
    value = v;
    return true;
  }
  return true;  // missing: the caller's value stays
}

void PropertyBag::WriteInteger(const char* key, int64_t value) {
  for (auto& e : m_entries) {
    if (e.first == key) {
      e.second = std::to_string(value);
      return;
    }
  }
  m_entries.emplace_back(key, std::to_string(value));
}

bool PropertyBag::ExchangeVersion(DWORD& version) {
  if (!m_valid) return false;
  if (!m_loading) {
    WriteInteger("_Version", version);
    return true;
  }
  int64_t v = version;
  // v starts as the caller's version, so a text without _Version is judged by that one.
  if (!ReadInteger("_Version", 0, 0xFFFFFFFFll, v) || !VersionReadable(static_cast<DWORD>(v))) return false;
  version = static_cast<DWORD>(v);
  return true;
}

bool PropertyBag::ExchangeExtent(SIZE& extent) {
  if (!m_valid) return false;
  if (!m_loading) {
    WriteInteger("_ExtentX", extent.cx);
    WriteInteger("_ExtentY", extent.cy);
    return true;
  }
  int64_t cx = extent.cx, cy = extent.cy;
  // Both are checked before either is stored, so a bad _ExtentY leaves cx alone too.
  if (!ReadInteger("_ExtentX", INT32_MIN, INT32_MAX, cx) ||
      !ReadInteger("_ExtentY", INT32_MIN, INT32_MAX, cy))
    return false;
  extent.cx = static_cast<LONG>(cx);
  extent.cy = static_cast<LONG>(cy);
  return true;
}

bool PropertyBag::ExchangeBool(const char* key, BOOL& value) {
  if (!m_valid) return false;
  if (!m_loading) {
    WriteInteger(key, value ? 1 : 0);
    return true;
  }
  // A stored truth value: 0 or 1; any other integer counts as TRUE, as a truth value does.
  int64_t v = value;
  if (!ReadInteger(key, INT32_MIN, INT32_MAX, v)) return false;
  value = v ? TRUE : FALSE;
  return true;
}

bool PropertyBag::ExchangeLong(const char* key, LONG& value) {
  if (!m_valid) return false;
  if (!m_loading) {
    WriteInteger(key, value);
    return true;
  }
  int64_t v = value;
  if (!ReadInteger(key, INT32_MIN, INT32_MAX, v)) return false;
  value = static_cast<LONG>(v);
  return true;
}

bool PropertyBag::ExchangeShort(const char* key, short& value) {
  if (!m_valid) return false;
  if (!m_loading) {
    WriteInteger(key, value);
    return true;
  }
  int64_t v = value;
  if (!ReadInteger(key, INT16_MIN, INT16_MAX, v)) return false;
  value = static_cast<short>(v);
  return true;
}

// Gives the entries in the order they were first added, in the form the parsing constructor reads;
// comments and blank lines of a loaded text are not kept.
std::string PropertyBag::Text() const {
  std::string out;
  for (const auto& e : m_entries) {
    out += e.first;
    out += '=';
    out += e.second;
    out += '\n';
  }
  return out;
}

}  // namespace tessaron
