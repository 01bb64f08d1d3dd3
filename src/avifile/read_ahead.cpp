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
  // Two pictures a thread, and at most kBudget bytes of them, at least two: large frames get one
  // picture a thread, and fewer threads when even that does not fit (the caller decodes too).
  const uint64_t fit = std::max<uint64_t>(2, kBudget / std::max<uint64_t>(dibBytes, 1));
  const size_t slots =
      static_cast<size_t>(std::min<uint64_t>(2ull * static_cast<uint64_t>(m_threadCount), fit));
  m_threadCount = std::max(1, static_cast<int>(std::min<size_t>(static_cast<size_t>(m_threadCount), slots)));
  m_slots.resize(slots);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
}

int ReadAhead::UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

int ReadAhead::DefaultThreads() {
  // One a processor this process may run on: the caller decodes too when none has its frame in hand,
  // and waits otherwise. One processor: none (the caller alone).
  const int cpus = UsableCpus();
  return cpus < 2 ? 0 : std::min(cpus, 6);
}

size_t ReadAhead::nextAfter(size_t chunk) const {
  const auto& index = m_stream->index;
  for (size_t c = chunk + 1; c < index.size(); ++c)
    if (index[c].size > 0) return c;
  return SIZE_MAX;
}

void ReadAhead::cancel() {
  ++m_generation;
  for (auto& s : m_slots)
    if (s.state != State::kBusy) s.state = State::kFree;  // a busy one goes free when its decode ends
  m_scheduledTo = SIZE_MAX;
}

void ReadAhead::schedule(size_t after) {
  size_t from = m_scheduledTo != SIZE_MAX && m_scheduledTo > after ? m_scheduledTo : after;
  bool queued = false;
  for (auto& s : m_slots) {
    if (s.state != State::kFree) continue;
    const size_t c = nextAfter(from);
    if (c == SIZE_MAX) break;
    if (s.dib.size() != m_dibBytes) {
      try {
        s.dib.assign(m_dibBytes, 0);
      } catch (const std::bad_alloc&) {
        break;
      }
      std::memcpy(s.dib.data(), &m_out, sizeof m_out);
    }
    s.state = State::kQueued;
    s.chunk = c;
    s.generation = m_generation;
    from = m_scheduledTo = c;
    queued = true;
  }
  if (!queued) return;
  if (m_threads.empty()) {
    try {
      for (int i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { work(); });
    } catch (...) {
      // No thread at all: the queued chunks fail and the caller decodes them itself.
      if (m_threads.empty())
        for (auto& s : m_slots)
          if (s.state == State::kQueued) s.state = State::kFailed;
    }
  }
  m_wake.notify_all();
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
  if (slot == nullptr) {
    schedule(chunk);
    return false;
  }
  if (slot->state == State::kQueued) {
    // No thread has it in hand yet: the caller decodes it rather than wait, and the slot goes on to
    // a later chunk.
    slot->state = State::kFree;
    schedule(chunk);
    return false;
  }
  m_done.wait(lock, [slot] { return slot->state != State::kQueued && slot->state != State::kBusy; });
  const bool ok = slot->state == State::kDone && slot->dib.size() == m_dibBytes &&
                  (dib == nullptr || dib->size() == slot->dib.size());
  if (ok && dib != nullptr) {
    dib->swap(slot->dib);
  } else if (ok) {
    // Copied with the lock released: no thread touches a finished slot, and only this caller frees it.
    lock.unlock();
    std::memcpy(pixels, slot->dib.data() + sizeof(BITMAPINFOHEADER), m_dibBytes - sizeof(BITMAPINFOHEADER));
    lock.lock();
  }
  slot->state = State::kFree;
  schedule(chunk);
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
    m_wake.wait(lock, [&] {
      slot = nullptr;
      if (m_stop) return true;
      for (auto& s : m_slots)  // the chunk needed soonest first
        if (s.state == State::kQueued && (slot == nullptr || s.chunk < slot->chunk)) slot = &s;
      return slot != nullptr;
    });
    if (m_stop) break;
    slot->state = State::kBusy;
    const size_t c = slot->chunk;
    const uint64_t generation = slot->generation;
    uint8_t* pixels = slot->dib.data() + sizeof(BITMAPINFOHEADER);
    lock.unlock();
    const bool ok = decoder && m_stream->readEntry(c, chunk) &&
                    decoder->Decompress(chunk.data(), chunk.size(), pixels,
                                        m_dibBytes - sizeof(BITMAPINFOHEADER)) == kIcOk;
    lock.lock();
    if (generation != m_generation)
      slot->state = State::kFree;  // cancelled meanwhile
    else
      slot->state = ok ? State::kDone : State::kFailed;
    m_done.notify_all();
  }
  if (decoder) decoder->End();
}

}  // namespace tessaron
