/*
 * Draws a tray icon with a small menu from Qt's own QSystemTrayIcon and QMenu: an activity line on
 * top, then a section for the most recent result with one entry to show it and one to copy it. The
 * constructor builds the entries once; afterwards the update methods only rewrite texts, flags and
 * the icon. updateRecentResult records which answer is current and whether it is a sensitive one,
 * and the click handlers read that record at click time before they call onShowRecentResult or
 * onCopyRecentResult.
 */
#include "app/StatusMenuController.hpp"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "response/delivery/ResultSlipController.hpp"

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

// The tray icon does not take ownership of its context menu, so both live here. The menu owns the
// actions, which keeps the raw pointers valid as long as this struct.
struct StatusMenuController::Impl {
  QSystemTrayIcon tray;
  QMenu menu;
  QAction* activity = nullptr;
  QAction* recentTitle = nullptr;
  QAction* recentStatus = nullptr;
  QAction* recentShow = nullptr;
  QAction* recentCopy = nullptr;
  // The newest kept answer's id while the section shows its summary.
  std::optional<std::string> newestResponseID;
  bool showingSensitive = false;
  bool showingError = false;
};

StatusMenuController::StatusMenuController() : impl_(std::make_unique<Impl>()) {
  impl_->activity = impl_->menu.addAction(QStringLiteral("就绪"));
  impl_->activity->setEnabled(false);
  impl_->menu.addSeparator();
  impl_->recentTitle = impl_->menu.addAction(QString());
  impl_->recentTitle->setEnabled(false);
  impl_->recentStatus = impl_->menu.addAction(QString());
  impl_->recentStatus->setEnabled(false);
  impl_->recentShow = impl_->menu.addAction(QStringLiteral("显示最近结果"));
  impl_->recentCopy = impl_->menu.addAction(QStringLiteral("复制最近结果"));
  QObject::connect(impl_->recentShow, &QAction::triggered, impl_->recentShow, [this] {
    if (!onShowRecentResult) return;
    // The sensitive state holds no id, so the callback gets nullopt for it; with neither a
    // sensitive result nor an id the click does nothing.
    if (impl_->showingSensitive) {
      onShowRecentResult(std::nullopt);
    } else if (impl_->newestResponseID) {
      onShowRecentResult(impl_->newestResponseID);
    }
  });
  QObject::connect(impl_->recentCopy, &QAction::triggered, impl_->recentCopy, [this] {
    if (onCopyRecentResult && impl_->newestResponseID) onCopyRecentResult(*impl_->newestResponseID);
  });
  // An empty list gives both rows their text and disables both entries before the icon appears.
  updateRecentResult(StatusMenuRecentResultSnapshot{StatusMenuRecentResultSnapshot::State::entries, {}});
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
  // The pixmap is drawn again only when the error state flips; a new title with the same state
  // changes texts alone.
  if (isError != impl_->showingError) {
    impl_->showingError = isError;
    impl_->tray.setIcon(statusMenuIcon(isError));
  }
}

void StatusMenuController::updateRecentResult(const StatusMenuRecentResultSnapshot& snapshot) {
  using State = StatusMenuRecentResultSnapshot::State;
  Impl& self = *impl_;
  // Cleared before the state is looked at, so that an id from an earlier snapshot cannot be copied
  // after the result expired or became sensitive.
  self.newestResponseID.reset();
  self.showingSensitive = snapshot.state == State::sensitive;
  QString title;
  QString status;
  switch (snapshot.state) {
    case State::expired:
      title = QStringLiteral("最近结果 · 已过期");
      status = QStringLiteral("最近结果已到期并撤权");
      break;
    case State::sensitive:
      title = QStringLiteral("最近结果 · 敏感内容可查看");
      status = QStringLiteral("仅在本机内存中，可明确打开；禁止复制");
      break;
    case State::entries:
      if (snapshot.envelopes.empty()) {
        title = QStringLiteral("最近结果 · 暂无");
        status = QStringLiteral("当前没有可取回的结果");
      } else {
        // The front element is taken as the newest, so the snapshot must be ordered newest first.
        const ResponseEnvelope& newest = snapshot.envelopes.front();
        self.newestResponseID = newest.responseID();
        // The summary is cut to 320 pixels in the menu's font. The status stays empty on this
        // path, which hides its row below.
        title = QStringLiteral("安全摘要 · ") +
                self.menu.fontMetrics().elidedText(QString::fromStdString(resultSlipSummaryText(newest)), Qt::ElideRight, 320);
      }
      break;
  }
  self.recentTitle->setText(title);
  self.recentStatus->setText(status);
  self.recentStatus->setVisible(!status.isEmpty());
  // A sensitive result can be shown but not copied, a kept answer allows both, and an expired or
  // empty section allows neither.
  self.recentShow->setEnabled(self.showingSensitive || self.newestResponseID.has_value());
  self.recentCopy->setEnabled(self.newestResponseID.has_value());
}

QAction& StatusMenuController::showRecentResultAction() const { return *impl_->recentShow; }
QAction& StatusMenuController::copyRecentResultAction() const { return *impl_->recentCopy; }
std::string StatusMenuController::recentResultTitle() const { return impl_->recentTitle->text().toStdString(); }
std::string StatusMenuController::recentResultStatus() const { return impl_->recentStatus->text().toStdString(); }

}  // namespace roridud
