// The privacy pill's real window on a private desktop (Xvfb, openbox and the AT-SPI bus) beside a processor hog on
// every core: it appears on every workspace above the others without taking the keyboard from the user's window, a
// screen reader hears its state by name, and its button and the Alt+Super+period chord stop each presentation once.

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bounded/pill/BoundedSessionPrivacyPillController.hpp"
#include "bounded/pill/BoundedSessionPrivacyPillLayout.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/AtspiTreeReader.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/ProcessBudget.hpp"
#include "support/QtDesktopProbe.hpp"
#include "support/SharedUntilTheLastTest.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace BoundedSessionArbiter;
using Source = BoundedSessionPrivacyPillStopRequest::Source;

constexpr std::uint32_t altKey = testing::kAltKeysym;
constexpr std::uint32_t superKey = testing::kSuperKeysym;
constexpr std::uint32_t shiftKey = testing::kShiftKeysym;
constexpr std::uint32_t controlKey = testing::kControlKeysym;
constexpr std::uint32_t capsLockKey = testing::kCapsLockKeysym;
constexpr std::uint32_t periodKey = testing::kPeriodKeysym;

// The reader of the accessibility bus: this test binary run again (support/AtspiTreeReader.hpp).
constexpr const char* kAccessibleTreeReaderPid = "RORIDUD_PILL_ATSPI_PID";
const int kAccessibleTreeReader = testing::readAccessibleTreeIfAsked(kAccessibleTreeReaderPid);

// The private desktop every test of this file shares: one X server, one window manager and the AT-SPI bus, one Qt
// application.
struct Desktop {
  testing::AccessibilitySession session;
  const testing::XvfbDisplay& server = session.xvfb();
  std::unique_ptr<testing::CpuHog> hog;
  std::unique_ptr<QApplication> application;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t userWindow = 0;
  bool ready = false;

  Desktop() {
    if (!session.error().empty()) return;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "tests_bounded_pill";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<QApplication>(argc, argv);
    c = xcb_connect(server.display().c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    userWindow = testing::makeFocusedUserWindow(c, XCB_EVENT_MASK_FOCUS_CHANGE);
    hog = std::make_unique<testing::CpuHog>();
    ready = hog->running();
  }
  ~Desktop() {
    application.reset();
    if (c != nullptr) xcb_disconnect(c);
  }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }
  std::vector<std::uint32_t> words(xcb_window_t window, const char* property, xcb_atom_t type) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(property), type, 0, 64), nullptr);
    std::vector<std::uint32_t> values;
    if (reply != nullptr) {
      const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
  }
  // A window's name and class, for a failure message.
  std::string describe(xcb_window_t window) {
    std::string text;
    for (const xcb_atom_t property : {static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME), static_cast<xcb_atom_t>(XCB_ATOM_WM_CLASS)}) {
      xcb_get_property_reply_t* reply =
          xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_STRING, 0, 64), nullptr);
      if (reply != nullptr) {
        text.append(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        text += " | ";
      }
      std::free(reply);
    }
    return text + "pill " + std::to_string(pillWindow);
  }
  xcb_window_t pillWindow = 0;
  xcb_window_t focus() { return testing::inputFocus(c); }
  std::optional<xcb_window_t> activeWindow() {
    const auto value = words(root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    if (value.empty()) return std::nullopt;
    return value[0];
  }
  bool viewable(xcb_window_t window) { return testing::isViewable(c, window); }


  template <class Condition>
  bool waitUntil(Condition condition) {
    return testing::waitWhileQtRuns(condition);
  }
  void settle() { testing::settleQt(c); }
  // Every name and description this process has on the accessibility bus, one a line.
  std::vector<std::string> accessibleTexts() {
    const std::optional<std::vector<std::string>> lines = testing::accessibleTreeOfThisProcess(
        kAccessibleTreeReaderPid, [this](const std::function<bool()>& done) { return waitUntil(done); });
    EXPECT_TRUE(lines.has_value()) << "the reader of the accessibility bus did not end";
    return lines.value_or(std::vector<std::string>{});
  }
  void chord(std::initializer_list<std::uint32_t> modifiers) {
    testing::pressChord(server.display().c_str(), modifiers, periodKey);
  }
  void toggleCapsLock() {
    testing::sendKeyEvents(server.display().c_str(), capsLockKey, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
  }
};

// Ended (and Qt's application with it) after the last test, so that Qt lets go of its font caches before the
// leak check.
[[maybe_unused]] ::testing::Environment* const desktopEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SharedUntilTheLastTest<Desktop>);

