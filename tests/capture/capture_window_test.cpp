// The capture window against the test-pattern driver: connection, records and their sizes, formats,
// the streaming thread and its callbacks, pacing, stop and removal, the preview and overlay painting,
// the dialogs and the clipboard copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "capture_test_support.h"

namespace tessaron::captest {
namespace {

// TestPatternIndex probes from 0 and stops at the first refused index, so this test rests on the
// list having no gaps. The index after the pattern and -1 both have to be refused.
TEST(CaptureDrivers, TestPatternIsListedLastAndDescriptionsAreCut) {
  const int index = TestPatternIndex();
  ASSERT_GE(index, 0);
  char name[160], version[80];
  ASSERT_TRUE(capGetDriverDescription(index, name, sizeof(name), version, sizeof(version)));
  EXPECT_STREQ(name, kTestPatternName);
  EXPECT_STREQ(version, kTestPatternVersion);
  EXPECT_FALSE(capGetDriverDescription(index + 1, name, sizeof(name), version, sizeof(version)));
  EXPECT_FALSE(capGetDriverDescription(-1, name, sizeof(name), version, sizeof(version)));
  // Small buffers get the text cut and zero-terminated.
  char small[5];
  char tiny[2];
  ASSERT_TRUE(capGetDriverDescription(index, small, sizeof(small), tiny, sizeof(tiny)));
  // Five bytes hold four characters and the terminating zero, hence substr(0, 4). The two-byte
  // buffer leaves room for one character of the version text.
  EXPECT_EQ(std::string(small), std::string(kTestPatternName).substr(0, 4));
  EXPECT_EQ(std::string(tiny), "V");
}

// The lister is state of the whole process, used by capGetDriverDescription and
// EnumerateCaptureDrivers alike. A list of three makes index 2 the last valid one and index 3 the
// first refused.
TEST(CaptureDrivers, ListerReplacesTheList) {
  SetCaptureDriverLister([] {
    CaptureDriverList list;
    for (int i = 0; i < 3; ++i) list.push_back(MakeTestPatternFactory());
    return list;
  });
  char name[160], version[80];
  EXPECT_TRUE(capGetDriverDescription(2, name, sizeof(name), version, sizeof(version)));
  EXPECT_FALSE(capGetDriverDescription(3, name, sizeof(name), version, sizeof(version)));
  // An empty function brings the normal list back; without it the tests that follow in this
  // process would see three patterns. The checks above are EXPECTs, so a failure there still
  // reaches this line.
  SetCaptureDriverLister({});
  EXPECT_EQ(TestPatternIndex(), static_cast<int>(EnumerateCaptureDrivers().size()) - 1);
}

// The parent is required and gives a null window when missing, while the host services may be
// null.
TEST(CaptureWindowCreate, NeedsAParent) {
  HeadlessServices host;
  EXPECT_EQ(capCreateCaptureWindow("Capture", 0, 0, 1, 1, nullptr, &host, 1), nullptr);
  Surface s(10, 10);
  auto w = capCreateCaptureWindow("Capture", 2, 3, 4, 5, &s, nullptr, 1);
  ASSERT_NE(w, nullptr);
  // Creation takes a corner and a size, while rect() gives edges with right and bottom exclusive:
  // 2 + 4 = 6 and 3 + 5 = 8.
  const RECT r = w->rect();
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.top, 3);
  EXPECT_EQ(r.right, 6);
  EXPECT_EQ(r.bottom, 8);
}

// Every request that needs a driver refuses (0) before connect and after disconnect.
TEST(CaptureWindowConnect, RequestsRefusedWithoutDriverAndRecordSizesChecked) {
  Rig rig;
  CaptureWindow& w = *rig.window;
  CAPDRIVERCAPS caps{};
  CAPSTATUS status{};
  // The first pass runs on a window that was never connected. It ends with two refused connects,
  // which must leave the window able to connect, and then a connect and disconnect, so that the
  // second pass repeats the same requests on a window that has lost its driver.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_FALSE(w.driverGetCaps(&caps, sizeof(caps)));
    EXPECT_FALSE(w.getStatus(&status, sizeof(status)));
    EXPECT_EQ(w.getVideoFormat(nullptr, 0), 0u);
    EXPECT_FALSE(w.setPreview(TRUE));
    EXPECT_FALSE(w.sequenceNoFile());
    EXPECT_FALSE(w.stop());
    EXPECT_FALSE(w.dlgVideoFormat());
    EXPECT_FALSE(w.dlgVideoSource());
    EXPECT_FALSE(w.editCopy());
    EXPECT_FALSE(w.driverDisconnect());
    if (pass == 0) {
      EXPECT_FALSE(w.driverConnect(-1));
      EXPECT_FALSE(w.driverConnect(TestPatternIndex() + 1));
      ASSERT_TRUE(rig.Connect());
      ASSERT_TRUE(w.driverDisconnect());
    }
  }
  ASSERT_TRUE(rig.Connect());
  // Each size is one byte less than its record: 43 of 44, 75 of 76 and 95 of 96. They are written
  // as numbers instead of sizeof, so the test pins the byte counts themselves.
  EXPECT_FALSE(w.driverGetCaps(&caps, 43));
  EXPECT_FALSE(w.getStatus(&status, 75));
  CAPTUREPARMS parms{};
  EXPECT_FALSE(w.getSequenceSetup(&parms, 95));
  ASSERT_TRUE(w.driverGetCaps(&caps, 44));
  EXPECT_EQ(caps.wDeviceIndex, static_cast<UINT>(TestPatternIndex()));
  EXPECT_EQ(caps.fCaptureInitialized, TRUE);
  EXPECT_EQ(caps.fHasOverlay, FALSE);
  EXPECT_EQ(caps.fHasDlgVideoFormat, TRUE);
  EXPECT_EQ(caps.fHasDlgVideoSource, TRUE);
  EXPECT_EQ(caps.fHasDlgVideoDisplay, FALSE);
  ASSERT_TRUE(w.getStatus(&status, 76));
  EXPECT_EQ(status.uiImageWidth, 640u);
  EXPECT_EQ(status.uiImageHeight, 480u);
  EXPECT_EQ(status.fCapturingNow, FALSE);
  ASSERT_TRUE(w.getSequenceSetup(&parms, 96));
  EXPECT_EQ(parms.dwRequestMicroSecPerFrame, 33333u);
  // The default format: RGB24 bottom-up 640 x 480.
  const BITMAPINFOHEADER h = HeaderOf(FormatOf(w));
  EXPECT_EQ(h.biCompression, BI_RGB);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biHeight, 480);
  // A row of 640 pixels takes 1920 bytes, already a multiple of four, so no padding enters the
  // product: 1920 * 480 = 921600.
  EXPECT_EQ(h.biSizeImage, 640u * 3 * 480);
}

