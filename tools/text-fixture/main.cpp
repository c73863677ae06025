// The observer campaign's text fixture application: the program a QA runner starts as its own child, beside the
// program under test, to hold the text targets of the fixture-owned journeys and to say, in its ready file, which
// process holds each journey's target.
//
//   text-fixture --binding PATH --schedule-start-ns N [--target SCENARIO=PID]... [--drift-on-probe]
//
// PATH is the text fixture binding the runner wrote (read whole, at most 262,144 bytes); N the schedule start on
// CLOCK_MONOTONIC, in nanoseconds, as the program under test counts it; each --target names the process of an
// application that holds the target of a journey that is not the fixture's own (mousepad, chromium). The fixture
// writes its ready file into the binding's runtime directory (mode 0600, replaced atomically) once its window is
// shown, then "ready" on standard error. Its window offers one field per fixture-owned journey: a button that takes
// the focus but holds no text ("unsupported-target"), a password field ("secure-target"), a line ("focus-drift")
// and a text area ("clipboard-user-race"), and a spare line a drift moves the focus to. Before a fixture-owned
// journey's window opens (at once, or when the windows of the journeys that start before it have closed), the
// fixture raises its own window and focuses that journey's field, and writes "focused SCENARIO". With the race
// field, it also puts a text of the user's on the clipboard, and the first time another client fetches that text
// (the program's snapshot of the clipboard as its paste begins) the user copies again ("clipboard"), while the
// paste is under way. SIGUSR1 moves the focus to the spare line ("drifted"), as a user clicking elsewhere would.
// With --drift-on-probe, the focus moves to the spare line by itself at the first opening of the ready file from half a
// second before the "focus-drift" window on: the program under test reads it as it prepares that journey's write, after
// it observed the focused field and before it writes, which is the moment a user's click elsewhere proves the write
// refused. The fixture ends with its runner.

#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QMap>
#include <QMimeData>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t driftRequested = 0;
void requestDrift(int) { driftRequested = 1; }

[[noreturn]] void fail(const char* reason) {
  std::fprintf(stderr, "text-fixture: %s\n", reason);
  std::exit(2);
}

