/*
 * Publishes a QMenu as a tray item on the session bus, with org.kde.StatusNotifierItem for the
 * icon and com.canonical.dbusmenu for the entries. Impl::snapshot turns the live menu into a table
 * of ids, properties and children; the panel's reads of the menu are answered from that table, and
 * a difference between two snapshots is what sends a change signal. Clicks and openings come back
 * as bus calls and end in QAction::trigger and QMenu::aboutToShow. show needs a connected bus and
 * keeps an order: both objects are registered, then the name is requested, then the watcher is
 * told.
 */
#include "app/StatusNotifierExport.hpp"

#include <unistd.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QThread>
#include <QtEndian>

#include <map>
#include <vector>

// The values the two interfaces carry, in their bus forms.
namespace roridud::status_notifier_bus {

// One size of an icon, (iiay) on the bus. The byte array holds width times height times four
// bytes, without padding between rows.
struct Pixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;  // ARGB32, each pixel in network byte order
};
using Pixmaps = QList<Pixmap>;

struct ToolTip {
  QString iconName;
  Pixmaps pixmaps;
  QString title;
  QString text;
};

// One node of the menu tree as GetLayout returns it, (ia{sv}av) on the bus. A std::vector may be
// declared with the still incomplete Layout, which lets a node hold its children by value.
struct Layout {
  int id = 0;
  QVariantMap properties;
  std::vector<Layout> children;
};

// An entry's id with its properties (a{sv}) or with the names of properties it lost (as).
template <class Value>
struct Keyed {
  int id = 0;
  Value value;
};
using ItemProperties = Keyed<QVariantMap>;
using ItemKeys = Keyed<QStringList>;

// One element of an EventGroup call, (isvu) on the bus. Only the id and the name are acted on, but
// the structure has to be read whole to reach the next one.
struct Event {
  int id = 0;
  QString name;
  QDBusVariant data;
  uint timestamp = 0;
};

// The order of the fields is the wire format: the receiver sees (iiay) because width, height and
// bytes are written in that order inside one structure. Each pair of operators below must keep
// writing and reading in step, and in step with the signatures in the introspection texts.
QDBusArgument& operator<<(QDBusArgument& argument, const Pixmap& pixmap) {
  argument.beginStructure();
  argument << pixmap.width << pixmap.height << pixmap.argb;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, Pixmap& pixmap) {
  argument.beginStructure();
  argument >> pixmap.width >> pixmap.height >> pixmap.argb;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ToolTip& tip) {
  argument.beginStructure();
  argument << tip.iconName << tip.pixmaps << tip.title << tip.text;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, ToolTip& tip) {
  argument.beginStructure();
  argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const Layout& layout) {
  argument.beginStructure();
  argument << layout.id << layout.properties;
  // A D-Bus signature cannot refer to itself, so each child travels inside a variant and the array
  // is an "av". The element type is given up front, so a leaf with no children still writes an
  // array with the right signature.
  argument.beginArray(QMetaType::fromType<QDBusVariant>());
  for (const Layout& child : layout.children) argument << QDBusVariant(QVariant::fromValue(child));
  argument.endArray();
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, Layout& layout) {
  argument.beginStructure();
  argument >> layout.id >> layout.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    // The cast comes back to this operator for the child, so the recursion goes as deep as the
    // tree that was sent.
    layout.children.push_back(qdbus_cast<Layout>(child.variant()));
  }
  argument.endArray();
  argument.endStructure();
  return argument;
}

// One template serves both list elements: with a QVariantMap it writes (ia{sv}), with a
// QStringList it writes (ias).
template <class Value>
QDBusArgument& operator<<(QDBusArgument& argument, const Keyed<Value>& item) {
  argument.beginStructure();
  argument << item.id << item.value;
  argument.endStructure();
  return argument;
}
template <class Value>
const QDBusArgument& operator>>(const QDBusArgument& argument, Keyed<Value>& item) {
  argument.beginStructure();
  argument >> item.id >> item.value;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const Event& event) {
  argument.beginStructure();
  argument << event.id << event.name << event.data << event.timestamp;
  argument.endStructure();
  return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, Event& event) {
  argument.beginStructure();
  argument >> event.id >> event.name >> event.data >> event.timestamp;
  argument.endStructure();
  return argument;
}

}  // namespace roridud::status_notifier_bus

