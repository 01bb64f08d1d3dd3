// The sound inputs: ALSA's capture PCMs listed and probed (the null device, which needs no sound card,
// records every format a recording writes), names that do not open refused with the name and ALSA's
// reason, and the default input first in the list.
#include "tessaron/sound_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessaron {
namespace {

class SoundInputs : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("TESSARON_ALSA_DEVICE"); }
};

TEST_F(SoundInputs, TheNullDeviceRecordsEveryFormat) {
  SoundInput input;
  ASSERT_TRUE(ProbeSoundInput("null", &input)) << input.error;
  EXPECT_EQ(input.name, "null");
  EXPECT_TRUE(input.available);
  EXPECT_TRUE(input.error.empty());
  // 7 rates x 8/16 bits x mono/stereo, in rate order, 8 before 16 bits, mono before stereo.
  ASSERT_EQ(input.formats.size(), 28u);
  EXPECT_EQ(input.formats.front().rate, 8000u);
  EXPECT_EQ(input.formats.front().channels, 1);
  EXPECT_EQ(input.formats.front().bits, 8);
  EXPECT_EQ(input.formats[1].channels, 2);
  EXPECT_EQ(input.formats[2].bits, 16);
  EXPECT_EQ(input.formats.back().rate, 48000u);
  EXPECT_EQ(input.formats.back().channels, 2);
  EXPECT_EQ(input.formats.back().bits, 16);
}

TEST_F(SoundInputs, NamesThatDoNotOpenSayWhy) {
  struct Case {
    const char* name;
    const char* reason;  // a piece of ALSA's reason
  } cases[] = {
      {"tessaron_no_such_pcm", "No such file or directory"},
      {"hw:9,0", "No such file or directory"},
      {"", "give an ALSA name"},
  };
  for (const Case& c : cases) {
    SoundInput input;
    input.formats.push_back(SoundFormat{8000, 1, 8});  // left from before: cleared
    EXPECT_FALSE(ProbeSoundInput(c.name, &input)) << c.name;
    EXPECT_FALSE(input.available) << c.name;
    EXPECT_TRUE(input.formats.empty()) << c.name;
    EXPECT_NE(
        input.error.find(std::string("the sound input '") + c.name + "' cannot be opened for recording: "),
        std::string::npos)
        << input.error;
    EXPECT_NE(input.error.find(c.reason), std::string::npos) << input.error;
  }
}

TEST_F(SoundInputs, TheDefaultInputComesFirstAndEachNameOnce) {
  ::setenv("TESSARON_ALSA_DEVICE", "null", 1);
  EXPECT_EQ(DefaultSoundInput(), "null");
  std::vector<SoundInput> list = ListSoundInputs();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().name, "null");
  EXPECT_TRUE(list.front().available);
  EXPECT_EQ(list.front().formats.size(), 28u);
  for (const SoundInput& input : list) {
    EXPECT_EQ(
        std::count_if(list.begin(), list.end(), [&](const SoundInput& i) { return i.name == input.name; }), 1)
        << input.name;
    EXPECT_EQ(input.available, input.error.empty()) << input.name << ": " << input.error;
    EXPECT_EQ(input.description.find('\n'), std::string::npos) << input.name;
  }
  // A name the configuration does not know is still listed first when it is the default, unavailable.
  ::setenv("TESSARON_ALSA_DEVICE", "tessaron_no_such_pcm", 1);
  list = ListSoundInputs();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().name, "tessaron_no_such_pcm");
  EXPECT_FALSE(list.front().available);
  EXPECT_NE(list.front().error.find("tessaron_no_such_pcm"), std::string::npos);
  ::unsetenv("TESSARON_ALSA_DEVICE");
  EXPECT_EQ(DefaultSoundInput(), "default");
  EXPECT_EQ(ListSoundInputs().front().name, "default");
}

