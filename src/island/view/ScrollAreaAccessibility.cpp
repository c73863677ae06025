#include "island/view/ScrollAreaAccessibility.hpp"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace roridud {

namespace {

// The children Qt's interface names, in its order, so that a tool's paths into a scroll area stay the same.
class BoundedScrollAreaAccessible final : public QAccessibleWidget {
 public:
  explicit BoundedScrollAreaAccessible(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

  [[nodiscard]] int childCount() const override { return static_cast<int>(children().size()); }

  [[nodiscard]] QAccessibleInterface* child(int index) const override {
    const QWidgetList list = children();
    if (index < 0 || index >= list.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(list.at(index));
  }

  [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || !child->object() || !child->object()->isWidgetType()) return -1;
    return static_cast<int>(children().indexOf(static_cast<QWidget*>(child->object())));
  }

 private:
  [[nodiscard]] QWidgetList children() const {
    QWidgetList list;
    const auto* area = static_cast<const QAbstractScrollArea*>(widget());
    if (QWidget* viewport = area->viewport()) list.append(viewport);
    // A scroll bar lives in a container of the area's, which is the child a tool sees.
    for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      if (bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr) list.append(bar->parentWidget());
    }
    if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible()) list.append(corner);
    return list;
  }
};

// Asked for every class of an object's ancestry, most derived first: the text editors and item views, scroll areas
// too, keep Qt's own interfaces, which bound their children.
QAccessibleInterface* scrollAreaAccessibleFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area != nullptr ? new BoundedScrollAreaAccessible(area) : nullptr;
}

}  // namespace

void installScrollAreaAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(scrollAreaAccessibleFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace roridud
