// The start-up baseline of a tray program: a Qt Widgets program with a tray icon and its menu and nothing else,
// writing the application's ready line when its loop first waits for events, as the application does.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "ReadyLine.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::darkGray);
  QSystemTrayIcon tray{QIcon(pixmap)};
  QMenu menu;
  menu.addAction("Status");
  menu.addSeparator();
  menu.addAction("Quit", &application, &QApplication::quit);
  tray.setContextMenu(&menu);
  tray.show();
  QTimer::singleShot(0, [] { roridud::bench::sayReadyWhenTheLoopFirstWaits(); });
  return QApplication::exec();
}
