// libavcodec codecs of the registry (see ff_codecs.h).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "codec/bitstream.h"
#include "codec/ff_codecs.h"
#include "pixel/convert.h"
#include "platform/dib.h"

namespace tessaron {

namespace {

// Picks the encoder settings in FfCompressor::Begin and, in FfDecompressor::Send, the test that
// lets an unwanted chunk be dropped unsent. Families named in neither place take the library's
// defaults, and Other marks the read-only entries.
enum class Family { H264, Mpeg4, Ffv1, Huffyuv, Utvideo, Magicyuv, Cinepak, Msvideo1, Other };

// One row of the codec table. The codec, compressor and decompressor objects keep references to it
// rather than copies, so a row must outlive all of them, which the static table in Defs ensures.
struct FfCodecDef {
  // The name the codec is registered under and the one Begin asks the encoder to write. FourCCs
  // are compared in upper case, so the case used here matters for what is written, not for lookup.
  FOURCC tag;
  std::vector<FOURCC> aliases;  // answered to as well (reading and opening)
  const char* name;
  const char* description;
  Family family;
  AVCodecID id;
  // This is looked up by name, not by id, because one codec id can have several encoders in
  // libavcodec.
  const char* encoder;  // null: read only
  AVPixelFormat pix;    // what the encoder is fed
  // When set, a requested data rate is ignored, since such an encoder cannot drop detail to meet
  // it.
  bool lossless;
  // When set, each compressed packet is reported as a key frame, whatever flags the encoder put on
  // it.
  bool intra;        // every frame decodes on its own
  // Follows from the pixel format or the block size: 4:2:0 halves both directions (2, 2), 4:2:2
  // halves only the width (2, 1), and the codecs built on 4x4 blocks need 4, 4. It must never be
  // 0, because CompressQuery divides by it.
  int evenW, evenH;  // width / height must be a multiple of this
};

// A codec this library reads and does not write.
FfCodecDef ReadOnly(FOURCC tag, std::vector<FOURCC> aliases, const char* name, const char* description,
                    AVCodecID id, bool intra) {
  // The null encoder is what makes the entry read only: RegisterFfmpegCodecs then finds no
  // encoder, and both CompressQuery and CreateCompressor refuse. The pixel format and the
  // multiples of 1 are therefore just fillers.
  return FfCodecDef{tag,
                    std::move(aliases),
                    name,
                    description,
                    Family::Other,
                    id,
                    nullptr,
                    AV_PIX_FMT_NONE,
                    false,
                    intra,
                    1,
                    1};
}

// Built at the first call and never changed afterwards, so pointers and references into it stay
// good for the rest of the program. Order matters in DefOf, where the first matching entry wins.
const std::vector<FfCodecDef>& Defs() {
  static const std::vector<FfCodecDef> defs = {
      {makeFourCC('H', '2', '6', '4'),
       {makeFourCC('X', '2', '6', '4'), makeFourCC('A', 'V', 'C', '1'), makeFourCC('D', 'A', 'V', 'C')},
       "H264",
       "H.264 (libx264)",
       Family::H264,
       AV_CODEC_ID_H264,
       "libx264",
       AV_PIX_FMT_YUV420P,
       false,
       false,
       2,
       2},
      {makeFourCC('X', 'V', 'I', 'D'),
       {makeFourCC('D', 'I', 'V', 'X'), makeFourCC('D', 'X', '5', '0'), makeFourCC('M', 'P', '4', 'V')},
       "XVID",
       "MPEG-4 part 2 (libavcodec mpeg4)",
       Family::Mpeg4,
       AV_CODEC_ID_MPEG4,
       "mpeg4",
       AV_PIX_FMT_YUV420P,
       false,
       false,
       2,
       2},
      {makeFourCC('F', 'M', 'P', '4'),
       {},
       "FMP4",
       "MPEG-4 part 2 (libavcodec mpeg4)",
       Family::Mpeg4,
       AV_CODEC_ID_MPEG4,
       "mpeg4",
       AV_PIX_FMT_YUV420P,
       false,
       false,
       2,
       2},
      {makeFourCC('F', 'F', 'V', '1'),
       {},
       "FFV1",
       "FFV1 lossless (libavcodec)",
       Family::Ffv1,
       AV_CODEC_ID_FFV1,
       "ffv1",
       AV_PIX_FMT_BGR0,
       true,
       false,
       1,
       1},
      {makeFourCC('H', 'F', 'Y', 'U'),
       {},
       "HFYU",
       "Huffyuv lossless (libavcodec)",
       Family::Huffyuv,
       AV_CODEC_ID_HUFFYUV,
       "huffyuv",
       AV_PIX_FMT_RGB24,
       true,
       true,
       1,
       1},
      {makeFourCC('U', 'L', 'R', 'G'),
       {makeFourCC('U', 'L', 'R', 'A')},
       "ULRG",
       "Ut Video RGB lossless",
       Family::Utvideo,
       AV_CODEC_ID_UTVIDEO,
       "utvideo",
       AV_PIX_FMT_GBRP,
       true,
       true,
       1,
       1},
      {makeFourCC('U', 'L', 'Y', '0'),
       {makeFourCC('U', 'L', 'H', '0')},
       "ULY0",
       "Ut Video YUV 4:2:0",
       Family::Utvideo,
       AV_CODEC_ID_UTVIDEO,
       "utvideo",
       AV_PIX_FMT_YUV420P,
       false,
       true,
       2,
       2},
      {makeFourCC('U', 'L', 'Y', '2'),
       {makeFourCC('U', 'L', 'H', '2'), makeFourCC('U', 'L', 'Y', '4')},
       "ULY2",
       "Ut Video YUV 4:2:2",
       Family::Utvideo,
       AV_CODEC_ID_UTVIDEO,
       "utvideo",
       AV_PIX_FMT_YUV422P,
       false,
       true,
       2,
       1},
      {makeFourCC('M', 'A', 'G', 'Y'),
       {makeFourCC('M', '8', 'R', 'G'), makeFourCC('M', '8', 'Y', '0'), makeFourCC('M', '8', 'Y', '2'),
        makeFourCC('M', '8', 'Y', '4'), makeFourCC('M', '8', 'R', 'A'), makeFourCC('M', '8', 'Y', 'A')},
       "MAGY",
       "MagicYUV lossless",
       Family::Magicyuv,
       AV_CODEC_ID_MAGICYUV,
       "magicyuv",
       AV_PIX_FMT_GBRP,
       true,
       true,
       1,
       1},
      {makeFourCC('c', 'v', 'i', 'd'),
       {},
       "cvid",
       "Cinepak",
       Family::Cinepak,
       AV_CODEC_ID_CINEPAK,
       "cinepak",
       AV_PIX_FMT_RGB24,
       false,
       false,
       4,
       4},
      {makeFourCC('M', 'S', 'V', 'C'),
       {makeFourCC('C', 'R', 'A', 'M'), makeFourCC('W', 'H', 'A', 'M')},
       "MSVC",
       "Microsoft Video 1",
       Family::Msvideo1,
       AV_CODEC_ID_MSVIDEO1,
       "msvideo1",
       AV_PIX_FMT_RGB555LE,
       false,
       false,
       4,
       4},
      // Read only: codecs other programs write into AVI files that libavcodec decodes.
      ReadOnly(
          makeFourCC('d', 'v', 's', 'd'),
          {makeFourCC('d', 'v', '2', '5'), makeFourCC('d', 'v', '5', '0'), makeFourCC('d', 'v', 'h', 'd'),
           makeFourCC('d', 'v', 's', 'l'), makeFourCC('d', 'v', 'h', '1'), makeFourCC('C', 'D', 'V', 'C')},
          "dvsd", "DV", AV_CODEC_ID_DVVIDEO, true),
      ReadOnly(
          makeFourCC('D', 'I', 'V', '3'),
          {makeFourCC('M', 'P', '4', '3'), makeFourCC('D', 'I', 'V', '4'), makeFourCC('D', 'I', 'V', '5'),
           makeFourCC('D', 'I', 'V', '6'), makeFourCC('A', 'P', '4', '1'), makeFourCC('M', 'P', 'G', '3'),
           makeFourCC('C', 'O', 'L', '1')},
          "DIV3", "DivX 3 / MPEG-4 part 2 Microsoft version 3", AV_CODEC_ID_MSMPEG4V3, false),
      ReadOnly(makeFourCC('M', 'P', '4', '2'), {makeFourCC('D', 'I', 'V', '2')}, "MP42",
               "MPEG-4 part 2 Microsoft version 2", AV_CODEC_ID_MSMPEG4V2, false),
      ReadOnly(makeFourCC('W', 'M', 'V', '1'), {}, "WMV1", "Windows Media Video 7", AV_CODEC_ID_WMV1, false),
      ReadOnly(makeFourCC('W', 'M', 'V', '2'), {}, "WMV2", "Windows Media Video 8", AV_CODEC_ID_WMV2, false),
      ReadOnly(makeFourCC('H', 'E', 'V', 'C'),
               {makeFourCC('H', '2', '6', '5'), makeFourCC('X', '2', '6', '5'),
                makeFourCC('H', 'V', 'C', '1'), makeFourCC('H', 'E', 'V', '1')},
               "HEVC", "H.265 / HEVC", AV_CODEC_ID_HEVC, false),
      ReadOnly(
          makeFourCC('m', 'p', 'g', '2'),
          {makeFourCC('M', 'P', 'E', 'G'), makeFourCC('m', 'x', '5', 'p'), makeFourCC('E', 'M', '2', 'V'),
           makeFourCC('L', 'M', 'P', '2'), makeFourCC('M', 'M', 'E', 'S'), makeFourCC('s', 'l', 'i', 'f')},
          "mpg2", "MPEG-2 video", AV_CODEC_ID_MPEG2VIDEO, false),
      ReadOnly(makeFourCC('m', 'p', 'g', '1'),
               {makeFourCC('P', 'I', 'M', '1'), makeFourCC('V', 'C', 'R', '2')}, "mpg1", "MPEG-1 video",
               AV_CODEC_ID_MPEG1VIDEO, false),
      ReadOnly(makeFourCC('V', 'P', '8', '0'), {}, "VP80", "VP8", AV_CODEC_ID_VP8, false),
      ReadOnly(makeFourCC('V', 'P', '9', '0'), {}, "VP90", "VP9", AV_CODEC_ID_VP9, false),
      ReadOnly(makeFourCC('F', 'F', 'V', 'H'), {}, "FFVH", "Huffyuv FFmpeg variant", AV_CODEC_ID_FFVHUFF,
               true),
  };
  // Returned by reference on purpose: a copy would leave the codecs holding references to rows
  // that die with it.
  return defs;
}

// Finds the entry that answers to a FourCC, by its own tag or an alias, ignoring case: 'divx'
// finds the XVID entry through its alias DIVX. Null when no entry does.
const FfCodecDef* DefOf(FOURCC f) {
  FOURCC u = UpperFourCC(f);
  for (const FfCodecDef& d : Defs()) {
    if (UpperFourCC(d.tag) == u) return &d;
    for (FOURCC a : d.aliases) {
      if (UpperFourCC(a) == u) return &d;
    }
  }
  return nullptr;
}

// Tells whether an 8-bit DIB's pixel values are themselves gray levels. FfCompressor hands the
// index bytes to swscale as GRAY8 without looking at the palette, so any other palette would come
// out in wrong shades.
bool IsGrayPalette(const BITMAPINFOHEADER* in, size_t inSize) {
  if (in->biBitCount != 8) return false;
  // In a DIB header, 0 colours used means the full 256 for 8 bits.
  size_t n = in->biClrUsed == 0 ? 256 : in->biClrUsed;
  // The palette must lie wholly inside the block before it is read. For a 40-byte header and 256
  // colours that takes 40 + 4 * 256 = 1064 bytes. A bare 40-byte block is accepted as gray, and
  // any other block that is too short is refused.
  if (n > 256 || in->biSize + 4 * n > inSize) return n == 256 && inSize == 40;  // no palette: gray levels
  const auto* pal = reinterpret_cast<const uint8_t*>(in) + in->biSize;
  // Palette entries are four bytes: blue, green, red and a reserved one, which is not compared.
  // Entry 7 must be 7, 7, 7; a palette running from white to black fails at entry 0.
  for (size_t i = 0; i < n; ++i) {
    if (pal[4 * i] != i || pal[4 * i + 1] != i || pal[4 * i + 2] != i) return false;
  }
  return true;
}

// ---------------------------------------------------------------- decoding

// The decoded picture as the row kernels read it; false for layouts they do not (swscale converts those).
// Range follows the pixel format alone (the J formats are full range), as swscale reads it.
bool DescribePicture(const AVFrame& f, PlanarPicture* p) {
  // Set before the switch because only the J formats change it, each then falling through to the
  // layout it shares with its limited-range twin.
  p->fullRange = false;
  switch (static_cast<AVPixelFormat>(f.format)) {
    case AV_PIX_FMT_YUVJ420P:
      p->fullRange = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
    // Formats with alpha share the layout of those without, as the output is 24-bit and the fourth
    // plane is never read.
    case AV_PIX_FMT_YUVA420P:
      p->layout = PictureLayout::kI420;
      break;
    case AV_PIX_FMT_YUVJ422P:
      p->fullRange = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVA422P:
      p->layout = PictureLayout::kI422;
      break;
    case AV_PIX_FMT_YUVJ444P:
      p->fullRange = true;
      [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVA444P:
      p->layout = PictureLayout::kI444;
      break;
    case AV_PIX_FMT_NV12:
      p->layout = PictureLayout::kNv12;
      break;
    case AV_PIX_FMT_GRAY8:
      p->layout = PictureLayout::kGray8;
      break;
    case AV_PIX_FMT_GBRP:
    case AV_PIX_FMT_GBRAP:
      p->layout = PictureLayout::kGbrp;
      break;
    case AV_PIX_FMT_RGB24:
      p->layout = PictureLayout::kRgb24;
      break;
    case AV_PIX_FMT_BGR24:
      p->layout = PictureLayout::kBgr24;
      break;
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA:
      p->layout = PictureLayout::kBgrx32;
      break;
    default:
      return false;
  }
  // The packed and gray layouts keep everything in plane 0, NV12 adds one plane of interleaved
  // chroma, and the rest have three.
  int planes = 1;
  if (p->layout == PictureLayout::kNv12) planes = 2;
  if (p->layout == PictureLayout::kI420 || p->layout == PictureLayout::kI422 ||
      p->layout == PictureLayout::kI444 || p->layout == PictureLayout::kGbrp)
    planes = 3;
  // Planes the layout does not use are cleared, so that no stale pointer reaches the kernels. A
  // missing plane that the layout does need makes this return false, and the picture goes to
  // swscale instead.
  for (int i = 0; i < 3; ++i) {
    p->plane[i] = i < planes ? f.data[i] : nullptr;
    p->stride[i] = i < planes ? f.linesize[i] : 0;
    if (i < planes && p->plane[i] == nullptr) return false;
  }
  p->width = f.width;
  p->height = f.height;
  return true;
}

// Decodes one stream into 24-bit DIBs. Begin keeps the stream format and opens the decoder; chunks
// then go in through Send and pictures come out through Receive, which may lag behind or change
// their order. Decompress wraps the two for callers that expect one picture per chunk. The last
// picture received stays in m_frame, where HeldDamaged and ConvertHeld find it, and an empty chunk
// starts draining, after which only Reset or Begin lets chunks in again.
class FfDecompressor final : public Decompressor, public FfDecoder {
 public:
  explicit FfDecompressor(const FfCodecDef& def) : m_def(def) {}
  ~FfDecompressor() override { End(); }

  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const BITMAPINFOHEADER* out) override {
    // Drops whatever an earlier Begin left, so the object can be begun again on another stream.
    End();
    // 40 bytes is the size of BITMAPINFOHEADER; whatever follows it in the block is treated as the
    // codec's extra data.
    if (in == nullptr || out == nullptr || inSize < 40) return kIcErrBadParam;
    if (out->biBitCount != 24 || out->biCompression != BI_RGB) return kIcErrUnsupported;
    // The limits keep the stride and size arithmetic in convert small: 32768 pixels of 3 bytes
    // make a row of 98304 bytes, which fits an int with ease. A negative height is allowed, as
    // only its size matters here.
    if (in->biWidth <= 0 || in->biWidth > 32768 || in->biHeight == 0 || DibAbsHeight(in->biHeight) > 32768)
      return kIcErrBadFormat;
    m_width = in->biWidth;
    m_height = DibAbsHeight(in->biHeight);
    // A negative height in the output header means the first row in memory is the top one. The
    // sign of the input height plays no part in the row order.
    m_outTopDown = out->biHeight < 0;
    // A copy of the whole block is kept because open reads it again when Reset has to reopen a
    // drained decoder, long after the caller's header may be gone.
    m_in.assign(reinterpret_cast<const uint8_t*>(in), reinterpret_cast<const uint8_t*>(in) + inSize);
    // Extra data in the avcC form (version 1 first): chunks hold length-prefixed NAL units.
    m_nalLengthSize = m_in.size() >= 40 + 7 && m_in[40] == 1 ? (m_in[44] & 3) + 1 : 0;
    return open();
  }

  // One chunk in, one picture out. When the decoder takes the chunk but has no picture to give
  // yet, the result is kIcErrError and dst is left untouched, so streams with reordered pictures,
  // or decoding on several frame threads, call for Send and Receive instead.
  CodecResult Decompress(const void* src, size_t srcSize, void* dst, size_t dstSize) override {
    if (!m_ctx) return kIcErrBadHandle;
    // An empty chunk would mean "drain" to Send, and the decoder would then refuse every later
    // frame, so it is stopped here.
    if (srcSize == 0) return kIcErrBadSize;
    CodecResult r = Send(src, srcSize);
    if (r != kIcOk) return r;
    bool got = false;
    r = Receive(dst, dstSize, &got);
    // The picture has been converted, so its buffers go back to the decoder. ConvertHeld therefore
    // has nothing to give after a Decompress.
    if (m_frame) av_frame_unref(m_frame);
    if (r != kIcOk) return r;
    return got ? kIcOk : kIcErrError;
  }

  // The libavcodec free calls accept null and set the pointer to null, so End may run twice or
  // before any Begin. The stream format and the thread count are kept.
  CodecResult End() override {
    if (m_sws) sws_freeContext(m_sws);
    m_sws = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_ctx);
    m_draining = false;
    return kIcOk;
  }

