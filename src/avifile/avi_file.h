// The AVI file layer: our own reader and writer of RIFF AVI files (AVI 1.0 with idx1, OpenDML with
// AVIX RIFFs, an indx super index and ix## standard indexes for files past 1 GiB), with the operations
// and meanings of the AVIFile library that the reader, the frame writer and the capture window use.
//
// Objects are reference counted: AVIFileOpenA and the stream functions hand out one reference, a
// stream holds one on its file, and the file is finished (headers, indexes and sizes rewritten) and
// closed when its last reference goes (AVIStreamRelease of every stream, then AVIFileRelease).
// Results are HRESULT-like numbers: AVIERR_OK (0) for success, an AVIERR_ value otherwise. Nothing
// throws.
//
// Reading: the index comes from indx first, then idx1; when both are missing or damaged, or when data
// follows that they do not cover (a recording cut off by a crash), the movi lists are scanned, so every
// whole frame written before the cut is readable. Every size and offset read from a file is checked
// against the file's size and sane limits before it is used; a damaged file fails with an error, never
// with a crash, a hang or a huge allocation. Random access to a frame is an index lookup.
//
// Writing: chunks are written in the order of the AVIStreamWrite calls (the caller interleaves audio
// and video). Before the first RIFF would pass AviWriteOptions::riffLimit (1 GiB by default) the file
// switches to OpenDML. A file whose writer was killed is still readable up to its last whole frame.
//
// Frames for the reader: AVIStreamGetFrame returns a packed DIB, always 24-bit BI_RGB, bottom-up (a
// positive biHeight), whatever the stream's codec and row order; the pixels begin right after the
// returned header (its biSize is 40, no colour table). The DIB stays valid until the next
// AVIStreamGetFrame or AVIStreamGetFrameClose of that decompressor.
//
// Threads: one file and its streams are used by one thread at a time; separate files are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tessaron/types.h"

