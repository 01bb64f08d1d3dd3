// The trace lines of the reader and the writer, received by a viewer as the trace log sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace_viewer.h"
#include "image/image_class.h"
#include "sequence/avi.h"
#include "sequence/avi_save.h"
#include "sequence_test_util.h"

namespace tessaron {
namespace {

// A viewer for the test's life; Texts() gives the reader's and writer's lines written since the last
// call (the engines' own lines, not the images').
class Viewer {
 public:
  // Take() hands over the lines gathered so far, so each call sees just what the step before it
  // wrote. rfind with start 0 can match at index 0 alone, which makes it a prefix test; "AVISave"
  // lines begin with "AVI" too and are kept.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts = viewer_.Take();
    std::erase_if(texts, [](const std::string& text) { return text.rfind("AVI", 0) != 0; });
    return texts;
  }

 private:
  tracetest::TraceViewer viewer_;
};

// The expected lists are compared whole, so a missing, extra or reordered line fails as a changed
// one does.
TEST(AviTraceTest, ReaderOpenStopAndClose) {
  if (!testing::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  const std::string file = dir / "t.avi";
  ASSERT_TRUE(testing::MakeAviWithFfmpeg(dir, file, 8, 4, 2, "-c:v rawvideo -pix_fmt bgr24"));
  // The viewer is built before the reader, so that the lines of Init find a receiver.
  Viewer viewer;
  AVI avi;
  ASSERT_TRUE(avi.Init(file));
  std::vector<std::string> expected = {"AVI - Init - START", "AVI - Init - Opening " + file + " "};
  // There is no step 7 in the list: a successful open goes from 6 straight to 8.
  for (int step : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14})
    expected.push_back("AVI - Init " + std::to_string(step) + " ");
  EXPECT_EQ(viewer.Texts(), expected);

  ASSERT_TRUE(avi.Start());
  // Close on a started reader calls for the three Stop lines between its own first and second.
  EXPECT_TRUE(avi.Close());  // stops first
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVI - Close 1 ", "AVI - Stop 1 ", "AVI - Stop 2 ",
                                                      "AVI - Stop 3 ", "AVI - Close 2 ", "AVI - Close 3 "}));

  // The same reader, closed above, tries a file that does not exist: the lines end after step 1.
  EXPECT_FALSE(avi.Init(dir / "missing.avi"));
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVI - Init - START",
                                                      "AVI - Init - Opening " + (dir / "missing.avi") + " ",
                                                      "AVI - Init 1 "}));
}

TEST(AviTraceTest, WriterCompressionInitAddAndMovie) {
  testing::TempDir dir;
  // The viewer must stand before the AVISave below, whose constructor writes the first line
  // expected.
  Viewer viewer;
  ImageClass image;
  ASSERT_TRUE(image.Init(8, 4, IMAGE_COLOR));
  AVISave save;
  EXPECT_EQ(viewer.Texts(), std::vector<std::string>{"AVISave - constructor"});

  // A code of two characters is refused before any codec lookup is traced.
  EXPECT_FALSE(save.SetCompression(&image, "XY", 50));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - SetCompression", "AVISave - SetCompression ENDE (false)"}));
  // The traced number is the code "MJPG" read as a little-endian integer: 0x47504A4D is
  // 1196444237. The quality 50 appears as 5000, a hundred times the argument.
  ASSERT_TRUE(save.SetCompression(&image, "MJPG", 50));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{
                "AVISave - SetCompression", "AVISave - SetCompression dw_fcc 1196444237 ",
                "AVISave - SetCompression hic existiert ", "AVISave - SetCompression ICCompressQuery TRUE ",
                "AVISave - SetCompression Qu: 5000 ", "AVISave - SetCompression ENDE (true)"}));

  // Init writes the lines of ShowCompressionDlg between its own. The second of them is spelled
  // Showcompressiondlg, and the comparison is case-sensitive.
  ASSERT_TRUE(save.Init(dir / "w.avi", &image, FALSE));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - Init", "AVISave - Init 2 ", "AVISave - Init 3 ",
                                      "AVISave - ShowCompressionDlg", "AVISave - Showcompressiondlg 2 ",
                                      "AVISave - Init Ende"}));
  EXPECT_TRUE(save.Add(&image));
  EXPECT_TRUE(save.Close());
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVISave - Add", "AVISave - Close"}));

  AVISave standard;
  // Drops the constructor's line of the new object, so that the next list starts clean.
  viewer.Texts();
  // No SetCompression came before on this object, so the dialog call reports "standard", where
  // Init above reported step 2.
  EXPECT_TRUE(standard.ShowCompressionDlg(&image, FALSE));
  EXPECT_EQ(viewer.Texts(), (std::vector<std::string>{"AVISave - ShowCompressionDlg",
                                                      "AVISave - ShowCompressionDlg, standard"}));

  // Both calls refuse a null argument after tracing step 1.
  EXPECT_FALSE(save.SaveMovieStart(nullptr));
  EXPECT_FALSE(save.SaveMovieStop(nullptr));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - SaveMovieStart 1 ", "AVISave - SaveMovieStop 1 "}));
  // Unlike the movie calls, this one accepts null: it returns TRUE and passes through its six
  // steps.
  EXPECT_TRUE(save.ShowAudioDlg(nullptr));
  EXPECT_EQ(viewer.Texts(),
            (std::vector<std::string>{"AVISave - ShowAudioDlg 1 ", "AVISave - ShowAudioDlg 2 ",
                                      "AVISave - ShowAudioDlg 3 ", "AVISave - ShowAudioDlg 4 ",
                                      "AVISave - ShowAudioDlg 5 ", "AVISave - ShowAudioDlg 6 "}));
}

}  // namespace
}  // namespace tessaron
