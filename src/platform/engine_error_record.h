// The error record of an engine (the live capture engine VFW, the sequence reader AVI, the writer
// AVISave): the number of its last error, the text its table gives that number, and the reason in the
// user's words with its context. The three engines keep one each and hand out copies, so that the
// control takes an engine's error over one way (ErrorRecord::SetEngineError(engine.GetError())).
//
// Threads: any. The capture engine records from its streaming thread while the host's thread reads;
// recording a number without a detail allocates nothing (the texts are the tables' static rows).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "tessaron/engine_error.h"
#include "tessaron/types.h"

namespace tessaron {

class EngineErrorRecord {
 public:
  // The engine's table: the text of a number (its general text for numbers outside the table).
  using TextTable = const char* (*)(int32_t number);

  // The record starts as number 0 with initialText and no detail.
  EngineErrorRecord(TextTable table, const char* initialText) : table_(table), text_(initialText) {}
  EngineErrorRecord(const EngineErrorRecord&) = delete;
  EngineErrorRecord& operator=(const EngineErrorRecord&) = delete;

  // Records the number with its table text and no detail / with the detail; FALSE, for the engines'
  // `return SetError(n);`.
  BOOL set(int32_t number);
  BOOL set(int32_t number, std::string detail);
  // Back to number 0 with the given text and no detail.
  void reset(const char* text);

  int32_t number() const;
  std::string text() const;
  std::string detail() const;  // "" when the last error has none
  EngineError get() const;

 private:
  mutable std::mutex mutex_;
  TextTable table_;
  const char* text_;
  int32_t number_ = 0;
  // The detail belongs to the last error only while hasDetail_: recording a number alone leaves the
  // string's memory as it is.
  bool hasDetail_ = false;
  std::string detail_;
};

}  // namespace tessaron
