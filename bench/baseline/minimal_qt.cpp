// The start-up baseline: the least a Qt Widgets tray program does before its loop's first turn to wait for events,
// with the same "ready" line the application writes at that moment.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "app/RoridudApp.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QTimer::singleShot(0, [] {
    auto* dispatcher = QAbstractEventDispatcher::instance();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [connection] {
      QObject::disconnect(*connection);
      std::fprintf(stderr, "%s\n", roridud::RoridudApp::kReadyLine);
      std::fflush(stderr);
    });
  });
  return QApplication::exec();
}
