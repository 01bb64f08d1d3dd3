// What the control asks of the application that hosts it: message boxes, file dialogs, modal dialogs
// built from fields, modeless windows, the clipboard, the shell and window size changes.
//
// Threads. Every call comes on the host's thread (the thread that drives the control), with two
// exceptions:
// - invalidate() also comes from the capture window's streaming thread, once per painted frame while a
//   preview or overlay of a live capture runs (after the frame was painted into the surface under its
//   lock). A toolkit host must not touch its widgets there: it posts the repaint to its own thread (Qt:
//   QMetaObject::invokeMethod with Qt::QueuedConnection; GTK: g_idle_add) and returns. It must not wait
//   for the host's thread (a Stop, SetPreview or Close on the host's thread waits for the streaming
//   thread to finish its frame) and must not call the control.
// - clipboard() is the process-wide Clipboard, which is thread-safe; its observer runs on the thread that
//   set the data.
// Nothing else is called from any other thread. A host toolkit (or the headless services below, for tests
// and the command-line host) implements this interface and hands it to the control. Captions are
// "TESSARON" unless a caller says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/export.h"

namespace tessaron {

inline constexpr const char* kDefaultCaption = "TESSARON";

enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageIcon { None, Exclamation, Information, Question, Error };
// Answers of a message box, numbered as the platform numbers them.
enum class MessageAnswer : int { Ok = 1, Cancel = 2, Yes = 6, No = 7 };

struct MessageBoxRequest {
  std::string text;
  std::string caption = kDefaultCaption;
  MessageButtons buttons = MessageButtons::Ok;
  MessageIcon icon = MessageIcon::Exclamation;
};

struct FileDialogRequest {
  bool save = false;             // save form; otherwise open form
  std::string defaultExtension;  // without the dot, e.g. "avi"
  std::string initialName;
  std::string filter;  // "Text|pattern|Text|pattern||" as the platform writes it
  bool fileMustExist = false;
  bool overwritePrompt = false;
  std::string title;
};

// One field of a modal dialog. The host shows it, lets the user change `value` (or `text`) and hands it
// back. Choice: `value` is the index into `choices`, -1 for none. Integer: `minimum`..`maximum` in steps
// of `step`. Boolean: 0 or 1. Text: `text`. Label: read-only `text`.
struct DialogField {
  enum class Kind { Choice, Integer, Boolean, Text, Label };
  std::string id;  // stable name that scripts and tests use
  std::string label;
  Kind kind = Kind::Label;
  std::vector<std::string> choices;
  int64_t minimum = 0;
  int64_t maximum = 0;
  int64_t step = 1;
  int64_t value = 0;
  std::string text;
};

struct TESSARON_API DialogRequest {
  std::string id;  // which dialog, e.g. "driver-selection", "video-format", "video-source", "codec-choose"
  std::string title;
  std::vector<DialogField> fields;
  // Called at once when the user changes a field (before OK or Cancel), with the field's index.
  std::function<void(const DialogRequest&, size_t)> onChange;

  TESSARON_API DialogField* field(std::string_view fieldId);
  TESSARON_API const DialogField* field(std::string_view fieldId) const;
};

// A modeless window of the control (the Info window): items by control id with their texts.
class TESSARON_API ModelessWindow {
 public:
  virtual ~ModelessWindow();
  virtual std::string title() const = 0;
  // Control ids and texts of the window's items, in template order.
  virtual std::vector<std::pair<int, std::string>> items() const = 0;
  // The user pressed the item with this id (for example the close button).
  virtual void onCommand(int id) = 0;
};

// Typed blocks, one per format name (e.g. "CF_DIB"); setting a block empties the others, as the
// platform's clipboard does. Process-wide and thread-safe. A host may mirror it to the desktop's
// clipboard through the observer.
class TESSARON_API Clipboard {
 public:
  static Clipboard& instance();