// The one rule a recording's format is chosen by: the wanted one; else at its rate the other bits,
// then the other channels, then both; else the same at the nearest rate, the higher of two as near.
TEST_F(SoundInputs, TheNearestFormatFollowsOneOrder) {
  const SoundFormat wanted{11025, 1, 8};
  struct Case {
    const char* what;
    std::vector<SoundFormat> accepted;
    SoundFormat chosen;
  } cases[] = {
      {"the wanted one", {{8000, 1, 8}, {11025, 1, 8}, {11025, 1, 16}}, {11025, 1, 8}},
      {"16 bits for 8", {{11025, 2, 8}, {11025, 1, 16}, {11025, 2, 16}}, {11025, 1, 16}},
      {"stereo before the other bits and channels", {{11025, 2, 16}, {11025, 2, 8}}, {11025, 2, 8}},
      {"both changed at the rate", {{11025, 2, 16}, {16000, 1, 8}}, {11025, 2, 16}},
      {"the nearest rate", {{48000, 1, 8}, {8000, 2, 16}, {16000, 1, 8}}, {8000, 2, 16}},
      {"the order again at the nearest rate", {{8000, 2, 16}, {8000, 1, 16}}, {8000, 1, 16}},
      {"the loopback with a player at 48000", {{48000, 2, 16}}, {48000, 2, 16}},
  };
  for (const Case& c : cases) {
    SoundFormat chosen{1, 1, 1};
    ASSERT_TRUE(NearestSoundFormat(c.accepted, wanted, &chosen)) << c.what;
    EXPECT_EQ(chosen, c.chosen) << c.what << ": " << SoundFormatText(chosen);
  }
  // Of two rates as near the higher; formats a recording cannot write are never chosen.
  SoundFormat chosen;
  ASSERT_TRUE(NearestSoundFormat({{20000, 1, 16}, {24000, 1, 16}}, SoundFormat{22000, 1, 16}, &chosen));
  EXPECT_EQ(chosen.rate, 24000u);
  chosen = SoundFormat{1, 1, 1};
  EXPECT_FALSE(NearestSoundFormat({}, wanted, &chosen));
  EXPECT_FALSE(NearestSoundFormat({{11025, 1, 24}, {96000, 1, 8}}, wanted, &chosen));
  EXPECT_EQ(chosen, (SoundFormat{1, 1, 1})) << "left as it was";
  EXPECT_EQ(DefaultSoundFormat(), wanted);
  EXPECT_EQ(SoundFormatText(SoundFormat{48000, 2, 16}), "48000 Hz, 16-bit, 2 channels");
  EXPECT_EQ(SoundFormatText(wanted), "11025 Hz, 8-bit, 1 channel");
}

// ChooseSoundFormat on real PCMs: the null device records everything; ALSA's speex filter over it
// records 16-bit mono only (the loopback's hw: devices likewise refuse 8 bits); a name that does not
// open gives its reason.
TEST_F(SoundInputs, ChooseSoundFormatProbesTheInput) {
  SoundFormat chosen;
  SoundInput input;
  ASSERT_TRUE(ChooseSoundFormat("null", SoundFormat{48000, 2, 16}, &chosen, &input)) << input.error;
  EXPECT_EQ(chosen, (SoundFormat{48000, 2, 16}));
  EXPECT_EQ(input.formats.size(), 28u);

  if (!ProbeSoundInput("speex:SLAVE=null", &input)) GTEST_SKIP() << "no speex plugin: " << input.error;
  ASSERT_TRUE(ChooseSoundFormat("speex:SLAVE=null", DefaultSoundFormat(), &chosen, &input)) << input.error;
  EXPECT_EQ(chosen, (SoundFormat{11025, 1, 16}));
  ASSERT_TRUE(ChooseSoundFormat("speex:SLAVE=null", SoundFormat{44100, 2, 8}, &chosen));
  EXPECT_EQ(chosen, (SoundFormat{44100, 1, 16}));

  chosen = SoundFormat{};
  EXPECT_FALSE(ChooseSoundFormat("hw:9,0", DefaultSoundFormat(), &chosen, &input));
  EXPECT_EQ(chosen, SoundFormat{});
  EXPECT_FALSE(input.available);
  EXPECT_NE(input.error.find("'hw:9,0' cannot be opened for recording"), std::string::npos) << input.error;
}

}  // namespace
}  // namespace tessaron
