// Capture file: the AVI streams of a recorded sequence, and the ALSA sound input.
#include "capture/capture_file.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "avifile/avi_file.h"
#include "capture/alsa_quiet.h"
#include "capture/capture_driver.h"
#include "codec/compressor_pool.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kAudioLatencyUs = 200000;  // ALSA buffer: 0.2 s
constexpr int kChunksPerSecond = 20;          // sound read in 50 ms pieces
constexpr int kPendingSeconds = 2;            // sound held back until the video catches up
constexpr int kAudioWaitMs = 250;             // longest wait for sound before the stop is looked at

std::atomic<SoundReadHook> g_soundReadHook{nullptr};

// Takes the tag's bytes from the lowest up, which is the order a four-character code is read in:
// 0x47504A4D gives "MJPG". Unprintable bytes become dots, so the result can go straight into an
// error message.
std::string TagText(FOURCC tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

// Looks only at the bit depth, so it counts on ValidPcm having let through nothing but 8 and 16
// bits. 8-bit PCM is unsigned, with silence at 0x80, while 16-bit is signed, a difference Finish
// has to respect when it pads.
snd_pcm_format_t AlsaFormat(const WAVEFORMATEX& f) {
  return f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

// The derived fields must agree with the basic ones: 44100 Hz, 16-bit stereo needs nBlockAlign 4
// and nAvgBytesPerSec 176400. The sound buffers are sized from nBlockAlign while ALSA is set up
// from channels and bits, so a smaller nBlockAlign would let a read run past its buffer.
bool ValidPcm(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.nChannels == 1 || f.nChannels == 2) &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= 8000 &&
         f.nSamplesPerSec <= 48000 && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 &&
         f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

// Opens the device for capture in the format; null with *why saying ALSA's reason when it cannot.
snd_pcm_t* OpenPcm(const std::string& device, const WAVEFORMATEX& format, std::string* why = nullptr) {
  if (!ValidPcm(format)) {
    if (why != nullptr) *why = "the sound format is not one a recording writes";
    return nullptr;
  }
  const AlsaQuiet quiet;  // a device that cannot open is reported by the caller, not by ALSA on stderr
  snd_pcm_t* pcm = nullptr;
  // Opened without blocking, so that a device another program holds fails at once instead of waiting;
  // reading blocks.
  int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) {
    if (why != nullptr) *why = SoundInputOpenError(device, rc);
    return nullptr;
  }
  rc = snd_pcm_nonblock(pcm, 0);
  if (rc >= 0)
    rc = snd_pcm_set_params(pcm, AlsaFormat(format), SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                            format.nSamplesPerSec, 1, kAudioLatencyUs);
  if (rc < 0) {
    if (why != nullptr) *why = snd_strerror(rc);
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// Whether the device's card is gone (unplugged, its driver unbound): reads then fail with ENODEV, or,
// through plugins, with EIO while the state seen is still the last one; the card answers no more.
bool Disconnected(snd_pcm_t* pcm) {
  if (snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED) return true;
  snd_pcm_info_t* info = nullptr;
  snd_pcm_info_alloca(&info);
  return snd_pcm_info(pcm, info) == -ENODEV;
}

}  // namespace

bool AudioDeviceAccepts(const std::string& device, const WAVEFORMATEX& format) {
  // "default" may be a plugin only (a sound server, a loopback of the configuration): it counts when it
  // opens for capture, sound card or not.
  snd_pcm_t* pcm = OpenPcm(device, format);
  if (pcm == nullptr) return false;
  snd_pcm_close(pcm);
  return true;
}

std::vector<WAVEFORMATEX> UsualPcmFormats() {
  std::vector<WAVEFORMATEX> list;
  for (DWORD rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u})
    for (WORD bits : {8, 16})
      for (WORD channels : {1, 2}) {
        WAVEFORMATEX f{};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = channels;
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = bits;
        f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        f.nAvgBytesPerSec = rate * f.nBlockAlign;
        list.push_back(f);
      }
  return list;
}

std::vector<WAVEFORMATEX> AcceptedPcmFormats(const std::string& device) {
  std::vector<WAVEFORMATEX> list;
  for (const WAVEFORMATEX& f : UsualPcmFormats())
    if (AudioDeviceAccepts(device, f)) list.push_back(f);
  return list;
}

std::string DefaultAudioDevice() {
  const char* env = std::getenv("TESSARON_ALSA_DEVICE");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("default");
}

struct CaptureFileSession::Impl {
  CaptureFileOptions options;
  std::mutex fileMutex;  // every AVI call
  PAVIFILE file = nullptr;
  PAVISTREAM video = nullptr;       // the file's video stream
  PAVISTREAM compressed = nullptr;  // the compressing stream over it, when compressing
  PAVISTREAM audio = nullptr;
  // Set as soon as AVIFileInit has run, so that Finish balances it with exactly one AVIFileExit
  // however far opening got.
  bool libraryOpen = false;

  // Compression: driver frames decoded to 24-bit first.
  std::unique_ptr<Decompressor> decoder;
  std::unique_ptr<uint8_t[]> decoded;
  size_t decodedSize = 0;
  std::unique_ptr<CompressorPool> pool;  // the encoder threads, when used

  // Sound.
  snd_pcm_t* pcm = nullptr;
  // Joinable from StartAudio until Finish joins it, which is also how both of them tell whether it
  // was started.
  std::thread audioThread;
  std::atomic<bool> audioStop{false};
  std::unique_ptr<uint8_t[]> chunk;  // one read
  size_t chunkFrames = 0;
  std::unique_ptr<uint8_t[]> pending;  // read but not yet written
  size_t pendingCapacity = 0;          // in sample frames
  size_t pendingFrames = 0;
  uint64_t audioWritten = 0;  // sample frames in the file
  std::atomic<bool> audioFailed{false};

  // The video stream's exact frame period, videoScale / videoRate seconds (1/30 rather than 33333 us).
  uint32_t videoScale = 33333, videoRate = 1000000;
  // Sample frames of sound as long as that many video frames (rounded down).
  uint64_t soundFramesFor(uint64_t frames) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(frames) * videoScale *
                                 options.audioFormat.nSamplesPerSec / videoRate);
  }

  bool finished = false;
  bool finishResult = false;
  bool discard = true;  // until Open succeeds: a failed start removes the new file

  // Uncompressed RGB frames the driver gives top-down are stored bottom-up (the form players read
  // right): their rows reversed into this buffer.
  std::unique_ptr<uint8_t[]> flipped;
  size_t flipStride = 0, flipRows = 0;

  mutable std::mutex detailMutex;
  std::string failureDetail;  // the first write failure's reason

  // Keeps the AVI layer's reason for the failure that just happened (the first one only).
  void noteFailure(uint64_t framesKept) {
    // Callers may already hold fileMutex, so the order is fileMutex first, then detailMutex. Code
    // holding detailMutex must not go on to take fileMutex, or two threads could deadlock.
    std::lock_guard<std::mutex> lock(detailMutex);
    if (!failureDetail.empty()) return;
    failureDetail = AVIFileLastErrorDetail();
    if (failureDetail.empty()) failureDetail = options.path + ": the file could not be written";
    failureDetail += " (" + std::to_string(framesKept) + (framesKept == 1 ? " frame kept)" : " frames kept)");
  }

  // Keeps why the sound input stopped (the first failure only): "sound input hw:1,0 was disconnected
  // after 52920 samples" when its card is gone, else with ALSA's reason.
  void noteSoundLost(int code, uint64_t samples, bool disconnected) {
    std::lock_guard<std::mutex> lock(detailMutex);
    if (!failureDetail.empty()) return;
    const std::string after = " after " + std::to_string(samples) + (samples == 1 ? " sample" : " samples");
    if (disconnected || code == -ENODEV)
      failureDetail = "sound input " + options.audioDevice + " was disconnected" + after;
    else
      failureDetail =
          "sound input " + options.audioDevice + " stopped delivering" + after + ": " + snd_strerror(code);
  }
};

