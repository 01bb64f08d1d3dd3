/*
 * Builds one editor per control from a single read of the device, and sends each user change
 * straight to the device. An editor's signal reaches apply(), which sets the control and then
 * calls reload(), so the editors show what the device holds afterwards rather than what was asked
 * for. Editors are made once in build() and found again by control name in editors_. The updating_
 * flag marks the time in which reload() moves them, so that its own changes are not sent back to
 * the device.
 */
#include "tessaron_qt/device_controls_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "tessaron/video_devices.h"

namespace tessaron {

namespace {

// Qt's sliders and spin boxes hold int while control values are 64 bits wide, so values beyond int
// stop at its limits: 5000000000 becomes 2147483647.
int ToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool Writable(const VideoControl& c) {
  return (c.flags & (kVideoControlReadOnly | kVideoControlDisabled)) == 0;
}

}  // namespace

class DeviceControlsDialog::Private {
 public:
  int index_ = -1;
  QFormLayout* form_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QString error_;
  // Control name to the widget that reload() enables and updates. For an integer control this is
  // the row around slider and spin box, not either of them. The widgets belong to the form's page.
  std::map<std::string, QWidget*> editors_;
  // True while reload() writes into the editors. Their change signals fire for values set by code
  // too, and the handlers made in build() do nothing while this is set.
  bool updating_ = false;
};

DeviceControlsDialog::DeviceControlsDialog(int deviceIndex, QWidget* parent)
    : QDialog(parent), d_(std::make_unique<Private>()) {
  d_->index_ = deviceIndex;
  setObjectName("device-controls");
  setWindowTitle("Device Controls");
  build();
}

// Defined here because destroying the unique_ptr needs the complete Private.
DeviceControlsDialog::~DeviceControlsDialog() = default;

int DeviceControlsDialog::deviceIndex() const { return d_->index_; }
QString DeviceControlsDialog::lastError() const { return d_->error_; }

// Runs once, from the constructor; later changes go through reload(), which adds no editors and
// keeps the ranges and menus made here.
void DeviceControlsDialog::build() {
  auto* outer = new QVBoxLayout(this);
  std::vector<VideoDevice> devices = ListVideoDevices();
  // A device that is not in the list gets no title line; the rest of the dialog is still built.
  for (const VideoDevice& d : devices)
    if (d.index == d_->index_) {
      auto* title = new QLabel(
          QString::fromStdString(d.devicePath.empty() ? d.name : d.name + " (" + d.devicePath + ")"), this);
      title->setObjectName("device");
      outer->addWidget(title);
    }
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* page = new QWidget(scroll);
  d_->form_ = new QFormLayout(page);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);
  d_->errorLabel_ = new QLabel(this);
  d_->errorLabel_->setObjectName("error");
  d_->errorLabel_->setWordWrap(true);
  d_->errorLabel_->setStyleSheet("color: #b00020");
  outer->addWidget(d_->errorLabel_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* defaults = buttons->addButton("Defaults", QDialogButtonBox::ResetRole);
  QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
  defaults->setObjectName("defaults");
  close->setObjectName("close");
  connect(defaults, &QPushButton::clicked, this, [this] { resetToDefaults(); });
  // There is nothing left to confirm on closing, since each change has already been applied.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  outer->addWidget(buttons);

  std::vector<VideoControl> controls;
  std::string error;
  // On failure the dialog stays usable with the message in the error line, and editors_ remains
  // empty.
  if (!GetVideoControls(d_->index_, &controls, &error)) {
    d_->errorLabel_->setText(QString::fromStdString(error));
    return;
  }
  for (const VideoControl& c : controls) {
    const QString name = QString::fromStdString(c.name);
    const QString label = QString::fromStdString(c.label.empty() ? c.name : c.label);
    const std::string id = c.name;
    QWidget* editor = nullptr;
    switch (c.type) {
      case VideoControlType::Integer:
      case VideoControlType::Integer64: {
        auto* row = new QWidget(page);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* slider = new QSlider(Qt::Horizontal, row);
        auto* spin = new QSpinBox(row);
        slider->setObjectName(name);
        spin->setObjectName(name + ".spin");
        // Guards against odd limits from the device: a maximum below the minimum gives a range of
        // one value, and a step of 0 becomes 1.
        const int lo = ToInt(c.minimum), hi = std::max(lo, ToInt(c.maximum)),
                  step = std::max(1, ToInt(c.step));
        slider->setRange(lo, hi);
        slider->setSingleStep(step);
        slider->setPageStep(std::max(step, (hi - lo) / 10));
        spin->setRange(lo, hi);
        spin->setSingleStep(step);
        // The values are set before the signals are connected, so opening the dialog writes
        // nothing to the device.
        slider->setValue(ToInt(c.value));
        spin->setValue(ToInt(c.value));
        slider->setMinimumWidth(180);
        h->addWidget(slider, 1);
        h->addWidget(spin);
        // Slider and spin box drive each other. The loop ends by itself because setValue() with
        // the current value emits nothing.
        connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
        connect(spin, &QSpinBox::valueChanged, slider, &QSlider::setValue);
        // Only the spin box is tied to apply(). A slider move reaches it through the spin box, so
        // one move gives one write, not two.
        connect(spin, &QSpinBox::valueChanged, this, [this, id](int v) {
          if (!d_->updating_) apply(id, v);
        });
        d_->form_->addRow(label, row);
        editor = row;
        d_->editors_[id] = row;
        break;
      }
      case VideoControlType::Boolean: {
        auto* box = new QCheckBox(label, page);
        box->setObjectName(name);
        box->setChecked(c.value != 0);
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
          if (!d_->updating_) apply(id, on ? 1 : 0);
        });
        d_->form_->addRow(QString(), box);
        editor = box;
        d_->editors_[id] = box;
        break;
      }
      case VideoControlType::Menu:
      case VideoControlType::IntegerMenu: {
        auto* combo = new QComboBox(page);
        combo->setObjectName(name);
        for (const VideoControlMenuEntry& e : c.menu)
          combo->addItem(QString::fromStdString(e.name), QVariant::fromValue<qlonglong>(e.value));
        // The lookup uses the same qlonglong type as the stored entries. A value that is not in
        // the menu gives -1, which leaves the combo box without a selection.
        combo->setCurrentIndex(combo->findData(QVariant::fromValue<qlonglong>(c.value)));
        // Index -1 means no selection and has no entry value to send.
        connect(combo, &QComboBox::currentIndexChanged, this, [this, id, combo](int i) {
          if (!d_->updating_ && i >= 0) apply(id, combo->itemData(i).toLongLong());
        });
        d_->form_->addRow(label, combo);
        editor = combo;
        d_->editors_[id] = combo;
        break;
      }
      case VideoControlType::Button: {
        auto* button = new QPushButton(label, page);
        button->setObjectName(name);
        // A button has no state to show, so reload() never triggers it and updating_ need not be
        // checked; 1 is sent simply to press it.
        connect(button, &QPushButton::clicked, this, [this, id] { apply(id, 1); });
        d_->form_->addRow(QString(), button);
        editor = button;
        d_->editors_[id] = button;
        break;
      }
    }
    // Disabling an integer control's row disables the slider and spin box inside it as well.
    if (editor != nullptr) editor->setEnabled(Writable(c));
  }
}

