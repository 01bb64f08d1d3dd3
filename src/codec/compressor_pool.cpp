// CompressorPool: a few compressor threads, frames handed on in their order.
#include "codec/compressor_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/formats.h"

namespace tessaron {

// Spreads frame compression over several threads while handing results to one sink in submission
// order. Submit fills a free slot and gives it the next index, a worker in run takes the lowest
// untaken index and compresses it, and writeReady passes finished slots on by index and frees
// them. Slots move through kFree, kBusy, kQueued, kBusy, kDone and back to kFree under mutex_, and
// a busy slot's buffers belong to the thread that marked it. Successive frames may meet different
// compressors, so the codec's frames must decode on their own; Start does not check this. The
// first failure sticks, and later frames are dropped.
bool CodecFramesStandAlone(FOURCC handler) { return UpperFourCC(handler) == UpperFourCC(kFccMJPG); }

// A positive wish is only capped; zero or less means one thread per CPU the caller may run on,
// within 1..kMaxEncoderThreads. If the affinity call fails, the count stays 1.
int EncoderThreadsFor(int wanted) {
  if (wanted > 0) return std::min(wanted, kMaxEncoderThreads);
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  return std::clamp(cpus, 1, kMaxEncoderThreads);
}

std::unique_ptr<CompressorPool> CompressorPool::Start(const Codec& codec, const BITMAPINFOHEADER* in,
                                                      size_t inSize, const CompressOptions& compress,
                                                      const CompressorPoolOptions& options, Sink sink,
                                                      std::string* why) {
  std::unique_ptr<CompressorPool> pool(new (std::nothrow) CompressorPool());
  *why = "out of memory for the encoder threads";
  if (!pool || options.frameBytes == 0) return nullptr;
  const int threads = std::max(options.threads, 1);
  pool->sink_ = std::move(sink);
  // The pointer may be formed from an empty vector; it is read only after the size test below has
  // passed.
  const auto* source = reinterpret_cast<const BITMAPINFOHEADER*>(options.sourceFormat.data());
  RawLayout raw;
  if (options.sourceFormat.size() >= sizeof(BITMAPINFOHEADER) && DescribeRawFormat(*source, &raw) &&
      in->biSizeImage > 0) {
    // Converted by Submit into the slots: one pass over the frame instead of a copy and a pass.
    pool->submitDecoder_ =
        CodecRegistry::Instance().LocateDecompressor(source, options.sourceFormat.size(), in);
    // A decoder that does not begin is dropped, and conversion falls to the workers' own decoders
    // instead.
    if (pool->submitDecoder_ && pool->submitDecoder_->Begin(source, options.sourceFormat.size(), in) != kIcOk)
      pool->submitDecoder_.reset();
  }
  // Slots hold converted frames when Submit decodes, else frames as they arrive.
  const size_t slotBytes = pool->submitDecoder_ ? in->biSizeImage : options.frameBytes;
  // One frame being copied in and one written out beside those being compressed.
  pool->slots_.resize(static_cast<size_t>(threads) + 1);
  for (Slot& s : pool->slots_) {
    s.in.reset(new (std::nothrow) uint8_t[slotBytes]);
    if (!s.in) return nullptr;
    s.capacity = slotBytes;
  }
  const bool decode = !options.sourceFormat.empty() && !pool->submitDecoder_;
  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    // Every worker gets its own compressor, since one may be used by only one thread at a time.
    w->compressor = codec.CreateCompressor();
    if (!w->compressor) return nullptr;
    const CodecResult r = w->compressor->Begin(in, inSize, compress);
    if (r != kIcOk) {
      *why = r == kIcErrMemory ? "out of memory for the encoder threads"
                               : "the compressor does not take the frames' format";
      return nullptr;
    }
    if (decode) {
      w->decoder = CodecRegistry::Instance().LocateDecompressor(source, options.sourceFormat.size(), in);
      if (!w->decoder || w->decoder->Begin(source, options.sourceFormat.size(), in) != kIcOk) {
        *why = "no decompressor turns the capture format into the compressor's";
        // This worker is not in workers_ yet, so the pool's destructor would not end its
        // compressor; it has to be done here.
        w->compressor->End();
        return nullptr;
      }
      w->decodedSize = in->biSizeImage;
      w->decoded.reset(new (std::nothrow) uint8_t[w->decodedSize]);
      if (!w->decoded) {
        w->compressor->End();
        return nullptr;
      }
    }
    pool->workers_.push_back(std::move(w));
  }
  try {
    // Threads start only once all workers are complete. The raw pointers they take stay valid
    // because the pool owns both objects and joins the threads before releasing them.
    for (auto& w : pool->workers_) pool->threads_.emplace_back([p = pool.get(), w = w.get()] { p->run(w); });
  } catch (...) {
    *why = "the encoder threads cannot be started";
    pool->Finish();
    return nullptr;
  }
  why->clear();
  return pool;
}

// Finish joins the threads first; only then can no worker still be using the decoders and
// compressors closed here.
CompressorPool::~CompressorPool() {
  Finish();
  if (submitDecoder_) CloseDecompressor(submitDecoder_);
  for (auto& w : workers_) {
    if (w->decoder) CloseDecompressor(w->decoder);
    if (w->compressor) w->compressor->End();
  }
}