Desktop& desktop() { return testing::SharedUntilTheLastTest<Desktop>::get(); }

PrivacyPillProjection projection(const char* session, SessionKind kind = SessionKind::conversation,
                                 PrivacyPillStatus status = PrivacyPillStatus::listening, bool stopVisible = true) {
  return {SessionID{session}, kind, status, true, kind == SessionKind::recording, false, false, stopVisible};
}

class PillDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().ready) RORIDUD_SKIP_UNLESS_STARTED("Xvfb, openbox, the AT-SPI bus or the processor hog did not start");
    pill = std::make_unique<BoundedSessionPrivacyPillController>();
    pill->onStop = [this](const BoundedSessionPrivacyPillStopRequest& request) { stops.push_back(request); };
  }
  void TearDown() override { pill.reset(); }

  void show(const PrivacyPillProjection& shown, ResponseMode mode = ResponseMode::automatic) {
    pill->apply(shown, mode);
    ASSERT_TRUE(desktop().waitUntil([&] { return desktop().viewable(pill->panel()->winId()); }));
    desktop().pillWindow = pill->panel()->winId();
  }
  // The centre of the stop button on the screen, from where the X server has the pill's window now (the window
  // manager may still be placing it while Qt's geometry says otherwise).
  QPoint stopButtonCentre() {
    Desktop& d = desktop();
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
        d.c, xcb_translate_coordinates(d.c, pill->panel()->winId(), d.root, 0, 0), nullptr);
    QPoint origin = at ? QPoint(at->dst_x, at->dst_y) : pill->panel()->geometry().topLeft();
    std::free(at);
    return origin + stopButton()->geometry().center();
  }
  QPushButton* stopButton() {
    return pill->panel()->findChild<QPushButton*>("roridud.bounded-session-privacy-pill.stop");
  }
  void save(const QString& name) {
    QDir().mkpath(RORIDUD_PILL_SCREENSHOTS);
    pill->panel()->grab().save(QString(RORIDUD_PILL_SCREENSHOTS) + "/" + name + "-pill.png");
    QApplication::primaryScreen()->grabWindow(0).save(QString(RORIDUD_PILL_SCREENSHOTS) + "/" + name + "-screen.png");
  }

  std::unique_ptr<BoundedSessionPrivacyPillController> pill;
  std::vector<BoundedSessionPrivacyPillStopRequest> stops;
};

