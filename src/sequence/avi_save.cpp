/*
 * Builds an AVI file from single images, either through a compressing stream on the caller's
 * thread or through a pool of encoder threads that writes finished data straight into the plain
 * stream. Init opens the file and creates the plain stream; ShowCompressionDlg then settles the
 * options, lays the compressing stream over it, marks the writer open and tries to start the pool.
 * Add takes its position from m_nFrameCount on both paths, and Repeat moves the same counter on.
 * SetCompression, SetFps and SetSpeed belong before Init, which takes up their values. Close
 * drains the pool, adds trailing empty frames and leaves the rest to ReleaseFile, which also
 * cleans up after a failed Init.
 */
#include "sequence/avi_save.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "codec/codec.h"
#include "codec/compressor_pool.h"
#include "image/image_class.h"
#include "sequence/avi_file_filter.h"
#include "tessaron/host_services.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

constexpr const char* kGeneralError = "Tessaron (SaveAVI) - General error";

// Indexed by number minus 300, so the order is fixed: 307 reads entry 7. A new text goes at the
// end, together with a higher upper bound in ErrorText.
constexpr const char* kErrorTexts[] = {
    "Tessaron (SaveAVI) - Call AVISaveInit first",                                                      // 300
    "Tessaron (SaveAVI) - Image has no memory",                                                         // 301
    "Tessaron (SaveAVI) - Problem in saving frame",                                                     // 302
    "Tessaron (SaveAVI) - File can not be created",                                                     // 303
    "Tessaron (SaveAVI) - Stream can not be created",                                                   // 304
    "Tessaron (SaveAVI) - Compressor problem",                                                          // 305
    "Tessaron (SaveAVI) - Can't set format",                                                            // 306
    "Tessaron (SaveAVI) - No file was chosen by user",                                                  // 307
    "Tessaron (SaveAVI) - Invalid FCC (must be exactly 4 characters long).",                            // 308
    "Tessaron (SaveAVI) - No Compressor that can handle this fcc-format is installed on this system.",  // 309
    "Tessaron (SaveAVI) - Out of memory.",                                                              // 310
    "Tessaron (SaveAVI) - Tried to compress an unsupported data type.",                                 // 311
    "Tessaron (SaveAVI) - Tried to compress using an unsupported codec.",                               // 312
    "Tessaron (SaveAVI) - Call AVISaveMovieInit first",                                                 // 313
    "Tessaron (SaveAVI) - Could not set AVI-File",                                                      // 314
    "Tessaron (SaveAVI) - Could not allocate memory for AVI-File",                                      // 315
    "Tessaron (SaveAVI) - Could not show compression dialog",                                           // 316
    "Tessaron (SaveAVI) - Could not get avi setup",                                                     // 317
    "Tessaron (SaveAVI) - Could not set avi setup",                                                     // 318
    "Tessaron (SaveAVI) - Could not start streaming",                                                   // 319
    "Tessaron (SaveAVI) - Could not stop streaming",                                                    // 320
};

// The most empty frames one Repeat writes (the writer's own limit for a gap).
constexpr int64_t kMaxRepeats = 1 << 20;

// The chooser's record: what the user picked (the fields a compressor chooser fills).
struct COMPVARS {
  LONG cbSize;
  DWORD dwFlags;
  DWORD fccType;
  DWORD fccHandler;
  LONG lKey;       // key-frame interval
  LONG lDataRate;  // kilobytes per second
  LONG lQ;         // quality 0..10000
};

