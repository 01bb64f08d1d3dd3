// The Qt tests run on the offscreen platform unless a display is asked for, with one QApplication.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "qt_test_util.h"

// Under LeakSanitizer: ALSA's plugin modules of alsa-plugins (upmix, speex) keep what they allocate at
// open after their PCM is closed. Those leaks are theirs; the sound-input tests open them.
extern "C" const char* __lsan_default_suppressions();
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libasound_module_pcm_\n";
}

namespace {

// Stops the modal-dialog watchers a test left behind.
class StopWatchersAtEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { tessaron::qttest::StopWatchers(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Sound input from ALSA's null device: it offers every format and needs no sound card.
  setenv("TESSARON_ALSA_DEVICE", "null", 1);
  // The viewer's settings go to a folder of this run, never the user's.
  QTemporaryDir config;
  setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("tessaron");
  QCoreApplication::setApplicationName("tessaron-viewer-test");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopWatchersAtEnd);
  return RUN_ALL_TESTS();
}