TEST(CaptureWindowFormat, GetReturnsSizeThenCopiesAtMostTheBuffer) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(9, 320, 240));  // 8-bit gray: header and a 256-entry palette
  const DWORD size = rig.window->getVideoFormat(nullptr, 0);
  // The palette has 256 entries of four bytes, 1024 in all, after the 40-byte header.
  EXPECT_EQ(size, 40u + 1024u);
  std::vector<uint8_t> part(40, 0xEE);
  // The return value is the number of bytes copied, 40 here, not the 1064 of the whole block. The
  // header is complete even though the palette is left out.
  EXPECT_EQ(rig.window->getVideoFormat(part.data(), 40), 40u);
  EXPECT_EQ(HeaderOf(part).biBitCount, 8);
  EXPECT_EQ(HeaderOf(part).biClrUsed, 256u);
}

TEST(CaptureWindowFormat, RefusesWhatTheDriverDoesNotOffer) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  std::vector<uint8_t> block = FormatOf(*rig.window);
  BITMAPINFOHEADER h = HeaderOf(block);
  // One byte less than a BITMAPINFOHEADER is refused, and so is a null block with a valid size.
  EXPECT_FALSE(rig.window->setVideoFormat(block.data(), 39));
  EXPECT_FALSE(rig.window->setVideoFormat(nullptr, 40));
  h.biWidth = 123;  // a size the pattern does not offer
  h.biHeight = 77;
  std::memcpy(block.data(), &h, sizeof(h));
  EXPECT_FALSE(rig.window->setVideoFormat(block.data(), static_cast<UINT>(block.size())));
  // The header is read afresh from the window, so its size is 640 x 480 again and only the
  // compression is wrong. With the 123 x 77 header left in place the refusal would prove nothing
  // about the compression.
  h = HeaderOf(FormatOf(*rig.window));
  h.biCompression = makeFourCC('H', '2', '6', '4');
  std::memcpy(block.data(), &h, sizeof(h));
  EXPECT_FALSE(rig.window->setVideoFormat(block.data(), static_cast<UINT>(block.size())));
  EXPECT_EQ(HeaderOf(FormatOf(*rig.window)).biWidth, 640);  // unchanged
  // The size the engine offers with the 24-bit byte count whatever the format: accepted, the driver
  // puts its own byte count in.
  ASSERT_TRUE(rig.SetFormat(5, 320, 240));  // YUY2
  block = FormatOf(*rig.window);
  h = HeaderOf(block);
  h.biWidth = 160;
  h.biHeight = 120;
  h.biSizeImage = 160 * 3 * 120;
  std::memcpy(block.data(), &h, sizeof(h));
  ASSERT_TRUE(rig.window->setVideoFormat(block.data(), static_cast<UINT>(block.size())));
  // YUY2 takes two bytes a pixel, so the 57600 bytes passed in (160 * 3 * 120) have become 38400.
  EXPECT_EQ(HeaderOf(FormatOf(*rig.window)).biSizeImage, 160u * 2 * 120);
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.uiImageWidth, 160u);
  EXPECT_EQ(status.uiImageHeight, 120u);
}

// Each format of the pattern, at a small and an odd-proportioned size: taken, reported by the status,
// and streamed with frames whose codes read back after decoding, in increasing order.
struct FormatCase {
  // Position in the driver's enumerateFormats() list, as SetFormat takes it. The test compares the
  // description at that position with the case's name, so reordering the driver's list makes the
  // cases fail instead of silently testing another format.
  int index;
  const char* name;
  int width, height;
};

// The fixture holds nothing: the test body builds a Rig of its own for each case, so no driver or
// format is carried over from one case to the next.
class CaptureWindowEveryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CaptureWindowEveryFormat, SetStatusAndStreamReadableCodes) {
  const FormatCase c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  const std::vector<CaptureFormat> formats = rig.window->driver()->enumerateFormats();
  // The cases below use the indices 0 to 10. A format added to the pattern fails here, a reminder
  // to add a case for it.
  ASSERT_EQ(formats.size(), 11u);
  EXPECT_EQ(formats[static_cast<size_t>(c.index)].description, c.name);
  ASSERT_TRUE(rig.SetFormat(c.index, c.width, c.height));
  const BITMAPINFOHEADER h = HeaderOf(FormatOf(*rig.window));
  const BITMAPINFOHEADER offered = HeaderOf(formats[static_cast<size_t>(c.index)].block);
  EXPECT_EQ(h.biCompression, offered.biCompression);
  EXPECT_EQ(h.biBitCount, offered.biBitCount);
  // Top-down formats have a negative height. SetFormat writes the wanted height with the sign of
  // the offered block, and this checks that the driver kept it; the heights themselves differ, so
  // only the signs can be compared.
  EXPECT_EQ(h.biHeight < 0, offered.biHeight < 0);
  EXPECT_GT(h.biSizeImage, 0u);
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.uiImageWidth, static_cast<UINT>(c.width));
  EXPECT_EQ(status.uiImageHeight, static_cast<UINT>(c.height));

  ASSERT_TRUE(rig.SetPeriod(10000));
  // Prepare reads the window's current format, so it has to follow SetFormat. It also has to come
  // before the sequence starts, because OnFrame uses the decoder and the picture buffer on the
  // streaming thread without taking the mutex.
  rig.sink.Prepare(*rig.window);
  rig.InstallSink();
  ASSERT_TRUE(rig.window->sequenceNoFile());
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() >= 4; }));
  ASSERT_TRUE(rig.window->stop());
  // The lock is taken only after stop has returned. OnFrame locks the same mutex, so holding it
  // across stop could block the very callback that stop waits for.
  std::lock_guard<std::mutex> lock(rig.sink.mutex);
  ASSERT_GE(rig.sink.codes.size(), 4u);
  EXPECT_EQ(rig.sink.unreadable, 0);
  for (size_t i = 0; i < rig.sink.codes.size(); ++i) {
    // OnFrame stores a driver number for every frame but a code only for a readable one, so equal
    // indices belong to the same frame only while unreadable is 0. The mask cuts the driver's
    // number to the bits that the code carries.
    EXPECT_EQ(rig.sink.codes[i], rig.sink.driverSequence[i] & kFrameCodeMask) << "frame " << i;
    if (i > 0) {
      // Greater, not greater by one: frames may be lost between two callbacks, but none may repeat
      // or arrive out of order.
      EXPECT_GT(rig.sink.codes[i], rig.sink.codes[i - 1]);
    }
  }
}