void say(const QString& line) {
  std::fprintf(stderr, "%s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

bool fixtureOwned(const QString& scenario) {
  return scenario == QLatin1String("unsupported-target") || scenario == QLatin1String("secure-target") ||
         scenario == QLatin1String("focus-drift") || scenario == QLatin1String("clipboard-user-race");
}

// What the user copied before the race journey's paste: its first fetch by another client, the paste's snapshot
// of the clipboard, has the user copy again as soon as that fetch is served.
class CopiedBeforeThePaste final : public QMimeData {
 public:
  CopiedBeforeThePaste() { setText(QStringLiteral("copied by the user before")); }

 protected:
  QVariant retrieveData(const QString& type, QMetaType preferred) const override {
    if (!fetched_) {
      fetched_ = true;
      QTimer::singleShot(0, QApplication::instance(), [] {
        QApplication::clipboard()->setText(QStringLiteral("copied by the user"));
        say(QStringLiteral("clipboard"));
      });
    }
    return QMimeData::retrieveData(type, preferred);
  }

 private:
  mutable bool fetched_ = false;
};

// Written beside the ready file and renamed over it, so that a reader never meets half a file.
void writeReadyFile(const QString& directory, const QString& name, const QByteArray& document) {
  const QByteArray temporary = (directory + QLatin1String("/.") + name + QLatin1String(".tmp")).toLocal8Bit();
  const QByteArray target = (directory + QLatin1Char('/') + name).toLocal8Bit();
  ::unlink(temporary.constData());
  const int file = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) fail("cannot create the ready file");
  if (::fchmod(file, 0600) != 0 ||
      ::write(file, document.constData(), static_cast<size_t>(document.size())) != document.size() ||
      ::fsync(file) != 0 || ::close(file) != 0 || ::rename(temporary.constData(), target.constData()) != 0) {
    fail("cannot write the ready file");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The runner's child for its whole life: when the runner ends, so does the fixture.
  const pid_t runner = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != runner) return 2;

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("roridud-text-fixture"));
  QString bindingPath;
  QString scheduleStart;
  QMap<QString, qint64> targets;
  QStringList arguments = QApplication::arguments();
  const bool driftOnProbe = arguments.removeAll(QStringLiteral("--drift-on-probe")) > 0;
  for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
    if (arguments[i] == QLatin1String("--binding")) {
      bindingPath = arguments[i + 1];
    } else if (arguments[i] == QLatin1String("--schedule-start-ns")) {
      scheduleStart = arguments[i + 1];
    } else if (arguments[i] == QLatin1String("--target")) {
      const qsizetype equals = arguments[i + 1].indexOf(QLatin1Char('='));
      bool number = false;
      const qint64 pid = arguments[i + 1].mid(equals + 1).toLongLong(&number);
      if (equals <= 0 || !number) fail("a --target is SCENARIO=PID");
      targets.insert(arguments[i + 1].left(equals), pid);
    } else {
      fail("unknown argument");
    }
  }
  bool startNumber = false;
  const std::uint64_t scheduleStartNanoseconds = scheduleStart.toULongLong(&startNumber);
  if (bindingPath.isEmpty() || !startNumber) fail("--binding and --schedule-start-ns are required");

  QFile bindingFile(bindingPath);
  if (!bindingFile.open(QIODevice::ReadOnly)) fail("cannot read the binding");
  const QByteArray bindingBytes = bindingFile.read(262'145);
  if (bindingBytes.size() > 262'144) fail("the binding is too large");
  const QJsonObject binding = QJsonDocument::fromJson(bindingBytes).object();
  const QJsonArray scenarios = binding.value(QLatin1String("scenarios")).toArray();
  if (binding.isEmpty() || scenarios.isEmpty()) fail("the binding is not a text fixture binding");

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Roridud text fixture"));
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  auto* central = new QWidget(&window);
  auto* layout = new QVBoxLayout(central);
  auto* unsupported = new QPushButton(QStringLiteral("Not a text field"), central);
  unsupported->setAccessibleName(QStringLiteral("unsupported-target"));
  auto* secure = new QLineEdit(central);
  secure->setAccessibleName(QStringLiteral("secure-target"));
  secure->setEchoMode(QLineEdit::Password);
  auto* drift = new QLineEdit(central);
  drift->setAccessibleName(QStringLiteral("focus-drift"));
  auto* race = new QTextEdit(central);
  race->setAccessibleName(QStringLiteral("clipboard-user-race"));
  auto* spare = new QLineEdit(central);
  spare->setAccessibleName(QStringLiteral("drift-destination"));
  for (QWidget* field : {static_cast<QWidget*>(unsupported), static_cast<QWidget*>(secure),
                         static_cast<QWidget*>(drift), static_cast<QWidget*>(race), static_cast<QWidget*>(spare)}) {
    layout->addWidget(field);
  }
  window.setCentralWidget(central);
  const QMap<QString, QWidget*> fields{{QStringLiteral("unsupported-target"), unsupported},
                                       {QStringLiteral("secure-target"), secure},
                                       {QStringLiteral("focus-drift"), drift},
                                       {QStringLiteral("clipboard-user-race"), race}};

  const qint64 fixturePID = ::getpid();
  QJsonArray readyScenarios;
  for (const QJsonValue& value : scenarios) {
    const QJsonObject scenario = value.toObject();
    const QString id = scenario.value(QLatin1String("scenario_id")).toString();
    qint64 target = fixturePID;
    if (!fixtureOwned(id)) {
      if (!targets.contains(id)) fail("a journey of another application needs its --target");
      target = targets.value(id);
    }
    readyScenarios.append(QJsonObject{
        {QStringLiteral("scenario_id"), id},
        {QStringLiteral("target_pid"), target},
        {QStringLiteral("expected_bundle_id_sha256"), scenario.value(QLatin1String("expected_bundle_id_sha256"))},
    });
  }
  const QJsonObject ready{
      {QStringLiteral("schema_version"), 1},
      {QStringLiteral("kind"), QStringLiteral("roridud.observer-v2.text-fixture-ready")},
      {QStringLiteral("content_free"), true},
      {QStringLiteral("campaign_id"), binding.value(QLatin1String("campaign_id"))},
      {QStringLiteral("nonce"), binding.value(QLatin1String("nonce"))},
      {QStringLiteral("scenario_plan_sha256"), binding.value(QLatin1String("scenario_plan_sha256"))},
      {QStringLiteral("binding_sha256"),
       QString::fromLatin1(QCryptographicHash::hash(bindingBytes, QCryptographicHash::Sha256).toHex())},
      {QStringLiteral("fixture_pid"), fixturePID},
      {QStringLiteral("schedule_start_monotonic_ns"), QString::number(scheduleStartNanoseconds)},
      {QStringLiteral("scenarios"), readyScenarios},
  };

  const QString readyPath = binding.value(QLatin1String("runtime_directory")).toString() + QLatin1Char('/') +
                            binding.value(QLatin1String("ready_file")).toString();
  // The spare line takes the focus at the first opening of the ready file from now on.
  const auto driftAtNextProbe = [&window, spare, readyPath] {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, readyPath.toLocal8Bit().constData(), IN_OPEN) < 0) {
      fail("cannot watch the ready file");
    }
    auto* opened = new QSocketNotifier(watch, QSocketNotifier::Read, &window);
    QObject::connect(opened, &QSocketNotifier::activated, &window, [opened, watch, spare] {
      opened->setEnabled(false);
      opened->deleteLater();
      ::close(watch);
      spare->setFocus(Qt::MouseFocusReason);
      say(QStringLiteral("drifted"));
    });
  };
  // Each fixture-owned journey's field gets the focus when its window opens (or at once when it is open already).
  const auto focus = [&window, &fields](const QString& id) {
    QWidget* field = fields.value(id);
    window.raise();
    window.activateWindow();
    field->setFocus(Qt::OtherFocusReason);
    if (id == QLatin1String("clipboard-user-race")) QApplication::clipboard()->setMimeData(new CopiedBeforeThePaste);
    QTimer* confirm = new QTimer(&window);
    QObject::connect(confirm, &QTimer::timeout, confirm, [confirm, field, id] {
      if (QApplication::focusWidget() != field || !field->window()->isActiveWindow()) return;
      say(QStringLiteral("focused ") + id);
      confirm->deleteLater();
    });
    confirm->start(20);
  };
  const std::uint64_t now = monotonicNanoseconds();
  for (const QJsonValue& value : scenarios) {
    const QJsonObject scenario = value.toObject();
    const QString id = scenario.value(QLatin1String("scenario_id")).toString();
    if (!fixtureOwned(id)) continue;
    const std::uint64_t start =
        scheduleStartNanoseconds + static_cast<std::uint64_t>(scenario.value(QLatin1String("start_offset_ms")).toInteger()) * 1'000'000ULL;
    const std::uint64_t end =
        scheduleStartNanoseconds + static_cast<std::uint64_t>(scenario.value(QLatin1String("end_offset_ms")).toInteger()) * 1'000'000ULL;
    if (end <= now) continue;
    // Ahead of the window, so that the program finds the field focused when the window opens: once every journey
    // that starts earlier has closed (at once when none does).
    std::uint64_t focusAt = 0;
    for (const QJsonValue& other : scenarios) {
      const std::int64_t otherStart = other.toObject().value(QLatin1String("start_offset_ms")).toInteger();
      const std::int64_t otherEnd = other.toObject().value(QLatin1String("end_offset_ms")).toInteger();
      if (otherStart < scenario.value(QLatin1String("start_offset_ms")).toInteger()) {
        focusAt = std::max<std::uint64_t>(focusAt, scheduleStartNanoseconds + static_cast<std::uint64_t>(otherEnd) * 1'000'000ULL);
      }
    }
    focusAt = std::min<std::uint64_t>(focusAt, start);
    const qint64 delay = focusAt > now ? static_cast<qint64>((focusAt - now) / 1'000'000ULL) : 0;
    QTimer::singleShot(static_cast<int>(std::min<qint64>(delay, INT32_MAX)), &window, [focus, id] { focus(id); });
    if (driftOnProbe && id == QLatin1String("focus-drift")) {
      // Armed half a second before the window opens: after the runner's own reads of the ready file (it stops once
      // it has found it ready), and before the program's probe as the window opens.
      const std::uint64_t armAt = start > 500'000'000ULL ? start - 500'000'000ULL : 0;
      const qint64 opens = armAt > now ? static_cast<qint64>((armAt - now) / 1'000'000ULL) : 0;
      QTimer::singleShot(static_cast<int>(std::min<qint64>(opens, INT32_MAX)), &window, driftAtNextProbe);
    }
  }

  std::signal(SIGUSR1, requestDrift);
  QTimer userActions;
  QObject::connect(&userActions, &QTimer::timeout, &window, [spare] {
    if (driftRequested != 0) {
      driftRequested = 0;
      spare->setFocus(Qt::MouseFocusReason);
      say(QStringLiteral("drifted"));
    }
  });
  userActions.start(20);

  window.show();
  QTimer::singleShot(0, &window, [&] {
    writeReadyFile(binding.value(QLatin1String("runtime_directory")).toString(),
                   binding.value(QLatin1String("ready_file")).toString(),
                   QJsonDocument(ready).toJson(QJsonDocument::Compact));
    say(QStringLiteral("ready"));
  });
  return QApplication::exec();
}
