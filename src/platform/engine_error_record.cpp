#include "platform/engine_error_record.h"

#include <utility>

namespace tessaron {

BOOL EngineErrorRecord::set(int32_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  number_ = number;
  text_ = table_(number);
  hasDetail_ = false;
  return FALSE;
}

BOOL EngineErrorRecord::set(int32_t number, std::string detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  number_ = number;
  text_ = table_(number);
  detail_ = std::move(detail);
  hasDetail_ = true;
  return FALSE;
}

void EngineErrorRecord::reset(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  number_ = 0;
  text_ = text;
  hasDetail_ = false;
}

int32_t EngineErrorRecord::number() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return number_;
}

std::string EngineErrorRecord::text() const {
  const char* text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = text_;
  }
  return text;
}

std::string EngineErrorRecord::detail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasDetail_ ? detail_ : std::string();
}

EngineError EngineErrorRecord::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return EngineError{number_, text_, hasDetail_ ? detail_ : std::string()};
}

}  // namespace tessaron