// MJPG and I420 appear twice, the second time at a large size, so that decoding is also tried on
// frames well above the small sizes of the other cases.
INSTANTIATE_TEST_SUITE_P(
    Formats, CaptureWindowEveryFormat,
    ::testing::Values(FormatCase{0, "RGB24 (bottom-up)", 160, 120},
                      FormatCase{1, "RGB24 (top-down)", 176, 144}, FormatCase{2, "RGB555", 320, 240},
                      FormatCase{3, "RGB565", 352, 288}, FormatCase{4, "RGB32", 160, 120},
                      FormatCase{5, "YUY2", 176, 144}, FormatCase{6, "UYVY", 320, 240},
                      FormatCase{7, "I420", 352, 288}, FormatCase{8, "NV12", 160, 120},
                      FormatCase{9, "Gray 8-bit", 176, 144}, FormatCase{10, "MJPG", 320, 240},
                      FormatCase{10, "MJPG", 1920, 1080}, FormatCase{7, "I420", 1280, 720}),
    [](const ::testing::TestParamInfo<FormatCase>& p) {
      std::string n = p.param.name;
      // GoogleTest allows only letters, digits and underscores in these names, so "RGB24
      // (bottom-up)" becomes RGB24bottomup_160. The width keeps names unique when a format has two
      // cases: MJPG_320 and MJPG_1920.
      n.erase(std::remove_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }), n.end());
      return n + "_" + std::to_string(p.param.width);
    });

TEST(CaptureWindowStream, CallbacksOnTheStreamingThreadInOrder) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 320, 240));
  ASSERT_TRUE(rig.SetPeriod(10000));
  rig.sink.Prepare(*rig.window);
  rig.InstallSink();
  ASSERT_TRUE(rig.window->sequenceNoFile());  // fYield TRUE: returns while the capture goes on
  EXPECT_TRUE(rig.window->isCapturing());
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fCapturingNow, TRUE);
  EXPECT_FALSE(rig.window->sequenceNoFile());  // one sequence at a time
  CAPTUREPARMS parms{};
  ASSERT_TRUE(rig.window->getSequenceSetup(&parms, sizeof(parms)));
  EXPECT_FALSE(rig.window->setSequenceSetup(&parms, sizeof(parms)));  // not while capturing
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() >= 8; }));
  ASSERT_TRUE(rig.window->stop());
  EXPECT_FALSE(rig.window->isCapturing());
  // Read again after stop, so the frame counters compared at the end of the test are final and
  // match what the sink holds.
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fCapturingNow, FALSE);

  std::lock_guard<std::mutex> lock(rig.sink.mutex);
  const size_t n = rig.sink.threads.size();
  ASSERT_GE(n, 8u);
  // A set drops duplicates, so size 1 means that a single thread made all the calls. The next
  // check makes sure that it is not the thread that started the sequence.
  EXPECT_EQ(std::set<std::thread::id>(rig.sink.threads.begin(), rig.sink.threads.end()).size(), 1u);
  EXPECT_NE(rig.sink.threads[0], std::this_thread::get_id());
  for (size_t i = 1; i < n; ++i) {
    EXPECT_GT(rig.sink.driverSequence[i], rig.sink.driverSequence[i - 1]);
    // Equal times are allowed because they are whole milliseconds, in which two frames may fall;
    // the driver's numbers have to rise strictly.
    EXPECT_GE(rig.sink.times[i], rig.sink.times[i - 1]);
    // The driver's own time stamp in microseconds: later for each frame, taken before the frame
    // reached the callback, and the same time as dwTimeCaptured (milliseconds, rounded down).
    EXPECT_GT(rig.sink.stampsUs[i], rig.sink.stampsUs[i - 1]);
    EXPECT_LE(rig.sink.stampsUs[i], rig.sink.seenUs[i]);
    // Both differences are taken from the first frame, so the two clocks need not start at the
    // same zero. Dividing before subtracting follows the rounding of dwTimeCaptured: stamps of
    // 10900 and 21100 us give 21 - 10 = 11, while subtracting first would give 10.
    const int64_t ms =
        static_cast<int64_t>(rig.sink.stampsUs[i] / 1000) - static_cast<int64_t>(rig.sink.stampsUs[0] / 1000);
    EXPECT_EQ(static_cast<int64_t>(rig.sink.times[i]) - static_cast<int64_t>(rig.sink.times[0]), ms) << i;
  }
  // The status counts the positions of the sequence: every frame seen plus those the driver lost. A
  // gap in the driver's numbers counts as far as the frames' times agree with it (a loaded machine can
  // deliver a frame late or early), so the positions lie between the frames seen and the numbers' span.
  EXPECT_GE(status.dwCurrentVideoFrame, static_cast<DWORD>(n));
  // With driver numbers 5, 6 and 9 the sink saw three frames and the span is 9 - 5 + 1 = 5, so the
  // status may say 3, 4 or 5.
  EXPECT_LE(status.dwCurrentVideoFrame,
            static_cast<DWORD>(rig.sink.driverSequence.back() - rig.sink.driverSequence.front() + 1));
  // Whatever the status counts as dropped must account for exactly the positions that never
  // reached the callback: 5 positions with 2 dropped leave the 3 frames seen.
  EXPECT_EQ(status.dwCurrentVideoFrame - status.dwCurrentVideoFramesDropped, static_cast<DWORD>(n));
}

