// Helpers of the Qt tests: act on the modal window that a call opens, once it is up.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "tessaron_qt/tessaron_widget.h"

namespace tessaron::qttest {

// The watchers still waiting; a test's end stops them, so none acts on a later test's dialog.
inline std::vector<QPointer<QTimer>>& PendingWatchers() {
  static std::vector<QPointer<QTimer>> watchers;
  return watchers;
}

inline void StopWatchers() {
  for (QPointer<QTimer>& t : PendingWatchers())
    if (t) {
      t->stop();
      t->deleteLater();
    }
  PendingWatchers().clear();
}

// Runs act on the active modal widget as soon as there is one (checked every 10 ms, for 10 s).
inline void WhenModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  PendingWatchers().emplace_back(timer);
  auto* clock = new QElapsedTimer;
  clock->start();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, clock, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr && clock->elapsed() < 10000) return;
    timer->stop();
    timer->deleteLater();
    delete clock;
    if (modal != nullptr) act(modal);
  });
  timer->start();
}

template <typename T>
T* Child(QWidget* parent, const char* name) {
  return parent->findChild<T*>(QString::fromUtf8(name));
}

inline void ProcessFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Waits (at most 5 s) until done() holds, processing events.
inline bool WaitUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > 5000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace tessaron::qttest