namespace tessaron {

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT makeAviErr(uint32_t code) { return static_cast<HRESULT>(0x80044000u + code); }
inline constexpr HRESULT AVIERR_OK = 0;
inline constexpr HRESULT AVIERR_UNSUPPORTED = makeAviErr(101);
inline constexpr HRESULT AVIERR_BADFORMAT = makeAviErr(102);
inline constexpr HRESULT AVIERR_MEMORY = makeAviErr(103);
inline constexpr HRESULT AVIERR_INTERNAL = makeAviErr(104);
inline constexpr HRESULT AVIERR_BADFLAGS = makeAviErr(105);
inline constexpr HRESULT AVIERR_BADPARAM = makeAviErr(106);
inline constexpr HRESULT AVIERR_BADSIZE = makeAviErr(107);
inline constexpr HRESULT AVIERR_BADHANDLE = makeAviErr(108);
inline constexpr HRESULT AVIERR_FILEREAD = makeAviErr(109);
inline constexpr HRESULT AVIERR_FILEWRITE = makeAviErr(110);
inline constexpr HRESULT AVIERR_FILEOPEN = makeAviErr(111);
inline constexpr HRESULT AVIERR_COMPRESSOR = makeAviErr(112);
inline constexpr HRESULT AVIERR_NOCOMPRESSOR = makeAviErr(113);
inline constexpr HRESULT AVIERR_READONLY = makeAviErr(114);
inline constexpr HRESULT AVIERR_NODATA = makeAviErr(115);
inline constexpr HRESULT AVIERR_BUFFERTOOSMALL = makeAviErr(116);
inline constexpr HRESULT AVIERR_CANTCOMPRESS = makeAviErr(117);
inline constexpr HRESULT AVIERR_USERABORT = makeAviErr(198);
inline constexpr HRESULT AVIERR_ERROR = makeAviErr(199);

// Open modes of AVIFileOpenA.
inline constexpr UINT OF_READ = 0x0000;
inline constexpr UINT OF_WRITE = 0x0001;
inline constexpr UINT OF_READWRITE = 0x0002;
inline constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
inline constexpr UINT OF_CREATE = 0x1000;

inline constexpr FOURCC streamtypeVIDEO = makeFourCC('v', 'i', 'd', 's');
inline constexpr FOURCC streamtypeAUDIO = makeFourCC('a', 'u', 'd', 's');
inline constexpr FOURCC ICTYPE_VIDEO = makeFourCC('v', 'i', 'd', 'c');

// Flags of a sample (AVIStreamWrite, the index).
inline constexpr DWORD AVIIF_LIST = 0x00000001;
inline constexpr DWORD AVIIF_KEYFRAME = 0x00000010;
inline constexpr DWORD AVIIF_NOTIME = 0x00000100;

// AVICOMPRESSOPTIONS::dwFlags.
inline constexpr DWORD AVICOMPRESSF_INTERLEAVE = 0x00000001;
inline constexpr DWORD AVICOMPRESSF_DATARATE = 0x00000002;
inline constexpr DWORD AVICOMPRESSF_KEYFRAMES = 0x00000004;
inline constexpr DWORD AVICOMPRESSF_VALID = 0x00000008;

inline constexpr WORD WAVE_FORMAT_PCM = 1;

// The stream information record (140 bytes, the ANSI form).
struct AVISTREAMINFO {
  DWORD fccType;     // streamtypeVIDEO or streamtypeAUDIO
  DWORD fccHandler;  // codec tag of the stream (0 for uncompressed frames)
  DWORD dwFlags;
  DWORD dwCaps;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwScale;  // rate / scale = samples per second
  DWORD dwRate;
  DWORD dwStart;   // first sample
  DWORD dwLength;  // number of samples (frames for video)
  DWORD dwInitialFrames;
  DWORD dwSuggestedBufferSize;
  DWORD dwQuality;
  DWORD dwSampleSize;  // 0 for video, nBlockAlign for PCM
  RECT rcFrame;
  DWORD dwEditCount;
  DWORD dwFormatChangeCount;
  char szName[64];
};
static_assert(sizeof(AVISTREAMINFO) == 140);

// Options of a compressing stream (AVIMakeCompressedStream).
struct AVICOMPRESSOPTIONS {
  DWORD fccType;           // ICTYPE_VIDEO ("vidc"; "VIDC" is accepted too)
  DWORD fccHandler;        // codec tag; 0 or "DIB " = uncompressed
  DWORD dwKeyFrameEvery;   // key-frame interval; 0 = only the first frame is a key frame
  DWORD dwQuality;         // 0..10000
  DWORD dwBytesPerSecond;  // data rate, used with AVICOMPRESSF_DATARATE
  DWORD dwFlags;           // AVICOMPRESSF_
  void* lpFormat;
  DWORD cbFormat;
  void* lpParms;
  DWORD cbParms;
  DWORD dwInterleaveEvery;
};

#pragma pack(push, 1)
// The sound format of an audio stream (PCM only: wFormatTag WAVE_FORMAT_PCM), 18 bytes.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// Settings of the writer. The process-wide default applies to files opened afterwards; a file can
// also be given its own settings before its first write.
struct AviWriteOptions {
  // Largest size of one RIFF (the first AVI RIFF and every AVIX RIFF): the writer starts the next
  // RIFF, and so switches to OpenDML, before a chunk would make the current one pass this size.
  uint64_t riffLimit = 1024ull * 1024 * 1024 - 16ull * 1024 * 1024;
  // Write an idx1 for the first RIFF (AVI 1.0 readers see its frames).
  bool writeIdx1 = true;
  // Write-behind: every writeBehindBytes of chunks (0 = never) the writer starts the disk write of
  // what it wrote since, waits for the window before that and drops it from the page cache, so that
  // a long recording keeps at most about two windows of dirty pages and pushes nothing else out.
  uint64_t writeBehindBytes = 16ull * 1024 * 1024;
  // Large chunks go to the disk with O_DIRECT where the file system supports it (it reports its
  // alignment): the whole pages inside a chunk of at least 256 KiB are written from an aligned buffer
  // past the page cache, its first and last partial pages through the cache as usual. The bytes in
  // the file are the same either way, and every chunk is in the file once its write returns.
  bool directWrites = true;
};
void SetDefaultAviWriteOptions(const AviWriteOptions& options);
AviWriteOptions DefaultAviWriteOptions();

class AviFile;
class AviStream;
class AviGetFrame;
using PAVIFILE = AviFile*;
using PAVISTREAM = AviStream*;
using PGETFRAME = AviGetFrame*;

// One entry of a stream's index, as the reader sees it (offset of the chunk's data in the file).
struct AviIndexEntry {
  uint64_t offset;  // file offset of the data (after the 8-byte chunk header)
  uint32_t size;    // bytes of data
  uint32_t flags;   // AVIIF_KEYFRAME or 0
};

// ---- the AVIFile operations

// The library works between them; they count and have no other effect (the layer needs no set-up).
void AVIFileInit();
void AVIFileExit();

// Opens a file: mode OF_READ reads an existing regular file (never waiting on a FIFO or a device);
// OF_WRITE | OF_CREATE (OF_SHARE_DENY_NONE allowed) creates a new one. handler must be null.
// AVIERR_FILEOPEN when the file cannot be opened or created; AVIERR_BADFORMAT when a file for reading
// is not a readable AVI.
// A new file is written under a temporary name beside path and renamed to path once its first chunk
// is written (or when it is finished without any): until then an old file of that name stays as it
// was, and AVIFileDiscard removes the new one without a trace.
HRESULT AVIFileOpenA(PAVIFILE* file, const char* path, UINT mode, const void* handler);
ULONG AVIFileAddRef(PAVIFILE file);
// Drops a reference; the last one finishes a written file (headers, indexes) and closes it.
ULONG AVIFileRelease(PAVIFILE file);
// Like AVIFileRelease, but reports whether finishing the file succeeded (AVIERR_FILEWRITE when not:
// a write error, the file deleted while written, or it could not be put in place of the old one).
HRESULT AVIFileClose(PAVIFILE file);
// Gives up a file opened for writing (a recording that failed to start): when no chunk was written
// yet, the new file is removed and an old file of that name stays untouched; otherwise it is finished
// as by AVIFileClose. Then drops the reference like AVIFileRelease.
HRESULT AVIFileDiscard(PAVIFILE file);
// Why the last call of this layer that failed on this thread failed, in words with the file's name:
// "cannot create out/x.avi: Permission denied", "out/x.avi: No space left on device",
// "in.avi: not a regular file (a FIFO)". Meaningful right after the failing call.
const std::string& AVIFileLastErrorDetail();
// The errno of that failure (0 when no system call failed).
int AVIFileLastErrno();
// The index-th stream of type fccType (0: of any type). AVIERR_NODATA when there is none.
HRESULT AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, DWORD fccType, LONG index);
// A new stream in a file opened for writing; the format comes with AVIStreamSetFormat.
HRESULT AVIFileCreateStreamA(PAVIFILE file, PAVISTREAM* stream, const AVISTREAMINFO* info);
// Settings of a file opened for writing, before its first write. AVIERR_BADPARAM afterwards.
HRESULT AVIFileSetWriteOptions(PAVIFILE file, const AviWriteOptions& options);
// Reserves room for bytes on disk without changing the file's size (a capture file's allocation).
// AVIERR_FILEWRITE when the disk has not that much room ("not enough disk space" in the detail).
HRESULT AVIFilePreallocate(PAVIFILE file, uint64_t bytes);