// Prepare is not called, so the sink has no decoder and OnFrame counts each frame as unreadable.
// That is enough here, where only the number of calls and the driver's sequence numbers matter,
// and it keeps decoding time out of the measurement.
TEST(CaptureWindowStream, FramesArePacedByTheRequestedPeriod) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 160, 120));
  ASSERT_TRUE(rig.SetPeriod(50000));  // 20 frames a second
  rig.InstallSink();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.window->sequenceNoFile());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(rig.window->stop());
  // Measured after stop, so the time covers frames that were delivered while stop was still at
  // work.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Generous bounds: the driver neither floods (1000 frames/s would give hundreds) nor stalls.
  const int n = rig.sink.count.load();
  EXPECT_GE(n, 2);
  // At 0.6 seconds this allows 12 + 3 = 15 frames. The bound grows with the measured time, so an
  // overlong sleep does not break it.
  EXPECT_LE(n, static_cast<int>(seconds * 20) + 3);
  // The driver's sequence numbers follow the clock: no more positions than periods elapsed.
  std::lock_guard<std::mutex> lock(rig.sink.mutex);
  // The same 0.6 seconds allow a last number of 14. The number has its own bound because it can
  // run ahead of the count of calls when frames are lost.
  EXPECT_LE(rig.sink.driverSequence.back(), static_cast<uint64_t>(seconds * 20) + 2);
}

TEST(CaptureWindowStream, StopJoinsAndRemovedCallbacksAreNeverCalledAgain) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 160, 120));
  ASSERT_TRUE(rig.SetPeriod(5000));
  rig.InstallSink();
  ASSERT_TRUE(rig.window->sequenceNoFile());
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() >= 3; }));
  // Removal while frames flow: once the request returns, the callback is done with for good.
  ASSERT_TRUE(rig.window->setCallbackOnVideoStream(nullptr));
  // Set only after the removal has returned, so a call that was still running during the removal
  // does not count. OnFrame reads the flag on entry, before it decodes, and would count any later
  // call.
  rig.sink.removed = true;
  // 100 ms are twenty periods of 5 ms, time enough for a stray call to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.sink.callsAfterRemoval.load(), 0);
  // A new callback gets frames again; stop ends them.
  rig.sink.removed = false;
  // The sequence has gone on without a callback, so the count has stood still since the removal.
  // Waiting for more than before + 2 asks for at least three new frames.
  const int before = rig.sink.count.load();
  ASSERT_TRUE(rig.window->setCallbackOnVideoStream(&FrameSink::OnFrame));
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() > before + 2; }));
  ASSERT_TRUE(rig.window->stop());
  const int afterStop = rig.sink.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Exact equality works because stop returns only when no callback is running or still to come.
  EXPECT_EQ(rig.sink.count.load(), afterStop);
  EXPECT_TRUE(rig.window->stop());  // nothing runs: still TRUE

  // Destroying a window that streams ends its thread before it goes.
  ASSERT_TRUE(rig.window->sequenceNoFile());
  // InstallSink is not called again: the callback and the user pointer outlast a stop and serve
  // the next sequence on the same window.
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() > afterStop; }));
  // The window goes while the sink still lives, so the count can be read afterwards to show that
  // no call came after the destructor.
  rig.window.reset();
  const int afterDestroy = rig.sink.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(rig.sink.count.load(), afterDestroy);
}

// Neither stop nor setPreview(FALSE) comes first: the disconnect itself has to end both the
// running sequence and the preview before the driver goes.
TEST(CaptureWindowStream, DisconnectWhileCapturingEndsTheSequence) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(10, 320, 240));  // MJPG
  ASSERT_TRUE(rig.SetPeriod(5000));
  rig.InstallSink();
  ASSERT_TRUE(rig.window->setPreview(TRUE));
  ASSERT_TRUE(rig.window->sequenceNoFile());
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() >= 2; }));
  ASSERT_TRUE(rig.window->driverDisconnect());
  const int n = rig.sink.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(rig.sink.count.load(), n);
  EXPECT_FALSE(rig.window->isCapturing());
}

TEST(CaptureWindowStream, NotYieldingRunsUntilTheTimeLimit) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 160, 120));
  CAPTUREPARMS p{};
  ASSERT_TRUE(rig.window->getSequenceSetup(&p, sizeof(p)));
  p.dwRequestMicroSecPerFrame = 20000;
  p.fYield = FALSE;
  p.fLimitEnabled = FALSE;  // nothing would ever end it: refused rather than hanging
  ASSERT_TRUE(rig.window->setSequenceSetup(&p, sizeof(p)));
  EXPECT_FALSE(rig.window->sequenceNoFile());
  EXPECT_FALSE(rig.window->isCapturing());
  p.fLimitEnabled = TRUE;
  // The limit is in seconds. With fYield FALSE the call holds the caller's thread for that time,
  // so the smallest whole value keeps the test short.
  p.wTimeLimit = 1;
  ASSERT_TRUE(rig.window->setSequenceSetup(&p, sizeof(p)));
  rig.InstallSink();
  ASSERT_TRUE(rig.window->sequenceNoFile());  // returns when the second is over
  EXPECT_FALSE(rig.window->isCapturing());
  // One second at 20 ms has room for about 50 frames. Only more than none is asked, so a slow
  // machine does not fail the test.
  EXPECT_GT(rig.sink.count.load(), 0);
  const int n = rig.sink.count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(rig.sink.count.load(), n);
}

// A driver that vanishes after a few frames, as an unplugged camera does.
class VanishingDriver final : public CaptureDriver {
 public:
  // Passes the streaming and format work to a real pattern driver and changes only the identity,
  // the dialogs and controls, and the moment at which the device disappears.
  explicit VanishingDriver(int frames) : inner_(MakeTestPatternDriver()), left_(frames) {}
  std::string name() const override { return "Vanishing"; }
  std::string version() const override { return "1"; }
  std::vector<CaptureFormat> enumerateFormats() const override { return inner_->enumerateFormats(); }
  std::vector<uint8_t> format() const override { return inner_->format(); }
  bool tryFormat(std::vector<uint8_t>& b) const override { return inner_->tryFormat(b); }
  bool setFormat(std::vector<uint8_t>& b) override { return inner_->setFormat(b); }
  uint32_t framePeriodUs() const override { return inner_->framePeriodUs(); }
  uint32_t setFramePeriodUs(uint32_t us) override { return inner_->setFramePeriodUs(us); }
  // gone_ is tested first, so once the device has vanished the inner driver is not started again
  // and the window's next sequence is refused.
  bool startStreaming() override { return !gone_ && inner_->startStreaming(); }
  WaitResult waitFrame(CaptureFrame* f, int ms) override {
    // The count goes down once per call, whatever the inner wait returns. Starting from 3, three
    // calls see 3, 2 and 1 and are passed on; the fourth sees 0 and reports the loss. gone_ is set
    // before the return, so a caller that acts on kGone already finds isGone() true.
    if (left_-- <= 0) {
      gone_ = true;
      return WaitResult::kGone;
    }
    return inner_->waitFrame(f, ms);
  }
  void releaseFrame(const CaptureFrame& f) override { inner_->releaseFrame(f); }
  void interrupt() override { inner_->interrupt(); }
  void stopStreaming() override { inner_->stopStreaming(); }
  bool isStreaming() const override { return inner_->isStreaming(); }
  // No controls and no dialogs: the window has to show this in its capabilities and refuse both
  // dialogs, which the test checks.
  std::vector<DriverControl> controls() const override { return {}; }
  bool setControl(const std::string&, int64_t) override { return false; }
  bool hasSourceDialog() const override { return false; }
  bool hasFormatDialog() const override { return false; }
  bool isGone() const override { return gone_.load(); }