// These declarations have to stand outside the namespaces, and they let the types be stored in a
// QVariant, which is how they get into a message's arguments.
Q_DECLARE_METATYPE(roridud::status_notifier_bus::Pixmap)
Q_DECLARE_METATYPE(roridud::status_notifier_bus::ToolTip)
Q_DECLARE_METATYPE(roridud::status_notifier_bus::Layout)
Q_DECLARE_METATYPE(roridud::status_notifier_bus::ItemProperties)
Q_DECLARE_METATYPE(roridud::status_notifier_bus::ItemKeys)
Q_DECLARE_METATYPE(roridud::status_notifier_bus::Event)

namespace roridud {

namespace {

namespace bus = status_notifier_bus;

// Far above what a bus that answers takes, far below the 25 s a call otherwise waits: the tray's calls never hold
// anything up, and a reply that comes later than this is dropped.
constexpr int kCallTimeoutMilliseconds = 2000;

const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kIntrospectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");

// The static's initialiser runs once per process, however many exports are made. Impl's
// constructor calls this first, because Qt cannot marshal a type of ours until its stream
// operators are registered.
void registerBusTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<bus::Pixmap>();
    qDBusRegisterMetaType<bus::Pixmaps>();
    qDBusRegisterMetaType<bus::ToolTip>();
    qDBusRegisterMetaType<bus::Layout>();
    qDBusRegisterMetaType<bus::ItemProperties>();
    qDBusRegisterMetaType<QList<bus::ItemProperties>>();
    qDBusRegisterMetaType<bus::ItemKeys>();
    qDBusRegisterMetaType<QList<bus::ItemKeys>>();
    qDBusRegisterMetaType<bus::Event>();
    qDBusRegisterMetaType<QList<bus::Event>>();
    qDBusRegisterMetaType<QList<QStringList>>();
    return true;
  }();
  (void)registered;
}

// dbusmenu marks a mnemonic with "_" where Qt marks it with "&"; the entries' own "&" and "_" are literal.
QString busLabel(const QString& text) {
  // For example "Save && E&xit_now" becomes "Save & E_xit__now": the doubled "&" is a literal one,
  // the single "&" marks the x, and the literal "_" is doubled so that it marks nothing.
  QString label;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
        label += QLatin1Char('&');
        // Steps over the second "&", which would otherwise be taken as the start of another
        // marker. So "&&&a" gives "&_a".
        ++i;
      } else if (i + 1 < text.size()) {
        // Written only when a character follows; a single "&" at the very end has nothing to mark
        // and is dropped.
        label += QLatin1Char('_');
      }
    } else if (c == QLatin1Char('_')) {
      label += QStringLiteral("__");
    } else {
      label += c;
    }
  }
  return label;
}

// A shortcut as dbusmenu spells one: per key press, its modifiers' names and then the key's.
QList<QStringList> busShortcut(const QKeySequence& sequence) {
  // Ctrl+Shift+C gives one press, {"Control", "Shift", "C"}; a sequence of two presses gives two
  // such lists. An empty sequence gives an empty list.
  QList<QStringList> presses;
  for (int i = 0; i < sequence.count(); ++i) {
    const QKeyCombination press = sequence[i];
    QStringList names;
    const Qt::KeyboardModifiers modifiers = press.keyboardModifiers();
    if (modifiers & Qt::MetaModifier) names << QStringLiteral("Super");
    if (modifiers & Qt::ControlModifier) names << QStringLiteral("Control");
    if (modifiers & Qt::AltModifier) names << QStringLiteral("Alt");
    if (modifiers & Qt::ShiftModifier) names << QStringLiteral("Shift");
    // The key is turned to text without its modifiers, which are already in the list, and in the
    // portable form, so that the name does not change with the user's language.
    names << QKeySequence(press.key()).toString(QKeySequence::PortableText);
    presses << names;
  }
  return presses;
}

