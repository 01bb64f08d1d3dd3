// The public codec list: the registry's codecs with their codes spelled out.
#include <gtest/gtest.h>

#include <algorithm>

#include "tessaron/codecs.h"
#include "tessaron/types.h"

namespace tessaron {
namespace {

// Checks each listed codec for a numeric code that matches its text, a description and at least
// one direction, then looks up two by text and pins what they can do.
TEST(VideoCodecList, NamesTheCodecsTheWriterAndTheReaderUse) {
  const std::vector<VideoCodec> codecs = ListVideoCodecs();
  auto find = [&](const char* text) {
    return std::find_if(codecs.begin(), codecs.end(),
                        [&](const VideoCodec& c) { return c.fourccText == text; });
  };
  for (const VideoCodec& c : codecs) {
    // Fatal on a mismatch, because the next check indexes characters 0 to 3 of this text.
    ASSERT_EQ(c.fourccText.size(), 4u);
    EXPECT_EQ(c.fourcc, makeFourCC(c.fourccText[0], c.fourccText[1], c.fourccText[2], c.fourccText[3]));
    EXPECT_FALSE(c.description.empty()) << c.fourccText;
    EXPECT_TRUE(c.canCompress || c.canDecompress) << c.fourccText;
  }
  const auto mjpg = find("MJPG");
  ASSERT_NE(mjpg, codecs.end());
  EXPECT_TRUE(mjpg->canCompress);
  EXPECT_TRUE(mjpg->canDecompress);
  // The text is padded to four characters, so the trailing space is part of the key.
  const auto dib = find("DIB ");
  ASSERT_NE(dib, codecs.end());
  EXPECT_TRUE(dib->lossless);
}

}  // namespace
}  // namespace tessaron