std::string CaptureFileSession::failureDetail() const {
  std::lock_guard<std::mutex> lock(impl_->detailMutex);
  return impl_->failureDetail;
}

CaptureFileSession::CaptureFileSession() : impl_(std::make_unique<Impl>()) {}

// Also the clean-up path of a failed Open: the half-built session is destroyed with discard still
// true, so Finish releases whatever exists and discards the file.
CaptureFileSession::~CaptureFileSession() { Finish(); }

// A fixed 10 while the sound input is open, and 0 without sound or once Finish has closed it.
int CaptureFileSession::audioBuffers() const { return impl_->pcm != nullptr ? kChunksPerSecond / 2 : 0; }

std::unique_ptr<CaptureFileSession> CaptureFileSession::Open(const CaptureFileOptions& options, int* error,
                                                             std::string* detail) {
  // The reason is collected locally because OpenSession fills it in ahead of each stage; the
  // caller's string is touched only on failure.
  std::string why;
  std::unique_ptr<CaptureFileSession> session = OpenSession(options, error, &why);
  if (!session && detail != nullptr) *detail = why;
  return session;
}

std::unique_ptr<CaptureFileSession> CaptureFileSession::OpenSession(const CaptureFileOptions& options,
                                                                    int* error, std::string* why) {
  std::unique_ptr<CaptureFileSession> session(new (std::nothrow) CaptureFileSession());
  *error = IDS_CAP_FILE_OPEN_ERROR;
  *why = options.path + ": the capture format cannot be recorded";
  if (!session || options.videoFormat.size() < sizeof(BITMAPINFOHEADER) || options.periodUs == 0)
    return nullptr;
  Impl& s = *session->impl_;
  s.options = options;
  BITMAPINFOHEADER format;
  std::memcpy(&format, options.videoFormat.data(), sizeof(format));
  const LONG width = format.biWidth;
  const LONG height = DibAbsHeight(format.biHeight);

  AVIFileInit();
  s.libraryOpen = true;
  if (AVIFileOpenA(&s.file, options.path.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr) !=
      AVIERR_OK) {
    s.file = nullptr;
    *why = AVIFileLastErrorDetail();
    return nullptr;
  }
  if (options.preallocate != 0 && AVIFilePreallocate(s.file, options.preallocate) != AVIERR_OK) {
    *why = AVIFileLastErrorDetail();
    return nullptr;
  }
  *why = options.path + ": the video stream cannot be created";

  AVISTREAMINFO info{};
  info.fccType = streamtypeVIDEO;
  if (options.compressor != 0) {
    info.fccHandler = options.compressor;
  } else if (format.biCompression != BI_RGB && format.biCompression != BI_BITFIELDS) {
    info.fccHandler = format.biCompression;
  }
  info.dwScale = options.periodUs;
  info.dwRate = 1000000;
  if (options.periodNumerator != 0 && options.periodDenominator != 0) {
    const double us = 1e6 * options.periodNumerator / options.periodDenominator;
    if (std::abs(us - options.periodUs) <= 1.0 + options.periodUs / 1000.0) {  // the same period
      info.dwScale = options.periodNumerator;
      info.dwRate = options.periodDenominator;
    }
  }
  info.dwQuality = 0xFFFFFFFF;
  info.dwSuggestedBufferSize = format.biSizeImage;
  info.rcFrame = RECT{0, 0, width, height};
  std::strncpy(info.szName, "Video", sizeof(info.szName) - 1);
  if (AVIFileCreateStreamA(s.file, &s.video, &info) != AVIERR_OK) return nullptr;
  s.videoScale = info.dwScale;
  s.videoRate = info.dwRate;

  if (options.compressor != 0) {
    *error = IDS_CAP_COMPRESSOR_ERROR;
    *why = "the compressor '" + TagText(options.compressor) + "' cannot compress the capture format";
    const BITMAPINFOHEADER in24 = DibHeader24(width, height);
    AVICOMPRESSOPTIONS co{};
    co.fccType = ICTYPE_VIDEO;
    co.fccHandler = options.compressor;
    co.dwKeyFrameEvery = static_cast<DWORD>(std::max(options.compress.keyFrameEvery, 0));
    co.dwQuality = static_cast<DWORD>(options.compress.quality < 0 ? 0xFFFFFFFFu : options.compress.quality);
    co.dwBytesPerSecond = options.compress.bytesPerSecond;
    co.dwFlags =
        AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | (co.dwBytesPerSecond ? AVICOMPRESSF_DATARATE : 0);
    if (AVIMakeCompressedStream(&s.compressed, s.video, &co, nullptr) != AVIERR_OK) {
      s.compressed = nullptr;
      return nullptr;
    }
    if (AVIStreamSetFormat(s.compressed, 0, &in24, sizeof(in24)) != AVIERR_OK) return nullptr;
    s.decoder = CodecRegistry::Instance().LocateDecompressor(
        reinterpret_cast<const BITMAPINFOHEADER*>(options.videoFormat.data()), options.videoFormat.size(),
        &in24);
    if (!s.decoder || s.decoder->Begin(reinterpret_cast<const BITMAPINFOHEADER*>(options.videoFormat.data()),
                                       options.videoFormat.size(), &in24) != kIcOk)
      return nullptr;
    s.decodedSize = in24.biSizeImage;
    s.decoded.reset(new (std::nothrow) uint8_t[s.decodedSize]);
    if (!s.decoded) return nullptr;
    // The options as the compressing stream gives them to its compressor: the frames come out the same.
    CompressOptions compress;
    compress.quality = co.dwQuality > 10000 ? -1 : static_cast<int32_t>(co.dwQuality);
    compress.keyFrameEvery =
        (co.dwFlags & AVICOMPRESSF_KEYFRAMES) ? static_cast<int32_t>(co.dwKeyFrameEvery) : 1;
    compress.bytesPerSecond = (co.dwFlags & AVICOMPRESSF_DATARATE) ? co.dwBytesPerSecond : 0;
    compress.rate = info.dwRate;
    compress.scale = info.dwScale;
    session->startPool(in24, compress);
  } else {
    *error = IDS_CAP_FILE_OPEN_ERROR;
    std::vector<uint8_t> stored = options.videoFormat;
    if (format.biHeight < 0 && (format.biCompression == BI_RGB || format.biCompression == BI_BITFIELDS) &&
        format.biBitCount >= 8) {
      // A negative height (top-down rows) is shown upside down by many players: bottom-up instead.
      s.flipStride = DibStride(width, format.biBitCount);
      s.flipRows = static_cast<size_t>(height);
      s.flipped.reset(new (std::nothrow) uint8_t[s.flipStride * s.flipRows]);
      if (!s.flipped) return nullptr;
      BITMAPINFOHEADER bottomUp = format;
      bottomUp.biHeight = height;
      std::memcpy(stored.data(), &bottomUp, sizeof(bottomUp));
    }
    if (AVIStreamSetFormat(s.video, 0, stored.data(), static_cast<LONG>(stored.size())) != AVIERR_OK)
      return nullptr;
  }

  if (options.audio) {
    *error = IDS_CAP_AUDIO_OPEN_ERROR;
    const WAVEFORMATEX& wf = options.audioFormat;
    const std::string what = std::to_string(wf.nSamplesPerSec) + " Hz, " + std::to_string(wf.wBitsPerSample) +
                             "-bit, " + std::to_string(wf.nChannels) +
                             (wf.nChannels == 1 ? " channel" : " channels");
    std::string reason;
    s.pcm = OpenPcm(options.audioDevice, wf, &reason);
    if (s.pcm == nullptr) {
      int card = -1;
      if (options.audioDevice == "default" && (snd_card_next(&card) != 0 || card < 0) &&
          reason.find("cannot be opened") != std::string::npos)
        *why = "there is no sound card to record from ('default': " + reason.substr(reason.rfind(": ") + 2) +
               ")";
      else if (reason.rfind("the sound input", 0) == 0)
        *why = reason;
      else
        *why = "the sound input '" + options.audioDevice + "' cannot record " + what + ": " + reason;
      return nullptr;
    }
    s.chunkFrames = std::max<size_t>(wf.nSamplesPerSec / kChunksPerSecond, 1);
    s.chunk.reset(new (std::nothrow) uint8_t[s.chunkFrames * wf.nBlockAlign]);
    s.pendingCapacity = static_cast<size_t>(wf.nSamplesPerSec) * kPendingSeconds;
    s.pending.reset(new (std::nothrow) uint8_t[s.pendingCapacity * wf.nBlockAlign]);
    if (!s.chunk || !s.pending) return nullptr;
    AVISTREAMINFO ainfo{};
    ainfo.fccType = streamtypeAUDIO;
    ainfo.dwScale = wf.nBlockAlign;
    ainfo.dwRate = wf.nAvgBytesPerSec;
    ainfo.dwSampleSize = wf.nBlockAlign;
    ainfo.dwQuality = 0xFFFFFFFF;
    ainfo.dwSuggestedBufferSize = static_cast<DWORD>(s.chunkFrames * wf.nBlockAlign);
    std::strncpy(ainfo.szName, "Audio", sizeof(ainfo.szName) - 1);
    if (AVIFileCreateStreamA(s.file, &s.audio, &ainfo) != AVIERR_OK) {
      s.audio = nullptr;
      return nullptr;
    }
    if (AVIStreamSetFormat(s.audio, 0, &wf, sizeof(WAVEFORMATEX)) != AVIERR_OK) return nullptr;
  }
  *error = 0;
  why->clear();
  s.discard = false;
  return session;
}

