// A modeless window of the control (the Info window, the About page) in Qt: laid out from the dialog
// template of its title when there is one, item by item, else as a column of its items. An item whose
// text is a web address is a link; activating it is the item's command. Closing the window is the
// close command (IDCANCEL); a window its model leaves open on that is hidden.
#pragma once

#include <QWidget>
#include <vector>

#include "tessaron/host_services.h"

namespace tessaron::qt {

class TemplateWindow : public QWidget {
  Q_OBJECT

 public:
  TemplateWindow(ModelessWindow& model, QWidget* parent);
  // Reads the model's texts again.
  void refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  ModelessWindow& model_;
  std::vector<QWidget*> items_;  // one per model item, in the model's order (null: not shown)
};

}  // namespace tessaron::qt
