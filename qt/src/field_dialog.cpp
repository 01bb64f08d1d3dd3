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

#include "dialog_templates.h"

namespace tessaron::qt {

namespace {

constexpr int kDriverSelectionTemplate = 207;

int ToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

FieldDialog::FieldDialog(DialogRequest& request, QWidget* parent)
    : QDialog(parent), request_(request), original_(request.fields) {
  setObjectName(QString::fromStdString(request.id));
  setWindowTitle(QString::fromStdString(request.title));
  setModal(true);
  const Template* t = FindTemplate(kDriverSelectionTemplate);
  if (request.id == "driver-selection" && t != nullptr && request.fields.size() == 1)
    buildDriverSelection();
  else
    buildForm();
}

void FieldDialog::done(int result) {
  if (result != QDialog::Accepted) request_.fields = original_;
  QDialog::done(result);
}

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
      if (field.value >= 0 && field.value < list->count()) list->setCurrentRow(ToInt(field.value));
      connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
        request_.fields[0].value = row;
        changed(0);
      });
    } else if (item.kind == "defpushbutton" || item.kind == "pushbutton") {
      auto* button = new QPushButton(QString::fromStdString(item.text), this);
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
  for (size_t i = 0; i < request_.fields.size(); ++i) {
    DialogField& f = request_.fields[i];
    const QString id = QString::fromStdString(f.id);
    const QString label = QString::fromStdString(f.label);
    switch (f.kind) {
      case DialogField::Kind::Choice: {
        auto* combo = new QComboBox(this);
        combo->setObjectName(id);
        for (const std::string& c : f.choices) combo->addItem(QString::fromStdString(c));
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
        slider->setValue(ToInt(f.value));
        spin->setValue(ToInt(f.value));
        slider->setMinimumWidth(160);
        h->addWidget(slider, 1);
        h->addWidget(spin);
        connect(slider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
        connect(spin, &QSpinBox::valueChanged, slider, &QSlider::setValue);
        connect(spin, &QSpinBox::valueChanged, this, [this, i](int v) {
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
