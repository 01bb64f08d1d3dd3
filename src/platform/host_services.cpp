/*
 * Keeps a process-wide clipboard and answers a host's dialog, window and shell requests without
 * showing anything. Message, file and dialog answers are queued beforehand; each such request is
 * logged, takes the oldest queued answer of its kind and falls back to a default when none is
 * left. The clipboard and the services each have their own non-recursive mutex, so code supplied
 * by the caller (the clipboard observer, the dialog scripts) runs only after the lock is released.
 */
#include "tessaron/host_services.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <set>
#include <utility>

namespace tessaron {

// The first match wins when ids repeat; the pointer leads into fields, so changes through it reach
// the request itself.
DialogField* DialogRequest::field(std::string_view fieldId) {
  for (auto& f : fields)
    if (f.id == fieldId) return &f;
  return nullptr;
}

const DialogField* DialogRequest::field(std::string_view fieldId) const {
  for (const auto& f : fields)
    if (f.id == fieldId) return &f;
  return nullptr;
}

ModelessWindow::~ModelessWindow() = default;
HostServices::~HostServices() = default;

// ---- Clipboard ---------------------------------------------------------------------------------------

Clipboard& Clipboard::instance() {
  // Built once, on the first call, even when threads race for it, then shared by the whole
  // process.
  static Clipboard clipboard;
  return clipboard;
}

void Clipboard::set(std::string format, std::vector<uint8_t> data) {
  std::function<void(const std::string&, const std::vector<uint8_t>&)> observer;
  std::string f;
  std::vector<uint8_t> d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = std::move(format);
    data_ = std::move(data);
    hasData_ = true;
    ++sequence_;
    // The observer and its arguments are copied under the lock, so the call below gets the data of
    // this set() even if another thread replaces it meanwhile. A setObserver() at that moment does
    // not stop the call: the old observer may still run.
    observer = observer_;
    if (observer) {
      f = format_;
      d = data_;
    }
  }
  // Outside the lock, so that the observer may read the clipboard again.
  if (observer) observer(f, d);
}

std::optional<std::vector<uint8_t>> Clipboard::get(std::string_view format) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // hasData_ separates an empty block that was set, returned as an empty vector, from no data at
  // all.
  if (!hasData_ || format_ != format) return std::nullopt;
  return data_;
}

// The sequence number stays and the observer is not called: only set() does either.
void Clipboard::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  format_.clear();
  data_.clear();
  hasData_ = false;
}

uint64_t Clipboard::sequenceNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

void Clipboard::setObserver(std::function<void(const std::string&, const std::vector<uint8_t>&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// ---- HeadlessServices --------------------------------------------------------------------------------

struct HeadlessServices::State {
  mutable std::mutex mutex;  // invalidate() may come from a streaming thread; the rest from the host's
  bool echo = false;
  std::deque<MessageAnswer> messageAnswers;
  std::deque<std::optional<std::string>> fileAnswers;
  std::deque<DialogScript> dialogAnswers;
  bool modelessFails = false;
  bool shellOk = true;
  std::vector<LoggedMessage> messages;
  std::vector<FileDialogRequest> fileRequests;
  std::vector<DialogRequest> dialogRequests;
  // Windows are tracked by address and never dereferenced. Each entry in visible is also in
  // modeless, which showModeless and destroyModeless keep true.
  std::set<const ModelessWindow*> modeless;
  std::set<const ModelessWindow*> visible;
  std::vector<std::string> shellRequests;
  std::vector<std::pair<int, int>> resizeRequests;
  int invalidates = 0;
};

HeadlessServices::HeadlessServices() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
HeadlessServices::~HeadlessServices() = default;

MessageAnswer HeadlessServices::messageBox(const MessageBoxRequest& request) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  MessageAnswer answer = MessageAnswer::Ok;
  // A queued answer is returned even if the request has no such button. Otherwise the default is
  // Yes for YesNo and YesNoCancel, and Ok for the rest.
  if (!state_->messageAnswers.empty()) {
    answer = state_->messageAnswers.front();
    state_->messageAnswers.pop_front();
  } else if (request.buttons == MessageButtons::OkCancel || request.buttons == MessageButtons::YesNoCancel) {
    answer = request.buttons == MessageButtons::OkCancel ? MessageAnswer::Ok : MessageAnswer::Yes;
  } else if (request.buttons == MessageButtons::YesNo) {
    answer = MessageAnswer::Yes;
  }
  if (state_->echo) std::fprintf(stderr, "[%s] %s\n", request.caption.c_str(), request.text.c_str());
  state_->messages.push_back({request, answer});
  return answer;
}

std::optional<std::string> HeadlessServices::fileDialog(const FileDialogRequest& request) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Logged before the answer is looked up, so cancelled requests count too. A queued nullopt is a
  // cancel, the same result as an empty queue.
  state_->fileRequests.push_back(request);
  if (state_->fileAnswers.empty()) return std::nullopt;
  auto answer = std::move(state_->fileAnswers.front());
  state_->fileAnswers.pop_front();
  return answer;
}