// The compressor chooser: lists the compressors of the registry that accept the input format, with
// quality, key-frame interval and data rate. The record is left as it was when the user cancels.
BOOL ChooseCompressor(HostServices* services, const BITMAPINFOHEADER* input, COMPVARS* vars,
                      const char* title) {
  if (vars->fccType == 0) vars->fccType = ICTYPE_VIDEO;
  if (!services || !input) return FALSE;
  // The format is the header plus a colour table of 4 bytes per entry. With a 40-byte header and
  // biClrUsed 256 that is 40 + 1024 = 1064 bytes.
  const size_t inputSize = sizeof(BITMAPINFOHEADER) + 4 * static_cast<size_t>(input->biClrUsed);
  const std::vector<CodecInfo> codecs = CodecRegistry::Instance().EnumerateCompressors(input, inputSize);
  if (codecs.empty()) return FALSE;

  DialogRequest request;
  request.id = "codec-choose";
  request.title = title;
  DialogField codec;
  codec.id = "codec";
  codec.label = "Compressor";
  codec.kind = DialogField::Kind::Choice;
  codec.value = 0;
  // The choice value is an index into codecs, so the list must keep the order of that vector until
  // the answer is read below. The entry that matches the record's handler is preselected; without
  // a match the first one stays selected.
  for (size_t i = 0; i < codecs.size(); ++i) {
    codec.choices.push_back(codecs[i].description.empty() ? codecs[i].name : codecs[i].description);
    if (codecs[i].handler == vars->fccHandler) codec.value = static_cast<int64_t>(i);
  }
  request.fields.push_back(codec);
  auto integer = [](const char* id, const char* label, int64_t minimum, int64_t maximum, int64_t value) {
    DialogField f;
    f.id = id;
    f.label = label;
    f.kind = DialogField::Kind::Integer;
    f.minimum = minimum;
    f.maximum = maximum;
    f.value = value;
    return f;
  };
  // Values of 0 or less in the record count as unset and are replaced by defaults: quality 10000,
  // a key frame at every frame, 300 KB/s.
  request.fields.push_back(
      integer("quality", "Compression quality", 0, 10000, vars->lQ > 0 ? vars->lQ : 10000));
  request.fields.push_back(
      integer("keyframe", "Key frame every (frames)", 0, 100000, vars->lKey > 0 ? vars->lKey : 1));
  request.fields.push_back(
      integer("datarate", "Data rate (KB/s)", 0, 4000000, vars->lDataRate > 0 ? vars->lDataRate : 300));
  if (!services->runDialog(request)) return FALSE;

  // The answers come back in the request itself. The index is checked against the list before use,
  // and the record is written after that check, so a bad answer changes nothing in it but the
  // fccType set at the top.
  const DialogField* chosen = request.field("codec");
  const int64_t index = chosen ? chosen->value : -1;
  if (index < 0 || index >= static_cast<int64_t>(codecs.size())) return FALSE;
  vars->fccHandler = codecs[static_cast<size_t>(index)].handler;
  vars->lQ = static_cast<LONG>(request.field("quality")->value);
  vars->lKey = static_cast<LONG>(request.field("keyframe")->value);
  vars->lDataRate = static_cast<LONG>(request.field("datarate")->value);
  return TRUE;
}

}  // namespace

AVISave::AVISave(HostServices* services, BOOL audio) : m_bAudio(audio), m_pServices(services) {
  g_TraceIt.Write("AVISave - constructor");
}

// The result of Close is dropped here, so a host that wants to hear of an error in finishing the
// file has to call Close itself first.
AVISave::~AVISave() { Close(); }

const char* AVISave::ErrorText(int number) {
  if (number >= 300 && number <= 320) return kErrorTexts[number - 300];
  return kGeneralError;
}

BOOL AVISave::SetError(int number) { return m_error.set(number); }

BOOL AVISave::SetError(int number, std::string detail) { return m_error.set(number, std::move(detail)); }

// The scale is 100 steps per unit except at the bottom: 2 gives 200 and 75 gives 7500, but 1 gives
// 1 and not 100. Values of 0 and below also give 1.
DWORD AVISave::MapQuality(int32_t quality) {
  if (quality <= 1) return 1;
  if (quality < 100) return static_cast<DWORD>(quality) * 100;
  return 10000;
}

// Frames per second are rate divided by scale, 25 / 1 by default. Init copies both into the stream
// header, so a change during an open file would not match what was written there.
void AVISave::SetFps(uint32_t rate) {
  if (!m_bOpen) m_nRate = rate;
}

void AVISave::SetSpeed(uint32_t scale) {
  if (!m_bOpen) m_nScale = scale;
}

void AVISave::SetMovieFrameRate(float framesPerSecond) {
  if (!(framesPerSecond > 0.0f)) return;  // 0, below 0 and NaN give no frame period
  m_fMovieFrameRate = framesPerSecond <= 30.0f ? framesPerSecond : 30.0f;
}

