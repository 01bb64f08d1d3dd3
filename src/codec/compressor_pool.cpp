// CompressorPool: a few compressor threads, frames handed on in their order.
#include "codec/compressor_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tessaron {

bool CodecFramesStandAlone(FOURCC handler) { return UpperFourCC(handler) == UpperFourCC(kFccMJPG); }

int EncoderThreadsFor(int wanted) {
  if (wanted > 0) return std::min(wanted, kMaxEncoderThreads);
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  return std::clamp(cpus, 1, kMaxEncoderThreads);
}

std::unique_ptr<CompressorPool> CompressorPool::Start(const Codec& codec, const BITMAPINFOHEADER* in,
                                                      size_t inSize, const CompressOptions& options,
                                                      int threads, size_t frameBytes, Sink sink,
                                                      std::string* why) {
  std::unique_ptr<CompressorPool> pool(new (std::nothrow) CompressorPool());
  *why = "out of memory for the encoder threads";
  if (!pool || frameBytes == 0) return nullptr;
  threads = std::max(threads, 1);
  pool->sink_ = std::move(sink);
  pool->frameBytes_ = frameBytes;
  // One frame being copied in and one written out beside those being compressed.
  pool->slots_.resize(static_cast<size_t>(threads) + 1);
  for (Slot& s : pool->slots_) {
    s.in.reset(new (std::nothrow) uint8_t[frameBytes]);
    if (!s.in) return nullptr;
  }
  for (int i = 0; i < threads; ++i) {
    std::unique_ptr<Compressor> c = codec.CreateCompressor();
    if (!c) return nullptr;
    const CodecResult r = c->Begin(in, inSize, options);
    if (r != kIcOk) {
      *why = r == kIcErrMemory ? "out of memory for the encoder threads"
                               : "the compressor does not take the frames' format";
      return nullptr;
    }
    pool->compressors_.push_back(std::move(c));
  }
  try {
    for (auto& c : pool->compressors_)
      pool->threads_.emplace_back([p = pool.get(), c = c.get()] { p->run(c); });
  } catch (...) {
    *why = "the encoder threads cannot be started";
    pool->Finish();
    return nullptr;
  }
  why->clear();
  return pool;
}

CompressorPool::~CompressorPool() {
  Finish();
  for (auto& c : compressors_) c->End();
}

bool CompressorPool::Submit(const void* data, size_t size, bool key) {
  if (data == nullptr || size > frameBytes_) {
    fail("a frame of " + std::to_string(size) + " bytes does not fit the encoders' " +
         std::to_string(frameBytes_));
    return false;
  }
  Slot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      if (failed_ || finished_) return true;
      for (Slot& s : slots_)
        if (s.state == State::kFree) return slot = &s, true;
      return false;
    });
    if (failed_ || finished_ || slot == nullptr) return false;
    slot->state = State::kBusy;  // ours while the frame is copied in
  }
  std::memcpy(slot->in.get(), data, size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slot->inSize = size;
    slot->key = key;
    slot->ok = false;
    slot->index = next_++;
    slot->state = State::kQueued;
  }
  work_.notify_one();
  return true;
}

void CompressorPool::run(Compressor* compressor) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] {
        for (Slot& s : slots_)
          if (s.state == State::kQueued && s.index == nextTake_) return slot = &s, true;
        return stop_;
      });
      if (slot == nullptr) return;
      slot->state = State::kBusy;
      ++nextTake_;
      // The next frame in line may be queued already: another thread takes it.
      work_.notify_one();
    }
    bool ok = false;
    {
      bool skip;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        skip = failed_;
      }
      CompressedFrame out;
      if (!skip && compressor->Compress(slot->in.get(), slot->inSize, slot->key, &out) == kIcOk) {
        try {
          slot->out.assign(out.data, out.data + out.size);
          ok = true;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->ok = ok;
      slot->state = State::kDone;
    }
    writeReady();
  }
}

// Hands every compressed frame whose turn it is to the sink.
void CompressorPool::writeReady() {
  std::lock_guard<std::mutex> write(writeMutex_);
  for (;;) {
    Slot* slot = nullptr;
    bool failedBefore;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Slot& s : slots_)
        if (s.state == State::kDone && s.index == nextWrite_) slot = &s;
      if (slot == nullptr) return;
      failedBefore = failed_;
    }
    if (!failedBefore) {
      std::string why;
      if (!slot->ok) {
        fail("frame " + std::to_string(slot->index) + " could not be compressed");
      } else if (!sink_(slot->index, slot->out.data(), slot->out.size(), slot->key, &why)) {
        fail(why.empty() ? "frame " + std::to_string(slot->index) + " could not be written" : why);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = State::kFree;
      ++nextWrite_;
    }
    changed_.notify_all();
  }
}

void CompressorPool::fail(std::string why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
    failed_ = true;
    why_ = std::move(why);
  }
  changed_.notify_all();
}

bool CompressorPool::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return finishResult_;
    // Every frame submitted reaches the sink's turn (after a failure it is only dropped there).
    changed_.wait(lock, [&] { return nextWrite_ == next_; });
    stop_ = true;
    finished_ = true;
    finishResult_ = !failed_;
  }
  work_.notify_all();
  changed_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  return finishResult_;
}

bool CompressorPool::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::string CompressorPool::failureDetail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return why_;
}

}  // namespace tessaron