bool HeadlessServices::runDialog(DialogRequest& request) {
  DialogScript script;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A copy taken before the script runs, so the log shows the request as asked, without the
    // script's edits.
    state_->dialogRequests.push_back(request);
    if (state_->dialogAnswers.empty()) return false;
    script = std::move(state_->dialogAnswers.front());
    // Removed before it runs, so a dialog opened from within the script takes the next one in the
    // queue.
    state_->dialogAnswers.pop_front();
  }
  // The script runs without the lock: it may call back into the dialog's onChange, which may call the
  // services again.
  return script ? script(request) : false;
}

bool HeadlessServices::createModeless(ModelessWindow& window) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->modelessFails) return false;
  state_->modeless.insert(&window);
  return true;
}

void HeadlessServices::showModeless(ModelessWindow& window, bool show) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A window that was never created, or is already destroyed, is ignored in silence.
  if (!state_->modeless.count(&window)) return;
  if (show)
    state_->visible.insert(&window);
  else
    state_->visible.erase(&window);
}

void HeadlessServices::updateModeless(ModelessWindow&) {}

// Call this before the window's memory goes: a later window at the same address would otherwise
// count as created.
void HeadlessServices::destroyModeless(ModelessWindow& window) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->modeless.erase(&window);
  state_->visible.erase(&window);
}

bool HeadlessServices::shellOpen(const std::string& target) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->shellRequests.push_back(target);
  return state_->shellOk;
}

void HeadlessServices::requestResize(int width, int height) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->resizeRequests.emplace_back(width, height);
}

void HeadlessServices::invalidate() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->invalidates;
}

void HeadlessServices::setEchoMessages(bool echo) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->echo = echo;
}

void HeadlessServices::queueMessageAnswer(MessageAnswer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->messageAnswers.push_back(answer);
}

void HeadlessServices::queueFileAnswer(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fileAnswers.push_back(std::move(path));
}

void HeadlessServices::queueDialogAnswer(DialogScript script) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->dialogAnswers.push_back(std::move(script));
}

void HeadlessServices::setModelessCreationFails(bool fails) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->modelessFails = fails;
}

void HeadlessServices::setShellOpenResult(bool ok) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->shellOk = ok;
}

// Refers to the live log rather than a copy, and takes no lock. References to its elements end
// when a later messageBox() grows the vector or clearMessages() empties it.
const std::vector<HeadlessServices::LoggedMessage>& HeadlessServices::messages() const {
  return state_->messages;
}

void HeadlessServices::clearMessages() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->messages.clear();
}

const std::vector<FileDialogRequest>& HeadlessServices::fileRequests() const { return state_->fileRequests; }
const std::vector<DialogRequest>& HeadlessServices::dialogRequests() const { return state_->dialogRequests; }

bool HeadlessServices::isModelessVisible(const ModelessWindow& window) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->visible.count(&window) != 0;
}

bool HeadlessServices::hasModeless(const ModelessWindow& window) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->modeless.count(&window) != 0;
}

const std::vector<std::string>& HeadlessServices::shellRequests() const { return state_->shellRequests; }
const std::vector<std::pair<int, int>>& HeadlessServices::resizeRequests() const {
  return state_->resizeRequests;
}

int HeadlessServices::invalidateCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->invalidates;
}

}  // namespace tessaron