// The order is essential. The pool's callback writes into m_pStream, so the threads must end
// before that stream is released; the streams go before the file, and the library exit comes last.
// Cleared pointers and flags make a second call do nothing, which lets Init call it on each
// failure path and once before it starts.
HRESULT AVISave::ReleaseFile(bool discard) {
  m_pPool.reset();  // waits for the frames in flight
  if (m_pCompressedStream) AVIStreamRelease(m_pCompressedStream);
  if (m_pStream) AVIStreamRelease(m_pStream);
  HRESULT result = AVIERR_OK;
  if (m_pFile) result = discard ? AVIFileDiscard(m_pFile) : AVIFileClose(m_pFile);
  m_pCompressedStream = nullptr;
  m_pStream = nullptr;
  m_pFile = nullptr;
  if (m_bLibraryInit) {
    AVIFileExit();
    m_bLibraryInit = false;
  }
  m_bOpen = FALSE;
  m_bStreamCreated = FALSE;
  return result;
}

BOOL AVISave::Init(std::string name, ImageClass* image, BOOL showDialog) {
  g_TraceIt.Write("AVISave - Init");
  if (m_bOpen) return TRUE;
  if (!image || !image->m_pInfo || !image->m_pBits) return SetError(301);

  // A failed earlier Init may have left the library initialised; pair every init with one exit.
  ReleaseFile(true);
  AVIFileInit();
  m_bLibraryInit = true;

  // The library is already initialised here, so a cancelled dialog also has to go through
  // ReleaseFile to pair the init with its exit.
  if (name.empty()) {
    std::optional<std::string> chosen;
    if (m_pServices) {
      FileDialogRequest request;
      request.save = true;
      request.defaultExtension = "avi";
      request.filter = kAviFileFilter;
      request.overwritePrompt = false;
      chosen = m_pServices->fileDialog(request);
    }
    if (!chosen || chosen->empty()) {
      ReleaseFile(true);
      return SetError(307);
    }
    name = *chosen;
  }

  // An old file of that name is replaced only when the first frame is written: a failed Init leaves
  // it as it was (a folder of that name is refused).
  if (AVIFileOpenA(&m_pFile, name.c_str(), OF_WRITE | OF_CREATE | OF_SHARE_DENY_NONE, nullptr) != 0) {
    m_pFile = nullptr;
    // Fetched before ReleaseFile, whose own calls into the library could replace the text of the
    // failed open.
    std::string detail = AVIFileLastErrorDetail();
    ReleaseFile(true);
    return SetError(303, std::move(detail));
  }
  m_strFileName = name;
  g_TraceIt.Write("AVISave - Init", 2);

  std::memset(&m_streamInfo, 0, sizeof(m_streamInfo));
  const int32_t w = image->m_nWidth;
  const int32_t h = image->m_nHeight;
  m_streamInfo.fccType = streamtypeVIDEO;
  m_streamInfo.fccHandler = 0;
  m_streamInfo.dwScale = m_nScale;
  m_streamInfo.dwRate = m_nRate;
  // Room for one frame at 3 bytes per pixel. The product is formed in 64 bits so that width times
  // height cannot overflow an int: 1920 x 1080 gives 6220800.
  m_streamInfo.dwSuggestedBufferSize = static_cast<DWORD>(static_cast<int64_t>(w) * h * 3);
  m_streamInfo.rcFrame = RECT{0, 0, w, h};
  if (AVIFileCreateStreamA(m_pFile, &m_pStream, &m_streamInfo) != 0) {
    m_pStream = nullptr;
    ReleaseFile(true);
    return SetError(304);
  }

  g_TraceIt.Write("AVISave - Init", 3);
  // Must be set before ShowCompressionDlg, which otherwise stores the options and returns without
  // making the compressing stream.
  m_bStreamCreated = TRUE;
  if (!ShowCompressionDlg(image, showDialog)) {
    // ShowCompressionDlg has recorded its own number (305, 306, 310, 311 or 312), so none is set
    // here that would hide it.
    ReleaseFile(true);
    return FALSE;
  }
  // Remembered for Add, which compares each image with these four values because the stream's
  // format is fixed from now on.
  m_nStreamWidth = w;
  m_nStreamHeight = h;
  m_nStreamType = image->m_nType;
  m_nStreamDataSize = image->m_nDataSize;
  g_TraceIt.Write("AVISave - Init Ende");
  return TRUE;
}