  FOURCC Handler() const override { return m_def.tag; }

  // True when the decoder itself flagged the held picture, as with errors it concealed. False when
  // no picture is held.
  bool HeldDamaged() const override {
    return m_frame != nullptr && m_frame->data[0] != nullptr &&
           (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT) != 0);
  }

  // Lets a caller take pictures with a null dst in Receive, which costs no conversion, and convert
  // just the one it wants. It can be repeated while the picture is held.
  CodecResult ConvertHeld(void* dst, size_t dstSize) override {
    if (!m_ctx) return kIcErrBadHandle;
    if (m_frame == nullptr || m_frame->data[0] == nullptr) return kIcErrError;
    return convert(dst, dstSize);
  }

  // Queues one chunk; its picture is collected with Receive. number comes back with the picture
  // made from this chunk, which is how callers match the two when the output order differs.
  // unwanted says that the picture is not needed: it may then be left out, but only where no other
  // picture depends on it, so Receive can still deliver it.
  CodecResult Send(const void* src, size_t srcSize, int64_t number = 0, bool unwanted = false) override {
    if (!m_ctx) return kIcErrBadHandle;
    if (srcSize == 0) {
      // Asking to drain again is harmless. The null packet goes to the decoder just once, and
      // Receive then gives the remaining pictures one by one.
      if (m_draining) return kIcOk;
      m_draining = true;
      int ret = avcodec_send_packet(m_ctx, nullptr);
      return ret < 0 && ret != AVERROR_EOF ? kIcErrError : kIcOk;
    }
    if (m_draining) return kIcErrError;  // a drained decoder takes nothing until Reset
    // On frame threads a packet may reach its thread after the call, under whatever skip setting
    // holds then: an unwanted H.264 picture that nothing refers to is not sent at all. The decoder
    // goes on as after a dropped non-reference picture, which changes no other picture.
    if (unwanted && m_def.family == Family::H264 && m_ctx->thread_count > 1 &&
        !H264ChunkIsReference(static_cast<const uint8_t*>(src), srcSize, m_nalLengthSize))
      return kIcOk;
    // An unwanted MPEG-4 B-VOP, which no picture refers to, is not sent either (on any thread count).
    if (unwanted && m_def.family == Family::Mpeg4 &&
        Mpeg4ChunkIsLoneB(static_cast<const uint8_t*>(src), srcSize))
      return kIcOk;
    // Packet sizes are ints and the allocation adds padding, so the sum of both has to fit.
    if (srcSize > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return kIcErrBadSize;
    if (av_new_packet(m_packet, static_cast<int>(srcSize)) < 0) return kIcErrMemory;
    // The chunk is copied since the decoder may keep a reference to the packet after this call,
    // and its bit readers may read a little past the end, into the padding that av_new_packet adds
    // and the caller's buffer need not have.
    std::memcpy(m_packet->data, src, srcSize);
    m_packet->flags = 0;
    // The decoder hands the packet's pts on to the picture coded in it, whatever order the pictures
    // come out in.
    m_packet->pts = number;
    m_packet->dts = AV_NOPTS_VALUE;
    // H.264 decodes a whole packet as it is sent (one thread, nothing left in the decoder to take),
    // so the setting holds for this packet alone; a non-reference picture left out changes no other.
    const bool leaveOut = unwanted && m_def.family == Family::H264 && m_ctx->thread_count == 1;
    if (leaveOut) m_ctx->skip_frame = AVDISCARD_NONREF;
    int ret = avcodec_send_packet(m_ctx, m_packet);
    if (leaveOut) m_ctx->skip_frame = AVDISCARD_DEFAULT;
    // This gives up only this side's reference; a decoder still working on the data holds its own.
    av_packet_unref(m_packet);
    // EAGAIN: pictures were left to take, against the rule above; the chunk was not taken.
    return ret < 0 ? kIcErrError : kIcOk;
  }

  CodecResult Receive(void* dst, size_t dstSize, bool* got, int64_t* number = nullptr,
                      bool* key = nullptr) override {
    *got = false;
    if (!m_ctx) return kIcErrBadHandle;
    // The previous picture is let go even if no new one is ready, so a call that sets *got to
    // false also ends what ConvertHeld could use.
    av_frame_unref(m_frame);
    int ret = avcodec_receive_frame(m_ctx, m_frame);
    // Needing more chunks and having given everything after a drain look the same to the caller:
    // kIcOk with *got false.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return kIcOk;
    if (ret < 0) return kIcErrError;
    // number and key are filled in before the conversion, so they are set even when it fails and
    // *got stays false. The picture is still held then, and ConvertHeld can try again with a
    // larger buffer.
    if (number) *number = m_frame->pts;
    if (key) *key = m_frame->key_frame != 0;
    // The picture stays held until the next Receive or Reset (ConvertHeld).
    CodecResult r = dst == nullptr ? kIcOk : convert(dst, dstSize);
    if (r == kIcOk) *got = true;
    return r;
  }

  // How many pictures the decoder currently expects to hold back for reordering. It can grow from
  // 0 once the stream's own headers have been read.
  int ReorderDepth() const override { return m_ctx ? m_ctx->has_b_frames : 0; }

  // Takes effect at the next open, that is at Begin or at a Reset after draining; a decoder
  // already open keeps its count. Requests are clamped, so 0 becomes 1 and 64 becomes 16. False,
  // with nothing changed, for decoders without frame threading. Each extra thread delays the
  // pictures by about one chunk.
  bool SetDecodeThreads(int threads) override {
    const AVCodec* codec = avcodec_find_decoder(m_def.id);
    if (codec == nullptr || !(codec->capabilities & AV_CODEC_CAP_FRAME_THREADS)) return false;
    m_threads = std::clamp(threads, 1, 16);
    return true;
  }

  // False means "not known to" as much as "no": codecs other than H.264 are not examined.
  bool ClosesGroup(const void* src, size_t srcSize) const override {
    if (m_def.family != Family::H264 || src == nullptr) return false;
    return H264FirstPictureIsIdr(static_cast<const uint8_t*>(src), srcSize, m_nalLengthSize);
  }

  // Forgets all pictures in flight and gets ready for a chunk from elsewhere in the stream, with
  // the same format. Decoding should go on from a key frame, as the reference pictures are gone.
  void Reset() override {
    if (m_frame) av_frame_unref(m_frame);
    if (m_ctx) {
      if (m_draining) {
        // A drained decoder takes no more packets: open it again.
        open();
      } else {
        avcodec_flush_buffers(m_ctx);
      }
    }
  }

 private:
  // Opens the decoder from the copy in m_in, replacing one that is open. Begin and Reset share it,
  // so a reopened decoder gets the same size, extra data and, unless changed since, thread count.
  CodecResult open() {
    if (m_ctx) {
      avcodec_free_context(&m_ctx);
      m_draining = false;
    }
    const AVCodec* codec = avcodec_find_decoder(m_def.id);
    if (codec == nullptr) return kIcErrUnsupported;
    m_ctx = avcodec_alloc_context3(codec);
    if (!m_ctx) return kIcErrMemory;
    const auto* in = reinterpret_cast<const BITMAPINFOHEADER*>(m_in.data());
    m_ctx->width = m_width;
    m_ctx->height = m_height;
    // Some decoders choose the variant of the bitstream by this tag or by the bit depth below, so
    // both come from the file's header and not from the table entry.
    m_ctx->codec_tag = in->biCompression;
    m_ctx->bits_per_coded_sample = in->biBitCount;
    m_ctx->thread_count = m_threads;
    // Frame threads decode several pictures at once, which is what Send's handling of unwanted
    // pictures takes into account.
    if (m_threads > 1) m_ctx->thread_type = FF_THREAD_FRAME;
    size_t extra = m_in.size() > 40 ? m_in.size() - 40 : 0;
    // Extra data of 16 MiB or more is left out and the decoder opened without it.
    if (extra > 0 && extra < (1u << 24)) {
      // It must come from the av_malloc family, because the context owns it and frees it, and the
      // padding has to be zero for the decoder's bit reader.
      m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!m_ctx->extradata) return kIcErrMemory;
      std::memcpy(m_ctx->extradata, m_in.data() + 40, extra);
      m_ctx->extradata_size = static_cast<int>(extra);
    }
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
      avcodec_free_context(&m_ctx);
      return kIcErrBadFormat;
    }
    // Kept across a reopening, hence the tests; End is what frees them.
    if (!m_frame) m_frame = av_frame_alloc();
    if (!m_packet) m_packet = av_packet_alloc();
    if (!m_frame || !m_packet) return kIcErrMemory;
    return kIcOk;
  }

  // The held picture into dst, straight into its rows (the DIB's row order): the row kernels for the
  // layouts they read, swscale for the others.
  CodecResult convert(void* dst, size_t dstSize) {
    if (dst == nullptr) return kIcErrBadParam;
    // The stream's own headers can announce another size than the file's. The caller sized dst by
    // the file's, so such a picture is refused rather than written past its end.
    if (m_frame->width != m_width || m_frame->height != m_height) return kIcErrError;
    const uint64_t stride = DibStride(m_width, 24);
    if (dstSize < stride * static_cast<uint64_t>(m_height)) return kIcErrBadSize;
    auto* base = static_cast<uint8_t*>(dst);
    // Both converters write from the top row downwards. In a bottom-up DIB the top row is stored
    // last, so they start there and step backwards: at 5x3 the stride is 16, top is base + 32 and
    // step is -16, giving rows at 32, 16 and 0.
    uint8_t* top = m_outTopDown ? base : base + stride * static_cast<uint64_t>(m_height - 1);
    const ptrdiff_t step = m_outTopDown ? static_cast<ptrdiff_t>(stride) : -static_cast<ptrdiff_t>(stride);
    PlanarPicture picture;
    if (DescribePicture(*m_frame, &picture)) {
      ConvertPictureToBgr24(picture, top, step);
      return kIcOk;
    }
    AVPixelFormat fmt = static_cast<AVPixelFormat>(m_frame->format);
    // Reuses the context while size and format stay the same and replaces it when they change, so
    // the result has to be stored back each time. Nothing is resized.
    m_sws = sws_getCachedContext(m_sws, m_width, m_height, fmt, m_width, m_height, AV_PIX_FMT_BGR24,
                                 SWS_POINT, nullptr, nullptr, nullptr);
    if (!m_sws) return kIcErrError;
    uint8_t* planes[4] = {top, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(step), 0, 0, 0};
    sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, m_height, planes, strides);
    return kIcOk;
  }

  // Refers to a row of the static table, never to a temporary.
  const FfCodecDef& m_def;
  // BITMAPINFOHEADER and what followed it, as given to Begin.
  std::vector<uint8_t> m_in;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_sws = nullptr;
  int m_width = 0, m_height = 0;
  int m_nalLengthSize = 0;  // 0: start codes (Annex B)
  int m_threads = 1;
  bool m_outTopDown = false;
  // Set from the first empty chunk until the decoder is reopened or ended; Send refuses data
  // meanwhile.
  bool m_draining = false;
};

