#include "app/StatusMenuTrayView.hpp"

#include <QAction>
#include <QActionGroup>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "promptreview/personalization/view/StyleProfileWindow.hpp"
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

// Shows `action` in `menu` before `before` (at the end when null), or takes it out of the menu: a panel is sent
// the hidden entries of a menu too, and some draw them as empty lines.
void place(QMenu& menu, QAction* action, QAction* before, bool shown) {
  action->setVisible(shown);
  const bool inMenu = menu.actions().contains(action);
  if (shown && !inMenu) {
    menu.insertAction(before, action);
  } else if (!shown && inMenu) {
    menu.removeAction(action);
  }
}

}  // namespace

struct StatusMenuTrayView::Impl {
  // Made by show(): Qt's tray asks the session bus for a status notifier host as it is made.
  std::unique_ptr<QSystemTrayIcon> tray;
  QString toolTip = QStringLiteral("Roridud · 就绪");
  QMenu menu;
  QAction* activity = nullptr;
  QAction* recentTitle = nullptr;
  QAction* recentStatus = nullptr;
  QAction* recentShow = nullptr;
  QAction* recentCopy = nullptr;
  QAction* voiceTitle = nullptr;
  QAction* voiceFemale = nullptr;
  QAction* voiceMale = nullptr;
  QAction* voicePreview = nullptr;
  QAction* voiceStatus = nullptr;
  QAction* voiceSectionEnd = nullptr;  // the separator after the voice section
  QAction* styleProfile = nullptr;
  StyleProfileWindow styleProfileWindow;
  // The newest kept answer's id while the section shows its summary.
  std::optional<std::string> newestResponseID;
  bool showingSensitive = false;
  bool showingError = false;
  // What the voice section's status line and preview follow; until the voices are known, only the output.
  std::optional<AppVoiceRuntime::MenuSnapshot> voices;
  bool audioAllowed = true;
  bool speechOutputAvailable = true;

  void refreshVoiceStatus() {
    voicePreview->setEnabled(voices && audioAllowed && speechOutputAvailable &&
                             voices->selectedAvailability == VoiceProfileAvailability::certified);
    QString status;
    if (voices && !voices->persistenceHealthy) {
      status = QStringLiteral("声音设置无法保存，仅本次运行有效");
    } else if (!speechOutputAvailable) {
      status = QStringLiteral("没有可用的声音输出；回答只显示，不朗读");
    } else if (voices && !audioAllowed) {
      status = QStringLiteral("当前输出模式不播放声音");
    }
    voiceStatus->setText(status);
    place(menu, voiceStatus, voiceSectionEnd, !status.isEmpty());
  }
};

StatusMenuTrayView::StatusMenuTrayView() : impl_(std::make_unique<Impl>()) {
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
    if (impl_->showingSensitive) {
      onShowRecentResult(std::nullopt);
    } else if (impl_->newestResponseID) {
      onShowRecentResult(impl_->newestResponseID);
    }
  });
  QObject::connect(impl_->recentCopy, &QAction::triggered, impl_->recentCopy, [this] {
    if (onCopyRecentResult && impl_->newestResponseID) onCopyRecentResult(*impl_->newestResponseID);
  });
  updateRecentResult(StatusMenuRecentResultSnapshot{StatusMenuRecentResultSnapshot::State::entries, {}});

  impl_->menu.addSeparator();
  impl_->voiceTitle = impl_->menu.addAction(QString());
  impl_->voiceTitle->setEnabled(false);
  auto* voices = new QActionGroup(&impl_->menu);
  voices->setExclusive(true);
  for (const VoiceProfileID profile : {VoiceProfileID::femaleOriginal, VoiceProfileID::malePrimary}) {
    QAction* entry = impl_->menu.addAction(QString());
    entry->setCheckable(true);
    voices->addAction(entry);
    (profile == VoiceProfileID::femaleOriginal ? impl_->voiceFemale : impl_->voiceMale) = entry;
    // The menu checks the entry on a click; the choice shows only once the next snapshot confirms it.
    QObject::connect(entry, &QAction::triggered, entry, [this, profile] {
      if (onSelectVoice) onSelectVoice(profile);
    });
  }
  impl_->voicePreview = impl_->menu.addAction(QStringLiteral("试听当前声音"));
  QObject::connect(impl_->voicePreview, &QAction::triggered, impl_->voicePreview, [this] {
    if (onPreviewVoice) onPreviewVoice();
  });
  impl_->voiceStatus = impl_->menu.addAction(QString());
  impl_->voiceStatus->setEnabled(false);
  // Until the store has opened there are no voices to show. An empty snapshot would read as a choice that cannot
  // be kept, and the menu would say so for every launch's first moments.
  impl_->voiceTitle->setText(QStringLiteral("声音"));
  place(impl_->menu, impl_->voiceFemale, nullptr, false);
  place(impl_->menu, impl_->voiceMale, nullptr, false);
  impl_->voicePreview->setEnabled(false);
  place(impl_->menu, impl_->voiceStatus, nullptr, false);

  impl_->voiceSectionEnd = impl_->menu.addSeparator();
  impl_->styleProfile = impl_->menu.addAction(QStringLiteral("查看风格画像…"));
  QObject::connect(impl_->styleProfile, &QAction::triggered, impl_->styleProfile, [this] {
    if (onShowStyleProfile) onShowStyleProfile(impl_->styleProfileWindow);
  });
}