BOOL AVISave::ShowCompressionDlg(ImageClass* image, BOOL showDialog) {
  g_TraceIt.Write("AVISave - ShowCompressionDlg");
  if (!image || !image->m_pInfo) return SetError(305);
  // The chooser overrides earlier options, options set earlier come next, and the standard setting
  // fills in when there are none. This is how a SetCompression made before Init takes effect.
  if (showDialog) {
    g_TraceIt.Write("AVISave - ShowCompressionDlg, non-standard");
    COMPVARS vars{};
    vars.cbSize = 64;
    // The answer is not tested. After a cancel the zeroed record has just its fccType filled, so
    // the options get handler 0, quality 0 and key interval 0, and Add then flags frame 0 alone as
    // a key frame.
    ChooseCompressor(m_pServices, &image->m_pInfo->bmiHeader, &vars, "Choose Codec");
    m_compressOptions.fccType = vars.fccType;
    m_compressOptions.fccHandler = vars.fccHandler;
    m_compressOptions.dwKeyFrameEvery = static_cast<DWORD>(vars.lKey);
    m_compressOptions.dwQuality = static_cast<DWORD>(vars.lQ);
    // Kilobytes to bytes: 300 gives 307200, the same as the standard setting below. The chooser's
    // upper limit of 4000000 gives 4096000000, which still fits an unsigned 32-bit value.
    m_compressOptions.dwBytesPerSecond = static_cast<DWORD>(vars.lDataRate) * 1024;
    m_compressOptions.dwFlags = AVICOMPRESSF_DATARATE | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    m_bOptionsSet = TRUE;
  } else if (!m_bOptionsSet) {
    g_TraceIt.Write("AVISave - ShowCompressionDlg, standard");
    m_compressOptions.fccType = ICTYPE_VIDEO;
    m_compressOptions.fccHandler = 0;
    m_compressOptions.dwKeyFrameEvery = 1;
    m_compressOptions.dwQuality = 10000;
    m_compressOptions.dwBytesPerSecond = 307200;
    m_compressOptions.dwFlags = AVICOMPRESSF_DATARATE | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
    m_bOptionsSet = TRUE;
  }

  // Without a stream the call just stores options for a later Init, and that counts as success.
  if (!m_bStreamCreated) return TRUE;

  const long result = AVIMakeCompressedStream(&m_pCompressedStream, m_pStream, &m_compressOptions, nullptr);
  if (result != 0) {
    m_pCompressedStream = nullptr;
    if (result == AVIERR_NOCOMPRESSOR) return SetError(312);
    if (result == AVIERR_MEMORY) return SetError(310);
    if (result == AVIERR_UNSUPPORTED) return SetError(311);
    return SetError(305);
  }

  g_TraceIt.Write("AVISave - Showcompressiondlg", 2);
  const BITMAPINFOHEADER& header = image->m_pInfo->bmiHeader;
  // Header and colour table together, since the stream needs the palette of an indexed image as
  // part of its format.
  const LONG length = static_cast<LONG>(header.biSize + 4 * header.biClrUsed);
  if (AVIStreamSetFormat(m_pCompressedStream, 0, image->m_pInfo, length) != 0) {
    // Both streams are released and cleared here, so the ReleaseFile that Init calls next finds no
    // stream to release twice. The file itself is left to that call.
    AVIStreamRelease(m_pStream);
    AVIStreamRelease(m_pCompressedStream);
    m_pStream = nullptr;
    m_pCompressedStream = nullptr;
    m_bStreamCreated = FALSE;
    return SetError(306);
  }
  // The counter and the failure flag belong to one file and start afresh before the writer is
  // marked open.
  m_nFrameCount = 0;
  m_bWriteFailed = FALSE;
  m_bOpen = TRUE;
  // Has no result to check: if no pool starts, m_pPool stays null and Add writes through
  // m_pCompressedStream.
  StartPool(image);
  return TRUE;
}

