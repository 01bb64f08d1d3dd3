// Recording of a capture window's sequence to its capture file: one AVI video stream (the driver's
// frames as they come, or decoded to 24-bit and compressed with the chosen compressor) and, when asked,
// one PCM sound stream recorded from ALSA, interleaved in the order the data arrives.
//
// The sound is kept in step with the video: sound is written only up to the end of the frames written
// so far (the rest waits in a buffer made at the start), and finishing the file pads or cuts the last
// sound block so that both streams last equally long.
//
// Threads: Open and Finish on the host's thread (or the streaming thread when a sequence ends by
// itself); WriteVideo on the streaming thread; the sound has a thread of its own; with encoder threads
// (see encoderThreads) WriteVideo only copies the driver's frame, the encoder threads decode and
// compress it and write the frames in their order, and Finish waits for them. WriteVideo then waits
// while every encoder slot is busy, as it would for its own compression. Every AVI call is made under
// one lock. Nothing is allocated per frame.
//
// Positions the driver skipped, and frames the decoder cannot read, become empty frames (compressed or
// not), so that the video keeps its timing and stays in step with the sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/cap_types.h"
#include "codec/codec.h"

namespace tessaron {

struct CaptureFrame;

struct CaptureFileOptions {
  std::string path;
  uint64_t preallocate = 0;          // bytes to reserve on disk (WM_CAP_FILE_ALLOCATE)
  std::vector<uint8_t> videoFormat;  // the driver's format block
  uint32_t periodUs = 33333;         // frame period of the stream
  // The same period as the device gives it, seconds per frame (1/30, 1001/30000), 0/0 when it does not
  // say: the stream's rate is then exactly the device's (30/1, not 1000000/33333).
  uint32_t periodNumerator = 0, periodDenominator = 0;
  FOURCC compressor = 0;  // 0: the driver's frames as they are
  CompressOptions compress;
  bool audio = false;
  WAVEFORMATEX audioFormat{};
  std::string audioDevice;  // ALSA device name
  // Threads that decode and compress the frames when the compressor compresses every frame on its own
  // (MJPG): 0 one per CPU the process may run on (at most 4), 1 none (WriteVideo does both).
  int encoderThreads = 0;
};

class CaptureFileSession {
 public:
  ~CaptureFileSession();
  CaptureFileSession(const CaptureFileSession&) = delete;
  CaptureFileSession& operator=(const CaptureFileSession&) = delete;

  // Creates the file with its streams and opens the sound input. Null on failure, with *error set to
  // IDS_CAP_FILE_OPEN_ERROR, IDS_CAP_AUDIO_OPEN_ERROR or IDS_CAP_COMPRESSOR_ERROR and *detail (when
  // given) to the reason; the new file is then removed again and an old file of that name is left as
  // it was (the new file takes its place only with its first frame).
  static std::unique_ptr<CaptureFileSession> Open(const CaptureFileOptions& options, int* error,
                                                  std::string* detail = nullptr);

  // Starts the sound thread (when there is sound).
  void StartAudio();
  // Stores a frame at position pos (frames since the start; skipped positions become empty frames).
  // False when writing failed (the file stays valid up to the frames before); with encoder threads the
  // failure of a frame shows at a later call or at Finish.
  bool WriteVideo(const CaptureFrame& frame, uint64_t pos);
  // Ends the sound, writes the indexes and headers and closes the file. True when the file is complete.
  // Later calls return the first result.
  bool Finish();

  uint64_t framesWritten() const { return framesWritten_.load(); }  // positions written (incl. gaps)
  int encoderThreads() const;  // threads compressing the frames, 0 when WriteVideo does it
  uint64_t waveSamples() const { return waveSamples_.load(); }
  // Sound overruns (the input's buffer filled before it was read: ALSA's xruns) and the sample frames
  // they lost, written as silence in their place (part of waveSamples).
  uint32_t soundOverruns() const { return soundOverruns_.load(); }
  uint64_t soundDropped() const { return soundDropped_.load(); }
  bool failed() const { return failed_.load(); }
  // The sound input stopped delivering (unplugged, its card removed): the sound thread has ended and
  // failureDetail says why ("sound input hw:1,0 was disconnected after 52920 samples"). The file is
  // still written; its sound is silent from there on, up to the end of the video.
  bool soundLost() const { return soundLost_.load(); }
  // Why writing failed, with the file's name and the frames kept ("out/x.avi: No space left on device
  // (22 frames kept)"); "" while nothing failed.
  std::string failureDetail() const;
  int audioBuffers() const;

 private:
  CaptureFileSession();
  static std::unique_ptr<CaptureFileSession> OpenSession(const CaptureFileOptions& options, int* error,
                                                         std::string* why);
  // Starts the encoder threads over the compressing stream's format, when they are to be used.
  void startPool(const BITMAPINFOHEADER& in24, const CompressOptions& compress);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> framesWritten_{0};
  std::atomic<uint64_t> waveSamples_{0};
  std::atomic<uint32_t> soundOverruns_{0};
  std::atomic<uint64_t> soundDropped_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> soundLost_{false};
};

// Whether a PCM format can be recorded from the device (opens and closes it; a device another program
// holds, or one that does not open, accepts nothing).
bool AudioDeviceAccepts(const std::string& device, const WAVEFORMATEX& format);
// The usual PCM formats, the ones a sound input is offered in: 8000, 11025, 16000, 22050, 32000, 44100
// and 48000 samples a second; 8 and 16 bits; mono and stereo; in that order (rate, bits, channels).
std::vector<WAVEFORMATEX> UsualPcmFormats();
// Those of the usual formats the device accepts, in the same order.
std::vector<WAVEFORMATEX> AcceptedPcmFormats(const std::string& device);
// Why the device did not open for capture (ALSA's error code): "the sound input 'x' cannot be opened
// for recording: <ALSA's reason>".
std::string SoundInputOpenError(const std::string& name, int code);
// Tests: reads the sound thread's sound instead of snd_pcm_readi (same arguments and results; -EPIPE is
// an overrun). nullptr: ALSA's.
using SoundReadHook = long (*)(void* pcm, void* buffer, unsigned long frames);
void SetSoundReadHookForTests(SoundReadHook hook);
// The ALSA device: TESSARON_ALSA_DEVICE when set and not empty, else "default".
std::string DefaultAudioDevice();

}  // namespace tessaron
