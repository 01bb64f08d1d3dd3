// The public codec list: the registry's codecs with their codes spelled out.
#include <gtest/gtest.h>

#include <algorithm>

#include "tessaron/codecs.h"
#include "tessaron/types.h"

namespace tessaron {
namespace {

TEST(VideoCodecList, NamesTheCodecsTheWriterAndTheReaderUse) {
  const std::vector<VideoCodec> codecs = ListVideoCodecs();
  auto find = [&](const char* text) {
    return std::find_if(codecs.begin(), codecs.end(),
                        [&](const VideoCodec& c) { return c.fourccText == text; });
  };
  for (const VideoCodec& c : codecs) {
    ASSERT_EQ(c.fourccText.size(), 4u);
    EXPECT_EQ(c.fourcc, makeFourCC(c.fourccText[0], c.fourccText[1], c.fourccText[2], c.fourccText[3]));
    EXPECT_FALSE(c.description.empty()) << c.fourccText;
    EXPECT_TRUE(c.canCompress || c.canDecompress) << c.fourccText;
  }
  const auto mjpg = find("MJPG");
  ASSERT_NE(mjpg, codecs.end());
  EXPECT_TRUE(mjpg->canCompress);
  EXPECT_TRUE(mjpg->canDecompress);
  // Codecs read and not written: other programs' files.
  for (const char* text :
       {"dvsd", "DIV3", "MP42", "WMV1", "WMV2", "HEVC", "mpg2", "mpg1", "VP80", "VP90", "FFVH"}) {
    const auto c = find(text);
    ASSERT_NE(c, codecs.end()) << text;
    EXPECT_TRUE(c->canDecompress) << text;
    EXPECT_FALSE(c->canCompress) << text;
  }
  auto hasAlias = [&](const char* text, const char* alias) {
    const auto c = find(text);
    return c != codecs.end() && std::find(c->aliases.begin(), c->aliases.end(), alias) != c->aliases.end();
  };
  EXPECT_TRUE(hasAlias("DIV3", "MP43"));
  EXPECT_TRUE(hasAlias("MAGY", "M8Y2"));
  EXPECT_TRUE(hasAlias("HEVC", "H265"));
  const auto dib = find("DIB ");
  ASSERT_NE(dib, codecs.end());
  EXPECT_TRUE(dib->lossless);
}

}  // namespace
}  // namespace tessaron