// Describes one entry in dbusmenu's terms, leaving out what equals the protocol's default: an
// entry is visible, enabled and of the standard type unless told otherwise. An entry that is
// enabled again therefore loses its "enabled" property, and snapshot has to report that loss as a
// removed key.
QVariantMap entryProperties(const QAction& action) {
  QVariantMap properties;
  if (!action.isVisible()) properties.insert(QStringLiteral("visible"), false);
  // A separator carries its type and, if hidden, its visibility; the remaining properties would
  // mean nothing for it.
  if (action.isSeparator()) {
    properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
    return properties;
  }
  properties.insert(QStringLiteral("label"), busLabel(action.text()));
  if (!action.isEnabled()) properties.insert(QStringLiteral("enabled"), false);
  if (action.isCheckable()) {
    properties.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
    properties.insert(QStringLiteral("toggle-state"), action.isChecked() ? 1 : 0);
  }
  // Only the icon's theme name is sent, for the panel to look up in its own theme. An icon without
  // a name leaves the entry without one.
  if (const QString icon = action.icon().name(); !icon.isEmpty()) properties.insert(QStringLiteral("icon-name"), icon);
  if (!action.shortcut().isEmpty()) {
    properties.insert(QStringLiteral("shortcut"), QVariant::fromValue(busShortcut(action.shortcut())));
  }
  if (action.menu<QMenu*>() != nullptr) properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  if (const QString description = action.property(StatusNotifierExport::kAccessibleDescriptionProperty).toString();
      !description.isEmpty()) {
    properties.insert(QStringLiteral("accessible-desc"), description);
  }
  return properties;
}

// Filters by the names the panel asked for. An empty list means all properties, as dbusmenu
// defines it, and a name the entry does not have is skipped without an error.
QVariantMap only(const QVariantMap& properties, const QStringList& names) {
  if (names.isEmpty()) return properties;
  QVariantMap kept;
  for (const QString& name : names) {
    if (const auto found = properties.find(name); found != properties.end()) kept.insert(name, *found);
  }
  return kept;
}

// Renders the icon at several sizes for the panel to choose from. A size that yields no image is
// left out, so a null icon gives an empty list.
bus::Pixmaps pixmapsOf(const QIcon& icon) {
  bus::Pixmaps pixmaps;
  for (const int side : {22, 32, 48, 64}) {
    const QImage image = icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    bus::Pixmap pixmap{image.width(), image.height(), {}};
    // Four bytes per pixel: a 22 by 22 image takes 1936.
    pixmap.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
      // Each row is fetched by its own scan line, while the output pointer runs on from row to
      // row. The conversion puts alpha first on any host: the pixel 0xFF3A3A3C is written as FF 3A
      // 3A 3C.
      for (int x = 0; x < image.width(); ++x, out += 4) qToBigEndian<quint32>(line[x], out);
    }
    pixmaps << pixmap;
  }
  return pixmaps;
}

// Written by hand, so it must be kept in agreement with itemProperties and handleItem: a
// property's name and type here are what a panel expects to read there. The tooltip's (sa(iiay)ss)
// is the order in which the ToolTip operator writes.
const char* const kItemIntrospection = R"xml(<interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/><property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/><property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/><property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/><property name="IconThemePath" type="s" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/><property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";

// Must agree with handleMenu and the stream operators in the same way: the layout's (ia{sv}av) is
// what Layout writes, and a(isvu) is a list of Event.
const char* const kMenuIntrospection = R"xml(<interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/><property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/><property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
<arg name="propertyNames" type="as" direction="in"/><arg name="revision" type="u" direction="out"/>
<arg name="layout" type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
<arg name="properties" type="a(ia{sv})" direction="out"/></method>
<method name="GetProperty"><arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
<arg name="value" type="v" direction="out"/></method>
<method name="Event"><arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
<arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/></method>
<method name="EventGroup"><arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/></method>
<method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
<method name="AboutToShowGroup"><arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
<arg name="idErrors" type="ai" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
<signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
)xml";

// One object on the bus: its calls handled on the loop's thread, whichever thread the bus hands them over on.
class BusObject final : public QDBusVirtualObject {
 public:
  using Handler = std::function<void(const QDBusMessage&, const QDBusConnection&)>;
  BusObject(QString interfaceXML, Handler handler) : xml_(std::move(interfaceXML)), handler_(std::move(handler)) {}

