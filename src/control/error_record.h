// The control's record of its last error: a number, a text and a detail, the control's own error table
// (1 to 18) and the two ways an error is recorded, from a check of the control or copied from an engine.
// The detail is the reason in the user's words with its context ("cannot open out/x.avi: No such file
// or directory"), empty when the error has none; it never changes the number or the text. When error
// messages are switched on, every recorded error is also shown in a message box through the host (the
// number and the text, as always).
//
// Host's thread only.
#pragma once

#include <string>

#include "tessaron/engine_error.h"
#include "tessaron/types.h"

namespace tessaron {

class HostServices;

class ErrorRecord {
 public:
  explicit ErrorRecord(HostServices& host);
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;

  // The text of a control error number; the general text for any number outside 1 to 18.
  static const char* ControlErrorText(LONG number);
  static constexpr const char* kGeneralText = "Tessaron (CTRL) - General error";

  // Records a control error (with an optional detail); returns FALSE for the caller to pass on.
  BOOL SetControlError(LONG number, std::string detail = {});
  // Records an engine's error: its number, text and detail as the engine's record (GetError) holds
  // them; FALSE.
  BOOL SetEngineError(LONG number, const std::string& text, std::string detail = {});
  BOOL SetEngineError(const EngineError& error) {
    return SetEngineError(error.number, error.text, error.detail);
  }
  template <class Engine>
  BOOL SetEngineError(const Engine& engine) {
    return SetEngineError(engine.GetError());
  }

  // Any non-zero value switches the message boxes on.
  void SetErrorMessages(BOOL flag) { m_errorMessages = flag ? TRUE : FALSE; }
  BOOL ErrorMessages() const { return m_errorMessages; }

  LONG Number() const { return m_lastErrorNumber; }
  const std::string& Text() const { return m_lastErrorText; }
  const std::string& Detail() const { return m_lastErrorDetail; }
  // Errors recorded so far: a binding tells by it whether a call recorded one (the same error twice
  // leaves number, text and detail alike).
  unsigned long Count() const { return m_count; }

 private:
  void Show() const;

  HostServices& m_host;
  BOOL m_errorMessages = FALSE;  // quiet until the host asks for message boxes
  LONG m_lastErrorNumber = 0;
  std::string m_lastErrorText = kGeneralText;
  std::string m_lastErrorDetail;
  unsigned long m_count = 0;
};

}  // namespace tessaron