// ---------------------------------------------------------------- encoding

class FfCompressor final : public Compressor {
 public:
  // Feeds DIB frames to one encoder. Begin sets the encoder up and builds the stream format; each
  // Compress converts a frame into m_frame, sends it and collects a packet; Flush collects what is
  // left at the end.
  explicit FfCompressor(const FfCodecDef& def) : m_def(def) {}
  ~FfCompressor() override { End(); }

  CodecResult Begin(const BITMAPINFOHEADER* in, size_t inSize, const CompressOptions& o) override {
    End();
    if (in == nullptr || inSize < 40) return kIcErrBadParam;
    m_width = in->biWidth;
    m_height = DibAbsHeight(in->biHeight);
    // Frames are read in the row order of this header, so every DIB given to Compress must have it
    // too.
    m_topDown = in->biHeight < 0;
    // Any other depth is read as 24-bit, which relies on CompressQuery having accepted the format
    // first.
    m_gray = in->biBitCount == 8;
    m_srcStride = DibStride(m_width, m_gray ? 8 : 24);
    const AVCodec* codec = m_def.encoder ? avcodec_find_encoder_by_name(m_def.encoder) : nullptr;
    if (codec == nullptr) return kIcErrUnsupported;
    m_ctx = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_packet) return kIcErrMemory;
    m_ctx->width = m_width;
    m_ctx->height = m_height;
    m_ctx->pix_fmt = m_def.pix;
    // A missing rate or scale becomes 25 or 1. The time base is the inverse of the frame rate:
    // rate 30000 and scale 1001 give ticks of 1001/30000 s, about 29.97 frames per second.
    uint32_t rate = o.rate > 0 ? o.rate : 25, scale = o.scale > 0 ? o.scale : 1;
    m_ctx->time_base = AVRational{static_cast<int>(std::min<uint32_t>(scale, INT32_MAX)),
                                  static_cast<int>(std::min<uint32_t>(rate, INT32_MAX))};
    m_ctx->framerate = AVRational{m_ctx->time_base.den, m_ctx->time_base.num};
    m_keyEvery = o.keyFrameEvery;
    // With no interval asked for, the group is made so long that the encoder in practice starts no
    // new one by itself, leaving key frames to the first frame and to forceKeyFrame.
    m_ctx->gop_size = o.keyFrameEvery > 0 ? o.keyFrameEvery : 1000000;
    // Without B-frames the packets come out in the order of the frames, and none waits for a later
    // one; a single thread adds no delay either. Compress can thus usually return the packet of
    // the very frame it was given.
    m_ctx->max_b_frames = 0;
    m_ctx->thread_count = 1;
    m_ctx->codec_tag = m_def.tag;
    const int q = o.quality;
    // A data rate takes precedence over quality, which both families below consult only without
    // one.
    const bool rateControl = o.bytesPerSecond > 0 && !m_def.lossless;
    m_ctx->bit_rate = 0;
    if (rateControl) {
      // 500000 bytes per second becomes 4000000 bits per second, as average and as peak, with a
      // buffer holding one second of it.
      m_ctx->bit_rate = static_cast<int64_t>(o.bytesPerSecond) * 8;
      m_ctx->rc_max_rate = m_ctx->bit_rate;
      m_ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(m_ctx->bit_rate, INT32_MAX));
    }
    AVDictionary* opts = nullptr;
    switch (m_def.family) {
      case Family::H264:
        av_dict_set(&opts, "preset", "veryfast", 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        {
          // Repeated headers put the parameter sets in front of each key frame, so decoding can
          // start there without extra data. Turning scene cuts off keeps the encoder from adding
          // key frames off the schedule that Compress follows.
          std::string params = "repeat-headers=1:bframes=0:scenecut=0";
          if (o.keyFrameEvery <= 0) params += ":keyint=infinite";
          av_dict_set(&opts, "x264-params", params.c_str(), 0);
        }
        if (!rateControl && q >= 0) {
          // Quality 0 to 10000 maps to crf 51 down to 0, where lower is better: 7500 gives 51 *
          // 2500 / 10000 = 12.75. A negative quality leaves crf unset and the encoder's default in
          // force.
          double crf = 51.0 * (10000 - std::clamp(q, 0, 10000)) / 10000.0;
          av_dict_set(&opts, "crf", std::to_string(crf).c_str(), 0);
        }
        break;
      case Family::Mpeg4:
        if (!rateControl) {
          // Quality maps to a quantizer from 31 (worst) to 2: 10000 gives 31 - 29 = 2, and 5000
          // gives 31 - 15 = 16, as 14.5 rounds up. A negative quality means 4.
          int qs = q < 0 ? 4 : 31 - static_cast<int>(std::lround(std::clamp(q, 0, 10000) * 29.0 / 10000.0));
          // The flag makes the encoder use the fixed quantizer, given in lambda units. Compress
          // tests the same flag to copy the value into each frame.
          m_ctx->flags |= AV_CODEC_FLAG_QSCALE;
          m_ctx->global_quality = FF_QP2LAMBDA * qs;
        }
        break;
      case Family::Ffv1:
        // Checksums per slice exist from version 3 of the format on, so the two settings belong
        // together.
        m_ctx->level = 3;
        av_dict_set(&opts, "slicecrc", "1", 0);
        break;
      default:
        break;
    }
    int ret = avcodec_open2(m_ctx, codec, &opts);
    // Opening leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&opts);
    if (ret < 0) {
      End();
      return kIcErrUnsupported;
    }
    // Format and size have to be set before av_frame_get_buffer, which works out the planes from
    // them.
    m_frame->format = m_def.pix;
    m_frame->width = m_width;
    m_frame->height = m_height;
    if (av_frame_get_buffer(m_frame, 0) < 0) return kIcErrMemory;
    m_sws = sws_getContext(m_width, m_height, m_gray ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24, m_width, m_height,
                           m_def.pix, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                           nullptr);
    if (!m_sws) return kIcErrMemory;
    // The stream format: header, then the encoder's extra data.
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = m_width;
    h.biHeight = m_height;
    h.biPlanes = 1;
    // Huffyuv stores its real bit depth in this field and its decoder reads it back, so the
    // encoder's value is used where there is one.
    h.biBitCount = static_cast<WORD>(m_def.family == Family::Huffyuv && m_ctx->bits_per_coded_sample > 0
                                         ? m_ctx->bits_per_coded_sample
                                         : 24);
    h.biCompression = m_def.tag;
    // The Ut Video encoder may set a tag of its own while opening, one that names the colour
    // layout it writes. The stream has to carry that tag, and Handler reports it.
    if (m_def.family == Family::Utvideo && m_ctx->codec_tag != 0) h.biCompression = m_ctx->codec_tag;
    m_handler = h.biCompression;
    h.biSizeImage = static_cast<DWORD>(DibStride(m_width, 24) * static_cast<uint64_t>(m_height));
    m_format.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 40);
    if (m_ctx->extradata && m_ctx->extradata_size > 0) {
      m_format.insert(m_format.end(), m_ctx->extradata, m_ctx->extradata + m_ctx->extradata_size);
      // Keeps the block at an even length, as RIFF chunks are aligned to two bytes: 40 + 33 = 73
      // becomes 74. biSize stays 40 and does not count the extra data.
      if (m_format.size() & 1) m_format.push_back(0);
    }
    m_next = 0;
    return kIcOk;
  }

  const std::vector<uint8_t>& OutputFormat() const override { return m_format; }
  FOURCC Handler() const override { return m_handler; }

  // Compresses the next frame. Success with out->size 0 means that the encoder took the frame but
  // has no packet yet. out->data points into this object and is overwritten when a later Compress
  // or Flush yields a packet.
  CodecResult Compress(const void* dib, size_t dibSize, bool forceKeyFrame, CompressedFrame* out) override {
    if (!m_ctx || out == nullptr) return kIcErrBadHandle;
    *out = CompressedFrame{};
    if (dib == nullptr || dibSize < m_srcStride * static_cast<uint64_t>(m_height)) return kIcErrBadSize;
    // The encoder may still hold a reference to the previous picture's buffers. This gives the
    // frame fresh ones in that case, so that the conversion below does not alter a picture in use.
    if (av_frame_make_writable(m_frame) < 0) return kIcErrMemory;
    const auto* base = static_cast<const uint8_t*>(dib);
    // As in decoding, a bottom-up DIB is read from its last stored row with a negative stride, so
    // the encoder gets the picture upright.
    const uint8_t* src[4] = {m_topDown ? base : base + m_srcStride * static_cast<uint64_t>(m_height - 1),
                             nullptr, nullptr, nullptr};
    int srcStride[4] = {m_topDown ? static_cast<int>(m_srcStride) : -static_cast<int>(m_srcStride), 0, 0, 0};
    sws_scale(m_sws, src, srcStride, 0, m_height, m_frame->data, m_frame->linesize);
    m_frame->pts = m_next;
    // The first frame is a key frame, then every m_keyEvery-th by number: with 25 these are 0, 25,
    // 50 and so on. A forced key frame in between does not shift that schedule.
    bool key = forceKeyFrame || m_next == 0 || (m_keyEvery > 0 && m_next % m_keyEvery == 0);
    // NONE leaves the choice of type to the encoder; it is set each time because the same AVFrame
    // is used for all frames.
    m_frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    m_frame->key_frame = key ? 1 : 0;
    if (m_ctx->flags & AV_CODEC_FLAG_QSCALE) m_frame->quality = m_ctx->global_quality;
    // Counted before sending, so a frame the encoder refuses still uses up its number and
    // timestamps never repeat.
    ++m_next;
    if (avcodec_send_frame(m_ctx, m_frame) < 0) return kIcErrError;
    return receive(out);
  }

  // To be called repeatedly after the last frame, each call giving one packet that was held back.
  // kIcErrUnsupported is also the ordinary end, when no packet is left. Compress fails once this
  // has been called, until Begin.
  CodecResult Flush(CompressedFrame* out) override {
    if (!m_ctx || out == nullptr) return kIcErrUnsupported;
    *out = CompressedFrame{};
    if (!m_flushing) {
      // The null frame that ends the stream may be sent only once, so later calls go straight to
      // the next packet.
      m_flushing = true;
      avcodec_send_frame(m_ctx, nullptr);
    }
    CodecResult r = receive(out);
    if (r != kIcOk || out->size == 0) return kIcErrUnsupported;
    return kIcOk;
  }

  // Frees the encoder but leaves m_format and m_buffer, so the stream format and the last packet
  // stay readable.
  CodecResult End() override {
    if (m_sws) sws_freeContext(m_sws);
    m_sws = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_ctx);
    m_flushing = false;
    return kIcOk;
  }

 private:
  CodecResult receive(CompressedFrame* out) {
    int ret = avcodec_receive_packet(m_ctx, m_packet);
    // *out was cleared by the caller and stays so, which is how an empty result is told from a
    // packet.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return kIcOk;  // held back
    if (ret < 0) return kIcErrError;
    // Copied out, as the packet's own memory is given back before returning. The buffer keeps its
    // capacity, so most frames need no new allocation.
    m_buffer.assign(m_packet->data, m_packet->data + m_packet->size);
    out->data = m_buffer.data();
    out->size = m_buffer.size();
    out->keyFrame = (m_packet->flags & AV_PKT_FLAG_KEY) != 0 || m_def.intra;
    av_packet_unref(m_packet);
    return kIcOk;
  }

  const FfCodecDef& m_def;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_packet = nullptr;
  SwsContext* m_sws = nullptr;
  std::vector<uint8_t> m_format;
  std::vector<uint8_t> m_buffer;
  // The tag the stream really carries, which for Ut Video may differ from m_def.tag.
  FOURCC m_handler = 0;
  int m_width = 0, m_height = 0;
  bool m_topDown = false, m_gray = false, m_flushing = false;
  uint64_t m_srcStride = 0;
  // Number of the next frame, also its timestamp in time base ticks.
  int64_t m_next = 0;
  int32_t m_keyEvery = 1;
};