ULONG AVIStreamAddRef(PAVISTREAM stream);
ULONG AVIStreamRelease(PAVISTREAM stream);
// Number of the first sample; -1 on error (null stream).
LONG AVIStreamStart(PAVISTREAM stream);
// Number of samples; -1 on error.
LONG AVIStreamLength(PAVISTREAM stream);
// With format null: *size = the format's size. Otherwise copies min(*size, format size) bytes and sets
// *size to the bytes copied. AVIERR_NODATA when the stream has no format.
HRESULT AVIStreamReadFormat(PAVISTREAM stream, LONG pos, void* format, LONG* size);
// Copies min(size, 140) bytes of the stream's information (rate, scale, length...).
HRESULT AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFO* info, LONG size);
// Sets the format (a BITMAPINFOHEADER with its colour table or extra data; a WAVEFORMATEX) at
// position 0. For a compressing stream this is the input format: the compressor is begun with it and
// the output format goes to the file; AVIERR_UNSUPPORTED when the compressor cannot take it.
HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG pos, const void* format, LONG size);
// Writes samples at pos (video: pos must be the next frame, one sample, a gap is filled with empty
// frames; audio: any number of whole blocks). flags AVIIF_KEYFRAME or 0. A compressing stream
// compresses the frame first (AVIIF_KEYFRAME forces a key frame). AVIERR_FILEWRITE on a write error
// (a full disk, the file deleted or its folder removed): the file stays valid up to the last whole
// frame.
HRESULT AVIStreamWrite(PAVISTREAM stream, LONG pos, LONG samples, const void* buffer, LONG bytes, DWORD flags,
                       LONG* samplesWritten, LONG* bytesWritten);
