// The observer campaign's text fixture application: the program a QA runner starts as its own child, beside the
// program under test, to hold the text targets of the fixture-owned journeys and to say, in its ready file, which
// process holds each journey's target.
//
//   text-fixture --binding PATH --schedule-start-ns N [--target SCENARIO=PID]...
//
// PATH is the text fixture binding the runner wrote (read whole, at most 262,144 bytes); N the schedule start on
// CLOCK_MONOTONIC, in nanoseconds, as the program under test counts it; each --target names the process of an
// application that holds the target of a journey that is not the fixture's own (mousepad, chromium). The fixture
// writes its ready file into the binding's runtime directory (mode 0600, replaced atomically) once its window is
// shown, then "ready" on standard error. Its window offers one field per fixture-owned journey: a button that takes
// the focus but holds no text ("unsupported-target"), a password field ("secure-target"), a line ("focus-drift")
// and a text area ("clipboard-user-race"), and a spare line a drift moves the focus to. When a fixture-owned
// journey's window opens, the fixture raises its own window and focuses that journey's field, and writes
// "focused SCENARIO". SIGUSR1 moves the focus to the spare line ("drifted"), as a user clicking elsewhere would;
// SIGUSR2 puts a text of the user's on the clipboard ("clipboard"). The fixture ends with its runner.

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
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t driftRequested = 0;
void requestDrift(int) { driftRequested = 1; }
volatile std::sig_atomic_t clipboardRequested = 0;
void requestClipboard(int) { clipboardRequested = 1; }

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
  const QStringList arguments = QApplication::arguments();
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

  // Each fixture-owned journey's field gets the focus when its window opens (or at once when it is open already).
  const auto focus = [&window, &fields](const QString& id) {
    QWidget* field = fields.value(id);
    window.raise();
    window.activateWindow();
    field->setFocus(Qt::OtherFocusReason);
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
    const qint64 delay = start > now ? static_cast<qint64>((start - now) / 1'000'000ULL) : 0;
    QTimer::singleShot(static_cast<int>(std::min<qint64>(delay, INT32_MAX)), &window, [focus, id] { focus(id); });
  }

  std::signal(SIGUSR1, requestDrift);
  std::signal(SIGUSR2, requestClipboard);
  QTimer userActions;
  QObject::connect(&userActions, &QTimer::timeout, &window, [spare] {
    if (driftRequested != 0) {
      driftRequested = 0;
      spare->setFocus(Qt::MouseFocusReason);
      say(QStringLiteral("drifted"));
    }
    if (clipboardRequested != 0) {
      clipboardRequested = 0;
      QApplication::clipboard()->setText(QStringLiteral("copied by the user"));
      say(QStringLiteral("clipboard"));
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
