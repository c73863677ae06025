// The start-up baseline: the least a Qt Widgets tray program does before its loop's first turn to wait for events,
// with the same "ready" line the application writes at that moment.
#include <QApplication>
#include <QTimer>

#include "ReadyLine.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QTimer::singleShot(0, [] { roridud::bench::sayReadyWhenTheLoopFirstWaits(); });
  return QApplication::exec();
}