// Reads the stored bytes of sample pos (video; variable-rate sound: its chunk) or of samples pos..
// (audio, whole blocks). With buffer null only the sizes are returned. AVIERR_BUFFERTOOSMALL when the buffer
// is too small.
HRESULT AVIStreamRead(PAVISTREAM stream, LONG pos, LONG samples, void* buffer, LONG bytes, LONG* bytesRead,
                      LONG* samplesRead);
// Whether sample pos is flagged as a key frame.
BOOL AVIStreamIsKeyFrame(PAVISTREAM stream, LONG pos);

// A frame decompressor to 24-bit bottom-up BI_RGB frames. wanted may be null (24-bit of the stream's
// size) or a BITMAPINFOHEADER with biBitCount 24 and BI_RGB (its width and |height| must be the
// stream's). Null when no decoder of the registry takes the stream's format.
PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* wanted);
// Frame pos as a packed DIB (see the top of this file); null when it cannot be read or decoded.
// The frame timeline: one frame for each chunk of the stream's index (the header's length, ffprobe's
// frame count), frame n at n * dwScale / dwRate seconds. Frame n shows the picture that ffmpeg's decode
// puts at that time: pictures in display order, the picture of display rank k at the time of the chunk
// with data of decode rank k + D, D being the pictures the decoder holds back (B-frames; 0 for
// intra-only codecs). An empty chunk shows the picture before it again (a dropped frame, or the
// filler ffmpeg's stream copy writes between B-frames); frames before the first picture's time show
// the first picture; the last D pictures come after the last chunk and are not shown.
void* AVIStreamGetFrame(PGETFRAME getFrame, LONG pos);
// Number of frames: the stream's chunks, empty ones included. -1 for a null decompressor.
LONG AVIStreamGetFrameCount(PGETFRAME getFrame);
// The display rank (0 and up, the order of ffmpeg's decode of the whole stream) of the picture that
// frame pos shows; -1 when pos is out of range or the stream has no picture. Found from the index and
// the decoder's delay, without decoding pos.
LONG AVIStreamGetFramePicture(PGETFRAME getFrame, LONG pos);
// The pictures the decoder holds back (D above); -1 for a null decompressor.
LONG AVIStreamGetFrameDelay(PGETFRAME getFrame);
// Frames so far whose picture came from the decoder on frame threads (reading in order, or the run-up
// to a jump far from its key frame); -1 for a null decompressor. For tests and benchmarks.
LONG AVIStreamGetFrameShownOnThreads(PGETFRAME getFrame);
// The pixels of the DIB AVIStreamGetFrame would return for pos (rows without the header) into
// pixels (at least their size): decoders that reorder convert straight into it. FALSE when the frame
// cannot be decoded or the room is too small (pixels untouched then).
BOOL AVIStreamGetFrameInto(PGETFRAME getFrame, LONG pos, void* pixels, size_t size);
HRESULT AVIStreamGetFrameClose(PGETFRAME getFrame);

// A compressing stream over source (a video stream of a file open for writing) with the options.
// handler must be null. AVIERR_NOCOMPRESSOR: no codec of the registry for fccHandler;
// AVIERR_UNSUPPORTED: not a video type or source not a writable video stream; AVIERR_MEMORY.
HRESULT AVIMakeCompressedStream(PAVISTREAM* compressed, PAVISTREAM source, const AVICOMPRESSOPTIONS* options,
                                const void* handler);

// ---- what the layer offers beyond the AVIFile operations (tests, tools)

// The index of a stream (reading or writing); null for a compressing stream's wrapper.
const AviIndexEntry* AVIStreamIndex(PAVISTREAM stream, size_t* count);
// How the index of a file opened for reading was found.
enum class AviIndexSource { None, Indx, Idx1, Scan };
AviIndexSource AVIFileIndexSource(PAVIFILE file);
// What a scan of the movi data found: the entries of a stream that no index had (every entry when the
// file has no usable index; those past the index's end of a file cut off while written), and the offset
// of a chunk the file's end cuts off (0 when the last chunk is whole).
size_t AVIStreamScannedEntries(PAVISTREAM stream);
uint64_t AVIFileCutChunkOffset(PAVIFILE file);
// Whether a written file was switched to OpenDML / how many RIFFs the file has.
BOOL AVIFileIsOpenDML(PAVIFILE file);
int AVIFileRiffCount(PAVIFILE file);
// Why a video stream of a file open for reading is not handed out by AVIFileGetStream (a format chunk
// too short for a BITMAPINFOHEADER, a frame size out of range): "" when none is broken.
std::string AVIFileVideoProblem(PAVIFILE file);

}  // namespace tessaron
