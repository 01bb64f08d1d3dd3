// Decoded pictures to 24-bit B,G,R: every layout the row kernels read, against a per-pixel reading of
// the layout written here, on every kernel set this CPU runs; then the libavcodec decompressors end to
// end, against libavcodec's own decode of the same packets read the same way.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/ff_codecs.h"
#include "pixel/convert.h"

namespace tessaron {
namespace {

// One pixel of a picture as its layout defines it (full range only where the layout has it).
void ReferencePixel(const PlanarPicture& p, int x, int y, uint8_t* d) {
  // px counts bytes along the row, not pixels, so the packed layouts pass 3 * x or 4 * x plus the
  // channel's offset.
  auto at = [&](int plane, int px, int py) { return p.plane[plane][py * p.stride[plane] + px]; };
  // Only the three planar YUV layouts come through here and follow fullRange; NV12 calls YuvToBgr
  // directly, so the flag has no effect on it.
  auto yuv = [&](int Y, int U, int V) { (p.fullRange ? YuvFullToBgr : YuvToBgr)(Y, U, V, d); };
  switch (p.layout) {
    case PictureLayout::kI420:
      return yuv(at(0, x, y), at(1, x / 2, y / 2), at(2, x / 2, y / 2));
    case PictureLayout::kI422:
      return yuv(at(0, x, y), at(1, x / 2, y), at(2, x / 2, y));
    case PictureLayout::kI444:
      return yuv(at(0, x, y), at(1, x, y), at(2, x, y));
    case PictureLayout::kNv12:
      // x / 2 * 2 rounds down to the pair's first byte: pixels 4 and 5 both read U at byte 4 and V
      // at byte 5.
      return YuvToBgr(at(0, x, y), at(1, x / 2 * 2, y / 2), at(1, x / 2 * 2 + 1, y / 2), d);
    case PictureLayout::kGray8:
      d[0] = d[1] = d[2] = at(0, x, y);
      return;
    case PictureLayout::kGbrp:
      // The planes are stored green, blue, red, so blue comes from plane 1 and green from plane 0.
      d[0] = at(1, x, y), d[1] = at(0, x, y), d[2] = at(2, x, y);
      return;
    case PictureLayout::kRgb24:
      d[0] = at(0, 3 * x + 2, y), d[1] = at(0, 3 * x + 1, y), d[2] = at(0, 3 * x, y);
      return;
    case PictureLayout::kBgr24:
      d[0] = at(0, 3 * x, y), d[1] = at(0, 3 * x + 1, y), d[2] = at(0, 3 * x + 2, y);
      return;
    case PictureLayout::kBgrx32:
      // The fourth byte of each pixel is never read, so whatever it holds must not affect the
      // result.
      d[0] = at(0, 4 * x, y), d[1] = at(0, 4 * x + 1, y), d[2] = at(0, 4 * x + 2, y);
      return;
  }
}

// The shifts are the log2 of the chroma subsampling. bytesPerPixel holds for every plane except
// NV12's second one, which the test sizes at two bytes a pair.
struct LayoutCase {
  PictureLayout layout;
  bool fullRange;
  const char* name;
  int planes, bytesPerPixel, chromaShiftX, chromaShiftY;
};

const LayoutCase kLayouts[] = {
    {PictureLayout::kI420, false, "i420", 3, 1, 1, 1},
    {PictureLayout::kI420, true, "i420 full", 3, 1, 1, 1},
    {PictureLayout::kI422, false, "i422", 3, 1, 1, 0},
    {PictureLayout::kI422, true, "i422 full", 3, 1, 1, 0},
    {PictureLayout::kI444, false, "i444", 3, 1, 0, 0},
    {PictureLayout::kI444, true, "i444 full", 3, 1, 0, 0},
    {PictureLayout::kNv12, false, "nv12", 2, 1, 1, 1},
    {PictureLayout::kGray8, false, "gray", 1, 1, 0, 0},
    {PictureLayout::kGbrp, false, "gbrp", 3, 1, 0, 0},
    {PictureLayout::kRgb24, false, "rgb24", 1, 3, 0, 0},
    {PictureLayout::kBgr24, false, "bgr24", 1, 3, 0, 0},
    {PictureLayout::kBgrx32, false, "bgrx32", 1, 4, 0, 0},
};

// Catches: lane-order and tail mistakes of any kernel at widths that are not a multiple of the vector
// width, the wrong chroma row for 4:2:0 against 4:2:2, limited and full range swapped, rows written out of
// order or past 3 * width bytes, for a top-down and a bottom-up output.
TEST(PictureConvert, EveryLayoutMatchesItsDefinitionOnEveryKernelSet) {
  // The fixed seed gives the same bytes on every run, so a reported pixel can be reproduced.
  std::mt19937 rng(4);
  for (const RowKernels* kernels : RunnableKernels()) {
    for (const LayoutCase& c : kLayouts) {
      // 641 is 5 * 128 + 1, so it leaves a one-pixel tail at any power-of-two step up to 128. 1
      // and 3 are mostly or wholly tail. All three are odd, so the last chroma sample of a halved
      // plane serves a single pixel.
      for (int w : {1, 3, 641}) {
        for (int h : {1, 5}) {
          // Planes with padded rows, as decoders lay them out; NV12's second plane holds U,V pairs.
          std::vector<uint8_t> planes[3];
          PlanarPicture p;
          p.layout = c.layout;
          p.fullRange = c.fullRange;
          p.width = w;
          p.height = h;
          for (int i = 0; i < c.planes; ++i) {
            // GBRP has three planes but no chroma: all of them are full size.
            const bool chroma = i > 0 && c.layout != PictureLayout::kGbrp;
            // Rounded up so that the last odd column keeps a sample: w = 641 with shift 1 gives
            // 642 >> 1 = 321, and w = 1 gives 1.
            const int pw = chroma ? (w + (1 << c.chromaShiftX) - 1) >> c.chromaShiftX : w;
            const int ph = chroma ? (h + (1 << c.chromaShiftY) - 1) >> c.chromaShiftY : h;
            const int bytes = (c.layout == PictureLayout::kNv12 && i == 1 ? 2 : c.bytesPerPixel) * pw;
            // The 13 extra bytes make the stride differ from the row's length, so a conversion
            // that steps by the width instead reads wrong samples from the second row on. They get
            // random values too.
            p.stride[i] = bytes + 13;
            planes[i].resize(static_cast<size_t>(p.stride[i]) * ph);
            for (auto& b : planes[i]) b = static_cast<uint8_t>(rng());
            p.plane[i] = planes[i].data();
          }
          // DIB rows are padded to four bytes: w = 641 takes 1923 bytes, rounded up to 1924; w = 1
          // takes 3, rounded up to 4.
          const int stride = (3 * w + 3) & ~3;
          for (bool bottomUp : {false, true}) {
            // The 0xEE fill marks bytes the conversion must leave alone: the padding of each row
            // and the 8 bytes behind the last one.
            std::vector<uint8_t> out(static_cast<size_t>(stride) * h + 8, 0xEE);
            // The picture's top row. Bottom-up it is the last row in memory (w = 641, h = 5:
            // offset 1924 * 4 = 7696), and the negative stride then walks back to the start of the
            // buffer.
            uint8_t* first = out.data() + (bottomUp ? static_cast<ptrdiff_t>(stride) * (h - 1) : 0);
            ConvertPictureToBgr24(p, first, bottomUp ? -stride : stride, *kernels);
            int wrong = 0;
            for (int y = 0; y < h; ++y) {
              const uint8_t* row = first + static_cast<ptrdiff_t>(y) * (bottomUp ? -stride : stride);
              for (int x = 0; x < w; ++x) {
                uint8_t want[3];
                ReferencePixel(p, x, y, want);
                // wrong++ runs only on a mismatch, so at most three pixels are reported for each
                // converted picture.
                if (std::memcmp(row + 3 * x, want, 3) != 0 && wrong++ < 3)
                  ADD_FAILURE() << c.name << " " << w << "x" << h << (bottomUp ? " bottom-up" : " top-down")
                                << " (" << kernels->name << ") pixel " << x << "," << y;
              }
              for (int x = 3 * w; x < stride; ++x) EXPECT_EQ(row[x], 0xEE) << c.name << " padding";
            }
            EXPECT_EQ(out.back(), 0xEE) << c.name;
          }
        }
      }
    }
  }
}

// ------------------------------------------------------------------------------------ libavcodec end to end

struct FfCase {
  const char* name;
  // Looked up by name in the libavcodec at hand; when it is absent or does not open, the case is
  // skipped, not failed.
  const char* encoder;
  AVPixelFormat pix;
  FOURCC tag;  // 0: the encoder's own
  int width, height;
};

// Pictures of the pixel format: smooth ramps with noise, a different one per frame.
void Fill(AVFrame* f, int n) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  // Seeding by n gives each picture its own noise; the unsigned arithmetic below wraps by
  // definition.
  uint32_t s = 17u + static_cast<uint32_t>(n);
  for (int i = 0; i < 4 && f->data[i]; ++i) {
    // GBRP carries the RGB flag, so its planes 1 and 2 keep the full height.
    const bool chroma = (i == 1 || i == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
    const int h = chroma ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
    // The whole line is filled, padding included, so packed, planar and subsampled formats need no
    // width rule of their own.
    const int bytes = f->linesize[i];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < bytes; ++x) {
        // The noise is taken from bits 16 to 19 (0 to 15), as the lowest bits of such a generator
        // repeat after short periods.
        s = s * 1103515245u + 12345u;
        f->data[i][y * f->linesize[i] + x] =
            static_cast<uint8_t>(x * (i + 1) + y * 3 + n * 20 + ((s >> 16) & 15));
      }
  }
}

// What the picture libavcodec decodes reads as: the layout's definition for the kernels' layouts,
// RGB555 with each 5-bit channel widened by repeating its top bits (as swscale widens it) otherwise.
std::vector<uint8_t> Expected(const AVFrame* f) {
  std::vector<uint8_t> out(static_cast<size_t>(f->width) * f->height * 3);
  PlanarPicture p;
  p.width = f->width, p.height = f->height;
  // Formats with fewer planes leave the other pointers unused: ReferencePixel reads only the
  // planes its layout has.
  for (int i = 0; i < 3; ++i) p.plane[i] = f->data[i], p.stride[i] = f->linesize[i];
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
  // The range is taken from the pixel format alone; the frame's color_range is not consulted.
  p.fullRange = fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ444P || fmt == AV_PIX_FMT_YUVJ422P;
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x) {
      uint8_t* d = &out[(static_cast<size_t>(y) * f->width + x) * 3];
      switch (fmt) {
        case AV_PIX_FMT_RGB555LE: {
          const unsigned v =
              f->data[0][y * f->linesize[0] + 2 * x] | (f->data[0][y * f->linesize[0] + 2 * x + 1] << 8);
          // Blue sits in the low five bits, so c is already in B,G,R order; bit 15 is dropped.
          const unsigned c[3] = {v & 31, (v >> 5) & 31, (v >> 10) & 31};
          // Level 22 (10110) becomes 176 | 5 = 181 (10110101), and 31 becomes 248 | 7 = 255.
          for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((c[k] << 3) | (c[k] >> 2));
          // Goes on to the next pixel of the inner loop, past the ReferencePixel call: this format
          // is given no PictureLayout.
          continue;
        }
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
          p.layout = PictureLayout::kI420;
          break;
        case AV_PIX_FMT_YUV422P:
          p.layout = PictureLayout::kI422;
          break;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
          p.layout = PictureLayout::kI444;
          break;
        case AV_PIX_FMT_GRAY8:
          p.layout = PictureLayout::kGray8;
          break;
        case AV_PIX_FMT_GBRP:
          p.layout = PictureLayout::kGbrp;
          break;
        case AV_PIX_FMT_RGB24:
          p.layout = PictureLayout::kRgb24;
          break;
        case AV_PIX_FMT_BGR0:
        case AV_PIX_FMT_BGRA:
          p.layout = PictureLayout::kBgrx32;
          break;
        default:
          // Returning at the first pixel reports an unlisted format once for the picture, not once
          // a pixel.
          ADD_FAILURE() << "no reference for " << av_get_pix_fmt_name(fmt);
          return out;
      }
      ReferencePixel(p, x, y, d);
    }
  return out;
}

