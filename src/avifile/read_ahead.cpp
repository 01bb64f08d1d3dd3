#include "avifile/read_ahead.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/codec.h"

namespace tessaron {

ReadAhead::ReadAhead(const FileStream* stream, std::vector<uint8_t> format, const BITMAPINFOHEADER& out,
                     FOURCC handler, uint64_t dibBytes, int threads)
    : m_stream(stream),
      m_format(std::move(format)),
      m_out(out),
      m_handler(handler),
      m_dibBytes(dibBytes),
      m_threadCount(std::max(threads, 1)) {
  const size_t buffers = BuffersFor(m_threadCount, dibBytes);
  m_buffers.resize(buffers);
  m_bufferFree.assign(buffers, true);
  m_slots.resize(buffers + 1);
}

ReadAhead::~ReadAhead() {
  {
    // Set under the mutex, or a worker between testing m_stop and going to sleep could miss the
    // wake-up and join() would hang.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
}

int ReadAhead::UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query counts as one processor, which makes DefaultThreads() return 0.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

int ReadAhead::DefaultThreads() {
  // The caller decodes as well, so one a processor besides its own. One processor: none.
  const int cpus = UsableCpus();
  return cpus < 2 ? 0 : std::min(cpus - 1, 6);
}

size_t ReadAhead::BuffersFor(int threads, uint64_t dibBytes) {
  // Each thread needs one picture to decode into; a second one lets it go on while the caller has
  // not yet taken the first, worth its memory only while the pictures are small.
  const uint64_t n = static_cast<uint64_t>(std::max(threads, 1));
  const uint64_t fit = kSpareBudget / std::max<uint64_t>(dibBytes, 1);
  return static_cast<size_t>(std::clamp(fit, n, 2 * n));
}

size_t ReadAhead::nextAfter(size_t chunk) const {
  const auto& index = m_stream->index;
  for (size_t c = chunk + 1; c < index.size(); ++c)
    if (index[c].size > 0) return c;
  return SIZE_MAX;
}

void ReadAhead::release(Slot& slot) {
  if (slot.buffer >= 0) m_bufferFree[static_cast<size_t>(slot.buffer)] = true;
  slot.buffer = -1;
  slot.state = State::kFree;
}

void ReadAhead::cancel() {
  ++m_generation;
  for (auto& s : m_slots)
    if (s.state != State::kBusy) release(s);  // a busy one goes free when its decode ends
  m_scheduledTo = SIZE_MAX;
}

void ReadAhead::schedule(size_t after) {
  size_t from = m_scheduledTo != SIZE_MAX && m_scheduledTo > after ? m_scheduledTo : after;
  bool queued = false;
  for (auto& s : m_slots) {
    if (s.state != State::kFree) continue;
    const size_t c = nextAfter(from);
    if (c == SIZE_MAX) break;
    s.state = State::kQueued;
    s.chunk = c;
    s.generation = m_generation;
    s.buffer = -1;
    from = m_scheduledTo = c;
    queued = true;
  }
  if (queued && m_threads.empty()) {
    // Without threads the queued chunks stay queued, and the caller decodes each itself.
    try {
      for (int i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { work(); });
    } catch (...) {
    }
  }
}

ReadAhead::Slot* ReadAhead::pick(int* buffer) {
  const auto freeBuffer = std::find(m_bufferFree.begin(), m_bufferFree.end(), true);
  if (freeBuffer == m_bufferFree.end()) return nullptr;
  // The first chunk queued is the caller's: it comes to it before a thread could finish it. The
  // threads take the next ones, soonest needed first.
  Slot* first = nullptr;
  Slot* second = nullptr;
  for (auto& s : m_slots) {
    if (s.state != State::kQueued) continue;
    if (first == nullptr || s.chunk < first->chunk) {
      second = first;
      first = &s;
    } else if (second == nullptr || s.chunk < second->chunk) {
      second = &s;
    }
  }
  if (second != nullptr) *buffer = static_cast<int>(freeBuffer - m_bufferFree.begin());
  return second;
}

bool ReadAhead::take(size_t chunk, std::vector<uint8_t>& dib) { return takeSlot(chunk, &dib, nullptr); }

bool ReadAhead::takeInto(size_t chunk, void* pixels) { return takeSlot(chunk, nullptr, pixels); }

bool ReadAhead::takeSlot(size_t chunk, std::vector<uint8_t>* dib, void* pixels) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool inOrder = m_last != SIZE_MAX && chunk == nextAfter(m_last);
  m_last = chunk;
  if (!inOrder) {
    cancel();
    return false;
  }
  Slot* slot = nullptr;
  for (auto& s : m_slots)
    if (s.state != State::kFree && s.chunk == chunk && s.generation == m_generation) slot = &s;
  bool ok = false;
  if (slot != nullptr && slot->state != State::kQueued) {
    m_done.wait(lock, [slot] { return slot->state != State::kBusy; });
    ok = slot->state == State::kDone && (dib == nullptr || dib->size() == m_dibBytes);
    if (ok) {
      auto& picture = m_buffers[static_cast<size_t>(slot->buffer)];
      if (dib != nullptr) {
        dib->swap(picture);
      } else {
        // Copied with the lock released: no thread touches a finished slot's buffer, and only this
        // caller frees it.
        lock.unlock();
        std::memcpy(pixels, picture.data() + sizeof(BITMAPINFOHEADER), m_dibBytes - sizeof(BITMAPINFOHEADER));
        lock.lock();
      }
    }
  }
  // A chunk still queued is the caller's to decode (the slot goes on to a later chunk).
  if (slot != nullptr) release(*slot);
  schedule(chunk);
  m_wake.notify_all();
  return ok;
}

void ReadAhead::work() {
  std::unique_ptr<Decompressor> decoder;
  {
    std::vector<uint8_t> format = m_format;
    auto* fmt = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
    decoder = CodecRegistry::Instance().LocateDecompressor(fmt, format.size(), &m_out, m_handler);
    if (decoder && decoder->Begin(fmt, format.size(), &m_out) != kIcOk) decoder.reset();
  }
  std::vector<uint8_t> chunk;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    Slot* slot = nullptr;
    int buffer = -1;
    m_wake.wait(lock, [&] {
      if (m_stop) return true;
      slot = pick(&buffer);
      return slot != nullptr;
    });
    if (m_stop) break;
    slot->state = State::kBusy;
    slot->buffer = buffer;
    m_bufferFree[static_cast<size_t>(buffer)] = false;
    const size_t c = slot->chunk;
    const uint64_t generation = slot->generation;
    // The buffer is this thread's until the slot is done: it is made (or remade, when the caller
    // swapped in a DIB of another size) outside the lock.
    auto& picture = m_buffers[static_cast<size_t>(buffer)];
    lock.unlock();
    bool ok = decoder != nullptr;
    if (ok && picture.size() != m_dibBytes) {
      try {
        picture.assign(m_dibBytes, 0);
        std::memcpy(picture.data(), &m_out, sizeof m_out);
      } catch (const std::bad_alloc&) {
        picture.clear();
        ok = false;
      }
    }
    ok = ok && m_stream->readEntry(c, chunk) &&
         decoder->Decompress(chunk.data(), chunk.size(), picture.data() + sizeof(BITMAPINFOHEADER),
                             m_dibBytes - sizeof(BITMAPINFOHEADER)) == kIcOk;
    lock.lock();
    if (generation != m_generation) {
      release(*slot);  // cancelled meanwhile
      m_wake.notify_all();
    } else if (ok) {
      slot->state = State::kDone;
    } else {
      release(*slot);
      slot->state = State::kFailed;  // the caller decodes it itself
      m_wake.notify_all();
    }
    m_done.notify_all();
  }
  if (decoder) decoder->End();
}

}  // namespace tessaron