  void set(std::string format, std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> get(std::string_view format) const;
  void clear();
  // Counts every set; lets tests see that something was placed.
  uint64_t sequenceNumber() const;
  void setObserver(std::function<void(const std::string& format, const std::vector<uint8_t>&)> observer);

 private:
  Clipboard() = default;
  mutable std::mutex mutex_;
  std::string format_;
  std::vector<uint8_t> data_;
  bool hasData_ = false;
  uint64_t sequence_ = 0;
  std::function<void(const std::string&, const std::vector<uint8_t>&)> observer_;
};

class TESSARON_API HostServices {
 public:
  virtual ~HostServices();

  // Modal message box; returns the answer (Ok for a box that cannot be shown).
  virtual MessageAnswer messageBox(const MessageBoxRequest& request) = 0;
  // Modal file dialog; the chosen path, or nothing when cancelled.
  virtual std::optional<std::string> fileDialog(const FileDialogRequest& request) = 0;
  // Modal dialog of fields; true when the user confirmed (the fields then hold the choices).
  virtual bool runDialog(DialogRequest& request) = 0;

  // Modeless windows: create (false when the host cannot make one), show or hide, refresh the texts
  // after the model changed, destroy. The model outlives its window.
  virtual bool createModeless(ModelessWindow& window) = 0;
  virtual void showModeless(ModelessWindow& window, bool show) = 0;
  virtual void updateModeless(ModelessWindow& window) = 0;
  virtual void destroyModeless(ModelessWindow& window) = 0;

  // Opens a document or web address with the desktop's default action; false on failure.
  virtual bool shellOpen(const std::string& target) = 0;
  // The control asks for a new client size of its window.
  virtual void requestResize(int width, int height) = 0;
  // The control's surface changed and should be presented. May come from the streaming thread (see the
  // top of this file): post the repaint, do not paint here.
  virtual void invalidate() = 0;

  Clipboard& clipboard() { return Clipboard::instance(); }
};

// Services without a display: message boxes are logged and kept; file dialogs and modal dialogs are
// answered from scripted answers in order, else cancelled; modeless windows keep their state for
// reading. Host's thread only, except invalidate(), which any thread may call.
class TESSARON_API HeadlessServices final : public HostServices {
 public:
  struct LoggedMessage {
    MessageBoxRequest request;
    MessageAnswer answer;
  };
  // A scripted answer to a modal dialog: it may change the fields; returns OK (true) or Cancel.
  using DialogScript = std::function<bool(DialogRequest&)>;

  HeadlessServices();
  ~HeadlessServices() override;

  MessageAnswer messageBox(const MessageBoxRequest& request) override;
  std::optional<std::string> fileDialog(const FileDialogRequest& request) override;
  bool runDialog(DialogRequest& request) override;
  bool createModeless(ModelessWindow& window) override;
  void showModeless(ModelessWindow& window, bool show) override;
  void updateModeless(ModelessWindow& window) override;
  void destroyModeless(ModelessWindow& window) override;
  bool shellOpen(const std::string& target) override;
  void requestResize(int width, int height) override;
  void invalidate() override;

  // Scripting and inspection.
  void setEchoMessages(bool echo);  // also print message boxes on standard error
  void queueMessageAnswer(MessageAnswer answer);
  void queueFileAnswer(std::optional<std::string> path);
  void queueDialogAnswer(DialogScript script);
  void setModelessCreationFails(bool fails);
  void setShellOpenResult(bool ok);

  const std::vector<LoggedMessage>& messages() const;
  void clearMessages();
  const std::vector<FileDialogRequest>& fileRequests() const;
  const std::vector<DialogRequest>& dialogRequests() const;
  bool isModelessVisible(const ModelessWindow& window) const;
  bool hasModeless(const ModelessWindow& window) const;
  const std::vector<std::string>& shellRequests() const;
  const std::vector<std::pair<int, int>>& resizeRequests() const;
  int invalidateCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaron
