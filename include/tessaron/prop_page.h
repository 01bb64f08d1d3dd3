// The control's About property page: the page a host shows with the control's properties. It has a
// caption, a notice, and the product's web address, which the user can open (command 212).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessaron/export.h"
#include "tessaron/host_services.h"

namespace tessaron {

class TESSARON_API CTessaronPropPage final : public ModelessWindow {
 public:
  static constexpr int kTemplateId = 200;
  static constexpr int kWebAddressCommand = 212;
  static constexpr const char* kWebAddress = "https://tessaron.example/";

  explicit CTessaronPropPage(HostServices& host);

  std::string title() const override;  // "About" (string 200)
  std::vector<std::pair<int, std::string>> items() const override;
  // 212 opens the web address with the desktop's default action; a message tells the user to visit
  // the page when that fails.
  void onCommand(int id) override;
  // The page's size in dialog units (template 200).
  int width() const { return 192; }
  int height() const { return 144; }

 private:
  HostServices& host_;
};

}  // namespace tessaron
