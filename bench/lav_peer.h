// The peer the file benchmarks measure against: libavformat + libavcodec (one thread) + libswscale,
// reading a file's video stream into a 24-bit bottom-up DIB of the file's size, as our reader delivers.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace tessaron::bench {

class LavPeer {
 public:
  // swsFlags: SWS_BICUBIC is ffmpeg's default; SWS_POINT where the comparison wants the cheapest path.
  // threads: decoder threads (0: libavcodec's own choice, as the ffmpeg command without -threads).
  LavPeer(const std::string& path, int width, int height, int swsFlags, int threads = 1)
      : width_(width),
        height_(height),
        stride_(((width * 24 + 31) / 32) * 4),
        swsFlags_(swsFlags),
        out_(static_cast<size_t>(stride_) * static_cast<size_t>(height)) {
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(fmt_, nullptr) < 0) return;
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return;
    const AVCodec* codec = avcodec_find_decoder(fmt_->streams[stream_]->codecpar->codec_id);
    if (codec == nullptr) return;
    ctx_ = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx_, fmt_->streams[stream_]->codecpar);
    ctx_->thread_count = threads;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
  }
  ~LavPeer() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    avformat_close_input(&fmt_);
  }
  LavPeer(const LavPeer&) = delete;
  LavPeer& operator=(const LavPeer&) = delete;

  bool ok() const { return ctx_ != nullptr; }

  // The next picture in decoding order, from the start again after the last (held pictures drained).
  bool next() {
    for (;;) {
      const int r = avcodec_receive_frame(ctx_, frame_);
      if (r == 0) return convert();
      if (r == AVERROR_EOF) {
        rewind(0);
        continue;
      }
      if (r != AVERROR(EAGAIN) || !feed()) return false;
    }
  }

  // The next picture decoded and dropped, not converted (as `ffmpeg -i F -f null -` does).
  bool nextDecoded() {
    for (;;) {
      const int r = avcodec_receive_frame(ctx_, frame_);
      if (r == 0) {
        av_frame_unref(frame_);
        return true;
      }
      if (r == AVERROR_EOF) {
        rewind(0);
        continue;
      }
      if (r != AVERROR(EAGAIN) || !feed()) return false;
    }
  }

  // The picture of frame i: a seek to the key frame before it, then decoding up to the first picture
  // at or past its time.
  bool at(int64_t i) {
    const AVStream* st = fmt_->streams[stream_];
    const AVRational frameTime = av_inv_q(st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate);
    const int64_t ts = av_rescale_q(i, frameTime, st->time_base);
    if (!rewind(ts)) return false;
    for (;;) {
      const int r = avcodec_receive_frame(ctx_, frame_);
      if (r == 0) {
        if (frame_->best_effort_timestamp == AV_NOPTS_VALUE || frame_->best_effort_timestamp >= ts)
          return convert();
        av_frame_unref(frame_);
        continue;
      }
      if (r != AVERROR(EAGAIN) || !feed()) return false;
    }
  }

  // The last picture, bottom-up BGR rows.
  const uint8_t* data() const { return out_.data(); }

 private:
  bool rewind(int64_t ts) {
    if (av_seek_frame(fmt_, stream_, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(ctx_);
    return true;
  }
  // One packet to the decoder; at the end of the file, the drain request.
  bool feed() {
    const int r = av_read_frame(fmt_, pkt_);
    if (r == AVERROR_EOF) return avcodec_send_packet(ctx_, nullptr) == 0;
    if (r < 0) return false;
    if (pkt_->stream_index == stream_) avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    return true;
  }
  bool convert() {
    sws_ =
        sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                             width_, height_, AV_PIX_FMT_BGR24, swsFlags_, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out_.data() + static_cast<size_t>(stride_) * static_cast<size_t>(height_ - 1), nullptr,
                       nullptr, nullptr};
    int dstStride[4] = {-stride_, 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, dstStride);
    av_frame_unref(frame_);
    return true;
  }

  int width_, height_, stride_, swsFlags_;
  std::vector<uint8_t> out_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = av_packet_alloc();
  AVFrame* frame_ = av_frame_alloc();
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
};

}  // namespace tessaron::bench