 private:
  std::unique_ptr<CaptureDriver> inner_;
  int left_;  // streaming thread only
  // Atomic because waitFrame sets it on the streaming thread while isGone and startStreaming may
  // be called from another.
  std::atomic<bool> gone_{false};
};

// Each open() makes a new driver with three frames left, so a second connect would not inherit the
// vanished state.
struct VanishingFactory final : CaptureDriverFactory {
  std::string name() const override { return "Vanishing"; }
  std::string version() const override { return "1"; }
  std::unique_ptr<CaptureDriver> open() const override { return std::make_unique<VanishingDriver>(3); }
};

TEST(CaptureWindowStream, DeviceGoneEndsTheSequenceAndReportsOnce) {
  SetCaptureDriverLister([] {
    CaptureDriverList list;
    list.push_back(std::make_unique<VanishingFactory>());
    return list;
  });
  Rig rig;
  ASSERT_TRUE(rig.window->driverConnect(0));
  // The window keeps the driver it has opened, so the normal list can come back at once, ahead of
  // the ASSERTs below that might leave the test early.
  SetCaptureDriverLister({});
  ASSERT_TRUE(rig.SetPeriod(5000));
  rig.InstallSink();
  CAPDRIVERCAPS caps{};
  ASSERT_TRUE(rig.window->driverGetCaps(&caps, sizeof(caps)));
  EXPECT_EQ(caps.fHasDlgVideoSource, FALSE);
  EXPECT_FALSE(rig.window->dlgVideoSource());  // a driver without the dialog refuses
  EXPECT_FALSE(rig.window->dlgVideoFormat());
  ASSERT_TRUE(rig.window->sequenceNoFile());
  // No stop is called: the sequence has to end by itself when waitFrame reports kGone.
  EXPECT_TRUE(WaitFor([&] { return !rig.window->isCapturing(); }));
  // The three waits that VanishingDriver passes on give three frames, and the fourth gives the
  // single error instead of a frame.
  EXPECT_EQ(rig.sink.count.load(), 3);
  EXPECT_EQ(rig.sink.errors.load(), 1);
  EXPECT_EQ(rig.sink.lastErrorNumber.load(), IDS_CAP_DRIVER_GONE);
  {
    std::lock_guard<std::mutex> lock(rig.sink.mutex);
    ASSERT_EQ(rig.sink.errorThreads.size(), 1u);
    EXPECT_EQ(rig.sink.errorThreads[0], rig.sink.threads[0]);  // reported on the streaming thread
  }
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  // The error number stays in the status after the sequence is over, so a host without an error
  // callback can still learn why it ended.
  EXPECT_EQ(status.dwReturn, static_cast<DWORD>(IDS_CAP_DRIVER_GONE));
  EXPECT_TRUE(rig.window->stop());
  EXPECT_FALSE(rig.window->sequenceNoFile());  // a gone device does not start again
  EXPECT_TRUE(rig.window->driverDisconnect());
}

// ---------------------------------------------------------------------------------------------------
// Preview and overlay

constexpr Color kBackground = 0x00123456;

// The rectangle is half-open: a pixel at x == right or y == bottom counts as outside. It reads the
// surface directly, so callers hold the surface's lock. kBackground is none of the bar colours, so
// a bar painted outside shows up.
bool OnlyBackgroundOutside(const Surface& s, const RECT& r) {
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x) {
      const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      if (!inside && s.pixel(x, y) != kBackground) return false;
    }
  return true;
}

// The colour bars of a 160 x 120 pattern: bar i covers x in [20 i, 20 i + 20); below the code band.
constexpr Color kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

// The window is created with one pixel and then moved to 320 x 240, larger than the 160 x 120
// picture, so that clipping to the window and clipping to the picture can be told apart.
TEST(CaptureWindowPreview, PaintsUnscaledAtTheWindowsCornerOnly) {
  Rig rig(400, 300, RECT{50, 40, 51, 41});
  rig.surface.fill(kBackground);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 160, 120));
  ASSERT_TRUE(rig.window->previewRate(40));
  rig.window->moveWindow(50, 40, 320, 240, TRUE);
  ASSERT_TRUE(rig.window->setScale(FALSE));
  ASSERT_TRUE(rig.window->setPreview(TRUE));
  EXPECT_TRUE(WaitFor([&] { return rig.window->previewPaintCount() >= 2; }));
  // Switched off before the pixels are read, so that the picture no longer changes under the
  // checks.
  ASSERT_TRUE(rig.window->setPreview(FALSE));
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fLiveWindow, FALSE);
  std::lock_guard<std::mutex> lock(rig.surface.lock());
  // This is the picture's rectangle, not the window's: 50 + 160 = 210 and 40 + 120 = 160, while
  // the window reaches to 370 and 280.
  EXPECT_TRUE(OnlyBackgroundOutside(rig.surface, RECT{50, 40, 210, 160}));
  // Samples the middle of each bar in picture row 100, below the code band: bar 3 is read at x =
  // 50 + 60 + 10 = 120, y = 140.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(rig.surface.pixel(50 + 20 * i + 10, 40 + 100), kBars[i]) << "bar " << i;
  EXPECT_EQ(rig.surface.pixel(50 + 200, 40 + 100), kBackground);  // the rest of the window is not drawn
  EXPECT_GT(rig.host.invalidateCount(), 0);
}