// The registry's face of one table row. It holds no stream state: the queries check formats, and
// each Create call makes a separate object, so several streams can be open at once.
class FfCodec final : public Codec {
 public:
  FfCodec(const FfCodecDef& def, bool canEncode) : m_def(def), m_canEncode(canEncode) {}

  CodecInfo Info() const override {
    CodecInfo i;
    i.handler = m_def.tag;
    i.name = m_def.name;
    i.description = m_def.description;
    i.canCompress = m_canEncode;
    // Asked of the library because a build of libavcodec may have the encoder but not the decoder,
    // or the other way round.
    i.canDecompress = avcodec_find_decoder(m_def.id) != nullptr;
    i.lossless = m_def.lossless;
    return i;
  }
  std::vector<FOURCC> Aliases() const override { return m_def.aliases; }

  CodecResult DecompressQuery(const BITMAPINFOHEADER* in, size_t inSize,
                              const BITMAPINFOHEADER* out) const override {
    if (in == nullptr || out == nullptr || inSize < 40) return kIcErrBadParam;
    // Codec ids are compared, not tags, so the XVID codec also accepts a stream marked FMP4, as
    // both are MPEG-4 part 2. A tag unknown to the table is refused.
    if (DefOf(in->biCompression) == nullptr || DefOf(in->biCompression)->id != m_def.id)
      return kIcErrUnsupported;
    if (out->biBitCount != 24 || out->biCompression != BI_RGB) return kIcErrUnsupported;
    // The picture is never scaled. Heights are compared without their sign, as either row order
    // will do.
    if (out->biWidth != in->biWidth || DibAbsHeight(out->biHeight) != DibAbsHeight(in->biHeight))
      return kIcErrUnsupported;
    if (avcodec_find_decoder(m_def.id) == nullptr) return kIcErrUnsupported;
    return kIcOk;
  }
  std::unique_ptr<Decompressor> CreateDecompressor() const override {
    return std::make_unique<FfDecompressor>(m_def);
  }

