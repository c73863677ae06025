#include "app/StatusMenuTrayView.hpp"

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QIconEngine>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <QSystemTrayIcon>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "app/StatusNotifierExport.hpp"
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

// The freedesktop icon name each of the model's symbols is shown with: the panel draws the entry's icon from its
// own theme by that name. Names from the icon naming specification, so that every theme has them.
QString freedesktopIconName(std::string_view symbol) {
  static const std::map<std::string_view, const char*> names{
      {"checkmark.circle.fill", "emblem-default"},
      {"exclamationmark.triangle.fill", "dialog-warning"},
      {"minus.circle", "list-remove"},
      {"hourglass", "process-working"},
      {"circle.fill", "media-record"},
      {"questionmark.circle.fill", "dialog-question"},
      {"sparkles", "audio-input-microphone"},
      {"keyboard", "input-keyboard"},
      {"speaker.wave.2", "audio-volume-high"},
      {"speaker.slash", "audio-volume-low"},
      {"speaker.slash.fill", "audio-volume-muted"},
      {"waveform", "audio-x-generic"},
      {"rectangle.inset.filled.and.person.filled", "video-display"},
      {"checklist", "view-list"},
      {"doc.text.magnifyingglass", "edit-find"},
      {"person.crop.circle.badge.checkmark", "preferences-desktop-personal"},
      {"lock.icloud", "folder-remote"},
      {"checkmark.shield", "security-high"},
  };
  const auto found = names.find(symbol);
  return found != names.end() ? QString::fromLatin1(found->second) : QString();
}

// An entry's icon: named for the panel (dbusmenu carries the name), drawn from the icon theme where it has the
// name and otherwise from the bundled shapes below (the menu Qt draws itself on a desktop without a panel).
class SymbolIconEngine final : public QIconEngine {
 public:
  explicit SymbolIconEngine(QString name) : name_(std::move(name)) {}

  QString iconName() override { return name_; }
  QIconEngine* clone() const override { return new SymbolIconEngine(name_); }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    if (QIcon::hasThemeIcon(name_)) {
      QIcon::fromTheme(name_).paint(painter, rect, Qt::AlignCenter, mode, state);
      return;
    }
    drawBundled(*painter, QRectF(rect).adjusted(1, 1, -1, -1), mode == QIcon::Disabled);
  }

 private:
  void drawBundled(QPainter& painter, const QRectF& box, bool disabled) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = disabled ? QColor(0x8e, 0x8e, 0x93) : QColor(0x3a, 0x3a, 0x3c);
    const QColor mark = name_ == QLatin1String("emblem-default")   ? QColor(0x34, 0xc7, 0x59)
                        : name_ == QLatin1String("dialog-warning") ? QColor(0xff, 0x9f, 0x0a)
                                                                   : ink;
    const qreal w = box.width();
    QPen pen(disabled ? ink : mark, std::max<qreal>(1.5, w / 8));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    if (name_ == QLatin1String("dialog-warning")) {
      const QPolygonF triangle{QPointF(box.center().x(), box.top()), box.bottomRight(), box.bottomLeft()};
      painter.drawPolygon(triangle);
      painter.drawLine(QPointF(box.center().x(), box.top() + w * 0.35), QPointF(box.center().x(), box.top() + w * 0.65));
      painter.drawPoint(QPointF(box.center().x(), box.top() + w * 0.82));
    } else if (name_ == QLatin1String("emblem-default")) {
      painter.drawEllipse(box);
      painter.drawPolyline(QPolygonF{QPointF(box.left() + w * 0.28, box.top() + w * 0.52),
                                     QPointF(box.left() + w * 0.45, box.top() + w * 0.68),
                                     QPointF(box.left() + w * 0.74, box.top() + w * 0.34)});
    } else if (name_ == QLatin1String("list-remove")) {
      painter.drawEllipse(box);
      painter.drawLine(QPointF(box.left() + w * 0.28, box.center().y()), QPointF(box.right() - w * 0.28, box.center().y()));
    } else if (name_ == QLatin1String("dialog-question")) {
      painter.drawEllipse(box);
      painter.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
    } else {
      // Any other symbol: a filled dot, enough to tell an entry with a mark from one without.
      painter.setBrush(disabled ? ink : mark);
      painter.drawEllipse(box.adjusted(w * 0.25, w * 0.25, -w * 0.25, -w * 0.25));
    }
    painter.restore();
  }

  QString name_;
};

// The icon of `symbol`; a null icon for none (or a symbol without a mapping).
QIcon symbolIcon(std::string_view symbol) {
  const QString name = freedesktopIconName(symbol);
  return name.isEmpty() ? QIcon() : QIcon(new SymbolIconEngine(name));
}

// What a screen reader says of an entry: its label (the title where it has none) with its value, then its help;
// empty for an entry with none of them, which is read by its title.
QString accessibleDescription(const StatusMenuItem& item) {
  if (item.accessibilityLabel.empty() && item.accessibilityValue.empty() && item.accessibilityHelp.empty()) return {};
  std::string text = item.accessibilityLabel.empty() ? item.title : item.accessibilityLabel;
  if (!item.accessibilityValue.empty() && item.accessibilityValue != text) text += "：" + item.accessibilityValue;
  if (!item.accessibilityHelp.empty()) text += "。" + item.accessibilityHelp;
  return QString::fromStdString(text);
}