// The window is 320 x 240, exactly twice the picture in both directions, which keeps the expected
// bar positions whole numbers.
TEST(CaptureWindowPreview, ScaledFillsTheWholeWindowSmoothly) {
  Rig rig(400, 300, RECT{20, 10, 340, 250});
  rig.surface.fill(kBackground);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(10, 160, 120));  // MJPG, decoded for the preview
  ASSERT_TRUE(rig.window->setScale(TRUE));
  ASSERT_TRUE(rig.window->setPreview(TRUE));
  CAPSTATUS status{};
  ASSERT_TRUE(rig.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fLiveWindow, TRUE);
  EXPECT_EQ(status.fScale, TRUE);
  EXPECT_TRUE(WaitFor([&] { return rig.window->previewPaintCount() >= 2; }));
  ASSERT_TRUE(rig.window->setPreview(FALSE));
  std::lock_guard<std::mutex> lock(rig.surface.lock());
  EXPECT_TRUE(OnlyBackgroundOutside(rig.surface, RECT{20, 10, 340, 250}));
  // Doubled: bar i covers x in [40 i, 40 i + 40) of the window. JPEG is lossy: compare within a margin.
  for (int i = 0; i < 8; ++i) {
    // The middle of a doubled bar, away from the edges where scaling blends two colours. Window
    // row 200 corresponds to picture row 100, below the code band.
    const Color p = rig.surface.pixel(20 + 40 * i + 20, 10 + 200);
    // Shifts of 0, 8 and 16 take the three colour channels one at a time, so the margin of 24
    // applies to each channel and not to the packed value.
    for (int shift = 0; shift <= 16; shift += 8) {
      const int got = (p >> shift) & 0xFF, want = (kBars[i] >> shift) & 0xFF;
      EXPECT_NEAR(got, want, 24) << "bar " << i;
    }
  }
  // The rectangle ends before 340 and 250, so this is the last pixel inside. It would keep the
  // background if scaling stopped one pixel short.
  EXPECT_NE(rig.surface.pixel(339, 249), kBackground);  // the corner of the window is painted
}

TEST(CaptureWindowPreview, PaintsWhileASequenceRunsAndNotWhenHidden) {
  Rig rig(200, 150, RECT{0, 0, 160, 120});
  rig.surface.fill(kBackground);
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(5, 160, 120));  // YUY2
  ASSERT_TRUE(rig.SetPeriod(10000));
  ASSERT_TRUE(rig.window->previewRate(20));
  rig.InstallSink();
  ASSERT_TRUE(rig.window->setPreview(TRUE));
  ASSERT_TRUE(rig.window->sequenceNoFile());
  // The preview was already on before the sequence began, so earlier paints are taken off: the
  // three new ones must come while the sequence runs.
  const uint64_t before = rig.window->previewPaintCount();
  EXPECT_TRUE(
      WaitFor([&] { return rig.window->previewPaintCount() >= before + 3 && rig.sink.count.load() >= 3; }));
  rig.window->showWindow(FALSE);  // returns once a paint in progress is over
  const uint64_t hidden = rig.window->previewPaintCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  // 80 ms are four preview periods of 20 ms, and the sequence is still running, so hiding is the
  // only reason for the count to stand still.
  EXPECT_EQ(rig.window->previewPaintCount(), hidden);
  ASSERT_TRUE(rig.window->stop());
  ASSERT_TRUE(rig.window->setPreview(FALSE));
  std::lock_guard<std::mutex> lock(rig.surface.lock());
  EXPECT_TRUE(OnlyBackgroundOutside(rig.surface, RECT{0, 0, 160, 120}));
}

// The preview's period is the rate shown: one picture per period on average, at most one per frame.
// Counted over the frames delivered (not wall time), so a slow machine shifts nothing but the bounds'
// margins; the one wall-clock bound is the schedule's own ceiling (one paint per period, plus one).
TEST(CaptureWindowPreview, PaintsOnePicturePerPeriodUpToEveryFrame) {
  struct Case {
    UINT rateMs;
    // At 40 ms the expected share is about 33.3 / 40 = 0.83. The lower bound of 0.65 leaves room
    // for jitter yet stays above 0.5, the share of a schedule that paints only every second frame.
    double minShare, maxShare;  // pictures painted per frame delivered
  };
  // 30 fps at 40 ms: 25 of 30 (the old schedule painted 15); at 33 ms and 1 ms: every frame.
  for (const Case c : {Case{40, 0.65, 1.0}, Case{33, 0.9, 1.0}, Case{1, 0.97, 1.0}}) {
    SCOPED_TRACE(c.rateMs);
    Rig rig(200, 150, RECT{0, 0, 160, 120});
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.SetFormat(5, 160, 120));
    ASSERT_TRUE(rig.SetPeriod(33333));
    ASSERT_TRUE(rig.window->previewRate(c.rateMs));
    EXPECT_EQ(rig.window->previewRateMs(), c.rateMs);
    rig.InstallSink();
    ASSERT_TRUE(rig.window->setPreview(TRUE));
    ASSERT_TRUE(rig.window->sequenceNoFile());
    // Five frames pass before the counters are noted, so that starting up does not weigh on the
    // share.
    ASSERT_TRUE(WaitFor([&] { return rig.sink.count.load() >= 5; }));
    const int frames0 = rig.sink.count.load();
    const uint64_t paints0 = rig.window->previewPaintCount();
    const auto t0 = std::chrono::steady_clock::now();
    // 45 frames take about 1.5 seconds at this period; the long limit is only for a slow machine.
    ASSERT_TRUE(WaitFor([&] { return rig.sink.count.load() >= frames0 + 45; }, 20000));
    const int frames = rig.sink.count.load() - frames0;
    const uint64_t paints = rig.window->previewPaintCount() - paints0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(rig.window->stop());
    ASSERT_TRUE(rig.window->setPreview(FALSE));
    const double share = static_cast<double>(paints) / frames;
    EXPECT_GE(share, c.minShare) << paints << " pictures for " << frames << " frames";
    // The two counters are not read at the same instant, so one more picture than frames is
    // allowed: 46 for 45 is a share of 1.022, just within 1 + 1/45.
    EXPECT_LE(share, c.maxShare + 1.0 / frames) << paints << " pictures for " << frames << " frames";
    // For 1500 ms at a rate of 40 ms this allows 39 pictures. At a rate of 1 ms it allows 1502, so
    // there the bound per frame decides.
    EXPECT_LE(static_cast<double>(paints), ms / c.rateMs + 2) << paints << " pictures in " << ms << " ms";
  }
}

