// DeviceControlsDialog: the controls of a capture device (brightness, exposure, white balance, the
// test pattern's picture ...) from the device list, applied at once, also while a control streams
// from the device: integers as sliders with spin boxes, flags as check boxes, menus as combo boxes,
// buttons as push buttons. Read-only and disabled controls are greyed out; after each change the
// others are read again (one control may switch another on or off). "Defaults" puts every writable
// control back to its default.
//
// Editors are named after the control (QObject::objectName "brightness"; the spin box "brightness.spin"),
// the buttons "defaults" and "close", the error line "error". GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "tessaron_qt/export.h"

namespace tessaron {

class TESSARON_QT_API DeviceControlsDialog : public QDialog {
  Q_OBJECT

 public:
  // deviceIndex: the Driver property value of the device.
  explicit DeviceControlsDialog(int deviceIndex, QWidget* parent = nullptr);
  ~DeviceControlsDialog() override;

  int deviceIndex() const;
  // Reads the device's controls again and shows their values.
  void reload();
  // The last refusal ("200 is out of range for brightness (0..255)"), empty after a success.
  QString lastError() const;

 signals:
  // A control was set (its name and the value taken).
  void controlChanged(const QString& name, qint64 value);

 private:
  void build();
  void apply(const std::string& name, int64_t value);
  void resetToDefaults();

  class Private;
  const std::unique_ptr<Private> d_;
};

}  // namespace tessaron
