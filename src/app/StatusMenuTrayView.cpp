#include "app/StatusMenuTrayView.hpp"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <map>
#include <set>

#include "promptreview/personalization/view/StyleProfileWindow.hpp"
#include "statusmenu/StatusMenuController.hpp"

namespace roridud {

namespace {

QIcon statusMenuIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x3a, 0x3a, 0x3c));
  // A microphone: capsule and stand.
  painter.drawRoundedRect(QRectF(22, 6, 20, 34), 10, 10);
  painter.drawRect(QRectF(30, 44, 4, 10));
  painter.drawRoundedRect(QRectF(20, 52, 24, 5), 2, 2);
  return QIcon(pixmap);
}

// Qt reads "&" as a mnemonic marker; the model's titles are plain text.
QString plain(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

struct StatusMenuTrayView::Impl {
  explicit Impl(std::function<void()> quit) : model(std::move(quit)) {}

  StatusMenuController model;
  std::unique_ptr<QSystemTrayIcon> tray;
  QMenu root;
  // The entry and submenu of each model item; an item the model dropped loses both at the next mirroring.
  std::map<const StatusMenuItem*, QAction*> actions;
  std::map<const StatusMenuItem*, std::unique_ptr<QMenu>> submenus;
  StyleProfileWindow styleProfileWindow;
  std::optional<AppVoiceRuntime::MenuSnapshot> voices;
  bool audioAllowed = true;
  bool speechOutputAvailable = true;

  QAction* entryFor(const std::shared_ptr<StatusMenuItem>& item) {
    auto found = actions.find(item.get());
    if (found != actions.end()) return found->second;
    auto* action = new QAction(&root);
    std::weak_ptr<StatusMenuItem> weak = item;
    QObject::connect(action, &QAction::triggered, action, [this, weak] {
      if (const auto alive = weak.lock()) model.activate(*alive);
    });
    actions.emplace(item.get(), action);
    return action;
  }

  void mirror(const StatusMenu& section, QMenu& menu, std::set<const StatusMenuItem*>& seen) {
    QList<QAction*> wanted;
    for (const auto& item : section.items) {
      seen.insert(item.get());
      QAction* action = entryFor(item);
      action->setSeparator(item->separator);
      if (!item->separator) {
        action->setText(plain(item->title));
        action->setEnabled(item->enabled);
        action->setCheckable(item->checkable);
        action->setChecked(item->checked);
        action->setToolTip(QString::fromStdString(item->accessibilityHelp));
        if (!item->keyEquivalent.empty()) {
          action->setShortcut(QKeySequence(QString::fromStdString(std::string(item->superModifier ? "Meta+" : "Ctrl+") +
                                                                 (item->shiftModifier ? "Shift+" : "") +
                                                                 item->keyEquivalent)));
        }
      }
      if (item->submenu) {
        auto& submenu = submenus[item.get()];
        if (!submenu) {
          submenu = std::make_unique<QMenu>();
          const StatusMenu* model_ = item->submenu.get();
          QObject::connect(submenu.get(), &QMenu::aboutToShow, submenu.get(),
                           [this, model_] { model.menuWillOpen(*model_); });
        }
        submenu->setTitle(plain(item->title));
        action->setMenu(submenu.get());
        mirror(*item->submenu, *submenu, seen);
      }
      wanted.push_back(action);
    }
    if (menu.actions() != wanted) {
      for (QAction* present : menu.actions()) menu.removeAction(present);
      menu.addActions(wanted);
    }
  }

  void mirror() {
    std::set<const StatusMenuItem*> seen;
    mirror(model.menu(), root, seen);
    for (auto it = actions.begin(); it != actions.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      // Later: the entry may be the one whose click is being handled (a copy that refreshes the section).
      it->second->deleteLater();
      if (const auto submenu = submenus.find(it->first); submenu != submenus.end()) {
        submenu->second.release()->deleteLater();
        submenus.erase(submenu);
      }
      it = actions.erase(it);
    }
    if (tray) tray->setToolTip(QString::fromStdString(model.button().toolTip));
  }

  void showVoices() {
    if (voices) model.updateVoice(*voices, audioAllowed && speechOutputAvailable);
  }
};

StatusMenuTrayView::StatusMenuTrayView(std::function<void()> quit) : impl_(std::make_unique<Impl>(std::move(quit))) {
  Impl& self = *impl_;
  self.model.onShowStyleProfile = [this] {
    if (onShowStyleProfile) onShowStyleProfile(impl_->styleProfileWindow);
  };
  self.model.onChanged = [&self] { self.mirror(); };
  QObject::connect(&self.root, &QMenu::aboutToShow, &self.root, [&self] { self.model.menuWillOpen(self.model.menu()); });
  // Until the voice store has opened there is no choice to show or preview.
  self.model.items.voicePreview->enabled = false;
  self.mirror();
}

void StatusMenuTrayView::show() {
  if (impl_->tray) return;
  impl_->tray = std::make_unique<QSystemTrayIcon>();
  impl_->tray->setContextMenu(&impl_->root);
  impl_->tray->setIcon(statusMenuIcon());
  impl_->tray->setToolTip(QString::fromStdString(impl_->model.button().toolTip));
  impl_->tray->show();
}

StatusMenuTrayView::~StatusMenuTrayView() {
  impl_->model.onChanged = nullptr;
  if (impl_->tray) impl_->tray->hide();
}

StatusMenuController& StatusMenuTrayView::controller() { return impl_->model; }

void StatusMenuTrayView::updateActivity(const std::string& title, bool isError) {
  impl_->model.updateActivity(title, isError);
}

void StatusMenuTrayView::updateRecentResult(const StatusMenuRecentResultSnapshot& snapshot) {
  using State = StatusMenuRecentResultSnapshot::State;
  switch (snapshot.state) {
    case State::expired:
      impl_->model.updateRecentResult(StatusMenuRecentResultView::withState(StatusMenuRecentResultState::expired));
      return;
    case State::sensitive:
      impl_->model.updateRecentResult(
          StatusMenuRecentResultView::withState(StatusMenuRecentResultState::sensitiveOnly));
      return;
    case State::entries:
      impl_->model.updateRecentResult(StatusMenuRecentResultView::envelopes(snapshot.envelopes));
      return;
  }
}

void StatusMenuTrayView::updateVoice(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed) {
  impl_->voices = snapshot;
  impl_->audioAllowed = audioAllowed;
  impl_->showVoices();
}

void StatusMenuTrayView::updateSpeechOutput(bool available) {
  impl_->speechOutputAvailable = available;
  impl_->showVoices();
}

QMenu& StatusMenuTrayView::menu() const { return impl_->root; }

QAction& StatusMenuTrayView::action(const StatusMenuItem& item) const { return *impl_->actions.at(&item); }

QAction& StatusMenuTrayView::voiceAction(VoiceProfileID profile) const {
  const auto& items = impl_->model.items;
  return action(profile == VoiceProfileID::malePrimary ? *items.voiceMalePrimary : *items.voiceFemaleOriginal);
}
QAction& StatusMenuTrayView::previewVoiceAction() const { return action(*impl_->model.items.voicePreview); }
QAction& StatusMenuTrayView::styleProfileAction() const { return action(*impl_->model.items.styleProfile); }
QAction& StatusMenuTrayView::showRecentResultAction() const { return action(*impl_->model.items.showRecentResult); }
QAction& StatusMenuTrayView::copyRecentResultAction() const { return action(*impl_->model.items.copyRecentResult); }
std::string StatusMenuTrayView::voiceTitle() const { return impl_->model.items.voiceRoot->title; }
std::string StatusMenuTrayView::recentResultTitle() const { return impl_->model.items.recentResultRoot->title; }
std::string StatusMenuTrayView::recentResultStatus() const { return impl_->model.items.recentResultStatus->title; }

}  // namespace roridud