TEST(CaptureWindowOverlay, OfferedOnlyWhenTheDriverHasOne) {
  Rig rig(200, 150, RECT{10, 10, 170, 130});
  ASSERT_TRUE(rig.Connect());
  EXPECT_FALSE(rig.window->setOverlay(TRUE));
  EXPECT_FALSE(rig.window->dlgVideoDisplay());

  SetTestPatternDefaults(TestPatternSettings{TestPattern::kColourBars, true, true});
  Rig withOverlay(200, 150, RECT{10, 10, 170, 130});
  // The result is kept instead of asserted at once, so that the pattern's defaults, shared by the
  // whole process, are put back even when the connect fails. The connected driver keeps the
  // overlay it was opened with, as the capabilities below show.
  const bool connected = withOverlay.Connect();
  SetTestPatternDefaults(TestPatternSettings{});
  ASSERT_TRUE(connected);
  withOverlay.surface.fill(kBackground);
  CAPDRIVERCAPS caps{};
  ASSERT_TRUE(withOverlay.window->driverGetCaps(&caps, sizeof(caps)));
  EXPECT_EQ(caps.fHasOverlay, TRUE);
  EXPECT_EQ(caps.fHasDlgVideoDisplay, TRUE);
  ASSERT_TRUE(withOverlay.SetFormat(0, 160, 120));
  ASSERT_TRUE(withOverlay.window->setPreview(TRUE));
  ASSERT_TRUE(withOverlay.window->setOverlay(TRUE));  // switches the preview off
  CAPSTATUS status{};
  ASSERT_TRUE(withOverlay.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fOverlayWindow, TRUE);
  EXPECT_EQ(status.fLiveWindow, FALSE);
  // Overlay pictures raise the same counter as preview pictures.
  EXPECT_TRUE(WaitFor([&] { return withOverlay.window->previewPaintCount() >= 1; }));
  ASSERT_TRUE(withOverlay.window->setOverlay(FALSE));
  {
    std::lock_guard<std::mutex> lock(withOverlay.surface.lock());
    // x = 30 is the middle of bar 1, which covers 20 to 40, and row 100 lies below the code band.
    EXPECT_EQ(withOverlay.surface.pixel(10 + 30, 10 + 100), kBars[1]);
    EXPECT_TRUE(OnlyBackgroundOutside(withOverlay.surface, RECT{10, 10, 170, 130}));
  }
  // The display dialog of a driver with an overlay: its answer applies; Cancel gives 0.
  withOverlay.host.queueDialogAnswer([](DialogRequest& r) {
    EXPECT_EQ(r.id, "video-display");
    r.field("scale")->value = 1;
    r.field("rate")->value = 25;
    return true;
  });
  EXPECT_TRUE(withOverlay.window->dlgVideoDisplay());
  ASSERT_TRUE(withOverlay.window->getStatus(&status, sizeof(status)));
  EXPECT_EQ(status.fScale, TRUE);
  // Returning false from a queued answer stands for Cancel, and the request then returns FALSE.
  withOverlay.host.queueDialogAnswer([](DialogRequest&) { return false; });
  EXPECT_FALSE(withOverlay.window->dlgVideoDisplay());
  // The source dialog switches the overlay offer off again.
  withOverlay.host.queueDialogAnswer([](DialogRequest& r) {
    r.field("overlay")->value = 0;
    return true;
  });
  EXPECT_TRUE(withOverlay.window->dlgVideoSource());
  // The capabilities are asked again because they follow the driver's current settings: the
  // overlay disappears without a new connect.
  ASSERT_TRUE(withOverlay.window->driverGetCaps(&caps, sizeof(caps)));
  EXPECT_EQ(caps.fHasOverlay, FALSE);
}

// ---------------------------------------------------------------------------------------------------
// Dialogs

// The format dialog offers the driver's frame rates with the running one chosen; the rate picked
// becomes the frame period of the driver and of the next sequence.
TEST(CaptureWindowDialogs, FormatDialogOffersTheRatesAndAppliesTheChosenOne) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetPeriod(33333));
  std::vector<std::string> rates;
  // -2 is no index of a list, so the check of shown fails if the answer was never run. The answer
  // runs inside dlgVideoFormat, so it may write to these locals by reference.
  int64_t shown = -2;
  rig.host.queueDialogAnswer([&](DialogRequest& r) {
    DialogField* rate = r.field("rate");
    if (rate == nullptr) return false;
    rates = rate->choices;
    shown = rate->value;
    const auto f = std::find(rates.begin(), rates.end(), "10 fps");
    if (f == rates.end()) return false;
    // A choice field holds the index into its choices, not the text: "10 fps" is entry 3.
    rate->value = f - rates.begin();
    return true;
  });
  ASSERT_TRUE(rig.window->dlgVideoFormat());
  EXPECT_EQ(rates, (std::vector<std::string>{"30 fps", "25 fps", "15 fps", "10 fps", "5 fps"}));
  EXPECT_EQ(shown, 0) << "the running rate";
  // Ten frames a second make a period of 1000000 / 10 = 100000 us. The driver and the sequence
  // settings are both checked, since the next sequence takes its period from the latter.
  EXPECT_EQ(rig.window->driver()->framePeriodUs(), 100000u);
  CAPTUREPARMS p{};
  ASSERT_TRUE(rig.window->getSequenceSetup(&p, sizeof(p)));
  EXPECT_EQ(p.dwRequestMicroSecPerFrame, 100000u);
}

