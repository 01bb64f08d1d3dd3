// The Qt tests run on the offscreen platform unless a display is asked for, with one QApplication.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "qt_test_util.h"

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
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopWatchersAtEnd);
  return RUN_ALL_TESTS();
}