  // The gate in front of FfCompressor::Begin, which does not repeat the checks on depth, palette
  // and multiples. CompressRefusal puts the size rules into words, so a limit changed here has to
  // change there too.
  CodecResult CompressQuery(const BITMAPINFOHEADER* in, size_t inSize) const override {
    if (!m_canEncode) return kIcErrUnsupported;
    if (in == nullptr || inSize < 40) return kIcErrBadParam;
    if (in->biCompression != BI_RGB) return kIcErrUnsupported;
    bool colour = in->biBitCount == 24;
    bool gray = in->biBitCount == 8 && IsGrayPalette(in, inSize);
    if (!colour && !gray) return kIcErrUnsupported;
    LONG w = in->biWidth, h = DibAbsHeight(in->biHeight);
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return kIcErrBadFormat;
    if (w % m_def.evenW != 0 || h % m_def.evenH != 0) return kIcErrBadFormat;
    return kIcOk;
  }
  std::unique_ptr<Compressor> CreateCompressor() const override {
    if (!m_canEncode) return nullptr;
    return std::make_unique<FfCompressor>(m_def);
  }
  // Explains a refusal that is due to the frame size; an empty string means that the size is not
  // the reason. For XVID and 641x480 it says "XVID compresses only frames whose width and height
  // are multiples of 2: these are 641x480".
  std::string CompressRefusal(const BITMAPINFOHEADER* in, size_t inSize) const override {
    if (!m_canEncode || in == nullptr || inSize < 40) return {};
    const LONG w = in->biWidth, h = DibAbsHeight(in->biHeight);
    const std::string these = ": these are " + std::to_string(w) + "x" + std::to_string(h);
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384)
      return std::string(m_def.name) + " compresses only frames of at most 16384x16384" + these;
    if (w % m_def.evenW == 0 && h % m_def.evenH == 0) return {};
    const int mw = m_def.evenW, mh = m_def.evenH;
    std::string needs;
    // A direction with multiple 1 has no restriction and is left out of the sentence, so ULY2 (2
    // and 1) mentions the width alone.
    if (mw == mh) {
      needs = "whose width and height are multiples of " + std::to_string(mw);
    } else if (mh == 1) {
      needs = "whose width is a multiple of " + std::to_string(mw);
    } else if (mw == 1) {
      needs = "whose height is a multiple of " + std::to_string(mh);
    } else {
      needs = "whose width is a multiple of " + std::to_string(mw) + " and height a multiple of " +
              std::to_string(mh);
    }
    return std::string(m_def.name) + " compresses only frames " + needs + these;
  }

 private:
  const FfCodecDef& m_def;
  bool m_canEncode;
};

}  // namespace

