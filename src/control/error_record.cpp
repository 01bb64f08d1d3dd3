/*
 * Records the last error and, when messages are on, shows it in a message box. Both setters follow
 * one path: they overwrite the stored text, number and detail, raise the count, then call Show.
 * They differ only in where the text comes from, the table here or the engine.
 */
#include "control/error_record.h"

#include <utility>

#include "tessaron/host_services.h"

namespace tessaron {

namespace {

// The index is the error number, so the order is fixed and the null at 0 only pads the table. A
// new entry also needs the bound of 18 in ControlErrorText raised, or it reads as the general
// error.
constexpr const char* kControlErrors[] = {
    nullptr,
    "Tessaron (CTRL) - Can't create Remote Dialog",
    "Tessaron (CTRL) - Only available after stop",
    "Tessaron (CTRL) - Can't create dib in SaveBMP",
    "Tessaron (CTRL) - IO-Error in SaveBMP",
    "Tessaron (CTRL) - Driver selection not possible while capturing",
    "Tessaron (CTRL) - Only available in VIDEO mode",
    "Tessaron (CTRL) - Source or destination in ToGray wrong",
    "Tessaron (CTRL) - Already started",
    "Tessaron (CTRL) - Tessaron already initialized",
    "Tessaron (CTRL) - Tessaron not initialized (call Init())",
    "Tessaron (CTRL) - Init frame save mode first.",
    "Tessaron (CTRL) - This AVI - Save option can only be set before AVISaveFrameInit is called.",
    "Tessaron (CTRL) - AVISaveFrame - Framerate and Speed must at least be one.",
    "Tessaron (CTRL) - AVISaveFrame not initialized.",
    "Tessaron (CTRL) - Cannot change AVI compression when SaveFrameMode is already initialized.",
    "Tessaron (CTRL) - Can't create dib in SaveJPG",
    "Tessaron (CTRL) - IO-Error in SaveJPG",
    "Tessaron (CTRL) - Call AVISaveMovieInit first",
};

}  // namespace

ErrorRecord::ErrorRecord(HostServices& host) : m_host(host) {}

const char* ErrorRecord::ControlErrorText(LONG number) {
  if (number >= 1 && number <= 18) return kControlErrors[number];
  return kGeneralText;
}

// An unknown number is kept as given: 25 is stored as 25 with the general text.
BOOL ErrorRecord::SetControlError(LONG number, std::string detail) {
  m_lastErrorText = ControlErrorText(number);
  m_lastErrorNumber = number;
  m_lastErrorDetail = std::move(detail);
  ++m_count;
  // Show comes last because it reads the members just set.
  Show();
  return FALSE;
}

BOOL ErrorRecord::SetEngineError(LONG number, const std::string& text, std::string detail) {
  m_lastErrorText = text;
  m_lastErrorNumber = number;
  m_lastErrorDetail = std::move(detail);
  ++m_count;
  Show();
  return FALSE;
}

void ErrorRecord::Show() const {
  if (!m_errorMessages) return;
  MessageBoxRequest request;
  request.text = std::to_string(m_lastErrorNumber) + " " + m_lastErrorText;  // "%d %s"
  request.caption = kDefaultCaption;
  request.buttons = MessageButtons::Ok;
  request.icon = MessageIcon::Exclamation;
  m_host.messageBox(request);
}

}  // namespace tessaron
