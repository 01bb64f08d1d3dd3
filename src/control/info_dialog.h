// The Info window: a modeless, top-level window (template 216) that shows the control's status. The
// model keeps the item texts and the last frame counts; the host presents it as a ModelessWindow.
//
// Host's thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessaron/host_services.h"
#include "tessaron/types.h"

namespace tessaron {

class CInfoDialog final : public ModelessWindow {
 public:
  // Item identifiers of template 216.
  static constexpr int kDevice = 225;
  static constexpr int kMode = 224;
  static constexpr int kWidth = 213;
  static constexpr int kHeight = 214;
  static constexpr int kPreview = 219;
  static constexpr int kOverlay = 221;
  static constexpr int kCapture = 217;
  static constexpr int kCapturedFrames = 222;
  static constexpr int kStreamedFrames = 223;
  static constexpr int kRatio = 226;
  // The close command (close box, system menu): IDCANCEL.
  static constexpr int kCloseCommand = 2;

  explicit CInfoDialog(HostServices& host);
  ~CInfoDialog() override;
  CInfoDialog(const CInfoDialog&) = delete;
  CInfoDialog& operator=(const CInfoDialog&) = delete;

  // Creates the window from the template, hidden. FALSE when the host cannot make the window; the
  // operations below then change nothing visible.
  BOOL Create();
  void DestroyWindow();
  bool HasWindow() const { return m_created; }
  // Normal show (ShowInfoDlg).
  void ShowWindow();

  void DisplaySize(LONG width, LONG height);
  void DisplayPreview(BOOL on);
  void DisplayOverlay(BOOL on);
  void DisplayCapture(BOOL on);
  void DisplayCapturedFrames(LONG count);
  void DisplayStreamedFrames(LONG count);
  void DisplayMode(short mode);
  void DisplayDevice(LONG index);

  // The text of an item (empty for an unknown id).
  std::string ItemText(int id) const;

  // ModelessWindow
  std::string title() const override;
  std::vector<std::pair<int, std::string>> items() const override;
  void onCommand(int id) override;

 private:
  void SetItem(int id, std::string text);

  HostServices& m_host;
  bool m_created = false;
  std::vector<std::pair<int, std::string>> m_items;  // template order; labels carry id -1
  double m_capturedFrames = 0;
  double m_streamedFrames = 0;
  double m_ratio = 0;
};

}  // namespace tessaron
