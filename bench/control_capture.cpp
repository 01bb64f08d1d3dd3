// The cost the control adds to a live frame: CTessaronCtrl::Capture (handle lookup in the live-image
// table, the engine's Capture, the Info window's two counters and ratio) beside VFW::Capture alone and
// memcpy of the frame, the physical limit. Also the mouse path (mapping and delivery to a sink).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "control/ctrl_impl.h"
#include "image/image_table.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"

namespace tessaron {
namespace {

// Two frame buffers of the given size in the control's engine, no driver: Capture sees a running
// capture with a new frame in the buffer it reads.
void Prime(VFW& vfw, int w, int h) {
  vfw.m_nFrameWidth = w;
  vfw.m_nFrameHeight = h;
  vfw.m_nFrameSize = static_cast<int32_t>(((24 * w + 31) / 32) * 4 * h);
  for (auto& f : vfw.m_pFrame) {
    f.reset(new uint8_t[static_cast<size_t>(vfw.m_nFrameSize)]);
    std::memset(f.get(), 0x5A, static_cast<size_t>(vfw.m_nFrameSize));
  }
  vfw.m_bRunning = TRUE;
}

void MarkNew(VFW& vfw) { vfw.m_bNewFrame[1 - vfw.m_nLastFilled.load()] = TRUE; }

struct Bench {
  HeadlessServices host;
  std::unique_ptr<CTessaronCtrl> ctrl;
  LONG image = 0;
  Bench(int w, int h) : ctrl(std::make_unique<CTessaronCtrl>(host)) {
    Prime(CtrlInternals(*ctrl).m_vfw, w, h);
    image = ctrl->CreateColorImageHandle(w, h);
  }
  ~Bench() {
    ctrl->ReleaseImageHandle(image);
    CTessaronCtrl::Impl& c = CtrlInternals(*ctrl);
    c.m_vfw.m_bRunning = FALSE;
    c.m_mode = 1;  // no engine to close: skip the 500 ms of a Video-mode destruction
  }
};

void BM_ControlCapture(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  VFW& vfw = CtrlInternals(*b.ctrl).m_vfw;
  for (auto _ : state) {
    MarkNew(vfw);
    if (!b.ctrl->Capture(b.image)) state.SkipWithError("Capture refused");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vfw.m_nFrameSize);
}

void BM_EngineCapture(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  VFW& vfw = CtrlInternals(*b.ctrl).m_vfw;
  ImageClass* image = ImageTable::instance().Find(b.image);
  for (auto _ : state) {
    MarkNew(vfw);
    if (!vfw.Capture(image)) state.SkipWithError("Capture refused");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * vfw.m_nFrameSize);
}

void BM_MemcpyFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(((24 * w + 31) / 32) * 4 * h);
  std::vector<uint8_t> src(size, 0x5A), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

class NullSink : public MouseEventSink {
 public:
  void MouseDown(short, short, int32_t x, int32_t) override { sum += x; }
  void MouseMove(short, short, int32_t x, int32_t) override { sum += x; }
  void MouseUp(short, short, int32_t x, int32_t) override { sum += x; }
  long sum = 0;
};

void BM_MouseMoveMapped(benchmark::State& state) {
  Bench b(320, 240);
  CTessaronCtrl::Impl& c = CtrlInternals(*b.ctrl);
  c.m_vfw.FitCaptureWindowToParent(640, 360);
  NullSink sink;
  b.ctrl->AdviseMouseEvents(&sink);
  LONG x = 0;
  for (auto _ : state) {
    b.ctrl->OnMouseMove(0, x, 150);
    x = (x + 1) & 511;
  }
  benchmark::DoNotOptimize(sink.sum);
}

BENCHMARK(BM_MemcpyFrame)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_EngineCapture)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_ControlCapture)->Args({640, 480})->Args({1920, 1080});
BENCHMARK(BM_MouseMoveMapped);

}  // namespace
}  // namespace tessaron

int main(int argc, char** argv) {
  using tessaron::bench::Ratio;
  return tessaron::bench::runWithRatios(argc, argv,
                                        {{"BM_ControlCapture/640/480", "BM_MemcpyFrame/640/480"},
                                         {"BM_ControlCapture/1920/1080", "BM_MemcpyFrame/1920/1080"},
                                         {"BM_ControlCapture/640/480", "BM_EngineCapture/640/480"},
                                         {"BM_ControlCapture/1920/1080", "BM_EngineCapture/1920/1080"}});
}
