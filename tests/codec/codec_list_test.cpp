// The public codec list: the registry's codecs with their codes spelled out, and which code a writer
// produces for a code asked for.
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

// Which code a writer produces for a code asked for: a codec's own code is written as itself (any
// ASCII case, blanks at the end not typed); an alias is not written and says what it would come out as.
TEST(VideoCodecList, AnswersWhichCodeAWriterProduces) {
  struct Case {
    const char* code;
    bool known, writes, alias;
    const char* writtenAs;
    const char* note;
    bool needsFfmpeg;
  } cases[] = {
      {"MJPG", true, true, false, "MJPG", "", false},
      {"mjpg", true, true, false, "MJPG", "", false},
      {"DIB", true, true, false, "DIB ", "", false},
      {"RAW ", true, false, true, "DIB ", "written only as DIB", false},
      {"YUYV", true, false, true, "YUY2", "", false},  // an alias of a codec that writes nothing
      {"YUY2", true, false, false, "YUY2", "", false},
      {"ULY4", true, false, true, "ULY2", "Ut Video 4:4:4; the writer makes 4:2:2 (ULY2)", true},
      {"m8y0", true, false, true, "MAGY", "MagicYUV 4:2:0; the writer makes MagicYUV RGB (MAGY)", true},
      {"X264", true, false, true, "H264", "written only as H264", true},
      {"ZZZZ", false, false, false, "", "", false},
      {"", false, false, false, "", "", false},
      {"MJPGX", false, false, false, "", "", false},
  };
  const std::vector<VideoCodec> codecs = ListVideoCodecs();
  for (const Case& c : cases) {
    if (c.needsFfmpeg && std::none_of(codecs.begin(), codecs.end(), [&](const VideoCodec& v) {
          return v.fourccText == c.writtenAs && v.canCompress;
        }))
      continue;  // that codec is not built here
    const CodecWriteAnswer a = AnswerForWriting(c.code);
    EXPECT_EQ(a.known, c.known) << c.code;
    EXPECT_EQ(a.writes, c.writes) << c.code;
    EXPECT_EQ(a.alias, c.alias) << c.code;
    EXPECT_EQ(a.writtenAs, c.writtenAs) << c.code;
    EXPECT_EQ(a.note, c.note) << c.code;
  }
  // Every listed alias is refused; every code of a compressing codec is taken.
  for (const VideoCodec& v : codecs) {
    EXPECT_EQ(AnswerForWriting(v.fourccText).writes, v.canCompress) << v.fourccText;
    for (const std::string& alias : v.aliases) {
      const CodecWriteAnswer a = AnswerForWriting(alias);
      EXPECT_TRUE(a.alias && !a.writes) << alias;
      EXPECT_EQ(a.writtenAs, v.fourccText) << alias;
    }
  }
}

}  // namespace
}  // namespace tessaron