// packets[i] and expected[i] belong together by index, which Encode arranges by asking for no
// reordering and requiring three of each.
struct Encoded {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> format;                 // BITMAPINFOHEADER and extra data
  std::vector<std::vector<uint8_t>> expected;  // top-down B,G,R of each picture
  AVPixelFormat decodedAs = AV_PIX_FMT_NONE;
};

// Encodes three pictures with libavcodec and decodes them again with libavcodec (the peer).
bool Encode(const FfCase& c, Encoded* e) {
  const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
  if (!codec) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = c.width, ctx->height = c.height, ctx->pix_fmt = c.pix;
  ctx->time_base = AVRational{1, 25};
  // Key frames only, no B-frames and one thread: packets come in picture order and each decodes on
  // its own.
  ctx->gop_size = 1;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  ctx->color_range = (c.pix == AV_PIX_FMT_YUVJ420P || c.pix == AV_PIX_FMT_YUVJ444P) ? AVCOL_RANGE_JPEG
                                                                                    : AVCOL_RANGE_UNSPECIFIED;
  AVDictionary* opts = nullptr;
  // zerolatency stops x264 from holding pictures back. The loss at qp 20 does no harm, since the
  // expected pixels come from decoding the packets, not from the source pictures.
  if (std::string(c.encoder) == "libx264")
    av_dict_set(&opts, "tune", "zerolatency", 0), av_dict_set(&opts, "qp", "20", 0);
  if (avcodec_open2(ctx, codec, &opts) < 0) {
    av_dict_free(&opts);
    avcodec_free_context(&ctx);
    return false;
  }
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
  // as well as on failure.
  av_dict_free(&opts);
  BITMAPINFOHEADER h{};
  h.biSize = 40, h.biWidth = c.width, h.biHeight = c.height, h.biPlanes = 1;
  // Read after the open, when the encoder has set its own values; 24 stands in where it gives no
  // depth.
  h.biBitCount = static_cast<WORD>(ctx->bits_per_coded_sample > 0 ? ctx->bits_per_coded_sample : 24);
  h.biCompression = c.tag ? c.tag : ctx->codec_tag;
  // biSize stays 40 even when extra data follows; the length of the extra data is known only from
  // format.size() - 40.
  e->format.assign(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 40);
  if (ctx->extradata_size > 0)
    e->format.insert(e->format.end(), ctx->extradata, ctx->extradata + ctx->extradata_size);

  AVFrame* f = av_frame_alloc();
  f->format = c.pix, f->width = c.width, f->height = c.height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  // The fourth turn sends a null frame, which flushes the encoder so that packets it still holds
  // come out.
  for (int n = 0; n <= 3; ++n) {
    if (n < 3) {
      // The encoder may still hold a reference to the last picture's buffer; writing into it
      // without this could change a picture already sent.
      av_frame_make_writable(f);
      Fill(f, n);
      f->pts = n;
    }
    avcodec_send_frame(ctx, n < 3 ? f : nullptr);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      e->packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  avcodec_free_context(&ctx);

  // The peer's decode.
  const AVCodec* dec = avcodec_find_decoder(codec->id);
  AVCodecContext* dctx = avcodec_alloc_context3(dec);
  dctx->width = c.width, dctx->height = c.height, dctx->codec_tag = h.biCompression;
  dctx->bits_per_coded_sample = h.biBitCount;
  dctx->thread_count = 1;
  if (e->format.size() > 40) {
    // The context owns its extradata and frees it with libavutil's allocator, so it must come from
    // there. libavcodec also requires the zeroed padding behind it, as its readers may run past
    // the end.
    dctx->extradata = static_cast<uint8_t*>(av_mallocz(e->format.size() - 40 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(dctx->extradata, e->format.data() + 40, e->format.size() - 40);
    dctx->extradata_size = static_cast<int>(e->format.size() - 40);
  }
  avcodec_open2(dctx, dec, nullptr);
  for (const auto& p : e->packets) {
    // Copied into a packet of libavcodec's own making because the stored vector lacks the padding
    // its decoders need.
    av_new_packet(pkt, static_cast<int>(p.size()));
    std::memcpy(pkt->data, p.data(), p.size());
    avcodec_send_packet(dctx, pkt);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dctx, f) == 0) {
      e->decodedAs = static_cast<AVPixelFormat>(f->format);
      // Expected copies the pixels out, so the frame can be released and reused for the next
      // picture.
      e->expected.push_back(Expected(f));
      av_frame_unref(f);
    }
  }
  avcodec_free_context(&dctx);
  av_packet_free(&pkt);
  av_frame_free(&f);
  // The decoder is never flushed, so a picture must come out right after its packet; fewer than
  // three makes the caller skip the case.
  return e->expected.size() == 3 && e->packets.size() == 3;
}

// The odd sizes exercise rounded-up chroma: 63x37 in 4:2:0 has 32x19 chroma planes. 64x36 is even,
// as H.264 4:2:0 needs, and divides into the 4x4 blocks of msvideo1.
const FfCase kFfCases[] = {
    {"ffv1 yuv420p", "ffv1", AV_PIX_FMT_YUV420P, makeFourCC('F', 'F', 'V', '1'), 63, 37},
    {"ffv1 yuv422p", "ffv1", AV_PIX_FMT_YUV422P, makeFourCC('F', 'F', 'V', '1'), 63, 37},
    {"ffv1 yuv444p", "ffv1", AV_PIX_FMT_YUV444P, makeFourCC('F', 'F', 'V', '1'), 61, 37},
    {"ffv1 gray", "ffv1", AV_PIX_FMT_GRAY8, makeFourCC('F', 'F', 'V', '1'), 61, 37},
    {"ffv1 bgr0", "ffv1", AV_PIX_FMT_BGR0, makeFourCC('F', 'F', 'V', '1'), 61, 37},
    {"utvideo gbrp", "utvideo", AV_PIX_FMT_GBRP, 0, 61, 37},
    {"huffyuv rgb24", "huffyuv", AV_PIX_FMT_RGB24, makeFourCC('H', 'F', 'Y', 'U'), 61, 37},
    {"libx264 yuvj420p", "libx264", AV_PIX_FMT_YUVJ420P, makeFourCC('H', '2', '6', '4'), 64, 36},
    {"libx264 yuv444p", "libx264", AV_PIX_FMT_YUV444P, makeFourCC('H', '2', '6', '4'), 64, 36},
    {"msvideo1 rgb555 (swscale)", "msvideo1", AV_PIX_FMT_RGB555LE, makeFourCC('M', 'S', 'V', 'C'), 64, 36},
};

// Catches: a pixel format read with the wrong layout or range, chroma planes swapped, the row order of
// the output ignored, the swscale path for the other formats broken, and a picture passed over without
// conversion (a seek's way to its target) not converted when asked for afterwards.
TEST(FfDecompress, PicturesMatchTheirPixelFormatsDefinition) {
  for (const FfCase& c : kFfCases) {
    SCOPED_TRACE(c.name);
    Encoded e;
    if (!Encode(c, &e)) {
      GTEST_LOG_(INFO) << "skipped, libavcodec cannot encode " << c.name;
      continue;
    }
    // Rows of the output DIB: 63 pixels take 189 bytes, padded to 192; 64 take exactly 192.
    const size_t stride = (static_cast<size_t>(c.width) * 3 + 3) & ~size_t{3};
    for (bool bottomUp : {true, false}) {
      BITMAPINFOHEADER out{};
      // The sign of biHeight sets the row order of a DIB: positive is bottom-up, negative
      // top-down.
      out.biSize = 40, out.biWidth = c.width, out.biHeight = bottomUp ? c.height : -c.height;
      out.biPlanes = 1, out.biBitCount = 24;
      auto* in = reinterpret_cast<const BITMAPINFOHEADER*>(e.format.data());
      auto d = CodecRegistry::Instance().LocateDecompressor(in, e.format.size(), &out, in->biCompression);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(d->Begin(in, e.format.size(), &out), kIcOk);
      // Send, Receive, ConvertHeld and Reset are called on FfDecoder; a null here means another
      // codec of the registry took the format.
      auto* ff = dynamic_cast<FfDecoder*>(d.get());
      ASSERT_NE(ff, nullptr);
      std::vector<uint8_t> dib(stride * c.height);
      for (size_t i = 0; i < e.packets.size(); ++i) {
        // Cleared so that a call that reports success but writes nothing cannot pass on rows left
        // by the picture before.
        std::fill(dib.begin(), dib.end(), 0);
        // Only the middle packet takes the split path, so the third also shows that plain
        // Decompress still works after it.
        if (i == 1) {
          // Taken without conversion, converted afterwards.
          ASSERT_EQ(ff->Send(e.packets[i].data(), e.packets[i].size()), kIcOk);
          bool got = false;
          ASSERT_EQ(ff->Receive(nullptr, 0, &got), kIcOk);
          ASSERT_TRUE(got);
          ASSERT_EQ(ff->ConvertHeld(dib.data(), dib.size()), kIcOk);
          // A null buffer is refused as a bad parameter, unlike the plain error expected below
          // when no picture is held.
          EXPECT_EQ(ff->ConvertHeld(nullptr, 0), kIcErrBadParam);
        } else {
          ASSERT_EQ(d->Decompress(e.packets[i].data(), e.packets[i].size(), dib.data(), dib.size()), kIcOk);
        }
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
          // The expected rows run top-down, so bottom-up row y is found at height - 1 - y: with 37
          // rows, row 0 is the 37th in memory.
          const uint8_t* row = dib.data() + stride * static_cast<size_t>(bottomUp ? c.height - 1 - y : y);
          // Only the 3 * width pixel bytes are compared, not the padding, and at most two rows are
          // reported for each picture.
          if (std::memcmp(row, &e.expected[i][static_cast<size_t>(y) * c.width * 3], 3 * c.width) != 0 &&
              wrong++ < 2)
            ADD_FAILURE() << av_get_pix_fmt_name(e.decodedAs) << " picture " << i << " row " << y
                          << (bottomUp ? " bottom-up" : " top-down");
        }
      }
      ff->Reset();
      EXPECT_EQ(ff->ConvertHeld(dib.data(), dib.size()), kIcErrError);  // nothing held after a reset
      d->End();
    }
  }
}

}  // namespace
}  // namespace tessaron