void CaptureFileSession::StartAudio() {
  Impl& s = *impl_;
  if (s.pcm == nullptr || s.audioThread.joinable()) return;
  s.audioStop = false;
  s.audioThread = std::thread([this] {
    const AlsaQuiet quiet;
    Impl& a = *impl_;
    const WAVEFORMATEX& wf = a.options.audioFormat;
    const size_t block = wf.nBlockAlign;
    const auto start = Clock::now();
    uint64_t accounted = 0;  // sample frames read, and those overruns lost
    auto dueNow = [&] {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      return static_cast<uint64_t>(elapsed) * wf.nSamplesPerSec / 1000000;
    };
    // Appends sound (silence for data == nullptr) to what waits for the video; false after a write
    // failure.
    auto hold = [&](const uint8_t* data, size_t frames) {
      size_t offset = 0;
      while (frames > 0) {
        const size_t room = a.pendingCapacity - a.pendingFrames;
        if (room == 0) {
          // The video is far behind: write the oldest sound now rather than lose it.
          LONG written = 0;
          if (AVIStreamWrite(a.audio, static_cast<LONG>(a.audioWritten), static_cast<LONG>(a.pendingFrames),
                             a.pending.get(), static_cast<LONG>(a.pendingFrames * block), 0, &written,
                             nullptr) != AVIERR_OK) {
            a.noteFailure(framesWritten_.load());
            a.audioFailed = true;
            failed_ = true;
            return false;
          }
          a.audioWritten += a.pendingFrames;
          waveSamples_ = a.audioWritten;
          a.pendingFrames = 0;
          continue;
        }
        const size_t take = std::min(room, frames);
        uint8_t* to = a.pending.get() + a.pendingFrames * block;
        if (data != nullptr)
          std::memcpy(to, data + offset * block, take * block);
        else
          std::memset(to, wf.wBitsPerSample == 8 ? 0x80 : 0, take * block);
        a.pendingFrames += take;
        offset += take;
        frames -= take;
      }
      return true;
    };
    uint64_t framesRead = 0;  // of those, read
    snd_pcm_start(a.pcm);
    while (!a.audioStop.load()) {
      // Devices that deliver faster than real time (the null device) are read at the real rate.
      if (accounted >= dueNow() + a.chunkFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // A bounded wait, so that a device that stalls holds neither the thread nor Finish.
      const int ready = snd_pcm_wait(a.pcm, kAudioWaitMs);
      if (ready == 0) continue;
      SoundReadHook hook = g_soundReadHook.load();
      snd_pcm_sframes_t n = ready < 0         ? ready
                            : hook != nullptr ? hook(a.pcm, a.chunk.get(), a.chunkFrames)
                                              : snd_pcm_readi(a.pcm, a.chunk.get(), a.chunkFrames);
      if (n == -EAGAIN) continue;
      uint64_t lost = 0;
      if (n == -EPIPE && snd_pcm_recover(a.pcm, static_cast<int>(n), 1) >= 0) {
        // An overrun: the input filled its buffer before it was read, and restarting it drops what it
        // held. Everything due by now and not read is lost: it becomes silence in its place, so that
        // the sound after it keeps its time beside the video (as a frame the camera skipped becomes an
        // empty frame). Counted, so that the recording can say so.
        const uint64_t due = dueNow();
        lost = due > accounted ? due - accounted : 0;
        soundOverruns_.fetch_add(1);
        soundDropped_.fetch_add(lost);
        n = 0;
      } else if (n < 0) {
        n = snd_pcm_recover(a.pcm, static_cast<int>(n), 1) < 0 ? n : 0;
      }
      if (n < 0) {
        a.noteSoundLost(static_cast<int>(n), framesRead, Disconnected(a.pcm));
        soundLost_ = true;
        a.audioFailed = true;
        break;
      }
      framesRead += static_cast<uint64_t>(n);
      accounted += lost + static_cast<uint64_t>(n);
      std::lock_guard<std::mutex> lock(a.fileMutex);
      if (!hold(nullptr, static_cast<size_t>(lost)) || !hold(a.chunk.get(), static_cast<size_t>(n))) break;
      // Sound up to the end of the frames written so far.
      const uint64_t allowed = a.soundFramesFor(framesWritten_.load());
      if (allowed > a.audioWritten && a.pendingFrames > 0) {
        const size_t count =
            static_cast<size_t>(std::min<uint64_t>(allowed - a.audioWritten, a.pendingFrames));
        if (AVIStreamWrite(a.audio, static_cast<LONG>(a.audioWritten), static_cast<LONG>(count),
                           a.pending.get(), static_cast<LONG>(count * block), 0, nullptr,
                           nullptr) != AVIERR_OK) {
          a.noteFailure(framesWritten_.load());
          a.audioFailed = true;
          failed_ = true;
          break;
        }
        a.audioWritten += count;
        waveSamples_ = a.audioWritten;
        std::memmove(a.pending.get(), a.pending.get() + count * block, (a.pendingFrames - count) * block);
        a.pendingFrames -= count;
      }
    }
    snd_pcm_drop(a.pcm);
  });
}

void SetSoundReadHookForTests(SoundReadHook hook) { g_soundReadHook = hook; }

int CaptureFileSession::encoderThreads() const { return impl_->pool ? impl_->pool->threads() : 0; }

void CaptureFileSession::startPool(const BITMAPINFOHEADER& in24, const CompressOptions& compress) {
  Impl& s = *impl_;
  const Codec* codec = CodecRegistry::Instance().Find(s.options.compressor);
  const int threads = EncoderThreadsFor(s.options.encoderThreads);
  // Frames can be spread over threads only if none depends on an earlier one. With fewer than two
  // threads a pool gains nothing, so WriteVideo compresses instead.
  if (codec == nullptr || threads < 2 || !CodecFramesStandAlone(codec->Info().handler)) return;
  BITMAPINFOHEADER driver;
  std::memcpy(&driver, s.options.videoFormat.data(), sizeof(driver));
  CompressorPoolOptions pool;
  pool.threads = threads;
  // The larger of the size the driver states and the size computed from the format, because one of
  // them may not cover the real frame; at least 1 so that the slots are never empty.
  pool.frameBytes = std::max<size_t>({driver.biSizeImage, FormatFrameSize(driver), 1});
  pool.sourceFormat = s.options.videoFormat;
  std::string why;
  // Runs on the encoder threads, one frame at a time in frame order.
  s.pool = CompressorPool::Start(
      *codec, &in24, sizeof(in24), compress, pool,
      [this](uint64_t pos, const uint8_t* data, size_t size, bool, std::string* failure) {
        Impl& w = *impl_;
        // framesWritten_ is not advanced here. The next readable frame is written at its own
        // position, which accounts for the gap.
        if (data == nullptr) return true;  // not decodable: left out, its position becomes empty
        std::lock_guard<std::mutex> lock(w.fileMutex);
        // The data is already compressed, so it goes to the file's video stream directly; the
        // compressing stream would compress it again.
        if (AVIStreamWrite(w.video, static_cast<LONG>(pos), 1, data, static_cast<LONG>(size), 0, nullptr,
                           nullptr) != AVIERR_OK) {
          w.noteFailure(framesWritten_.load());
          *failure = AVIFileLastErrorDetail();
          failed_ = true;
          return false;
        }
        framesWritten_ = pos + 1;
        return true;
      },
      &why);
  // Without the threads (short of memory) WriteVideo compresses the frames itself.
}

bool CaptureFileSession::WriteVideo(const CaptureFrame& frame, uint64_t pos) {
  Impl& s = *impl_;
  if (failed_.load() || pos > 0x7FFFFFFF) return false;
  if (s.pool) {
    if (s.pool->Submit(frame.data, frame.bytesUsed, false, pos)) return true;
    {
      std::lock_guard<std::mutex> lock(s.detailMutex);
      if (s.failureDetail.empty())
        s.failureDetail = s.options.path + ": " + s.pool->failureDetail() + " (" +
                          std::to_string(framesWritten_.load()) + " frames kept)";
    }
    failed_ = true;
    return false;
  }
  if (s.compressed != nullptr) {
    // A frame the decoder cannot read is left out (its position becomes an empty frame).
    if (s.decoder->Decompress(frame.data, frame.bytesUsed, s.decoded.get(), s.decodedSize) != kIcOk)
      return true;
    std::lock_guard<std::mutex> lock(s.fileMutex);
    // The compressing stream appends: positions left out before this one are written empty first.
    if (pos > framesWritten_.load() && AVIStreamWrite(s.video, static_cast<LONG>(pos - 1), 1, nullptr, 0, 0,
                                                      nullptr, nullptr) != AVIERR_OK) {
      s.noteFailure(framesWritten_.load());
      failed_ = true;
      return false;
    }
    if (AVIStreamWrite(s.compressed, static_cast<LONG>(pos), 1, s.decoded.get(),
                       static_cast<LONG>(s.decodedSize), 0, nullptr, nullptr) != AVIERR_OK) {
      s.noteFailure(framesWritten_.load());
      failed_ = true;
      return false;
    }
  } else {
    const uint8_t* data = frame.data;
    size_t bytes = frame.bytesUsed;
    if (s.flipped) {
      const size_t whole = s.flipStride * s.flipRows;
      if (bytes < whole) return true;  // a short frame: left out, its position becomes empty
      for (size_t y = 0; y < s.flipRows; ++y)
        std::memcpy(s.flipped.get() + (s.flipRows - 1 - y) * s.flipStride, data + y * s.flipStride,
                    s.flipStride);
      data = s.flipped.get();
      bytes = whole;
    }
    std::lock_guard<std::mutex> lock(s.fileMutex);
    if (AVIStreamWrite(s.video, static_cast<LONG>(pos), 1, data, static_cast<LONG>(bytes),
                       frame.keyFrame ? AVIIF_KEYFRAME : 0, nullptr, nullptr) != AVIERR_OK) {
      s.noteFailure(framesWritten_.load());
      failed_ = true;
      return false;
    }
  }
  framesWritten_ = pos + 1;
  return true;
}

bool CaptureFileSession::Finish() {
  Impl& s = *impl_;
  if (s.finished) return s.finishResult;
  s.finished = true;
  if (s.pool) {
    s.pool->Finish();  // every frame handed over is written (or dropped after a failure)
    s.pool.reset();
  }
  if (s.audioThread.joinable()) {
    s.audioStop = true;
    s.audioThread.join();
  }
  bool ok = !failed_.load();
  if (s.audio != nullptr && !failed_.load()) {
    // The sound ends with the last frame: what is held back is written up to there, and silence fills
    // what the device did not deliver.
    const WAVEFORMATEX& wf = s.options.audioFormat;
    const size_t block = wf.nBlockAlign;
    const uint64_t target = s.soundFramesFor(framesWritten_.load());
    if (target > s.audioWritten && s.pendingFrames > 0) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(target - s.audioWritten, s.pendingFrames));
      if (AVIStreamWrite(s.audio, static_cast<LONG>(s.audioWritten), static_cast<LONG>(count),
                         s.pending.get(), static_cast<LONG>(count * block), 0, nullptr,
                         nullptr) == AVIERR_OK) {
        s.audioWritten += count;
      } else {
        s.noteFailure(framesWritten_.load());
        ok = false;
      }
    }
    std::memset(s.chunk.get(), wf.wBitsPerSample == 8 ? 0x80 : 0, s.chunkFrames * block);
    while (ok && target > s.audioWritten) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(target - s.audioWritten, s.chunkFrames));
      if (AVIStreamWrite(s.audio, static_cast<LONG>(s.audioWritten), static_cast<LONG>(count), s.chunk.get(),
                         static_cast<LONG>(count * block), 0, nullptr, nullptr) != AVIERR_OK) {
        s.noteFailure(framesWritten_.load());
        ok = false;
        break;
      }
      s.audioWritten += count;
    }
    waveSamples_ = s.audioWritten;
  }
  if (s.pcm != nullptr) {
    const AlsaQuiet quiet;
    snd_pcm_close(s.pcm);
    s.pcm = nullptr;
  }
  if (s.decoder) CloseDecompressor(s.decoder);
  if (s.compressed != nullptr) AVIStreamRelease(s.compressed);
  if (s.audio != nullptr) AVIStreamRelease(s.audio);
  if (s.video != nullptr) AVIStreamRelease(s.video);
  s.compressed = s.audio = s.video = nullptr;
  if (s.file != nullptr) {
    if (s.discard) {
      AVIFileDiscard(s.file);
    } else if (AVIFileClose(s.file) != AVIERR_OK) {
      s.noteFailure(framesWritten_.load());
      ok = false;
    }
    s.file = nullptr;
  }
  if (s.libraryOpen) AVIFileExit();
  s.libraryOpen = false;
  s.finishResult = ok && !s.audioFailed.load();
  return s.finishResult;
}

}  // namespace tessaron