// Tells whether every frame of a stream can be decoded without the others. Uncompressed formats
// count, including handler 0, which is BI_RGB. An unknown codec gives false, the answer that makes
// no promise about it.
bool CodecIsIntraOnly(FOURCC handler) {
  FOURCC u = UpperFourCC(handler);
  if (handler == 0 || u == makeFourCC('D', 'I', 'B', ' ') || u == makeFourCC('M', 'J', 'P', 'G') ||
      u == makeFourCC('R', 'A', 'W', ' ') || u == makeFourCC('R', 'G', 'B', ' '))
    return true;
  // The table decides for its own codecs, aliases included: true for HFYU, false for FFV1.
  if (const FfCodecDef* d = DefOf(handler)) return d->intra;
  // Raw YUV and gray formats of the built-in codecs.
  for (FOURCC f :
       {makeFourCC('Y', 'U', 'Y', '2'), makeFourCC('Y', 'U', 'Y', 'V'), makeFourCC('U', 'Y', 'V', 'Y'),
        makeFourCC('Y', 'V', 'Y', 'U'), makeFourCC('I', '4', '2', '0'), makeFourCC('I', 'Y', 'U', 'V'),
        makeFourCC('Y', 'V', '1', '2'), makeFourCC('N', 'V', '1', '2'), makeFourCC('Y', '8', '0', '0'),
        makeFourCC('G', 'R', 'E', 'Y'), makeFourCC('Y', '8', ' ', ' ')}) {
    if (u == f) return true;
  }
  return false;
}

// Adds the codecs that the linked libavcodec can really encode or decode. An entry with a decoder
// but no encoder is registered as read only, and one with neither is skipped.
void RegisterFfmpegCodecs(CodecRegistry& registry) {
  // The log level belongs to the whole process, so this also quiets any other use of libavcodec in
  // it.
  av_log_set_level(AV_LOG_FATAL);
  for (const FfCodecDef& d : Defs()) {
    bool canEncode = d.encoder != nullptr && avcodec_find_encoder_by_name(d.encoder) != nullptr;
    if (!canEncode && avcodec_find_decoder(d.id) == nullptr) continue;
    registry.Register(std::make_unique<FfCodec>(d, canEncode));
  }
}

}  // namespace tessaron
