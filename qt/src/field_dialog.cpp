/*
 * Runs a DialogRequest as a Qt dialog whose editors write straight into the request's fields. The
 * constructor chooses between the template layout and the generic form, then adds what the capture
 * device reports to format and source requests. Those additions look up editors by object name, so
 * they have to come after the layout is built. Each edit stores its value first and then reaches
 * the request's onChange through changed(). done() ends the dialog and puts the original fields
 * back unless it was accepted.
 */
#include "field_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <memory>

#include "dialog_templates.h"
#include "tessaron/video_devices.h"

namespace tessaron::qt {

namespace {

constexpr int kDriverSelectionTemplate = 207;

// Field values are 64-bit and the Qt editors take int, so values beyond the int range are pinned
// to its ends.
int ToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// The request is held by reference and has to outlive the dialog. original_ is copied before any
// editor exists, so it holds the fields untouched by edits.
FieldDialog::FieldDialog(DialogRequest& request, QWidget* parent, int deviceIndex)
    : QDialog(parent), request_(request), original_(request.fields), deviceIndex_(deviceIndex) {
  setObjectName(QString::fromStdString(request.id));
  setWindowTitle(QString::fromStdString(request.title));
  setModal(true);
  const Template* t = FindTemplate(kDriverSelectionTemplate);
  // buildDriverSelection() dereferences the template and uses fields[0] without checking, so both
  // are established here. A request that does not qualify still gets a usable dialog from the
  // generic form.
  if (request.id == "driver-selection" && t != nullptr && request.fields.size() == 1)
    buildDriverSelection();
  else
    buildForm();
  if (deviceIndex_ >= 0 && request.id == "video-format") addFrameRates();
  if (deviceIndex_ >= 0 && request.id == "video-source") markDeviceControls();
}

namespace {

// An interval is the time per frame, so the rate is its inverse: 1/30 gives "30" and 1001/30000
// gives "29.97" at four significant digits. A zero in either part gives an empty text and avoids a
// division by zero.
QString RateText(const VideoFrameInterval& i) {
  if (i.numerator == 0 || i.denominator == 0) return QString();
  return QString::number(static_cast<double>(i.denominator) / i.numerator, 'g', 4);
}

// "640 x 480" as the format dialog writes a size.
bool ParseSize(const QString& text, int* width, int* height) {
  // "640 x 480" splits into "640 " and " 480", which are trimmed and converted. Text without
  // exactly one 'x' fails before the outputs are touched; a part that is not a number fails after
  // they have been written.
  const QStringList parts = text.split('x');
  if (parts.size() != 2) return false;
  bool a = false, b = false;
  *width = parts[0].trimmed().toInt(&a);
  *height = parts[1].trimmed().toInt(&b);
  return a && b;
}

}  // namespace

void FieldDialog::addFrameRates() {
  // The update handler outlives this function and is copied into two connections. Shared ownership
  // keeps one format list alive for all the copies.
  auto formats = std::make_shared<std::vector<VideoFormat>>();
  std::string error;
  // Without formats the function leaves before adding a row, so the dialog looks as it would
  // without a device.
  if (!GetVideoFormats(deviceIndex_, formats.get(), nullptr, &error) || formats->empty()) return;
  auto* format = findChild<QComboBox*>("format");
  auto* size = findChild<QComboBox*>("size");
  auto* form = findChild<QFormLayout*>();
  // The size box is optional, but the format box and a form layout to add the row to are required.
  if (format == nullptr || form == nullptr) return;
  auto* rates = new QLabel(this);
  rates->setObjectName("rates");
  form->addRow("Frame rates", rates);
  auto update = [formats, format, size, rates] {
    // The device's format of that description (the dialog lists the driver's formats in its order).
    const VideoFormat* f = nullptr;
    for (const VideoFormat& v : *formats)
      if (QString::fromStdString(v.description) == format->currentText()) f = &v;
    // When no description matches, the row number is used as an index into the device's formats,
    // which relies on both lists having the same order. The bounds check covers an empty selection
    // (-1) and a longer combo box.
    if (f == nullptr && format->currentIndex() >= 0 &&
        format->currentIndex() < static_cast<int>(formats->size()))
      f = &(*formats)[static_cast<size_t>(format->currentIndex())];
    int w = 0, h = 0;
    const bool haveSize = size != nullptr && ParseSize(size->currentText(), &w, &h);
    QStringList out;
    if (f != nullptr) {
      for (const VideoFrameSize& s : f->sizes) {
        // For a range, width and height hold the upper limits and both ends count: a range from
        // 160 x 120 to 1280 x 720 accepts 640 x 480. When no size can be read, every size fits and
        // the rates of all of them are merged.
        const bool fits =
            !haveSize || (s.isRange ? (w >= s.minWidth && w <= s.width && h >= s.minHeight && h <= s.height)
                                    : (s.width == w && s.height == h));
        if (!fits) continue;
        // The first two intervals are the ends of the range. They are printed in reverse because a
        // shorter interval means a higher rate: 1/30 followed by 1/5 reads "5 to 30".
        if (s.intervalsAreRange && s.intervals.size() >= 2) {
          out << QStringLiteral("%1 to %2").arg(RateText(s.intervals[1]), RateText(s.intervals[0]));
        } else {
          // Several matching sizes can offer the same rate, so a text already in the list is not
          // added again.
          for (const VideoFrameInterval& i : s.intervals)
            if (!out.contains(RateText(i))) out << RateText(i);
        }
      }
    }
    rates->setText(out.isEmpty() ? QStringLiteral("(the device does not say)")
                                 : out.join(", ") + QStringLiteral(" frames per second"));
  };
  connect(format, &QComboBox::currentIndexChanged, this, update);
  if (size != nullptr) connect(size, &QComboBox::currentIndexChanged, this, update);
  // The connections fire only on a change, so the initial selection needs this direct call.
  update();
}

// Changes only how the editors look and respond, not the fields of the request. If the controls
// cannot be read, the form stays as built.
void FieldDialog::markDeviceControls() {
  std::vector<VideoControl> controls;
  std::string error;
  if (!GetVideoControls(deviceIndex_, &controls, &error)) return;
  for (const VideoControl& c : controls) {
    // This relies on the field ids being equal to the device's control names. Controls without an
    // editor of that name are passed over.
    QWidget* editor = findChild<QWidget*>(QString::fromStdString(c.name));
    if (editor == nullptr) continue;
    const bool fixed = (c.flags & (kVideoControlReadOnly | kVideoControlDisabled)) != 0;
    const bool inactive = (c.flags & kVideoControlInactive) != 0;
    if (fixed) editor->setEnabled(false);
    // In the form the slider carries the plain id and the spin box its own name, so disabling the
    // first does not reach the second.
    if (auto* spin = findChild<QWidget*>(QString::fromStdString(c.name) + ".spin"); spin != nullptr && fixed)
      spin->setEnabled(false);
    // Read-only takes precedence over inactive in the tooltip. An inactive control is only
    // labelled and stays enabled.
    editor->setToolTip(QString::fromStdString(c.label) + (fixed      ? QStringLiteral(" (read-only)")
                                                          : inactive ? QStringLiteral(" (inactive now)")
                                                                     : QString()));
  }
}

// OK, Cancel, Escape and the close box all arrive here. The fields are restored before
// QDialog::done() emits its signals, so receivers already see the original values. The restore
// does not call onChange.
void FieldDialog::done(int result) {
  if (result != QDialog::Accepted) request_.fields = original_;
  QDialog::done(result);
}

// Callers store the new value in the field first, so the handler sees the request as it stands
// after the edit.
void FieldDialog::changed(size_t index) {
  if (request_.onChange) request_.onChange(request_, index);
}

void FieldDialog::buildDriverSelection() {
  // Template 207: the list box 201 of the drivers and the OK button 1; closing the window cancels.
  const Template* t = FindTemplate(kDriverSelectionTemplate);
  setFixedSize(DialogUnitsToPixels(this, 0, 0, t->width, t->height).size());
  DialogField& field = request_.fields[0];
  for (const TemplateItem& item : t->items) {
    const QRect r = DialogUnitsToPixels(this, item.x, item.y, item.width, item.height);
    if (item.kind == "listbox") {
      auto* list = new QListWidget(this);
      list->setObjectName(QString::number(item.id));
      list->setGeometry(r);
      for (const std::string& name : field.choices) list->addItem(QString::fromStdString(name));
      // A value outside the list sets no row. Selecting before the connect below keeps the initial
      // choice from being reported as a change.
      if (field.value >= 0 && field.value < list->count()) list->setCurrentRow(ToInt(field.value));
      connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
        request_.fields[0].value = row;
        changed(0);
      });
    } else if (item.kind == "defpushbutton" || item.kind == "pushbutton") {
      auto* button = new QPushButton(QString::fromStdString(item.text), this);
      // Button id 1 accepts and id 2 rejects. Any other button is named after its id and has no
      // action connected here.
      button->setObjectName(item.id == 1 ? QStringLiteral("ok") : QString::number(item.id));
      button->setGeometry(r);
      button->setDefault(item.kind == "defpushbutton");
      if (item.id == 1) connect(button, &QPushButton::clicked, this, &QDialog::accept);
      if (item.id == 2) connect(button, &QPushButton::clicked, this, &QDialog::reject);
    }
  }
}