// Blocks while no slot is free, which limits how far the caller can run ahead of the sink. The
// submit decoder is used outside the lock, so calls must come from one thread at a time. True
// means the frame was queued, not that it was compressed or written.
bool CompressorPool::Submit(const void* data, size_t size, bool key, uint64_t tag) {
  if (data == nullptr) {
    fail("no frame to compress");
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
  bool room = true, undecodable = false;
  if (submitDecoder_) {
    // A frame the decoder cannot read is left out (its position stays empty), as on the threads.
    undecodable = submitDecoder_->Decompress(data, size, slot->in.get(), slot->capacity) != kIcOk;
    size = slot->capacity;
  } else {
    // A slot of 1000 bytes given a frame of 1500 grows to 1500 and keeps that size. If the
    // allocation fails, capacity becomes 0, so a later use allocates again.
    if (size > slot->capacity) {  // a frame larger than the format said (a compressed driver frame)
      slot->in.reset(new (std::nothrow) uint8_t[size]);
      slot->capacity = slot->in ? size : 0;
      room = slot->in != nullptr;
    }
    if (room) std::memcpy(slot->in.get(), data, size);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!room) {
      slot->state = State::kFree;
    } else {
      slot->inSize = size;
      slot->key = key;
      slot->tag = tag;
      slot->ok = false;
      slot->skipped = undecodable;
      // The index is given only to a frame that is really queued. A gap in the numbers would leave
      // the workers waiting for nextTake_ for good.
      slot->index = next_++;
      slot->state = State::kQueued;
    }
  }
  if (!room) {
    fail("out of memory for a frame of " + std::to_string(size) + " bytes");
    return false;
  }
  work_.notify_one();
  return true;
}

void CompressorPool::run(Worker* worker) {
  for (;;) {
    Slot* slot = nullptr;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] {
        // Slots are searched before stop_ is looked at, so a worker leaves only when the next
        // frame in line is not queued.
        for (Slot& s : slots_)
          if (s.state == State::kQueued && s.index == nextTake_) return slot = &s, true;
        return stop_;
      });
      if (slot == nullptr) return;
      slot->state = State::kBusy;
      ++nextTake_;
      skip = failed_;  // after a failure frames are only dropped
    }
    work_.notify_one();  // the next frame in line may be queued already: another thread takes it
    bool ok = false, skipped = slot->skipped;
    if (skipped) {
      ok = !skip;
    } else if (!skip) {
      const void* input = slot->in.get();
      size_t inputSize = slot->inSize;
      if (worker->decoder) {
        if (worker->decoder->Decompress(slot->in.get(), slot->inSize, worker->decoded.get(),
                                        worker->decodedSize) == kIcOk) {
          input = worker->decoded.get();
          inputSize = worker->decodedSize;
        } else {
          skipped = true;
        }
      }
      CompressedFrame out;
      if (skipped) {
        ok = true;
      } else if (worker->compressor->Compress(input, inputSize, slot->key, &out) == kIcOk) {
        try {
          // The compressor's buffer is valid only until its next call, and the frame may have to
          // wait for earlier ones, so it is copied. Running out of memory here leaves ok false,
          // which writeReady reports as a failed frame.
          slot->out.assign(out.data, out.data + out.size);
          ok = true;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    {
      // The slot is marked done before writeReady is called. If another thread is writing just
      // then, either its loop finds this slot or the call below does.
      std::lock_guard<std::mutex> lock(mutex_);
      slot->ok = ok;
      slot->skipped = skipped;
      slot->state = State::kDone;
    }
    writeReady();
  }
}

void CompressorPool::writeReady() {
  // Held across the sink call, so the sink runs for one frame at a time and in order. mutex_ is
  // taken only briefly inside it, leaving Submit and the other workers free to go on and letting
  // fail() lock it.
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
      // A skipped frame still gets its turn: the sink receives its tag with a null pointer and
      // size 0.
      if (!slot->ok) {
        fail("frame " + std::to_string(slot->index) + " could not be compressed");
      } else if (slot->skipped ? !sink_(slot->tag, nullptr, 0, slot->key, &why)
                               : !sink_(slot->tag, slot->out.data(), slot->out.size(), slot->key, &why)) {
        fail(why.empty() ? "frame " + std::to_string(slot->index) + " could not be written" : why);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = State::kFree;
      // Advances after a failure too; otherwise Finish would wait forever for the dropped frames.
      ++nextWrite_;
    }
    // Both Submit, waiting for a free slot, and Finish, waiting for the last frame, sleep on
    // changed_, so all are woken.
    changed_.notify_all();
  }
}

void CompressorPool::fail(std::string why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the first reason only. Callers must not hold mutex_.
    if (failed_) return;
    failed_ = true;
    why_ = std::move(why);
  }
  changed_.notify_all();
}

bool CompressorPool::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A repeated call, such as the destructor's after an explicit Finish, returns the stored
    // result.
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
