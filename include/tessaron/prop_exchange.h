// Property exchange: how the control saves and loads its persistent properties. One exchange object
// runs in one direction (loading or saving); the control calls, in a fixed order, ExchangeVersion, then
// ExchangeExtent (the base data), then one Exchange per property.
//
// Two media are offered:
// - BinaryPropExchange: a byte stream. Layout (little-endian): the 4 bytes "TSPX", then the version
//   (uint32), the extent (int32 cx, int32 cy), then the properties in exchange order, BOOL and long as
//   4 bytes, short as 2 bytes. Keys are not stored; the order is the key.
// - PropertyBag: text, one "Key=Value" per line in decimal; the version under "_Version", the extent
//   under "_ExtentX" and "_ExtentY". A key written twice keeps one line. A missing key keeps the value the
//   caller holds.
//
// Loading never changes the caller's values unless the whole exchange succeeds: each Exchange reads into
// the caller's variable, so the control exchanges into a copy and commits it at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaron/export.h"
#include "tessaron/types.h"

namespace tessaron {

class TESSARON_API PropExchange {
 public:
  virtual ~PropExchange();
  virtual bool IsLoading() const = 0;
  // Saving writes `version`; loading reads the stored version into it (a version from a newer major
  // version fails the exchange).
  virtual bool ExchangeVersion(DWORD& version) = 0;
  virtual bool ExchangeExtent(SIZE& extent) = 0;
  virtual bool ExchangeBool(const char* key, BOOL& value) = 0;
  virtual bool ExchangeLong(const char* key, LONG& value) = 0;
  virtual bool ExchangeShort(const char* key, short& value) = 0;
};

class TESSARON_API BinaryPropExchange final : public PropExchange {
 public:
  // Saving: appends to `out`.
  explicit BinaryPropExchange(std::vector<uint8_t>& out);
  // Loading from `size` bytes at `data` (which must outlive the exchange).
  BinaryPropExchange(const uint8_t* data, size_t size);

  bool IsLoading() const override { return m_loading; }
  bool ExchangeVersion(DWORD& version) override;
  bool ExchangeExtent(SIZE& extent) override;
  bool ExchangeBool(const char* key, BOOL& value) override;
  bool ExchangeLong(const char* key, LONG& value) override;
  bool ExchangeShort(const char* key, short& value) override;

  // Bytes read so far while loading.
  size_t Consumed() const { return m_pos; }

 private:
  bool Read(void* dst, size_t n);
  void Write(const void* src, size_t n);
  bool m_loading;
  std::vector<uint8_t>* m_out = nullptr;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
  bool m_headerDone = false;
};

class TESSARON_API PropertyBag final : public PropExchange {
 public:
  // An empty bag for saving.
  PropertyBag();
  // Parses a bag for loading; Valid() tells whether the text was well formed (every non-empty line
  // "Key=Value" with a key of printable characters and no '='; lines starting with '#' are comments).
  explicit PropertyBag(std::string_view text);

  bool Valid() const { return m_valid; }
  bool IsLoading() const override { return m_loading; }
  bool ExchangeVersion(DWORD& version) override;
  bool ExchangeExtent(SIZE& extent) override;
  bool ExchangeBool(const char* key, BOOL& value) override;
  bool ExchangeLong(const char* key, LONG& value) override;
  bool ExchangeShort(const char* key, short& value) override;

  // The saved text.
  std::string Text() const;
  bool Has(std::string_view key) const;

 private:
  bool ReadInteger(const char* key, int64_t minimum, int64_t maximum, int64_t& value) const;
  void WriteInteger(const char* key, int64_t value);
  bool m_loading;
  bool m_valid = true;
  std::vector<std::pair<std::string, std::string>> m_entries;  // in order, one per key
};

}  // namespace tessaron