// Qt reads "&" as a mnemonic marker; the model's titles are plain text.
QString plain(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

struct StatusMenuTrayView::Impl {
  static constexpr const char* kSymbolProperty = "roridudSymbol";

  explicit Impl(std::function<void()> quit) : model(std::move(quit)) {}

  StatusMenuController model;
  // The item and menu the panel reads over the session bus; Qt's own tray icon only where no panel reads items
  // (an X tray that embeds icons), which draws the menu itself.
  std::unique_ptr<StatusNotifierExport> exported;
  std::unique_ptr<QSystemTrayIcon> tray;
  // Whether a watcher took the item, once one answered; whether Qt's icon may stand in where none did.
  std::optional<bool> watcherTook;
  bool standInAllowed = false;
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
      // Set again only when the symbol changed: Qt tells the panel of every icon set, equal or not.
      if (const QString symbol = QString::fromStdString(item->symbol);
          action->property(kSymbolProperty).toString() != symbol) {
        action->setProperty(kSymbolProperty, symbol);
        action->setIcon(symbolIcon(item->symbol));
        action->setIconVisibleInMenu(true);
      }
      if (!item->separator) {
        action->setText(plain(item->title));
        action->setEnabled(item->enabled);
        action->setCheckable(item->checkable);
        action->setChecked(item->checked);
        action->setToolTip(QString::fromStdString(item->accessibilityHelp));
        action->setProperty(StatusNotifierExport::kAccessibleDescriptionProperty, accessibleDescription(*item));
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
    if (menu.actions() != wanted) arrange(menu, wanted);
  }

  // Takes out and puts in only the entries that changed place. An entry keeps its id on the session bus while it
  // stays in the menu, and the panel sends a click by the id of the layout it showed: had every entry been added
  // again for one row that came or went, a click made meanwhile would have reached nothing.
  static void arrange(QMenu& menu, const QList<QAction*>& wanted) {
    for (QAction* present : menu.actions()) {
      if (!wanted.contains(present)) menu.removeAction(present);
    }
    for (qsizetype i = 0; i < wanted.size(); ++i) {
      QList<QAction*> now = menu.actions();
      if (i < now.size() && now[i] == wanted[i]) continue;
      if (now.contains(wanted[i])) {
        menu.removeAction(wanted[i]);
        now = menu.actions();
      }
      menu.insertAction(i < now.size() ? now[i] : nullptr, wanted[i]);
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
    const QString toolTip = QString::fromStdString(model.button().toolTip);
    if (exported) {
      exported->menuChanged();
      exported->setToolTip(toolTip);
    }
    if (tray) tray->setToolTip(toolTip);
  }

  void showEmbedded() {
    if (!watcherTook) return;
    if (*watcherTook) {
      tray.reset();
      return;
    }
    if (tray || !standInAllowed) return;
    tray = std::make_unique<QSystemTrayIcon>();
    tray->setContextMenu(&root);
    tray->setIcon(statusMenuIcon());
    tray->setToolTip(QString::fromStdString(model.button().toolTip));
    tray->show();
  }

  void showVoices() {
    if (voices) model.updateVoice(*voices, audioAllowed && speechOutputAvailable);
  }
};

StatusMenuTrayView::StatusMenuTrayView(std::function<void()> quit) : impl_(std::make_unique<Impl>(std::move(quit))) {
  Impl& self = *impl_;
  self.model.onChanged = [&self] { self.mirror(); };
  QObject::connect(&self.root, &QMenu::aboutToShow, &self.root, [&self] { self.model.menuWillOpen(self.model.menu()); });
  // Until the voice store has opened there is no choice to show or preview.
  self.model.items.voicePreview->enabled = false;
  self.mirror();
}

void StatusMenuTrayView::show() {
  impl_->standInAllowed = true;
  showItem();
  impl_->showEmbedded();
}

void StatusMenuTrayView::showItem() {
  Impl& self = *impl_;
  if (self.exported) return;
  self.exported = std::make_unique<StatusNotifierExport>(self.root, statusMenuIcon(), [&self](bool watched) {
    self.watcherTook = watched;
    self.showEmbedded();
  });
  self.exported->setToolTip(QString::fromStdString(self.model.button().toolTip));
  self.exported->show();
}

StatusMenuTrayView::~StatusMenuTrayView() {
  impl_->model.onChanged = nullptr;
  if (impl_->tray) impl_->tray->hide();
  impl_->exported.reset();
}

StatusMenuController& StatusMenuTrayView::controller() { return impl_->model; }

StyleProfilePresenting& StatusMenuTrayView::styleProfileWindow() { return impl_->styleProfileWindow; }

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
      impl_->model.updateRecentResult(StatusMenuRecentResultView::envelopes(snapshot.envelopes, snapshot.inMemoryOnly));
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