void AVISave::StartPool(ImageClass* image) {
  m_pPool.reset();
  const Codec* codec = CodecRegistry::Instance().Find(m_compressOptions.fccHandler);
  const int threads = EncoderThreadsFor(m_nEncoderThreads);
  // Frames compressed side by side cannot refer to one another, so the codec must produce frames
  // that stand alone. Fewer than two threads would gain nothing over compressing in Add, and the
  // pool needs a positive frame size for its buffers.
  if (codec == nullptr || threads < 2 || !CodecFramesStandAlone(codec->Info().handler) ||
      image->m_nDataSize <= 0)
    return;
  // The options as the compressing stream gives them to its compressor, so that every frame comes out
  // as it would from there. The compressing stream keeps the stream's format and handler.
  CompressOptions options;
  options.quality =
      m_compressOptions.dwQuality > 10000 ? -1 : static_cast<int32_t>(m_compressOptions.dwQuality);
  // Without the key-frame flag the interval is 1, whatever dwKeyFrameEvery holds.
  options.keyFrameEvery = (m_compressOptions.dwFlags & AVICOMPRESSF_KEYFRAMES)
                              ? static_cast<int32_t>(m_compressOptions.dwKeyFrameEvery)
                              : 1;
  // SetCompression leaves the data rate flag out, so after it the limit is 0 here even if an
  // earlier chooser left a number in dwBytesPerSecond.
  options.bytesPerSecond =
      (m_compressOptions.dwFlags & AVICOMPRESSF_DATARATE) ? m_compressOptions.dwBytesPerSecond : 0;
  options.rate = m_streamInfo.dwRate;
  options.scale = m_streamInfo.dwScale;
  const BITMAPINFOHEADER& header = image->m_pInfo->bmiHeader;
  const size_t length = header.biSize + 4 * static_cast<size_t>(header.biClrUsed);
  // The callback gets copies of the stream pointer and the name, so it does not reach into this
  // object while the host's thread uses it. It takes the plain stream because its data is
  // compressed already; the compressing stream would compress it again.
  PAVISTREAM stream = m_pStream;
  const std::string name = m_strFileName;
  std::string why;
  CompressorPoolOptions pool;
  pool.threads = threads;
  pool.frameBytes = static_cast<size_t>(image->m_nDataSize);
  m_pPool = CompressorPool::Start(
      *codec, &header, length, options, pool,
      [stream, name](uint64_t pos, const uint8_t* data, size_t size, bool key, std::string* failure) {
        // At its position: the positions Repeat left out before it become empty frames.
        if (AVIStreamWrite(stream, static_cast<LONG>(pos), 1, data, static_cast<LONG>(size),
                           key ? AVIIF_KEYFRAME : 0, nullptr, nullptr) == AVIERR_OK)
          return true;
        *failure = AVIFileLastErrorDetail();
        if (failure->empty()) *failure = name + ": the frame could not be written";
        return false;
      },
      &why);
  // Without the threads (short of memory) Add compresses the frames itself, as with one thread.
}

BOOL AVISave::SetCompression(ImageClass* image, std::string code, int32_t quality) {
  g_TraceIt.Write("AVISave - SetCompression");
  // Each check below returns before m_compressOptions is touched, so a refused code leaves the
  // earlier choice in force.
  if (code.size() != 4) {
    SetError(308);
    g_TraceIt.Write("AVISave - SetCompression ENDE (false)");
    return FALSE;
  }
  const FOURCC fcc = makeFourCC(code[0], code[1], code[2], code[3]);
  g_TraceIt.Write("AVISave - SetCompression dw_fcc", static_cast<long>(static_cast<int32_t>(fcc)));

  const Codec* hic = CodecRegistry::Instance().OpenCompressor(fcc, makeFourCC('V', 'I', 'D', 'C'));
  if (!hic) {
    SetError(309);
    g_TraceIt.Write("AVISave - SetCompression ENDE (false)");
    return FALSE;
  }
  g_TraceIt.Write("AVISave - SetCompression", "hic existiert");
  // The file would be marked with the codec's own code, not the one asked for: refused, as every host
  // refuses it.
  const WriteAnswer written = CodecRegistry::Instance().AnswerForWriting(fcc);
  if (written.alias && hic->Info().canCompress) {
    std::string own(4, ' ');
    // A four-character code holds its first character in the lowest byte, so shifts of 0, 8, 16
    // and 24 bits bring the characters out in reading order.
    for (int i = 0; i < 4; ++i) own[i] = static_cast<char>((written.writtenAs >> (8 * i)) & 0xFF);
    const auto trimmed = [](std::string s) {
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    };
    // Padding blanks are trimmed where the codes are named, but the code to ask for is quoted in
    // full, because a shorter one would fail with 308.
    SetError(309, trimmed(code) + " is an alias of " + trimmed(own) +
                      " that is not written: " + written.note + "; ask for \"" + own + "\"");
    g_TraceIt.Write("AVISave - SetCompression ENDE (false)");
    return FALSE;
  }
  const BITMAPINFO* input = image ? image->m_pInfo : nullptr;
  // A missing image or format is refused with 309 too, as there is nothing to test the codec
  // against; the detail then stays empty.
  if (!input || hic->CompressQuery(&input->bmiHeader, image->GetSizeHeader()) != kIcOk) {
    // The codec is installed: say why it refuses these frames when it tells.
    const std::string why =
        input ? hic->CompressRefusal(&input->bmiHeader, image->GetSizeHeader()) : std::string();
    if (why.empty()) {
      SetError(309);
    } else {
      SetError(309, why);
    }
    g_TraceIt.Write("AVISave - SetCompression ENDE (false)");
    return FALSE;
  }
  g_TraceIt.Write("AVISave - SetCompression", "ICCompressQuery TRUE");
  const DWORD mapped = MapQuality(quality);
  g_TraceIt.Write("AVISave - SetCompression Qu:", static_cast<long>(mapped));

  m_compressOptions.fccType = makeFourCC('V', 'I', 'D', 'C');
  m_compressOptions.fccHandler = fcc;
  m_compressOptions.dwKeyFrameEvery = 1;
  m_compressOptions.dwQuality = mapped;
  // No data rate flag: quality alone steers the compressor, and dwBytesPerSecond keeps its old
  // value without being used by StartPool.
  m_compressOptions.dwFlags = AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_VALID;
  m_bOptionsSet = TRUE;
  g_TraceIt.Write("AVISave - SetCompression ENDE (true)");
  return TRUE;
}