  QString introspect(const QString&) const override { return xml_; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // The handlers touch the QMenu and its actions, which belong to the loop's thread. The message
    // and the connection are captured by value, since the references end with this call, and a
    // queued call is dropped if this object is destroyed first.
    if (QThread::currentThread() != thread()) {
      QMetaObject::invokeMethod(this, [this, message, connection] { handle(message, connection); }, Qt::QueuedConnection);
    } else {
      handle(message, connection);
    }
    // True tells Qt that the call is taken care of, also when its answer is still queued; with
    // false Qt would treat it as unhandled.
    return true;
  }

 private:
  void handle(const QDBusMessage& message, const QDBusConnection& connection) {
    // Introspection is answered here for both objects, with the interface's XML wrapped in a node
    // element, so the handlers deal only with the remaining interfaces.
    if (message.interface() == kIntrospectableInterface) {
      // Sending is not a const operation, and the connection arrives as a const reference. The
      // copy stands for the same connection.
      QDBusConnection(connection).send(message.createReply(
          QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>") +
          xml_ + QStringLiteral("</node>\n")));
      return;
    }
    handler_(message, connection);
  }

  const QString xml_;
  const Handler handler_;
};

}  // namespace

// Everything the export knows: the two bus objects, the ids given to entries and the table last
// taken from the menu. The bus objects' handlers and the pending calls refer back to it, so it
// stays at one address behind the unique_ptr.
struct StatusNotifierExport::Impl {
  // One entry as the last snapshot saw it; the children are ids in menu order. Comparing two of
  // these is how a change is found.
  struct Entry {
    QVariantMap properties;
    std::vector<int> children;
  };

  Impl(QMenu& menu, const QIcon& icon, std::function<void(bool)> watched)
      : menu(menu), pixmaps(pixmapsOf(icon)), watched(std::move(watched)) {
    registerBusTypes();
  }

  // Referred to, not owned: the menu has to outlive the export.
  QMenu& menu;
  // Rendered once in the constructor, so the icon stays the same for the life of the export.
  const bus::Pixmaps pixmaps;
  const std::function<void(bool)> watched;
  QString toolTip;
  // Lives as long as the export: what its calls' answers and the watcher's news are delivered through.
  QObject context;
  std::unique_ptr<BusObject> item;
  std::unique_ptr<BusObject> menuObject;
  QDBusServiceWatcher* watcherWatch = nullptr;
  QString serviceName;
  // True once both objects are registered. Until then snapshots and tooltips are only stored, and
  // no signal is sent.
  bool shown = false;

  // Ids by entry; an entry deleted and another made at its address gets an id of its own.
  std::map<const QAction*, std::pair<QPointer<QAction>, int>> ids;
  // The reverse of ids, rebuilt by each snapshot. A pointer turns null when its action is deleted
  // before the next one, so it is checked before use.
  std::map<int, QPointer<QAction>> actions;
  // Starts at 1 because 0 is the root in dbusmenu. It only counts up, so a late click with the id
  // of a deleted entry does not reach a newer one.
  int nextID = 1;
  std::map<int, Entry> entries;
  // Raised when entries come, go or move, and left alone when only properties change; aboutToShow
  // relies on that difference.
  uint revision = 1;

  static QDBusConnection connection() { return QDBusConnection::sessionBus(); }

