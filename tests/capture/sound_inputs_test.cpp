// The sound inputs: ALSA's capture PCMs listed and probed (the null device, which needs no sound card,
// records every format a recording writes), names that do not open refused with the name and ALSA's
// reason, and the default input first in the list.
#include "tessaron/sound_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace tessaron