BOOL AVISave::Add(ImageClass* image) {
  g_TraceIt.Write("AVISave - Add");
  if (!m_bOpen) return SetError(300);
  if (!image || !image->m_pBits) return SetError(301);

  const uint32_t n = m_nFrameCount;
  // With an interval of 10 the frames 0, 10 and 20 are flagged; with 1 each frame is. Testing for
  // 0 first also avoids a division by zero in the remainder.
  const DWORD every = m_compressOptions.dwKeyFrameEvery;
  // An interval of 0 flags the first frame only.
  const bool key = n == 0 || (every != 0 && n % every == 0);
  m_nFrameCount = n + 1;

  // The index has been used up by now, so the next image takes the position after the refused one.
  // m_bWriteFailed stays clear because the file itself is sound, and Close can still report an
  // error of its own.
  if (image->m_nWidth != m_nStreamWidth || image->m_nHeight != m_nStreamHeight ||
      image->m_nType != m_nStreamType || image->m_nDataSize != m_nStreamDataSize)
    return SetError(302, "the image is " + std::to_string(image->m_nWidth) + "x" +
                             std::to_string(image->m_nHeight) + ", the file's frames are " +
                             std::to_string(m_nStreamWidth) + "x" + std::to_string(m_nStreamHeight) +
                             (image->m_nType != m_nStreamType ? " of another type" : ""));

  if (m_pPool) {
    // The position travels with the image, since the threads may finish frames in another order. A
    // refusal here may stem from an earlier frame that failed in the pool after its own Add had
    // returned TRUE.
    if (m_pPool->Submit(image->m_pBits, static_cast<size_t>(image->m_nDataSize), key, n)) return TRUE;
    m_bWriteFailed = TRUE;
    return SetError(302, PoolFailure());
  }
  // Compresses and writes before returning, so with this path a failure belongs to the image just
  // given.
  if (AVIStreamWrite(m_pCompressedStream, static_cast<LONG>(n), 1, image->m_pBits, image->m_nDataSize,
                     key ? AVIIF_KEYFRAME : 0, nullptr, nullptr) != 0) {
    m_bWriteFailed = TRUE;
    return SetError(302, WriteFailure());
  }
  return TRUE;
}