  // Sends a call without waiting. The watcher is a child of context, so no answer is delivered
  // once the export is gone. A timeout arrives at `done` as an error message like any other
  // failure.
  void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> done) {
    auto* pending = new QDBusPendingCallWatcher(connection().asyncCall(message, kCallTimeoutMilliseconds), &context);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, &context,
                     [pending, done = std::move(done)](QDBusPendingCallWatcher*) {
                       // Deleted later, since this runs inside the watcher's own signal.
                       pending->deleteLater();
                       if (done) done(pending->reply());
                     });
  }

  void registerWithWatcher() {
    QDBusMessage message = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                          QStringLiteral("RegisterStatusNotifierItem"));
    message << serviceName;
    call(message, [this](const QDBusMessage& reply) {
      if (!watched) return;
      if (reply.type() != QDBusMessage::ErrorMessage) {
        watched(true);
        return;
      }
      // A call that timed out says nothing either way.
      const QString error = reply.errorName();
      // Only these two errors show that nobody owns the watcher's name. After any other error the
      // callback is not called, and what was reported earlier stands.
      if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
          error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        watched(false);
      }
    });
  }

  // Gives an action the same id for as long as it stays in the menu. The address alone does not
  // identify it: a null QPointer shows that the remembered action was deleted, and the one now at
  // that address gets a new id.
  int idOf(QAction* action) {
    auto found = ids.find(action);
    if (found == ids.end() || found->second.first.isNull()) {
      found = ids.insert_or_assign(action, std::pair(QPointer<QAction>(action), nextID++)).first;
    }
    return found->second.second;
  }

  void collect(QMenu& from, int parent, std::map<int, Entry>& into, std::map<const QAction*, std::pair<QPointer<QAction>, int>>& seen) {
    // This reference stays good while the loop and the recursion add entries to the same map,
    // because std::map does not move its elements.
    std::vector<int>& children = into[parent].children;
    for (QAction* action : from.actions()) {
      const int id = idOf(action);
      seen.insert_or_assign(action, ids.at(action));
      children.push_back(id);
      into[id].properties = entryProperties(*action);
      if (QMenu* submenu = action->menu<QMenu*>()) collect(*submenu, id, into, seen);
    }
  }

  // Reads the menu again; says whether its layout changed and, when only properties did, which.
  void snapshot(bool tell) {
    std::map<int, Entry> now;
    std::map<const QAction*, std::pair<QPointer<QAction>, int>> seen;
    // The root is no QAction, so its entry is made by hand under id 0. It is what GetLayout starts
    // from when asked for the whole menu.
    now[0].properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    collect(menu, 0, now, seen);
    // Only the actions met in this walk keep their ids. One that is out of the menu during a
    // snapshot and comes back later gets a new id.
    ids = std::move(seen);
    actions.clear();
    for (const auto& [action, entry] : ids) actions.emplace(entry.second, entry.first);

    // A different count already means a change of layout. With equal counts the loop still finds a
    // new id or a changed order of children.
    bool layoutChanged = now.size() != entries.size();
    QList<bus::ItemProperties> updated;
    QList<bus::ItemKeys> removed;
    for (const auto& [id, entry] : now) {
      const auto before = entries.find(id);
      if (before == entries.end() || before->second.children != entry.children) {
        layoutChanged = true;
        continue;
      }
      if (before->second.properties == entry.properties) continue;
      // The entry's whole set of properties is sent, not just the changed ones. Example: an entry
      // goes from {label, enabled=false} to {label}; it is listed here with its label, and
      // "enabled" goes to the removed keys, which returns it to the default.
      updated << bus::ItemProperties{id, entry.properties};
      QStringList gone;
      for (auto key = before->second.properties.keyBegin(); key != before->second.properties.keyEnd(); ++key) {
        if (!entry.properties.contains(*key)) gone << *key;
      }
      if (!gone.isEmpty()) removed << bus::ItemKeys{id, gone};
    }
    entries = std::move(now);
    // The table is replaced and the revision raised even when nobody is told, so a later
    // comparison starts from the present state.
    if (!tell || !shown) {
      if (layoutChanged) ++revision;
      return;
    }
    // Parent 0 asks the panel to read the tree again from the root. Changed properties need no
    // signal of their own then, since the layout carries them.
    if (layoutChanged) {
      ++revision;
      QDBusMessage signal = QDBusMessage::createSignal(kMenuPath, kMenuInterface, QStringLiteral("LayoutUpdated"));
      signal << revision << 0;
      (void)connection().send(signal);
    } else if (!updated.isEmpty() || !removed.isEmpty()) {
      QDBusMessage signal =
          QDBusMessage::createSignal(kMenuPath, kMenuInterface, QStringLiteral("ItemsPropertiesUpdated"));
      signal << QVariant::fromValue(updated) << QVariant::fromValue(removed);
      (void)connection().send(signal);
    }
  }

  QMenu* submenuOf(int id) {
    // Null for an unknown id, for a deleted entry and for one without a submenu.
    if (id == 0) return &menu;
    const auto found = actions.find(id);
    return found != actions.end() && !found->second.isNull() ? found->second->menu<QMenu*>() : nullptr;
  }

  // The panel is about to show entry `id`'s submenu: it is refreshed first. Whether the panel must read it again.
  bool aboutToShow(int id) {
    QMenu* submenu = submenuOf(id);
    if (submenu == nullptr) return false;
    // Taken before the signal, because a slot may change the menu and call menuChanged, which
    // takes a snapshot of its own. The last snapshot would then find nothing new, yet a revision
    // gone from 5 to 6 still yields true. A change of properties alone yields false; the panel
    // learns of it through the signal.
    const uint before = revision;
    Q_EMIT submenu->aboutToShow();
    snapshot(true);
    return revision != before;
  }

  // Returns false only for an id that is not known, which the caller reports as an error. "opened"
  // is accepted whatever the id, and event names other than "clicked" are accepted without effect.
  bool event(int id, const QString& name) {
    if (name == QLatin1String("opened")) {
      (void)aboutToShow(id);
      return true;
    }
    const auto found = actions.find(id);
    if (found == actions.end() || found->second.isNull()) return false;
    if (name == QLatin1String("clicked")) {
      // Run once the click is answered: an entry that opens a modal dialog would otherwise keep the panel's call
      // waiting until the dialog closed.
      QMetaObject::invokeMethod(
          &context,
          [this, action = found->second] {
            // Checked when the click is run, not when it arrives: in between the entry may have
            // been deleted or disabled. An entry with a submenu is opened, not triggered.
            if (action.isNull() || !action->isEnabled() || action->menu<QMenu*>() != nullptr) return;
            action->trigger();
            snapshot(true);
          },
          Qt::QueuedConnection);
    }
    return true;
  }

  // Builds the answer from the table. The id must be in it: handleMenu checks the parent, and
  // collect puts every child it lists into the same table.
  bus::Layout layoutOf(int id, int depth, const QStringList& names) const {
    bus::Layout layout;
    layout.id = id;
    const Entry& entry = entries.at(id);
    layout.properties = only(entry.properties, names);
    // A depth of 0 stops here, 1 adds the direct children, and a negative depth is passed on as -1
    // and takes the whole tree. Asked with 1, the children are built with 0 and so have empty
    // lists even where they own a submenu.
    if (depth != 0) {
      for (const int child : entry.children) layout.children.push_back(layoutOf(child, depth < 0 ? -1 : depth - 1, names));
    }
    return layout;
  }

  static void reply(const QDBusConnection& on, const QDBusMessage& message, const QVariantList& values = {}) {
    QDBusConnection(on).send(message.createReply(values));
  }
  static void refuse(const QDBusConnection& on, const QDBusMessage& message, const QString& why) {
    QDBusConnection(on).send(message.createErrorReply(QDBusError::InvalidArgs, why));
  }

  QVariantMap menuProperties() const {
    // The explicit uint matters: the interface declares "u", and a plain 3 would be sent as "i".
    return {{QStringLiteral("Version"), QVariant::fromValue(uint{3})},
            {QStringLiteral("TextDirection"),
             QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr")},
            {QStringLiteral("Status"), QStringLiteral("normal")},
            {QStringLiteral("IconThemePath"), QStringList()}};
  }

  QVariantMap itemProperties() const {
    const bus::ToolTip tip{QString(), {}, toolTip, QString()};
    // IconName is empty, which leaves the panel to draw IconPixmap. ItemIsMenu says that the item
    // offers only its menu, found at the path under Menu.
    return {{QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), QStringLiteral("roridud")},
            {QStringLiteral("Title"), QStringLiteral("Roridud")},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconName"), QString()},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(pixmaps)},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(bus::Pixmaps())},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(bus::Pixmaps())},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"), QVariant::fromValue(tip)},
            {QStringLiteral("IconThemePath"), QString()},
            {QStringLiteral("ItemIsMenu"), true},
            {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))}};
  }

  // org.freedesktop.DBus.Properties of an object whose one interface is `interface` with `properties`.
  static bool answerProperties(const QDBusConnection& on, const QDBusMessage& message, const QString& interface,
                               const QVariantMap& properties) {
    // False means that the call belongs to another interface and is still unanswered. True means
    // that an answer has gone out, be it a refusal, so the caller must not reply again.
    if (message.interface() != kPropertiesInterface) return false;
    const QVariantList arguments = message.arguments();
    const QString asked = arguments.value(0).toString();
    if (message.member() == QLatin1String("GetAll")) {
      // For an interface the object does not have, GetAll answers with an empty map, while Get is
      // refused.
      reply(on, message, {asked == interface ? properties : QVariantMap()});
    } else if (message.member() == QLatin1String("Get") && asked == interface &&
               properties.contains(arguments.value(1).toString())) {
      // Get returns a variant, so the value is wrapped; a bare value would be sent with its own
      // signature instead of "v".
      reply(on, message, {QVariant::fromValue(QDBusVariant(properties.value(arguments.value(1).toString())))});
    } else {
      refuse(on, message, QStringLiteral("no such property"));
    }
    return true;
  }

  void handleItem(const QDBusMessage& message, const QDBusConnection& on) {
    if (answerProperties(on, message, kItemInterface, itemProperties())) return;
    const QString member = message.member();
    if (member == QLatin1String("ContextMenu") || member == QLatin1String("Activate")) {
      const QVariantList arguments = message.arguments();
      // Answered first, so the panel's call does not wait for the menu to be prepared and shown.
      reply(on, message);
      menu.popup(QPoint(arguments.value(0).toInt(), arguments.value(1).toInt()));
      return;
    }
    // Scroll, SecondaryActivate and any other member get an empty answer and have no effect.
    reply(on, message);
  }

  void handleMenu(const QDBusMessage& message, const QDBusConnection& on) {
    if (answerProperties(on, message, kMenuInterface, menuProperties())) return;
    const QVariantList arguments = message.arguments();
    const QString member = message.member();
    if (member == QLatin1String("GetLayout")) {
      const int parent = arguments.value(0).toInt();
      // The root is in the table from the constructor on, so a request for id 0 is not refused.
      if (!entries.contains(parent)) return refuse(on, message, QStringLiteral("unknown id"));
      reply(on, message,
            {QVariant::fromValue(revision),
             QVariant::fromValue(layoutOf(parent, arguments.value(1).toInt(), qdbus_cast<QStringList>(arguments.value(2))))});
    } else if (member == QLatin1String("GetGroupProperties")) {
      const auto asked = qdbus_cast<QList<int>>(arguments.value(0));
      const auto names = qdbus_cast<QStringList>(arguments.value(1));
      QList<bus::ItemProperties> found;
      for (const auto& [id, entry] : entries) {
        // An empty list of ids asks for all entries. Ids that are not in the table are missing
        // from the answer rather than failing the call.
        if (asked.isEmpty() || asked.contains(id)) found << bus::ItemProperties{id, only(entry.properties, names)};
      }
      reply(on, message, {QVariant::fromValue(found)});
    } else if (member == QLatin1String("GetProperty")) {
      const auto entry = entries.find(arguments.value(0).toInt());
      const QString name = arguments.value(1).toString();
      if (entry == entries.end() || !entry->second.properties.contains(name)) {
        return refuse(on, message, QStringLiteral("unknown id or property"));
      }
      reply(on, message, {QVariant::fromValue(QDBusVariant(entry->second.properties.value(name)))});
    } else if (member == QLatin1String("Event")) {
      if (!event(arguments.value(0).toInt(), arguments.value(1).toString())) {
        return refuse(on, message, QStringLiteral("unknown id"));
      }
      reply(on, message);
    } else if (member == QLatin1String("EventGroup")) {
      QList<int> unknown;
      for (const bus::Event& one : qdbus_cast<QList<bus::Event>>(arguments.value(0))) {
        // One unknown id does not stop the rest of the group; it is returned in the list of
        // errors.
        if (!event(one.id, one.name)) unknown << one.id;
      }
      reply(on, message, {QVariant::fromValue(unknown)});
    } else if (member == QLatin1String("AboutToShow")) {
      reply(on, message, {aboutToShow(arguments.value(0).toInt())});
    } else if (member == QLatin1String("AboutToShowGroup")) {
      QList<int> updates;
      QList<int> unknown;
      for (const int id : qdbus_cast<QList<int>>(arguments.value(0))) {
        // The group call can name the ids it could not serve, so an entry without a submenu is
        // listed as an error here, where the single AboutToShow answers false.
        if (submenuOf(id) == nullptr) {
          unknown << id;
        } else if (aboutToShow(id)) {
          updates << id;
        }
      }
      reply(on, message, {QVariant::fromValue(updates), QVariant::fromValue(unknown)});
    } else {
      QDBusConnection(on).send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
  }
};

