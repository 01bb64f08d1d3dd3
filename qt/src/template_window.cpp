/*
 * Shows a ModelessWindow as a Qt window and sends the user's actions back to it. The constructor
 * reads the model's title and items and builds one widget per item, at the places of the title's
 * template or in a plain column. items_ holds these widgets under the model's indices, which is
 * how refresh() finds the widget for a changed text. Button clicks, activated links and closing
 * all end in model_.onCommand(). The model is kept by reference, so it must outlive the window.
 */
#include "template_window.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "dialog_templates.h"

namespace tessaron::qt {

namespace {

constexpr int kCloseCommand = 2;  // IDCANCEL

bool IsWebAddress(const std::string& text) {
  return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
}

// Escapes the address before it goes into the markup, so an ampersand or a quote in it can't end
// the attribute early.
QString LinkText(const std::string& address) {
  const QString a = QString::fromStdString(address).toHtmlEscaped();
  return QStringLiteral("<a href=\"%1\">%1</a>").arg(a);
}

}  // namespace

TemplateWindow::TemplateWindow(ModelessWindow& model, QWidget* parent)
    : QWidget(parent, Qt::Dialog), model_(model) {
  const std::string title = model.title();
  setWindowTitle(QString::fromStdString(title));
  const auto items = model.items();
  const Template* t = FindTemplateByTitle(title);
  items_.assign(items.size(), nullptr);
  // Texts and places are paired by index alone, so the counts must match; otherwise the column
  // below is used.
  if (t != nullptr && t->items.size() == items.size() && !items.empty()) {
    // Item by item at the template's places (the model keeps the template's order). The template was
    // made for a narrower font than most desktops have: the whole layout is stretched, keeping its
    // proportions, until the widest text fits its item.
    std::vector<QRect> places(items.size());
    // Starting at 1.0 means the layout is only ever enlarged.
    double kx = 1.0, ky = 1.0;
    for (size_t i = 0; i < items.size(); ++i) {
      const TemplateItem& ti = t->items[i];
      places[i] = DialogUnitsToPixels(this, ti.x, ti.y, ti.width, ti.height);
      const QString text = QString::fromStdString(items[i].second);
      QWidget* w = nullptr;
      if (ti.kind == "groupbox") {
        w = new QGroupBox(text, this);
      } else if (ti.kind == "defpushbutton" || ti.kind == "pushbutton") {
        auto* b = new QPushButton(text, this);
        // The handler runs long after the local items is gone, so it keeps its own copy of the id.
        const int id = items[i].first;
        connect(b, &QPushButton::clicked, this, [this, id] { model_.onCommand(id); });
        w = b;
      } else {
        auto* l = new QLabel(text, this);
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        w = l;
      }
      // Group boxes are left out of the measuring, and so are places without an extent, which
      // would divide by zero.
      if (ti.kind != "groupbox" && !text.isEmpty() && places[i].width() > 0 && places[i].height() > 0) {
        const QSize hint = w->sizeHint();
        // A text 90 pixels wide in a place of 60 gives 1.5; a later 1.2 leaves that unchanged.
        kx = std::max(kx, static_cast<double>(hint.width()) / places[i].width());
        ky = std::max(ky, static_cast<double>(hint.height()) / places[i].height());
      }
      if (items[i].first >= 0) w->setObjectName(QString::number(items[i].first));
      items_[i] = w;
    }
    kx = std::min(kx, 2.5);
    ky = std::min(ky, 2.5);
    // Adding 0.5 before the cast rounds to the nearest pixel: at kx 1.5 a width of 41 gives 62.
    auto scaled = [&](const QRect& r) {
      return QRect(static_cast<int>(r.x() * kx + 0.5), static_cast<int>(r.y() * ky + 0.5),
                   static_cast<int>(r.width() * kx + 0.5), static_cast<int>(r.height() * ky + 0.5));
    };
    // The items have absolute places and no layout to move them, so the size is fixed.
    setFixedSize(scaled(DialogUnitsToPixels(this, 0, 0, t->width, t->height)).size());
    for (size_t i = 0; i < items.size(); ++i) {
      items_[i]->setGeometry(scaled(places[i]));
      if (t->items[i].kind == "groupbox")
        items_[i]->lower();  // group boxes behind the labels inside them
      else
        items_[i]->raise();
    }
  } else {
    auto* layout = new QVBoxLayout(this);
    for (size_t i = 0; i < items.size(); ++i) {
      const int id = items[i].first;
      auto* l = new QLabel(this);
      if (IsWebAddress(items[i].second)) {
        l->setText(LinkText(items[i].second));
        l->setTextFormat(Qt::RichText);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        connect(l, &QLabel::linkActivated, this, [this, id] { model_.onCommand(id); });
      } else {
        l->setText(QString::fromStdString(items[i].second));
        l->setWordWrap(true);
      }
      if (id >= 0) l->setObjectName(QString::number(id));
      layout->addWidget(l);
      items_[i] = l;
    }
    // Takes up the spare height, which keeps the labels together at the top.
    layout->addStretch(1);
    if (t != nullptr) resize(DialogUnitsToPixels(this, 0, 0, t->width, t->height).size());
  }
}

void TemplateWindow::refresh() {
  const auto items = model_.items();
  // Stops at the shorter list, so items the model has added since construction get no widget.
  for (size_t i = 0; i < items.size() && i < items_.size(); ++i) {
    const QString text = QString::fromStdString(items[i].second);
    if (auto* l = qobject_cast<QLabel*>(items_[i])) {
      l->setText(IsWebAddress(items[i].second) ? LinkText(items[i].second) : text);
    } else if (auto* g = qobject_cast<QGroupBox*>(items_[i])) {
      g->setTitle(text);
    } else if (auto* b = qobject_cast<QPushButton*>(items_[i])) {
      b->setText(text);
    }
  }
}

void TemplateWindow::closeEvent(QCloseEvent* event) {
  // Keeps Qt from closing the window itself; the model's command decides first, and may already
  // have hidden it.
  event->ignore();
  model_.onCommand(kCloseCommand);
  if (isVisible()) hide();
}

}  // namespace tessaron::qt