TEST_F(PillDesktopTest, ItAppearsOnEveryWorkspaceAboveTheOthersWithoutTakingTheKeyboard) {
  Desktop& d = desktop();
  show(projection("c1"));
  const xcb_window_t window = pill->panel()->winId();
  // Above the others; on every workspace, which openbox writes as the desktop 0xFFFFFFFF rather than as the
  // sticky state the window asked for.
  EXPECT_TRUE(d.waitUntil([&] {
    const auto states = d.words(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::find(states.begin(), states.end(), d.atom("_NET_WM_STATE_ABOVE")) != states.end() &&
           d.words(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == std::vector<std::uint32_t>{0xFFFFFFFF};
  }));
  EXPECT_EQ(d.words(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<std::uint32_t>{0xFFFFFFFF});
  d.settle();
  EXPECT_EQ(d.focus(), d.userWindow) << d.describe(d.focus());
  EXPECT_EQ(d.activeWindow(), d.userWindow);
  // Near the bottom, centred.
  const QRect frame = pill->panel()->geometry();
  const QRect screen = QApplication::primaryScreen()->availableGeometry();
  // As wide as its measured content, the design's size at least.
  const auto shown = projection("c1");
  EXPECT_EQ(frame.size(), privacy_pill::layOut(privacy_pill::renderSnapshot(shown, ResponseMode::automatic, false),
                                               privacy_pill::factDescriptors(shown, ResponseMode::automatic),
                                               *pill->panel())
                              .size.toSize());
  EXPECT_GE(frame.width(), 620);
  EXPECT_GE(frame.height(), 50);
  EXPECT_EQ(frame.bottom() + 1, screen.bottom() + 1 - 88);
  EXPECT_EQ(frame.center().x(), screen.center().x());
  EXPECT_TRUE(d.waitUntil([&] { return pill->chordGrabbed(); }));
  save("conversation");

  // Another workspace: the pill is still shown there.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = d.root;
  message.type = d.atom("_NET_CURRENT_DESKTOP");
  message.data.data32[0] = 1;
  xcb_send_event(d.c, 0, d.root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(d.c);
  ASSERT_TRUE(d.waitUntil([&] { return d.words(d.root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL) ==
                                       std::vector<std::uint32_t>{1}; }));
  d.settle();
  EXPECT_TRUE(d.viewable(window));
  message.data.data32[0] = 0;
  xcb_send_event(d.c, 0, d.root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(d.c);
  ASSERT_TRUE(d.waitUntil([&] { return d.focus() == d.userWindow; }));

  pill->dismiss();
  EXPECT_TRUE(d.waitUntil([&] { return !d.viewable(window); }));
  EXPECT_FALSE(pill->chordGrabbed());
}

// Qt's points are 1.33 of the design's lengths at 96 dots per inch, and twice that at 192: laid out from the
// texts' measured widths, every chip shows its whole title left of the stop button, in the pill's height, for
// the widest sessions (every fact of a recording, a conversation in fully silent mode).
TEST_F(PillDesktopTest, EveryChipsTextIsWholeAtNinetySixAndAHundredNinetyTwoDotsPerInch) {
  auto recording = projection("r1", SessionKind::recording, PrivacyPillStatus::checkpointing);
  recording.gatewaySegmentSTTAuthorized = true;
  const std::vector<std::pair<PrivacyPillProjection, ResponseMode>> sessions{
      {recording, ResponseMode::fullySilent}, {projection("c1"), ResponseMode::fullySilent}};
  for (const int dotsPerInch : {96, 192}) {
    QImage device(1, 1, QImage::Format_ARGB32);
    device.setDotsPerMeterX(static_cast<int>(std::lround(dotsPerInch / 0.0254)));
    device.setDotsPerMeterY(static_cast<int>(std::lround(dotsPerInch / 0.0254)));
    for (const auto& [session, mode] : sessions) {
      SCOPED_TRACE(::testing::Message() << dotsPerInch << " dpi, " << session.sessionID.rawValue);
      const auto facts = privacy_pill::factDescriptors(session, mode);
      const auto layout = privacy_pill::layOut(privacy_pill::renderSnapshot(session, mode, false), facts, device, 1416);
      ASSERT_EQ(layout.chips.size(), facts.size());
      const QFontMetricsF chip(privacy_pill::chipFont(), &device);
      for (std::size_t i = 0; i < facts.size(); ++i) {
        EXPECT_EQ(layout.chips[i].text.toStdString(), facts[i].title);
        EXPECT_GE(layout.chips[i].textRect.width(), chip.horizontalAdvance(QString::fromStdString(facts[i].title)));
        EXPECT_LE(layout.chips[i].rect.right(), layout.stopButton.left());
        EXPECT_LE(layout.chips[i].rect.bottom(), layout.size.height());
      }
      const QFontMetricsF status(privacy_pill::statusFont(), &device);
      EXPECT_GE(layout.statusRect.height(), status.height());
      EXPECT_LE(layout.kindRect.bottom(), layout.size.height());
      EXPECT_LE(layout.size.width(), 1416);
    }
  }
  // With less room than the chips need, the pill is as wide as allowed and the last chip is shortened.
  const auto facts = privacy_pill::factDescriptors(recording, ResponseMode::fullySilent);
  QImage device(1, 1, QImage::Format_ARGB32);
  const auto narrow = privacy_pill::layOut(privacy_pill::renderSnapshot(recording, ResponseMode::fullySilent, false),
                                           facts, device, 500);
  EXPECT_EQ(narrow.size.width(), 500);
  ASSERT_FALSE(narrow.chips.empty());
  EXPECT_LE(narrow.chips.back().rect.right(), narrow.stopButton.left());
}

TEST_F(PillDesktopTest, TheButtonStopsOncePerPresentationAndLeavesTheKeyboardAlone) {
  Desktop& d = desktop();
  show(projection("r1", SessionKind::recording, PrivacyPillStatus::recording), ResponseMode::fullySilent);
  save("recording");
  // Placed where it was asked to be, in the server's view too.
  ASSERT_TRUE(desktop().waitUntil([&] { return stopButtonCentre() == stopButton()->mapToGlobal(stopButton()->rect().center()); }));
  const QRect button(stopButtonCentre() - QPoint(1, 1), QSize(3, 3));
  const Uuid first = *pill->presentationID();
  ASSERT_TRUE(testing::clickAt(d.server.display().c_str(), button.center().x(), button.center().y()));
  ASSERT_TRUE(d.waitUntil([&] { return !stops.empty(); }));
  EXPECT_EQ(stops, (std::vector<BoundedSessionPrivacyPillStopRequest>{
                       {SessionID{"r1"}, SessionKind::recording, Source::visibleButton}}));
  EXPECT_EQ(pill->currentSnapshot()->statusTitle, "Ending");
  EXPECT_FALSE(stopButton()->isEnabled());
  EXPECT_EQ(stopButton()->text(), "Ending…");
  save("recording-stopped");

  // Neither a second click, nor the chord, nor a later projection of the same session stops it again.
  ASSERT_TRUE(testing::clickAt(d.server.display().c_str(), button.center().x(), button.center().y()));
  d.chord({altKey, superKey});
  pill->apply(projection("r1", SessionKind::recording, PrivacyPillStatus::checkpointing), ResponseMode::automatic);
  EXPECT_EQ(*pill->presentationID(), first);
  d.settle();
  EXPECT_EQ(stops.size(), 1u);
  EXPECT_EQ(d.focus(), d.userWindow) << d.describe(d.focus());
  EXPECT_EQ(d.activeWindow(), d.userWindow);

  // A new session is a new presentation with a stop of its own; a button of the earlier one does nothing.
  show(projection("r2", SessionKind::recording, PrivacyPillStatus::recording));
  EXPECT_NE(*pill->presentationID(), first);
  EXPECT_TRUE(stopButton()->isEnabled());
  pill->requestStop(Source::visibleButton, first);
  EXPECT_EQ(stops.size(), 1u);
  // The same session as another kind is another presentation too.
  show(projection("r2", SessionKind::conversation));
  ASSERT_TRUE(testing::clickAt(d.server.display().c_str(), button.center().x(), button.center().y()));
  ASSERT_TRUE(d.waitUntil([&] { return stops.size() == 2; }));
  EXPECT_EQ(stops[1].kind, SessionKind::conversation);
  EXPECT_EQ(d.focus(), d.userWindow) << d.describe(d.focus());
}

// The chord is grabbed on the grab's own thread: a presentation does not wait for the X server's answers (a dozen
// of them, over a second on a loaded display, while the session's microphone waits on the main thread), here from
// a server that answers nothing at all until it is let go on; the chord is held once it answers.
TEST_F(PillDesktopTest, APresentationDoesNotWaitForTheServerToGrantTheChord) {
  Desktop& d = desktop();
  BoundedSessionPrivacyPillController quiet([] { return std::optional(privacy_pill::Rect{0, 0, 1280, 800}); }, false,
                                            true);
  quiet.apply(projection("c7"), ResponseMode::automatic);
  ASSERT_TRUE(d.waitUntil([&] { return quiet.chordGrabbed(); }));
  quiet.dismiss();

  ASSERT_EQ(::kill(d.server.pid(), SIGSTOP), 0);
  std::atomic<bool> presented{false};
  std::atomic<bool> waitedForTheServer{false};
  // Lets the server go on once the presentation is done, or after a bound: a presentation that waits for it
  // cannot hang the test.
  std::thread release([&] {
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (!presented.load() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waitedForTheServer = !presented.load();
    ::kill(d.server.pid(), SIGCONT);
  });
  quiet.apply(projection("c8"), ResponseMode::automatic);
  const bool heldBeforeTheServerAnswered = quiet.chordGrabbed();
  presented = true;
  release.join();
  EXPECT_FALSE(waitedForTheServer) << "the presentation waited for the X server's answers";
  EXPECT_FALSE(heldBeforeTheServerAnswered);
  EXPECT_TRUE(d.waitUntil([&] { return quiet.chordGrabbed(); }));
  quiet.dismiss();
  EXPECT_FALSE(quiet.chordGrabbed());
}

TEST_F(PillDesktopTest, TheChordStopsWithAltAndSuperOnlyWhateverTheLocksAndOnlyOnce) {
  Desktop& d = desktop();
  show(projection("c2"));
  ASSERT_TRUE(d.waitUntil([&] { return pill->chordGrabbed(); }));
  // Shift or Control as well: not the chord.
  d.chord({altKey, superKey, shiftKey});
  d.chord({controlKey, altKey, superKey});
  d.settle();
  EXPECT_TRUE(stops.empty());
  EXPECT_EQ(d.focus(), d.userWindow) << d.describe(d.focus());

  // With Caps Lock on it is still the chord; it stops once.
  d.toggleCapsLock();
  d.chord({altKey, superKey});
  ASSERT_TRUE(d.waitUntil([&] { return !stops.empty(); }));
  d.toggleCapsLock();
  EXPECT_EQ(stops, (std::vector<BoundedSessionPrivacyPillStopRequest>{
                       {SessionID{"c2"}, SessionKind::conversation, Source::keyboardShortcut}}));
  d.chord({altKey, superKey});
  d.settle();
  EXPECT_EQ(stops.size(), 1u);

  // A held chord's repeats are not new presses: they do not stop the next presentation.
  show(projection("c3"));
  testing::sendKeyEvents(d.server.display().c_str(), altKey, {{XCB_KEY_PRESS}});
  testing::sendKeyEvents(d.server.display().c_str(), superKey, {{XCB_KEY_PRESS}});
  testing::XTestKey period(d.server.display().c_str(), periodKey);
  period.send({{XCB_KEY_PRESS}, {XCB_KEY_PRESS}, {XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
  testing::sendKeyEvents(d.server.display().c_str(), superKey, {{XCB_KEY_RELEASE}});
  testing::sendKeyEvents(d.server.display().c_str(), altKey, {{XCB_KEY_RELEASE}});
  ASSERT_TRUE(d.waitUntil([&] { return stops.size() == 2; }));
  show(projection("c4"));
  d.settle();
  EXPECT_EQ(stops.size(), 2u) << "a repeat stopped the next presentation";
}

// A recording's pause is no ending: while its segment is sealed and once it is paused the pill says so in its own
// words and takes the chord.
TEST_F(PillDesktopTest, APausingAndAPausedRecordingTakeTheStop) {
  Desktop& d = desktop();
  show(projection("r8", SessionKind::recording, PrivacyPillStatus::recording));
  ASSERT_TRUE(d.waitUntil([&] { return pill->chordGrabbed(); }));
  for (const auto& [status, title] : {std::pair{PrivacyPillStatus::pausing, "Pausing"},
                                      std::pair{PrivacyPillStatus::paused, "Paused"}}) {
    SCOPED_TRACE(title);
    show(projection("r8", SessionKind::recording, status));
    EXPECT_EQ(pill->currentSnapshot()->statusTitle, title);
    EXPECT_EQ(stopButton()->text(), "Stop");
    EXPECT_TRUE(stopButton()->isEnabled());
    EXPECT_EQ(pill->currentSnapshot()->accessibilityValue.find("Session is ending"), std::string::npos);
  }
  d.chord({altKey, superKey});
  ASSERT_TRUE(d.waitUntil([&] { return !stops.empty(); }));
  EXPECT_EQ(stops, (std::vector<BoundedSessionPrivacyPillStopRequest>{
                       {SessionID{"r8"}, SessionKind::recording, Source::keyboardShortcut}}));
}

// What the pill draws is what a screen reader hears of it by name: the session, its state (paused, ending, stopped
// and why) and the stop, each as an object of its own; the description says the rest, and a stopped session's
// says it was stopped and why, not that it is ending.
TEST_F(PillDesktopTest, AScreenReaderHearsTheSessionsStateByName) {
  Desktop& d = desktop();
  enum class Then { nothing, stopAsked, stoppedByAFullDisk };
  const struct {
    PrivacyPillProjection shown;
    Then then;
    std::vector<std::string> heard;
  } rows[] = {
      {projection("a1", SessionKind::recording, PrivacyPillStatus::recording), Then::nothing,
       {"name:Roridud privacy session: Recording",
        "description:Recording. Recording. Microphone on. Local recording is encrypted. Gateway STT is off. Analysis "
        "upload is off.",
        "name:Stop recording"}},
      {projection("a1", SessionKind::recording, PrivacyPillStatus::paused), Then::nothing,
       {"name:Roridud privacy session: Recording, Paused", "name:Stop recording"}},
      {projection("a2", SessionKind::conversation, PrivacyPillStatus::listening), Then::stopAsked,
       {"name:Roridud privacy session: Conversation, Ending",
        "description:Conversation. Listening. Microphone on. Bounded VoiceTurn session. Session is ending.",
        "name:Session is ending"}},
      {projection("a3", SessionKind::recording, PrivacyPillStatus::ending), Then::stoppedByAFullDisk,
       {"name:Roridud privacy session: Recording, Stopped: Disk full",
        "description:Recording. Stopped: Disk full. Microphone off. Local recording is encrypted. Gateway STT is off. "
        "Analysis upload is off."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.heard.front());
    if (row.then == Then::stoppedByAFullDisk) {
      pill->showStopped(row.shown, ResponseMode::automatic, "Disk full");
    } else {
      show(row.shown);
    }
    if (row.then == Then::stopAsked) pill->requestStop(Source::keyboardShortcut);
    d.settle();
    const std::vector<std::string> heard = d.accessibleTexts();
    for (const std::string& line : row.heard) {
      EXPECT_NE(std::ranges::find(heard, line), heard.end()) << line << " in " << ::testing::PrintToString(heard);
    }
  }
}

TEST_F(PillDesktopTest, AnEndingOrStoplessProjectionTakesNoStop) {
  Desktop& d = desktop();
  show(projection("c5", SessionKind::conversation, PrivacyPillStatus::ending));
  EXPECT_EQ(stopButton()->text(), "Ending…");
  EXPECT_FALSE(stopButton()->isEnabled());
  d.chord({altKey, superKey});
  d.settle();
  EXPECT_TRUE(stops.empty());
  EXPECT_EQ(pill->currentSnapshot()->accessibilityValue.substr(
                pill->currentSnapshot()->accessibilityValue.size() - 18),
            "Session is ending.");

  show(projection("c6", SessionKind::conversation, PrivacyPillStatus::listening, false));
  EXPECT_EQ(stopButton()->text(), "Stop");
  EXPECT_FALSE(stopButton()->isEnabled());
  d.chord({altKey, superKey});
  d.settle();
  EXPECT_TRUE(stops.empty());

  // After the ending, another session's pill takes a stop again.
  show(projection("c7"));
  EXPECT_TRUE(stopButton()->isEnabled());
  pill->requestStop(Source::keyboardShortcut);
  EXPECT_EQ(stops.size(), 1u);
}

// A recording a full disk stopped: the pill stays up saying it was stopped and why, its microphone off, with
// nothing left to stop (no button, no chord), until the next session's pill takes its place.
TEST_F(PillDesktopTest, ARecordingAFailureStoppedStaysUpSayingWhy) {
  Desktop& d = desktop();
  show(projection("r9", SessionKind::recording, PrivacyPillStatus::recording));
  ASSERT_TRUE(d.waitUntil([&] { return pill->chordGrabbed(); }));
  pill->showStopped(projection("r9", SessionKind::recording, PrivacyPillStatus::ending), ResponseMode::automatic,
                    "Disk full");
  d.settle();
  EXPECT_TRUE(d.viewable(pill->panel()->winId()));
  ASSERT_TRUE(pill->currentSnapshot());
  EXPECT_EQ(pill->currentSnapshot()->statusTitle, "Stopped · Disk full");
  EXPECT_EQ(pill->currentSnapshot()->microphoneTitle, "Mic Off");
  EXPECT_EQ(stopButton(), nullptr);
  EXPECT_FALSE(pill->chordGrabbed());
  d.chord({altKey, superKey});
  d.settle();
  pill->requestStop(Source::keyboardShortcut);
  EXPECT_TRUE(stops.empty());

  show(projection("r10", SessionKind::recording, PrivacyPillStatus::recording));
  EXPECT_EQ(pill->currentSnapshot()->statusTitle, "Recording");
  ASSERT_NE(stopButton(), nullptr);
  EXPECT_TRUE(stopButton()->isEnabled());
}

}  // namespace
}  // namespace roridud