BOOL AVISave::Repeat(int64_t count) {
  g_TraceIt.Write("AVISave - Repeat", static_cast<long>(count));
  if (!m_bOpen) return SetError(300);
  if (count == 0) return TRUE;
  // The last test keeps the counter within a signed 32-bit position, because Add and Close cast it
  // to LONG. For the largest count, 1048576, the counter may stand at 2146435071 at most.
  if (count < 0 || count > kMaxRepeats || m_nFrameCount > 0x7FFFFFFFu - count)
    return SetError(302, std::to_string(count) + " empty frames: 1 to " + std::to_string(kMaxRepeats) +
                             " are written at once");
  if (m_pPool) {
    // The encoder threads write each frame at its own position: the positions left out before it
    // become empty frames then, and those after the last frame are written by Close.
    if (m_pPool->failed()) {
      m_bWriteFailed = TRUE;
      return SetError(302, PoolFailure());
    }
    // Nothing is written yet; the gap in the numbering stands for the empty frames. After 10
    // frames, Repeat(5) moves the counter to 15 and the next image goes to position 15.
    m_nFrameCount += static_cast<uint32_t>(count);
    return TRUE;
  }
  for (int64_t k = 0; k < count; ++k) {
    // Straight into the file's stream: the compressing stream takes the next frame at its position.
    if (AVIStreamWrite(m_pStream, -1, 1, nullptr, 0, 0, nullptr, nullptr) != AVIERR_OK) {
      m_bWriteFailed = TRUE;
      return SetError(302, WriteFailure());
    }
    // Counted one by one, so after a failure the counter covers the empty frames that were written
    // and no more.
    ++m_nFrameCount;
  }
  return TRUE;
}

std::string AVISave::WriteFailure() const {
  std::string detail = AVIFileLastErrorDetail();
  if (detail.empty()) detail = m_strFileName + ": the frame could not be written";
  // A negative length, which signals an error, is shown as 0 frames. The stream must still exist
  // here, so this runs before ReleaseFile.
  const LONG kept = m_pStream ? std::max<LONG>(AVIStreamLength(m_pStream), 0) : 0;
  return detail + " (" + std::to_string(kept) + (kept == 1 ? " frame kept)" : " frames kept)");
}

int AVISave::ActiveEncoderThreads() const { return m_pPool ? m_pPool->threads() : 0; }

std::string AVISave::PoolFailure() {
  // Waits for the threads first; a length read while they still write could miss frames that end
  // up in the file. Callers must have a pool, as m_pPool is used without a test.
  m_pPool->Finish();
  std::string detail = m_pPool->failureDetail();
  if (detail.empty()) detail = m_strFileName + ": the frame could not be written";
  const LONG kept = m_pStream ? std::max<LONG>(AVIStreamLength(m_pStream), 0) : 0;
  return detail + " (" + std::to_string(kept) + (kept == 1 ? " frame kept)" : " frames kept)");
}

BOOL AVISave::Close() {
  g_TraceIt.Write("AVISave - Close");
  if (!m_bOpen) return TRUE;
  // Finish runs even when a failure was reported before, because it stands ahead of the
  // m_bWriteFailed test; that flag just keeps the same failure from being reported twice.
  if (m_pPool && !m_pPool->Finish() && !m_bWriteFailed) {
    // A frame the encoder threads failed on after the last Add: reported here, the file is finished
    // with the frames before it.
    const std::string detail = PoolFailure();
    ReleaseFile();
    return SetError(302, detail);
  }
  if (m_pPool && !m_bWriteFailed) {
    // Empty frames Repeat added after the encoder threads' last frame.
    m_pPool.reset();
    // One write at the last position is enough, as the positions skipped before it become empty
    // frames too. With 10 frames and a Repeat(5) the length is 10 and the counter 15, so the write
    // goes to position 14.
    const LONG length = std::max<LONG>(AVIStreamLength(m_pStream), 0);
    if (static_cast<uint32_t>(length) < m_nFrameCount &&
        AVIStreamWrite(m_pStream, static_cast<LONG>(m_nFrameCount - 1), 1, nullptr, 0, 0, nullptr, nullptr) !=
            AVIERR_OK) {
      const std::string detail = WriteFailure();
      ReleaseFile();
      return SetError(302, detail);
    }
  }
  // Read now because ReleaseFile clears m_pStream, and the message below needs the number.
  const LONG kept = m_pStream ? std::max<LONG>(AVIStreamLength(m_pStream), 0) : 0;
  const BOOL reported = m_bWriteFailed;
  if (ReleaseFile() != AVIERR_OK && !reported) {
    // A failure Add reported already (a full disk) is not reported again: the frames it reported
    // written are in the file.
    std::string detail = AVIFileLastErrorDetail();
    if (detail.empty()) detail = m_strFileName + ": the file could not be finished";
    return SetError(
        302, detail + " (" + std::to_string(kept) + (kept == 1 ? " frame written)" : " frames written)"));
  }
  return TRUE;
}

}  // namespace tessaron