// Runs inside the signal of the editor being changed. That is sound because reload() only updates
// editors and never deletes them, so the sender outlives the call.
void DeviceControlsDialog::apply(const std::string& name, int64_t value) {
  std::string error;
  if (!SetVideoControl(d_->index_, name, value, &error)) {
    d_->error_ = QString::fromStdString(error);
    d_->errorLabel_->setText(d_->error_);
    // reload() leaves the error line alone when its read succeeds, so the refusal stays visible.
    reload();  // the editor goes back to the value the device kept
    return;
  }
  d_->error_.clear();
  d_->errorLabel_->clear();
  emit controlChanged(QString::fromStdString(name), value);
  reload();
}

void DeviceControlsDialog::reload() {
  std::vector<VideoControl> controls;
  std::string error;
  if (!GetVideoControls(d_->index_, &controls, &error)) {
    d_->errorLabel_->setText(QString::fromStdString(error));
    return;
  }
  // Without this, each setter below that changes a value would call apply(), which writes to the
  // device and enters reload() again.
  d_->updating_ = true;
  for (const VideoControl& c : controls) {
    auto it = d_->editors_.find(c.name);
    // A control that was not there when the dialog was built has no editor and is passed over.
    if (it == d_->editors_.end()) continue;
    QWidget* w = it->second;
    w->setEnabled(Writable(c));
    const QString name = QString::fromStdString(c.name);
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      box->setChecked(c.value != 0);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      combo->setCurrentIndex(combo->findData(QVariant::fromValue<qlonglong>(c.value)));
    } else if (auto* spin = w->findChild<QSpinBox*>(name + ".spin")) {
      spin->setValue(ToInt(c.value));
    }
  }
  d_->updating_ = false;
}

// Writes to the device directly instead of through apply(), so one refusal does not stop the rest
// and the editors are read again once, at the end.
void DeviceControlsDialog::resetToDefaults() {
  std::vector<VideoControl> controls;
  std::string error;
  if (!GetVideoControls(d_->index_, &controls, &error)) return;
  QStringList refused;
  for (const VideoControl& c : controls) {
    // Buttons are left out because setting one would trigger its action; controls already at their
    // default need no write.
    if (!Writable(c) || c.type == VideoControlType::Button || c.value == c.defaultValue) continue;
    if (!SetVideoControl(d_->index_, c.name, c.defaultValue, &error))
      refused << QString::fromStdString(error);
  }
  // With no refusals the joined text is empty, which also clears an earlier error.
  d_->error_ = refused.join("; ");
  d_->errorLabel_->setText(d_->error_);
  reload();
}

}  // namespace tessaron
