#include "app/StatusMenuController.hpp"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace roridud {

namespace {

QIcon statusMenuIcon(bool isError) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(isError ? QColor(0xd9, 0x30, 0x25) : QColor(0x3a, 0x3a, 0x3c));
  // A microphone: capsule and stand.
  painter.drawRoundedRect(QRectF(22, 6, 20, 34), 10, 10);
  painter.drawRect(QRectF(30, 44, 4, 10));
  painter.drawRoundedRect(QRectF(20, 52, 24, 5), 2, 2);
  return QIcon(pixmap);
}

}  // namespace

struct StatusMenuController::Impl {
  QSystemTrayIcon tray;
  QMenu menu;
  QAction* activity = nullptr;
  bool showingError = false;
};

StatusMenuController::StatusMenuController() : impl_(std::make_unique<Impl>()) {
  impl_->activity = impl_->menu.addAction(QStringLiteral("就绪"));
  impl_->activity->setEnabled(false);
  impl_->tray.setContextMenu(&impl_->menu);
  impl_->tray.setIcon(statusMenuIcon(false));
  impl_->tray.setToolTip(QStringLiteral("Roridud · 就绪"));
  impl_->tray.show();
}

StatusMenuController::~StatusMenuController() { impl_->tray.hide(); }

void StatusMenuController::updateActivity(const std::string& title, bool isError) {
  const QString text = QString::fromStdString(title);
  impl_->activity->setText(text);
  impl_->tray.setToolTip(QStringLiteral("Roridud · ") + text);
  if (isError != impl_->showingError) {
    impl_->showingError = isError;
    impl_->tray.setIcon(statusMenuIcon(isError));
  }
}

}  // namespace roridud
