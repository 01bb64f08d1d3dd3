// The Qt dialogs of the control's modal requests: the Driver Selection dialog laid out from its
// template, and every other DialogRequest as a form of its fields (a combo box per choice, a slider
// with a spin box per number, a check box per flag, a line edit per text), OK and Cancel.
//
// Editors are named after their field's id (QObject::objectName), the spin box of a number field
// "<id>.spin"; the OK button "ok" and the Cancel button "cancel". A change by the user is written
// into the request's field at once and handed to DialogRequest::onChange. Cancel restores the
// fields as they came. With the capture device known, the video format dialog also lists the frame
// rates of the chosen format and size (a label "rates"), and the video source dialog greys out the
// device's read-only and disabled controls.
#pragma once

#include <QDialog>

#include "tessaron/host_services.h"

namespace tessaron::qt {

class FieldDialog : public QDialog {
  Q_OBJECT

 public:
  // deviceIndex: the capture device of a format or source dialog (-1: none known).
  FieldDialog(DialogRequest& request, QWidget* parent, int deviceIndex = -1);

  void done(int result) override;

 private:
  void buildDriverSelection();
  void buildForm();
  void changed(size_t index);
  void addFrameRates();
  void markDeviceControls();

  DialogRequest& request_;
  std::vector<DialogField> original_;
  int deviceIndex_ = -1;
};

}  // namespace tessaron::qt