StatusNotifierExport::StatusNotifierExport(QMenu& menu, const QIcon& icon, std::function<void(bool)> watched)
    : impl_(std::make_unique<Impl>(menu, icon, std::move(watched))) {
  // Fills the table, root included, before anything can ask for it; nothing is shown yet, so there
  // is nobody to tell.
  impl_->snapshot(false);
}

StatusNotifierExport::~StatusNotifierExport() {
  // Without a successful show there are no objects on the bus and no name to give back.
  if (!impl_->shown) return;
  QDBusConnection bus = Impl::connection();
  // Both paths are taken off before Impl goes, since the handlers behind them refer to it.
  bus.unregisterObject(kItemPath);
  bus.unregisterObject(kMenuPath);
  // Sent, never waited for: the bus frees the name anyway when the connection closes.
  QDBusMessage release = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
  release << impl_->serviceName;
  release.setAutoStartService(false);
  (void)bus.send(release);
}

void StatusNotifierExport::show() {
  Impl& self = *impl_;
  // A second call does nothing after a success. After a failure `shown` is still false, so show
  // can be tried again.
  if (self.shown) return;
  QDBusConnection bus = Impl::connection();
  if (!bus.isConnected()) return;
  self.item = std::make_unique<BusObject>(QString::fromLatin1(kItemIntrospection),
                                          [&self](const QDBusMessage& message, const QDBusConnection& on) {
                                            self.handleItem(message, on);
                                          });
  self.menuObject = std::make_unique<BusObject>(QString::fromLatin1(kMenuIntrospection),
                                                [&self](const QDBusMessage& message, const QDBusConnection& on) {
                                                  self.handleMenu(message, on);
                                                });
  // Both objects or neither: if the second path cannot be registered, the first is taken back
  // before its object is deleted.
  if (!bus.registerVirtualObject(kItemPath, self.item.get()) ||
      !bus.registerVirtualObject(kMenuPath, self.menuObject.get())) {
    bus.unregisterObject(kItemPath);
    self.item.reset();
    self.menuObject.reset();
    return;
  }
  self.shown = true;
  // The menu may have changed since the last snapshot, so the table is brought up to date before
  // the item is announced. No signal is needed, as no panel has read the old one.
  self.snapshot(false);
  // The process id keeps the name apart from other programs' items: process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1.
  self.serviceName = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
  QDBusMessage request = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
  request << self.serviceName << uint{4};  // DBUS_NAME_FLAG_DO_NOT_QUEUE
  // The registration follows the name's request at once, not its answer: the bus takes a connection's calls in
  // order, so the name is ours before the watcher hears of it, and the icon never waits for a loop that is busy
  // composing the rest of the program.
  self.call(request, [&self](const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) return;
    // A panel that starts (or starts again) later is told of the item too.
    self.watcherWatch = new QDBusServiceWatcher(kWatcherService, Impl::connection(),
                                                QDBusServiceWatcher::WatchForRegistration, &self.context);
    QObject::connect(self.watcherWatch, &QDBusServiceWatcher::serviceRegistered, &self.context,
                     [&self](const QString&) { self.registerWithWatcher(); });
  });
  self.registerWithWatcher();
}

// To be called after a change to the menu that the panel should see; calling it with nothing
// changed sends no signal.
void StatusNotifierExport::menuChanged() { impl_->snapshot(true); }

void StatusNotifierExport::setToolTip(const QString& text) {
  Impl& self = *impl_;
  if (self.toolTip == text) return;
  // Stored before the signal, which carries no text: the panel answers it by reading the ToolTip
  // property, and itemProperties takes the text from here. Before show the text is just kept for
  // that first read.
  self.toolTip = text;
  if (!self.shown) return;
  (void)Impl::connection().send(QDBusMessage::createSignal(kItemPath, kItemInterface, QStringLiteral("NewToolTip")));
}

}  // namespace roridud
