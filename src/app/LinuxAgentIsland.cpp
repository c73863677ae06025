#include "app/LinuxAgentIsland.hpp"

#include <QObject>
#include <QWidget>

#include <optional>
#include <utility>

#include "island/view/AgentIslandController.hpp"
#include "platform/linux/session/GSettingsAccessibilitySettings.hpp"
#include "platform/linux/x11/X11IndicatorWindow.hpp"
#include "platform/linux/x11/X11IslandFocus.hpp"

namespace roridud {

namespace {

// Holds the X side of the island as a child of its controller: deleted after the controller's own destructor,
// which may still hand focus back through it, and it joins the listener thread before its QObject part goes, so
// a press read meanwhile is posted to a receiver still alive, whose pending tasks Qt then drops with it.
// The desktop's accessibility settings it holds the same way: read by the controller until its end.
class IslandFocusHolder final : public QObject {
 public:
  IslandFocusHolder(std::unique_ptr<X11IslandFocus> focus, std::unique_ptr<GSettingsAccessibilitySettings> settings,
                    QObject* parent)
      : QObject(parent), focus_(std::move(focus)), settings_(std::move(settings)) {}
  ~IslandFocusHolder() override { focus_.reset(); }
  IslandFocusHolder(const IslandFocusHolder&) = delete;
  IslandFocusHolder& operator=(const IslandFocusHolder&) = delete;

  [[nodiscard]] X11IslandFocus& focus() const { return *focus_; }
  [[nodiscard]] GSettingsAccessibilitySettings& settings() const { return *settings_; }

 private:
  std::unique_ptr<X11IslandFocus> focus_;
  std::unique_ptr<GSettingsAccessibilitySettings> settings_;
};

}  // namespace

std::unique_ptr<AgentIslandController> makeLinuxAgentIsland(std::function<void(const std::string&)> log,
                                                             const std::string& display) {
  return makeLinuxAgentIsland(std::move(log), AgentIslandModel(AgentIslandModel::Configuration{}), {}, display);
}

std::unique_ptr<AgentIslandController> makeLinuxAgentIsland(std::function<void(const std::string&)> log,
                                                             AgentIslandModel model,
                                                             AgentIslandController::Providers chosen,
                                                             const std::string& display) {
  auto owned = std::make_unique<X11IslandFocus>(display);
  X11IslandFocus* focus = owned.get();
  AgentIslandController::Providers providers = std::move(chosen);
  if (!providers.frontmostApplicationProvider) {
    providers.frontmostApplicationProvider = [focus]() -> std::optional<AgentIslandFocusTarget> {
      const auto window = focus->activeWindow();
      if (!window) return std::nullopt;
      return AgentIslandFocusTarget{window->id, window->processID};
    };
  }
  if (!providers.applicationActivator) {
    providers.applicationActivator = [focus](const AgentIslandFocusTarget& target) { focus->activate(target.window); };
  }
  auto ownedSettings = std::make_unique<GSettingsAccessibilitySettings>();
  GSettingsAccessibilitySettings* settings = ownedSettings.get();
  if (!providers.accessibilityOptionsProvider) {
    providers.accessibilityOptionsProvider = [settings] { return settings->current(); };
  }
  auto island = std::make_unique<AgentIslandController>(std::move(model), std::move(providers));
  AgentIslandController* controller = island.get();
  // Before each map: whether a compositing manager runs now decides between the translucent panel and one cut
  // to the island's outline.
  controller->declarePanelWindow = [display, controller](std::uintptr_t window) {
    X11IndicatorWindow::declareOnEveryDesktop(static_cast<std::uint32_t>(window), display);
    if (AgentIslandPanel* panel = controller->panel()) {
      panel->setOpaqueShape(!X11IndicatorWindow::compositingManagerRunning(display));
    }
  };
  auto* holder = new IslandFocusHolder(std::move(owned), std::move(ownedSettings), controller);
  settings->watch([controller] { controller->accessibilityDisplayOptionsDidChange(); });
  // The listener's callbacks come on its thread; each becomes a task on the main thread.
  const auto grab = holder->focus().grabShortcut(
      [holder, controller, focus] {
        QMetaObject::invokeMethod(
            holder,
            [controller, focus] {
              if (!controller->focusInteractionControls()) return;
              // Qt asks for activation as an application, with the time of the last event it saw: a window manager
              // that prevents focus stealing refuses that once the user has typed in another window since. The
              // shortcut is the user's own request, so the island also asks as the desktop's pager does.
              if (const QWidget* panel = controller->panel()) focus->activate(static_cast<std::uint32_t>(panel->winId()));
            },
            Qt::QueuedConnection);
      },
      [holder, controller](X11IslandFocus::DesktopChange change) {
        QMetaObject::invokeMethod(
            holder,
            [controller, change] {
              if (change == X11IslandFocus::DesktopChange::workspace) {
                controller->activeSpaceDidChange();
              } else {
                controller->activeApplicationDidChange();
              }
            },
            Qt::QueuedConnection);
      });
  if (grab == X11IslandFocus::ShortcutGrab::refused && log) {
    log("Agent Island 的焦点快捷键 Shift+Super+I 已被其他程序占用；只在本程序窗口有键盘焦点时有效");
  }
  return island;
}

}  // namespace roridud