void StatusMenuTrayView::show() {
  if (impl_->tray) return;
  impl_->tray = std::make_unique<QSystemTrayIcon>();
  impl_->tray->setContextMenu(&impl_->menu);
  impl_->tray->setIcon(statusMenuIcon(impl_->showingError));
  impl_->tray->setToolTip(impl_->toolTip);
  impl_->tray->show();
}

StatusMenuTrayView::~StatusMenuTrayView() {
  if (impl_->tray) impl_->tray->hide();
}

void StatusMenuTrayView::updateActivity(const std::string& title, bool isError) {
  const QString text = QString::fromStdString(title);
  impl_->activity->setText(text);
  impl_->toolTip = QStringLiteral("Roridud · ") + text;
  if (impl_->tray) impl_->tray->setToolTip(impl_->toolTip);
  if (isError != impl_->showingError) {
    impl_->showingError = isError;
    if (impl_->tray) impl_->tray->setIcon(statusMenuIcon(isError));
  }
}

void StatusMenuTrayView::updateRecentResult(const StatusMenuRecentResultSnapshot& snapshot) {
  using State = StatusMenuRecentResultSnapshot::State;
  Impl& self = *impl_;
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
        const ResponseEnvelope& newest = snapshot.envelopes.front();
        self.newestResponseID = newest.responseID();
        title = QStringLiteral("安全摘要 · ") +
                self.menu.fontMetrics().elidedText(QString::fromStdString(resultSlipSummaryText(newest)), Qt::ElideRight, 320);
      }
      break;
  }
  self.recentTitle->setText(title);
  self.recentStatus->setText(status);
  place(self.menu, self.recentStatus, self.recentShow, !status.isEmpty());
  self.recentShow->setEnabled(self.showingSensitive || self.newestResponseID.has_value());
  self.recentCopy->setEnabled(self.newestResponseID.has_value());
}

void StatusMenuTrayView::updateVoice(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed) {
  Impl& self = *impl_;
  self.voiceTitle->setText(QStringLiteral("声音 · ") + QString::fromStdString(snapshot.selectedName));
  bool femaleShown = false;
  bool maleShown = false;
  for (QAction* entry : {self.voiceFemale, self.voiceMale}) entry->setChecked(false);
  for (const AppVoiceRuntime::MenuProfile& profile : snapshot.profiles) {
    QAction& entry = voiceAction(profile.id);
    QString text = QString::fromStdString(profile.displayName);
    if (profile.availability == VoiceProfileAvailability::candidate) text += QStringLiteral(" · 待认证");
    if (profile.availability == VoiceProfileAvailability::unavailable) text += QStringLiteral(" · 尚未配置");
    entry.setText(text);
    (&entry == self.voiceFemale ? femaleShown : maleShown) = true;
    entry.setEnabled(profile.availability != VoiceProfileAvailability::unavailable);
    entry.setChecked(profile.selected);
  }
  // The male entry first, so that the female one always goes in above it.
  place(self.menu, self.voiceMale, self.voicePreview, maleShown);
  place(self.menu, self.voiceFemale, maleShown ? self.voiceMale : self.voicePreview, femaleShown);
  self.voices = snapshot;
  self.audioAllowed = audioAllowed;
  self.refreshVoiceStatus();
}

void StatusMenuTrayView::updateSpeechOutput(bool available) {
  impl_->speechOutputAvailable = available;
  impl_->refreshVoiceStatus();
}

QAction& StatusMenuTrayView::voiceAction(VoiceProfileID profile) const {
  return profile == VoiceProfileID::femaleOriginal ? *impl_->voiceFemale : *impl_->voiceMale;
}
QAction& StatusMenuTrayView::previewVoiceAction() const { return *impl_->voicePreview; }
std::string StatusMenuTrayView::voiceTitle() const { return impl_->voiceTitle->text().toStdString(); }
std::string StatusMenuTrayView::voiceStatus() const { return impl_->voiceStatus->text().toStdString(); }

QAction& StatusMenuTrayView::styleProfileAction() const { return *impl_->styleProfile; }

QAction& StatusMenuTrayView::showRecentResultAction() const { return *impl_->recentShow; }
QAction& StatusMenuTrayView::copyRecentResultAction() const { return *impl_->recentCopy; }
std::string StatusMenuTrayView::recentResultTitle() const { return impl_->recentTitle->text().toStdString(); }
std::string StatusMenuTrayView::recentResultStatus() const { return impl_->recentStatus->text().toStdString(); }

}  // namespace roridud
