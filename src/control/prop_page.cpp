/*
 * Supplies the rows of a property page and, when the web address command arrives, has the host
 * open the address.
 */
#include "tessaron/prop_page.h"

#include "control/resources.h"

namespace tessaron {

CTessaronPropPage::CTessaronPropPage(HostServices& host) : host_(host) {}

std::string CTessaronPropPage::title() const { return LoadResourceString(200); }

std::vector<std::pair<int, std::string>> CTessaronPropPage::items() const {
  return {{-1, "Tessaron Control, version 1.0"}, {kWebAddressCommand, kWebAddress}};
}

void CTessaronPropPage::onCommand(int id) {
  if (id != kWebAddressCommand) return;
  // The message box appears only when the host reports failure, so the user can still read the
  // address.
  if (!host_.shellOpen(kWebAddress)) {
    MessageBoxRequest box;
    box.text = std::string("Please visit the Tessaron web page: ") + kWebAddress;
    box.icon = MessageIcon::Information;
    host_.messageBox(box);
  }
}

}  // namespace tessaron