TEST(CaptureWindowDialogs, FormatDialogListsFormatsAndSizesAndApplies) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  std::vector<std::string> formats, sizes;
  int64_t shownFormat = -2, shownSize = -2;
  rig.host.queueDialogAnswer([&](DialogRequest& r) {
    EXPECT_EQ(r.id, "video-format");
    formats = r.field("format")->choices;
    sizes = r.field("size")->choices;
    shownFormat = r.field("format")->value;
    shownSize = r.field("size")->value;
    // Found by text, so the answer does not depend on the order of the lists. A missing entry
    // cancels the dialog, and the ASSERT on dlgVideoFormat reports it.
    const auto f = std::find(formats.begin(), formats.end(), "UYVY");
    const auto s = std::find(sizes.begin(), sizes.end(), "320 x 240");
    if (f == formats.end() || s == sizes.end()) return false;
    r.field("format")->value = f - formats.begin();
    r.field("size")->value = s - sizes.begin();
    return true;
  });
  ASSERT_TRUE(rig.window->dlgVideoFormat());
  ASSERT_EQ(formats.size(), 11u);
  EXPECT_EQ(formats[0], "RGB24 (bottom-up)");
  EXPECT_EQ(formats[10], "MJPG");
  EXPECT_EQ(sizes.front(), "160 x 120");
  EXPECT_EQ(sizes.back(), "3840 x 2160");
  EXPECT_EQ(shownFormat, 0);
  // Checked before the value is used as an index, because a negative one would turn into a huge
  // size_t.
  ASSERT_GE(shownSize, 0);
  EXPECT_EQ(sizes[static_cast<size_t>(shownSize)], "640 x 480");
  BITMAPINFOHEADER h = HeaderOf(FormatOf(*rig.window));
  EXPECT_EQ(h.biCompression, makeFourCC('U', 'Y', 'V', 'Y'));
  EXPECT_EQ(h.biWidth, 320);
  EXPECT_EQ(h.biHeight, 240);

  // The field is changed before the cancel, so the test shows that an edit is dropped and not
  // merely that nothing was edited: the format must still be UYVY and not entry 0.
  rig.host.queueDialogAnswer([](DialogRequest& r) {
    r.field("format")->value = 0;
    return false;  // cancelled
  });
  EXPECT_FALSE(rig.window->dlgVideoFormat());
  EXPECT_EQ(HeaderOf(FormatOf(*rig.window)).biCompression, makeFourCC('U', 'Y', 'V', 'Y'));

  // Without host services there is no dialog.
  Surface s(10, 10);
  auto bare = capCreateCaptureWindow("Capture", 0, 0, 1, 1, &s, nullptr, 1);
  // The driver is connected, so the refusals below come from the missing host services and not
  // from a missing driver.
  ASSERT_TRUE(bare->driverConnect(TestPatternIndex()));
  EXPECT_FALSE(bare->dlgVideoFormat());
  EXPECT_FALSE(bare->dlgVideoSource());
  EXPECT_FALSE(bare->dlgVideoCompression());
}

TEST(CaptureWindowDialogs, SourceDialogShowsTheSettingsAppliesOrRestores) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(0, 160, 120));
  rig.host.queueDialogAnswer([](DialogRequest& r) {
    EXPECT_EQ(r.id, "video-source");
    EXPECT_EQ(r.fields.size(), 3u);
    DialogField* pattern = r.field("pattern");
    EXPECT_EQ(pattern->kind, DialogField::Kind::Choice);
    EXPECT_EQ(pattern->choices.size(), 4u);
    pattern->value = 1;  // Gradient, shown at once while the dialog is open
    // Reports the change as an open dialog would, so the gradient reaches the driver before the
    // answer is given. The cancel therefore has to bring the old pattern back, whereas the
    // framecode edit below is never reported and has only to be ignored.
    r.onChange(r, 0);
    r.field("framecode")->value = 0;
    return false;  // and then cancelled
  });
  EXPECT_FALSE(rig.window->dlgVideoSource());
  // Reads a control's present value from the driver itself rather than from the dialog. An unknown
  // id gives -1, which matches none of the expected values.
  auto value = [&](const std::string& id) {
    for (const DriverControl& c : rig.window->driver()->controls())
      if (c.id == id) return c.value;
    return int64_t{-1};
  };
  EXPECT_EQ(value("pattern"), 0);
  EXPECT_EQ(value("framecode"), 1);

  rig.host.queueDialogAnswer([](DialogRequest& r) {
    r.field("framecode")->value = 0;
    return true;
  });
  ASSERT_TRUE(rig.window->dlgVideoSource());
  EXPECT_EQ(value("framecode"), 0);
  // Frames without the code: nothing reads back.
  rig.sink.Prepare(*rig.window);
  rig.InstallSink();
  ASSERT_TRUE(rig.SetPeriod(5000));
  ASSERT_TRUE(rig.window->sequenceNoFile());
  EXPECT_TRUE(WaitFor([&] { return rig.sink.count.load() >= 2; }));
  ASSERT_TRUE(rig.window->stop());
  std::lock_guard<std::mutex> lock(rig.sink.mutex);
  // The wait above has seen at least two frames, so an empty list means that their codes could not
  // be read and not that no frame came.
  EXPECT_TRUE(rig.sink.codes.empty());
}

// ---------------------------------------------------------------------------------------------------
// Clipboard

void ExpectClipboardFrame(int width, int height) {
  const auto block = Clipboard::instance().get("CF_DIB");
  ASSERT_TRUE(block.has_value());
  ASSERT_GE(block->size(), sizeof(BITMAPINFOHEADER));
  const BITMAPINFOHEADER h = HeaderOf(*block);
  EXPECT_EQ(h.biWidth, width);
  // The height has to be positive, which means bottom-up rows, whatever the orientation of the
  // capture format.
  EXPECT_EQ(h.biHeight, height);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, BI_RGB);
  // A 24-bit block has no palette, so the rows follow the header directly. For 176 x 144 that is
  // 40 + 528 * 144 = 76072 bytes.
  ASSERT_EQ(block->size(), sizeof(BITMAPINFOHEADER) + DibStride(width, 24) * height);
  uint32_t code = 0;
  // A readable code shows that the pixels are a real frame in the right row order, not just a
  // block of the right size.
  EXPECT_TRUE(ReadFrameCodeDib24(block->data() + sizeof(BITMAPINFOHEADER), width, height, &code));
}

TEST(CaptureWindowClipboard, CopiesAFrameWhetherOrNotStreaming) {
  Rig rig;
  ASSERT_TRUE(rig.Connect());
  ASSERT_TRUE(rig.SetFormat(8, 176, 144));  // NV12
  // The clipboard is shared by the whole process and may still hold a block from elsewhere; a
  // higher sequence number shows that this copy has put a new one there.
  const uint64_t before = Clipboard::instance().sequenceNumber();
  // Neither the preview nor a sequence is running here, so the copy has to fetch a frame by
  // itself.
  ASSERT_TRUE(rig.window->editCopy());
  EXPECT_GT(Clipboard::instance().sequenceNumber(), before);
  ExpectClipboardFrame(176, 144);
  ASSERT_TRUE(rig.SetFormat(1, 320, 240));  // RGB24 top-down: copied bottom-up
  ASSERT_TRUE(rig.window->setPreview(TRUE));
  // This time the preview is on while the copy is made. The new size of 320 x 240 tells the result
  // from the block left by the first copy.
  ASSERT_TRUE(rig.window->editCopy());
  ExpectClipboardFrame(320, 240);
  ASSERT_TRUE(rig.window->setPreview(FALSE));
}

}  // namespace
}  // namespace tessaron::captest