void FieldDialog::buildForm() {
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  // The handlers capture the index i and reach the field through request_ each time, so they
  // survive the fields vector being reassigned. The number and order of the fields must stay the
  // same while the dialog is open.
  for (size_t i = 0; i < request_.fields.size(); ++i) {
    DialogField& f = request_.fields[i];
    const QString id = QString::fromStdString(f.id);
    const QString label = QString::fromStdString(f.label);
    switch (f.kind) {
      case DialogField::Kind::Choice: {
        auto* combo = new QComboBox(this);
        combo->setObjectName(id);
        for (const std::string& c : f.choices) combo->addItem(QString::fromStdString(c));
        // A value outside the choices shows as no selection (-1). The field keeps its value until
        // the user picks something.
        combo->setCurrentIndex(f.value >= 0 && f.value < combo->count() ? ToInt(f.value) : -1);
        connect(combo, &QComboBox::currentIndexChanged, this, [this, i](int index) {
          request_.fields[i].value = index;
          changed(i);
        });
        form->addRow(label, combo);
        break;
      }
      case DialogField::Kind::Integer: {
        auto* row = new QWidget(this);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* slider = new QSlider(Qt::Horizontal, row);
        auto* spin = new QSpinBox(row);
        slider->setObjectName(id);
        spin->setObjectName(id + ".spin");
        const int lo = ToInt(f.minimum), hi = std::max(ToInt(f.maximum), lo);
        const int step = std::max(1, ToInt(f.step));
        for (auto* w : {static_cast<QAbstractSlider*>(slider)}) {
          w->setRange(lo, hi);
          w->setSingleStep(step);
          w->setPageStep(std::max(step, (hi - lo) / 10));
        }
        spin->setRange(lo, hi);
        spin->setSingleStep(step);
        // Both editors clamp to the range, and nothing is connected yet: a field of 300 in a range
        // of 0 to 255 shows 255 but stays 300 until the user moves the editor.
        slider->setValue(ToInt(f.value));
        spin->setValue(ToInt(f.value));
        slider->setMinimumWidth(160);
        h->addWidget(slider, 1);
        h->addWidget(spin);
        connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
        connect(spin, &QSpinBox::valueChanged, slider, &QSlider::setValue);
        connect(spin, &QSpinBox::valueChanged, this, [this, i](int v) {
          // A field that already holds this value is not reported as changed.
          if (request_.fields[i].value == v) return;
          request_.fields[i].value = v;
          changed(i);
        });
        form->addRow(label, row);
        break;
      }
      case DialogField::Kind::Boolean: {
        auto* box = new QCheckBox(label, this);
        box->setObjectName(id);
        box->setChecked(f.value != 0);
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) {
          request_.fields[i].value = on ? 1 : 0;
          changed(i);
        });
        form->addRow(QString(), box);
        break;
      }
      case DialogField::Kind::Text: {
        auto* edit = new QLineEdit(QString::fromStdString(f.text), this);
        edit->setObjectName(id);
        // textEdited fires for the user's typing but not for setText(), so text set by code does
        // not run onChange.
        connect(edit, &QLineEdit::textEdited, this, [this, i](const QString& text) {
          request_.fields[i].text = text.toStdString();
          changed(i);
        });
        form->addRow(label, edit);
        break;
      }
      case DialogField::Kind::Label: {
        auto* text = new QLabel(QString::fromStdString(f.text), this);
        text->setObjectName(id);
        text->setWordWrap(true);
        form->addRow(label, text);
        break;
      }
    }
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

}  // namespace tessaron::qt
