// The Memory Card's real window on a private desktop (Xvfb, openbox and the AT-SPI bus, beside a processor hog
// on every core), driven by the controller on the Qt main loop with its coordinator calls on a queue of their
// own: the card comes up without taking the keyboard from the user's window, each Alt+Super chord acts once on
// the card shown, and a screen lock from a mock logind hides the card with nothing of the proposal left in the
// widget tree or on the accessibility bus.

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QWidget>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/MainExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/Task.hpp"
#include "memory/MemoryCardCoordinating.hpp"
#include "memoryreview/MemoryCardController.hpp"
#include "memoryreview/MemoryDestinationSelection.hpp"
#include "memoryreview/view/MemoryCardPanel.hpp"
#include "platform/linux/session/LogindLoginSessionSource.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/AtspiFind.hpp"
#include "support/AtspiTreeReader.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/QtDesktopProbe.hpp"
#include "support/SharedUntilTheLastTest.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using Kind = MemoryCardControllerEvent::Kind;

using testing::kAltKeysym, testing::kSuperKeysym, testing::kShiftKeysym, testing::kCapsLockKeysym,
    testing::kNumLockKeysym, testing::kReturnKeysym, testing::kKeypadEnterKeysym, testing::kEscapeKeysym,
    testing::kPeriodKeysym;
// The letter r; in this range a keysym equals the Latin-1 code of its character. It is the key of
// the reconcile row in the chord test.
constexpr std::uint32_t rKeysym = 0x72;

// The reader of the accessibility bus: this test binary run again (support/AtspiTreeReader.hpp).
constexpr const char* kAccessibleTreeReaderPid = "RORIDUD_MEMORY_CARD_ATSPI_PID";
// Set by a dynamic initializer, which runs ahead of the one that registers the shared desktop
// further down, as both stand in this order in one translation unit.
const int kAccessibleTextReader = testing::readAccessibleTreeIfAsked(kAccessibleTreeReaderPid);

// A store of proposals as the coordinator keeps them: a save commits with a grounded receipt, a cancel scrubs
// the content, a status check finds the write committed. Every call is counted. Called on the controller's
// background queue, read on the main thread.
class DeskCoordinator final : public MemoryCardCoordinating {
 public:
  // A card with the same id is replaced. A card has to be added before it is presented, because
  // the calls below look it up with at(), which throws std::out_of_range for an unknown id.
  void add(const MemoryCard& card) {
    std::scoped_lock lock(mutex_);
    cards_[card.proposalID.rawValue()] = card;
  }
  // Returns a copy made under the lock, so the caller's card does not change when a later commit
  // or cancel alters the stored one.
  MemoryCard card(const MemoryProposalID& id) override {
    std::scoped_lock lock(mutex_);
    return cards_.at(id.rawValue());
  }
  // Empty until commit() has stored a receipt for this id, through either save() or reconcile().
  std::optional<MemoryCommitReceipt> committedReceiptReadback(const MemoryProposalID& id) override {
    std::scoped_lock lock(mutex_);
    return receipts_.contains(id.rawValue()) ? std::optional(receipts_.at(id.rawValue())) : std::nullopt;
  }
  // Both the state and the cleared content are written to the stored card, so a later card() for
  // the same id has no content either.
  MemoryCard cancel(const MemoryProposalID& id) override {
    std::scoped_lock lock(mutex_);
    ++calls_["cancel " + id.rawValue()];
    MemoryCard& card = cards_.at(id.rawValue());
    card.state = MemoryCardState::cancelled;
    card.exactContent.clear();
    return card;
  }
  // Blocks the thread it runs on while saves are held, rather than suspending the coroutine. The
  // inner scope lets go of the mutex before commit() takes it again; with the lock still held,
  // that second lock of a non-recursive mutex would deadlock.
  Task<MemorySaveOutcome> save(MemoryProposalID id, CancellationToken) override {
    {
      // A held save waits on the coordinator's queue until it is let go.
      std::unique_lock lock(mutex_);
      // The predicate lets a save through at once when nothing is held, and sends a spurious
      // wake-up back to waiting.
      released_.wait(lock, [&] { return !holdingSaves_; });
    }
    co_return commit(id, "save");
  }
  // The flag changes under the mutex, so a save cannot test it, miss the change and then sleep
  // through the notification.
  void holdSaves(bool hold) {
    {
      std::scoped_lock lock(mutex_);
      holdingSaves_ = hold;
    }
    released_.notify_all();
  }
  // Not affected by holdSaves(): a reconcile commits at once and is counted under its own verb.
  Task<MemorySaveOutcome> reconcile(MemoryProposalID id, CancellationToken) override {
    co_return commit(id, "reconcile");
  }
  // The key is verb, space, id, for example "save desk-1". Asking for a call that was not made
  // inserts a zero, which leaves the sum in allCalls() as it was.
  int calls(const std::string& call) {
    std::scoped_lock lock(mutex_);
    return calls_[call];
  }
  // Sums the cancel, save and reconcile counts. Reading a card or a receipt adds nothing, so a
  // test can expect 0 here even though the controller may have looked the card up.
  int allCalls() {
    std::scoped_lock lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : calls_) total += count;
    return total;
  }

 private:
  // Shared by save() and reconcile(). It takes the mutex itself, so a caller must not hold it.
  MemorySaveOutcome commit(const MemoryProposalID& id, const std::string& call) {
    std::scoped_lock lock(mutex_);
    ++calls_[call + " " + id.rawValue()];
    MemoryCard& card = cards_.at(id.rawValue());
    card.state = MemoryCardState::committed;
    // The receipt names the proposal's own id and the destination's source, so it belongs to the
    // card being committed; the record, citation and revision are fixed sample values.
    MemoryCommitReceipt receipt{
        id, ContextMutationReceipt{card.destination.sourceID, id.rawValue(), "record-77", "cite-1", "rev-1",
                                   Date::fromSinceReference(800'000'000.0)},
        MemoryReceiptGrounding::grounded};
    // Stored under the same lock as the state change, so no reader sees a committed card without
    // its receipt.
    receipts_[id.rawValue()] = receipt;
    return MemorySaveOutcome{receipt};
  }

  // Guards the hold flag and the three maps, which the background queue and the main thread both
  // use.
  std::mutex mutex_;
  std::condition_variable released_;
  bool holdingSaves_ = false;
  std::map<std::string, MemoryCard> cards_;
  std::map<std::string, MemoryCommitReceipt> receipts_;
  std::map<std::string, int> calls_;
};

// The expiry is counted from the wall clock at each call, so two proposals with the same id differ
// in it; tests that build one again compare just its content. The word "coffee" in the default
// text is what the first test looks for in the accessible summary.
MemoryCard proposal(const std::string& id, MemoryCardState state = MemoryCardState::pendingReview,
                    std::string content = "I take my coffee black, no sugar, and never before 9 in the morning") {
  MemoryCard card;
  card.proposalID = MemoryProposalID(id);
  card.exactContent = std::move(content);
  card.destination = MemoryDestination{"local-memory", "Local memory", "preferences"};
  card.retention = MemoryRetentionDisclosure{"Until I delete it"};
  card.originTurn = MemoryOriginTurn{"turn-1", 3, "conversation-1"};
  card.expiresAt = SystemClock::shared().wallNow().adding(600);
  card.state = state;
  return card;
}

// Each call draws a new random selection id, so a test that wants to present the same choice twice
// has to keep the card. The two candidates and the prompt entry make three entries in the popup.
MemoryDestinationSelectionCard choice() {
  MemoryDestinationSelectionCard card;
  card.selectionID = Uuid::random();
  card.exactContent = "Our team's release train leaves every second Tuesday";
  card.namespaceName = "team";
  card.scope = MemoryScope::company;
  card.sensitivity = MemorySensitivity::companyInternal;
  card.retention = MemoryRetentionDisclosure{"Kept for 90 days"};
  card.originTurn = MemoryOriginTurn{"turn-2", 4, "conversation-1"};
  card.privacyEpoch = 9;
  card.voiceReviewReceiptDigest = std::string(64, 'a');
  card.candidates = {
      MemoryDestinationCandidate{MemoryDestination{"local-memory", "Local memory", "team"}, MemoryScope::company,
                                 MemoryRemoteEgress::none, "grant-1", 1},
      MemoryDestinationCandidate{MemoryDestination{"mcp:team-wiki", "Team wiki", "team"}, MemoryScope::company,
                                 MemoryRemoteEgress::remoteWrite, "grant-2", 1},
  };
  // Computed from the card itself, so it stays last: a field set after this line would not be
  // reflected in the digest.
  card.bindingDigest = card.computedBindingDigest();
  return card;
}

// The private desktop every test of this file shares, with one Qt application on it.
struct Desktop {
  // Declared first and so destroyed last: the processor hog and the Qt objects are gone before the
  // session they ran in ends.
  testing::AccessibilitySession session;
  std::unique_ptr<testing::CpuHog> hog;
  std::unique_ptr<QApplication> application;
  std::unique_ptr<MainExecutor> main;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  // Stands for the editor the user is typing in. It should hold the keyboard throughout, and it
  // receives the key presses that no grab takes.
  xcb_window_t userWindow = 0;
  std::string display;
  // Stays false when any part did not start; SetUp() looks at it before building a panel.
  bool ready = false;

  // After a failed session start the pointers stay null, which the destructor allows for. The
  // platform variable is set before the QApplication is made, because Qt chooses its platform
  // plugin in that constructor.
  Desktop() {
    if (!session.error().empty()) return;
    display = std::getenv("DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Static because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "tests_memoryreview_view";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<QApplication>(argc, argv);
    main = std::make_unique<MainExecutor>();
    // A connection apart from Qt's own, so to the X server the user's window belongs to a
    // different client and its key events arrive here, not in Qt's event queue.
    c = xcb_connect(display.c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    userWindow = testing::makeFocusedUserWindow(c, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_KEY_PRESS);
    // Started last, once the application and the user's window exist, so the load falls on the
    // tests and not on this set-up.
    hog = std::make_unique<testing::CpuHog>();
    ready = userWindow != 0 && hog->running();
  }
  // Takes the executor and the application down in the reverse of the order they were made, while
  // the session's display is still there. The connection is null if the constructor returned
  // early.
  ~Desktop() {
    main.reset();
    application.reset();
    if (c != nullptr) xcb_disconnect(c);
  }

  xcb_window_t focus() { return testing::inputFocus(c); }
  std::optional<xcb_window_t> activeWindow() { return testing::activeWindowOf(c, root); }
  bool viewable(xcb_window_t window) { return testing::isViewable(c, window); }
  // Where the X server has `window`'s top left corner now.
  QPoint origin(xcb_window_t window) {
    // Translates the window's own (0, 0) into root coordinates. Without a reply the result is (-1,
    // -1), which a caller waiting for the card's real position will not take for a match.
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    const QPoint point = at ? QPoint(at->dst_x, at->dst_y) : QPoint(-1, -1);
    std::free(at);
    return point;
  }

  // The presses of the key carrying `keysym` that the user's editor received since the last call; any other
  // key's presses since then are dropped.
  int editorKeyPresses(std::uint32_t keysym) {
    // Events carry keycodes, not keysyms, so the comparison is by code; if there is none, nothing
    // matches. SetUp() passes 0 and ignores the result, just to empty the queue between tests.
    const std::optional<xcb_keycode_t> code = testing::XTestKey(display.c_str(), keysym).code();
    int presses = 0;
    // Polling does not block and takes just what has arrived so far, so callers either settle
    // first or call this repeatedly and add up the results.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The mask removes the top bit, which marks an event sent by another client. Modifiers are
      // not compared: Return counts the same with or without Shift.
      if ((event->response_type & 0x7F) == XCB_KEY_PRESS &&
          reinterpret_cast<xcb_key_press_event_t*>(event)->detail == code) {
        ++presses;
      }
      std::free(event);
    }
    return presses;
  }

  template <class Condition>
  bool waitUntil(Condition condition) {
    return testing::waitWhileQtRuns(condition);
  }
  void settle() { testing::settleQt(c); }
  void chord(std::initializer_list<std::uint32_t> modifiers, std::uint32_t key) {
    testing::pressChord(display.c_str(), modifiers, key);
  }
  // One press and release flips the lock, so a second call with the same key puts it back.
  void toggle(std::uint32_t lockKey) {
    testing::sendKeyEvents(display.c_str(), lockKey, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
  }

  // Every text the accessibility bus has of this process, read by another process while this one keeps
  // answering the bus.
  std::vector<std::string> accessibleTexts() {
    const std::optional<std::vector<std::string>> lines = testing::accessibleTreeOfThisProcess(
        kAccessibleTreeReaderPid, [this](const std::function<bool()>& done) { return waitUntil(done); });
    // After a failure the empty list would satisfy every check that a text is absent, so the tests
    // first assert that the reader's "end of the application" line is there.
    EXPECT_TRUE(lines.has_value()) << "the reader of the accessibility bus did not end";
    return lines.value_or(std::vector<std::string>{});
  }
};

// Ended (and Qt's application with it) after the last test, so that Qt lets go of its font caches before the
// leak check.
[[maybe_unused]] ::testing::Environment* const desktopEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::SharedUntilTheLastTest<Desktop>);

Desktop& desktop() { return testing::SharedUntilTheLastTest<Desktop>::get(); }

// Every text the widget tree below `view` still holds, the accessible ones included.
void collectTexts(QWidget* view, std::vector<std::string>& texts) {
  // Empty strings are left out, so an empty result means that no text is left anywhere in the
  // tree. The screen lock test relies on this.
  const auto add = [&](const QString& text) {
    if (!text.isEmpty()) texts.push_back(text.toStdString());
  };
  // These four are not drawn in the window itself but can still carry the proposal's words. Hidden
  // widgets are read as well, since nothing here asks about visibility.
  add(view->accessibleName());
  add(view->accessibleDescription());
  add(view->toolTip());
  add(view->whatsThis());
  if (auto* label = qobject_cast<QLabel*>(view)) add(label->text());
  if (auto* text = qobject_cast<QTextEdit*>(view)) add(text->toPlainText());
  if (auto* button = qobject_cast<QAbstractButton*>(view)) add(button->text());
  if (auto* popup = qobject_cast<QComboBox*>(view)) {
    for (int index = 0; index < popup->count(); ++index) add(popup->itemText(index));
  }
  // Direct children only, because the recursion goes down the rest; a recursive search here would
  // report deeper widgets several times.
  for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) collectTexts(child, texts);
}

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
  return std::ranges::any_of(texts, [&](const std::string& text) { return text.find(part) != std::string::npos; });
}

class MemoryCardDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().ready) RORIDUD_SKIP_UNLESS_STARTED("Xvfb, openbox, the AT-SPI bus or the processor hog did not start");
    // What the panel logs is kept, so a test can tell that no chord was refused, or which one was.
    panel = std::make_unique<MemoryCardPanel>(MemoryCardPanel::Options{true, [this](const std::string& line) {
                                                                          logged.push_back(line);
                                                                        }});
    // The panel has to exist first because the controller is built on it; routeTo() then gives the
    // panel the way back to the controller.
    controller = std::make_unique<MemoryCardController>(coordinator, *panel, *desktop().main, background,
                                                        SystemClock::shared());
    panel->routeTo(*controller);
    controller->onEvent = [this](const MemoryCardControllerEvent& event) { events.push_back(event); };
    (void)desktop().editorKeyPresses(0);
  }
  void TearDown() override {
    coordinator->holdSaves(false);  // a test that stopped half-way must not leave the queue waiting
    // The panel is null when SetUp() ended before making it, and then there is nothing to take
    // down.
    if (!panel) return;
    // The controller goes first because it was built on a reference to the panel.
    controller.reset();
    panel.reset();
  }

  QWidget* window() const { return panel->window(); }
  xcb_window_t windowID() const { return static_cast<xcb_window_t>(panel->window()->winId()); }

  // The coordinator gets the card first, so an action on it finds the id. The wait asks the X
  // server, not Qt, whether the window is up. A failed assertion here ends just this helper, not
  // the test that called it.
  void present(const MemoryCard& card) {
    coordinator->add(card);
    controller->present(card);
    ASSERT_TRUE(desktop().waitUntil([&] { return desktop().viewable(windowID()); }));
  }
  int count(Kind kind) const {
    return static_cast<int>(std::ranges::count(events, kind, &MemoryCardControllerEvent::kind));
  }
  // The control of the content shown now: a tree put away is hidden at once, deleted a little later.
  template <class T>
  T* find(const char* identifier) const {
    // Old and new content can both have a widget of this name for a moment, so the first one not
    // hidden below the window is taken. Null is a result too: tests use it to show that a button
    // is gone.
    for (T* found : window()->findChildren<T*>(identifier)) {
      if (found->isVisibleTo(window())) return found;
    }
    return nullptr;
  }
  void save(const QString& name) {
    // The pictures are for people to look at; no test compares them.
    QDir().mkpath(RORIDUD_MEMORY_CARD_SCREENSHOTS);
    window()->grab().save(QString(RORIDUD_MEMORY_CARD_SCREENSHOTS) + "/" + name + ".png");
  }
  // The centre of `view` on the screen, from where the X server has the card's window now.
  QPoint centreOnScreen(QWidget* view) {
    return desktop().origin(windowID()) + view->mapTo(window(), view->rect().center());
  }

  std::shared_ptr<DeskCoordinator> coordinator = std::make_shared<DeskCoordinator>();
  // Declared before the panel and the controller, so it outlives both.
  SerialQueue background{"memory-card-desktop-test"};
  std::unique_ptr<MemoryCardPanel> panel;
  std::unique_ptr<MemoryCardController> controller;
  // Collected over the whole test. A test that counts per round has to clear it itself.
  std::vector<MemoryCardControllerEvent> events;
  std::vector<std::string> logged;
};

TEST_F(MemoryCardDesktopTest, TheCardComesUpOnTopWithoutTakingTheKeyboardAndItsButtonActsOnce) {
  Desktop& d = desktop();
  present(proposal("desk-1"));
  ASSERT_EQ(count(Kind::reviewVisible), 1);
  // Gives a wrongly taken focus time to show before it is checked; asked at once, the next lines
  // could pass too early.
  d.settle();
  EXPECT_EQ(d.focus(), d.userWindow);
  // The X input focus and the window manager's active window are separate records, and the card
  // could disturb one without the other, so both are checked.
  EXPECT_EQ(d.activeWindow(), d.userWindow);
  EXPECT_TRUE(panel->chordsGrabbed());
  // The message is evaluated just when the check fails, and then the list has a first element.
  EXPECT_TRUE(logged.empty()) << logged.front();
  // Centred near the top of the primary screen's available area, 54 below its top edge.
  const QRect available = QApplication::primaryScreen()->availableGeometry();
  // 274 is half of 548, and the + 1 makes up for QRect::center() rounding down. With an area 1280
  // wide starting at 0, the centre is 639, so the left edge is 640 - 274 = 366 and the right
  // margin is 1280 - 914 = 366.
  EXPECT_EQ(window()->geometry(), QRect(available.center().x() + 1 - 274, available.y() + 54, 548, 330));
  // The X server may place the window a little after Qt reports its geometry. The click further
  // down uses the server's position, so the two have to agree first.
  EXPECT_TRUE(d.waitUntil([&] { return d.origin(windowID()) == window()->geometry().topLeft(); }));

  // What is drawn: every part of the review, no text of the content in the accessible summary.
  auto* content = find<QTextEdit>("roridud.memory-card.exact-content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->toPlainText().toStdString(), proposal("desk-1").exactContent);
  EXPECT_EQ(content->accessibleName(), "Exact memory content");
  EXPECT_EQ(find<QLabel>("roridud.memory-card.status")->text(), "Needs review");
  // The proposal leaves its egress at the default, and this is how that default is described.
  EXPECT_EQ(find<QWidget>("roridud.memory-card.metadata.egress")->accessibleDescription(), "Stays on this computer");
  // The destination as drawn starts with its name, as the destination list does; what its width cuts is the end.
  const QList<QLabel*> destination =
      find<QWidget>("roridud.memory-card.metadata.destination")->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(destination.size(), 2);
  EXPECT_TRUE(destination[1]->text().startsWith("Local memory \u00b7 preferences")) << destination[1]->text().toStdString();
  auto* saveButton = find<QPushButton>("roridud.memory-card.action.save");
  ASSERT_NE(saveButton, nullptr);
  EXPECT_EQ(saveButton->text(), "Save");
  EXPECT_EQ(saveButton->toolTip(), "Save (Alt+Super+Return)");
  EXPECT_EQ(find<QPushButton>("roridud.memory-card.action.cancel")->text(), "Cancel");
  EXPECT_EQ(find<QWidget>("roridud.memory-card.content")->accessibleDescription().toStdString().find("coffee"),
            std::string::npos);
  save("review-card");

  // A click on Save: one save, the keyboard stays with the editor, the card shows the verified commit.
  const QPoint at = centreOnScreen(saveButton);
  ASSERT_TRUE(testing::clickAt(d.display.c_str(), at.x(), at.y()));
  ASSERT_TRUE(d.waitUntil([&] { return count(Kind::committed) == 1; }));
  // Time for a second save to show up, so that the counts of exactly one below mean something.
  d.settle();
  EXPECT_EQ(coordinator->calls("save desk-1"), 1);
  EXPECT_EQ(count(Kind::actionIssued), 1);
  EXPECT_EQ(d.focus(), d.userWindow);
  ASSERT_NE(find<QLabel>("roridud.memory-card.status"), nullptr);
  EXPECT_EQ(find<QLabel>("roridud.memory-card.status")->text(), "Saved \u00b7 Receipt verified");
  EXPECT_EQ(find<QPushButton>("roridud.memory-card.action.save"), nullptr);
  // Close belongs to the content that replaced the review, so it is looked up afresh and its
  // position computed again.
  auto* close = find<QPushButton>("roridud.memory-card.action.close");
  ASSERT_NE(close, nullptr);
  save("committed-card");

  // Its Close puts the card away without another call.
  const QPoint closeAt = centreOnScreen(close);
  ASSERT_TRUE(testing::clickAt(d.display.c_str(), closeAt.x(), closeAt.y()));
  ASSERT_TRUE(d.waitUntil([&] { return count(Kind::dismissed) == 1; }));
  // A separate wait, because the event and the window's disappearance from the X server need not
  // come together.
  EXPECT_TRUE(d.waitUntil([&] { return !d.viewable(windowID()); }));
  // The one call is the save from before.
  EXPECT_EQ(coordinator->allCalls(), 1);
  EXPECT_FALSE(panel->chordsGrabbed()) << "the chords are let go of with the card";
  // With the card away the chord is the editor's again.
  d.chord({kAltKeysym, kSuperKeysym}, kReturnKeysym);
  int presses = 0;
  // Each poll empties the queue, so the counts are added up across polls; otherwise a press seen
  // in one poll would be lost to the next.
  EXPECT_TRUE(d.waitUntil([&] { return (presses += d.editorKeyPresses(kReturnKeysym)) > 0; }));
}

TEST_F(MemoryCardDesktopTest, EachChordActsOnceOnTheCardShownWhateverTheLocks) {
  Desktop& d = desktop();
  // One case: the lock keys to turn on before the chord and off after it, the key pressed with
  // Alt+Super, and the verb the coordinator should count.
  struct Row {
    const char* name;
    MemoryCardState state;
    std::vector<std::uint32_t> locks;
    std::uint32_t key;
    std::string call;
  };
  const std::vector<Row> rows{
      {"Return", MemoryCardState::pendingReview, {}, kReturnKeysym, "save"},
      {"keypad Enter with Num Lock", MemoryCardState::pendingReview, {kNumLockKeysym}, kKeypadEnterKeysym, "save"},
      {"Escape with Caps Lock", MemoryCardState::pendingReview, {kCapsLockKeysym}, kEscapeKeysym, "cancel"},
      {"period", MemoryCardState::pendingReview, {}, kPeriodKeysym, "cancel"},
      {"R on an unknown effect", MemoryCardState::reconciliationRequired, {}, rKeysym, "reconcile"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh id for each row, "chord-1" to "chord-5", keeps the counts of the rows apart.
    const std::string id = "chord-" + std::to_string(++index);
    present(proposal(id, row.state));
    ASSERT_TRUE(panel->chordsGrabbed());
    // With Shift as well it is not the chord: it goes to the editor.
    d.chord({kAltKeysym, kSuperKeysym, kShiftKeysym}, row.key);
    for (const std::uint32_t lock : row.locks) d.toggle(lock);
    // An X key grab matches the exact modifier state, Caps Lock and Num Lock included, so a chord
    // under a lock arrives only if that combination was grabbed too.
    d.chord({kAltKeysym, kSuperKeysym}, row.key);
    ASSERT_TRUE(d.waitUntil([&] { return coordinator->calls(row.call + " " + id) == 1; }));
    // The same chord again for the same presentation: it must neither act a second time nor reach
    // the editor.
    d.chord({kAltKeysym, kSuperKeysym}, row.key);
    // The desktop is shared, so a lock left on would change the state for the next row and the
    // next test.
    for (const std::uint32_t lock : row.locks) d.toggle(lock);
    d.settle();
    EXPECT_EQ(coordinator->calls(row.call + " " + id), 1) << "once per presentation";
    // The key went down three times in this row: once with Shift, which no grab takes, and twice
    // as the plain chord, which the card's grab takes. That leaves 1, and the call empties the
    // queue for the next row.
    EXPECT_EQ(d.editorKeyPresses(row.key), 1) << "only the chord with Shift reached the editor";
    EXPECT_EQ(d.focus(), d.userWindow);
  }
  EXPECT_EQ(coordinator->allCalls(), static_cast<int>(rows.size()));

  // A held chord's repeats are not new presses: they do not act on the next presentation.
  present(proposal("held"));
  // The modifiers are pressed by themselves and stay down, so all the Escape presses below fall
  // within a single hold.
  testing::sendKeyEvents(d.display.c_str(), kAltKeysym, {{XCB_KEY_PRESS}});
  testing::sendKeyEvents(d.display.c_str(), kSuperKeysym, {{XCB_KEY_PRESS}});
  testing::XTestKey held(d.display.c_str(), kEscapeKeysym);
  // Three presses with one release at the end look like a key held down long enough to repeat
  // twice.
  held.send({{XCB_KEY_PRESS}, {XCB_KEY_PRESS}, {XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
  testing::sendKeyEvents(d.display.c_str(), kSuperKeysym, {{XCB_KEY_RELEASE}});
  testing::sendKeyEvents(d.display.c_str(), kAltKeysym, {{XCB_KEY_RELEASE}});
  ASSERT_TRUE(d.waitUntil([&] { return coordinator->calls("cancel held") == 1; }));
  // Presented after the first press has cancelled the earlier card, so a leftover repeat would
  // find this one to act on.
  present(proposal("after-held"));
  d.settle();
  EXPECT_EQ(coordinator->calls("cancel after-held"), 0) << "a repeat acted on the next presentation";
  EXPECT_EQ(controller->phase()->phase, MemoryCardPhase::review);
}

TEST_F(MemoryCardDesktopTest, TheDestinationChoiceTakesEscapeAndItsCancelButtonButNoSave) {
  Desktop& d = desktop();
  // The same card, with the same selection id, is presented in both rounds, so cancelling a choice
  // must not stop it from being offered again.
  const MemoryDestinationSelectionCard card = choice();
  for (const bool byButton : {false, true}) {
    SCOPED_TRACE(byButton ? "the Cancel button" : "Alt+Super+Escape");
    // Starts the counts from zero, so that the checks for exactly one event hold in the second
    // round too.
    events.clear();
    ASSERT_TRUE(controller->presentDestinationSelection(card));
    ASSERT_TRUE(d.waitUntil([&] { return d.viewable(windowID()); }));
    ASSERT_EQ(count(Kind::destinationSelectionVisible), 1);
    auto* popup = find<QComboBox>("roridud.memory-card.destination.popup");
    ASSERT_NE(popup, nullptr);
    // The prompt and the two candidates. Index 0 is the prompt, so no destination is chosen in
    // advance.
    ASSERT_EQ(popup->count(), 3);
    EXPECT_EQ(popup->currentIndex(), 0);
    EXPECT_EQ(popup->itemText(0), "Choose a destination\u2026");
    // The name the server was given first, its discriminator last.
    EXPECT_TRUE(popup->itemText(2).startsWith("Team wiki \u00b7 team \u00b7 Remote \u00b7 exact content leaves this computer"
                                              " \u00b7 ID "))
        << popup->itemText(2).toStdString();
    if (!byButton) save("destination-card");
    d.chord({kAltKeysym, kSuperKeysym}, kReturnKeysym);
    // Nothing is expected to happen, so there is no event to wait for; settling gives a wrong
    // selection time to appear.
    d.settle();
    EXPECT_EQ(count(Kind::destinationSelected), 0) << "a choice has no save";
    if (byButton) {
      auto* cancel = find<QPushButton>("roridud.memory-card.action.cancel");
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->accessibleName(), "Cancel memory destination selection");
      // The click point comes from the X server's position of the window, which must have caught
      // up with Qt's before it is read.
      ASSERT_TRUE(d.waitUntil([&] { return d.origin(windowID()) == window()->geometry().topLeft(); }));
      const QPoint at = centreOnScreen(cancel);
      ASSERT_TRUE(testing::clickAt(d.display.c_str(), at.x(), at.y()));
    } else {
      d.chord({kAltKeysym, kSuperKeysym}, kEscapeKeysym);
    }
    ASSERT_TRUE(d.waitUntil([&] { return count(Kind::destinationSelectionCancelled) == 1; }));
    EXPECT_TRUE(d.waitUntil([&] { return !d.viewable(windowID()); })) << "nobody put a card up: the choice is put away";
    EXPECT_EQ(d.focus(), d.userWindow);
  }
  // Neither round reaches the coordinator; a choice is offered and withdrawn through the
  // controller alone.
  EXPECT_EQ(coordinator->allCalls(), 0);
}

TEST_F(MemoryCardDesktopTest, AScreenLockHidesTheCardWithNothingOfTheProposalLeft) {
  Desktop& d = desktop();
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
  LogindLoginSessionSource sessions(*d.main, {logind.address(), "c1"});
  bool observing = false;
  std::optional<MemoryProposalID> concealed;
  bool choiceWithdrawn = false;
  sessions.observe({.initialRecord = [&](const auto&) { observing = true; },
                    .willSleep = {},
                    .didWake = {},
                    .sessionDidResignActive =
                        [&] {
                          // One handler serves both halves of the test: an open destination choice
                          // is cancelled, otherwise the card shown is concealed. The result is
                          // kept for the main test body to wait on.
                          if (controller->destinationSelectionPresentationID()) {
                            choiceWithdrawn = controller->cancelPendingReviewForBoundary(true);
                          } else {
                            concealed = controller->concealCanonicalMemoryCardForBoundary();
                          }
                        },
                    .sessionDidBecomeActive = {},
                    .sessionUnknown = {}});
  // The first record has to be in before the lock changes, so that the lock arrives as a change
  // and not as part of the starting state.
  ASSERT_TRUE(d.waitUntil([&] { return observing; }));

  const std::string secret = "The door code of the studio is 4417-9902";
  MemoryCard card = proposal("locked", MemoryCardState::pendingReview, secret);
  card.destination = MemoryDestination{"mcp:vault", "Private vault", "household"};
  // Confidential sensitivity and remote egress change the wording on the card, to "Exact sensitive
  // memory content" and "Remote write", so those texts are looked for as well.
  card.sensitivity = MemorySensitivity::confidential;
  card.remoteEgress = MemoryRemoteEgress::remoteWrite;
  present(card);
  // What an assistive tool reads while the card is up, and what the proposal's texts are.
  const std::vector<std::string> shownTexts = [&] {
    std::vector<std::string> texts;
    collectTexts(window(), texts);
    return texts;
  }();
  const std::vector<std::string> proposalTexts{secret,         "Private vault", "household",
                                               "Until I delete it", "Exact sensitive memory content",
                                               "Remote write",   "Needs review",  "Save memory"};
  // Each text must be found while the card is up; without that, its absence after the lock would
  // prove nothing.
  for (const std::string& text : proposalTexts) EXPECT_TRUE(anyContains(shownTexts, text)) << text;
  const std::vector<std::string> before = d.accessibleTexts();
  ASSERT_TRUE(anyContains(before, "end of the application")) << "the reader found no application of this process";
  EXPECT_TRUE(anyContains(before, secret)) << "the reader does not see the card's content";
  // A QPointer turns null if the widget is deleted, so the old content can be looked at later
  // without touching freed memory.
  QPointer<QWidget> oldContent = find<QWidget>("roridud.memory-card.content");
  ASSERT_TRUE(oldContent);

  logind.setLockedHint("c1", true);
  ASSERT_TRUE(d.waitUntil([&] { return concealed.has_value(); }));
  // Hidden before the boundary's handler returned; the widgets that showed the proposal keep no text.
  EXPECT_FALSE(window()->isVisible());
  EXPECT_EQ(*concealed, MemoryProposalID("locked"));
  EXPECT_FALSE(panel->chordsGrabbed());
  std::vector<std::string> left;
  // The old tree may be out of the window but not yet deleted, so it is searched separately from
  // the window.
  if (oldContent) collectTexts(oldContent, left);
  EXPECT_TRUE(left.empty()) << left.front();
  left.clear();
  collectTexts(window(), left);
  EXPECT_TRUE(left.empty()) << left.front();
  // Qt has already hidden the window, but the X server handles the unmapping in its own time,
  // hence a wait here and none above.
  EXPECT_TRUE(d.waitUntil([&] { return !d.viewable(windowID()); }));
  const std::vector<std::string> after = d.accessibleTexts();
  ASSERT_TRUE(anyContains(after, "end of the application"));
  for (const std::string& text : proposalTexts) EXPECT_FALSE(anyContains(after, text)) << text;

  // Frozen: a chord pressed now has nothing to act on, and the card is not put up again by itself.
  d.chord({kAltKeysym, kSuperKeysym}, kReturnKeysym);
  d.settle();
  // Neither a save nor a cancel: concealing the card decides nothing about the proposal.
  EXPECT_EQ(coordinator->allCalls(), 0);
  EXPECT_TRUE(controller->boundaryConcealed());
  EXPECT_FALSE(d.viewable(windowID()));

  // A destination choice is withdrawn the same way, with nothing of it left either.
  logind.setLockedHint("c1", false);
  const MemoryDestinationSelectionCard open = choice();
  ASSERT_TRUE(controller->presentDestinationSelection(open));
  ASSERT_TRUE(d.waitUntil([&] { return d.viewable(windowID()); }));
  // Shows that the reader sees the choice before the lock, for the same reason as with the card
  // above.
  ASSERT_TRUE(anyContains(d.accessibleTexts(), open.exactContent));
  logind.setLockedHint("c1", true);
  ASSERT_TRUE(d.waitUntil([&] { return choiceWithdrawn; }));
  EXPECT_FALSE(window()->isVisible());
  // The first lock concealed a card and cancelled no choice, so this single event comes from the
  // second lock.
  EXPECT_EQ(count(Kind::destinationSelectionCancelled), 1);
  left.clear();
  collectTexts(window(), left);
  EXPECT_TRUE(left.empty()) << left.front();
  const std::vector<std::string> withdrawn = d.accessibleTexts();
  ASSERT_TRUE(anyContains(withdrawn, "end of the application"));
  for (const std::string& text : {open.exactContent, std::string("Team wiki"), std::string("Kept for 90 days")}) {
    EXPECT_FALSE(anyContains(withdrawn, text)) << text;
  }
  logind.setLockedHint("c1", false);
}

TEST_F(MemoryCardDesktopTest, AChordAnotherProgramHoldsIsLoggedAndTheOthersStay) {
  Desktop& d = desktop();
  // Another client holds Alt+Super+period (in one lock state is enough to take it from us).
  const std::optional<xcb_keycode_t> period = testing::XTestKey(d.display.c_str(), kPeriodKeysym).code();
  ASSERT_TRUE(period);
  // The checked request waits for the server's answer, so the grab is in place before the card
  // asks for the same chord. X gives a key and modifier combination to one client at a time and
  // refuses the second. Mod1 and Mod4 are Alt and Super in the usual mapping.
  xcb_generic_error_t* error = xcb_request_check(
      d.c, xcb_grab_key_checked(d.c, 1, d.root, XCB_MOD_MASK_1 | XCB_MOD_MASK_4, *period, XCB_GRAB_MODE_ASYNC,
                                XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(error, nullptr);
  present(proposal("held-elsewhere"));
  // One refused chord does not count as having no chords: the rest are still grabbed.
  EXPECT_TRUE(panel->chordsGrabbed());
  EXPECT_EQ(panel->refusedChords(), std::vector<std::string>{"Alt+Super+period"});
  // One line for the refused chord, whatever the number of lock states it was asked for in.
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_NE(logged[0].find("Alt+Super+period"), std::string::npos);
  d.chord({kAltKeysym, kSuperKeysym}, kPeriodKeysym);
  d.settle();
  EXPECT_EQ(coordinator->allCalls(), 0) << "the chord is the other program's";
  // Escape cancels as well, so the user still has a chord for it while period belongs to someone
  // else.
  d.chord({kAltKeysym, kSuperKeysym}, kEscapeKeysym);
  EXPECT_TRUE(d.waitUntil([&] { return coordinator->calls("cancel held-elsewhere") == 1; }));
  // The connection lives on with the shared desktop, so a grab left here would have the chord
  // refused in later tests too. The flush sends the request, which xcb would otherwise keep in its
  // buffer.
  xcb_ungrab_key(d.c, *period, d.root, XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
  xcb_flush(d.c);
  (void)d.editorKeyPresses(0);
}

TEST_F(MemoryCardDesktopTest, ASaveUnderWayShowsTheSpinnerAndLongContentScrollsInItsBox) {
  Desktop& d = desktop();
  std::string longContent;
  for (int line = 1; line <= 12; ++line) {
    longContent += "Line " + std::to_string(line) + " of what I asked to remember, long enough to wrap inside the box. ";
  }
  present(proposal("long", MemoryCardState::pendingReview, longContent));
  auto* content = find<QTextEdit>("roridud.memory-card.exact-content");
  ASSERT_NE(content, nullptr);
  // The box keeps its height however long the text is; a scroll bar maximum above 0 then means
  // that the text is taller than the box.
  EXPECT_EQ(content->height(), 72);
  EXPECT_GT(content->verticalScrollBar()->maximum(), 0) << "longer content scrolls";
  EXPECT_EQ(content->horizontalScrollBar()->maximum(), 0) << "and wraps to the box's width";

  // Held before the chord is pressed, as the save could otherwise be over before the card is seen
  // in its saving state.
  coordinator->holdSaves(true);
  d.chord({kAltKeysym, kSuperKeysym}, kReturnKeysym);
  // The event comes while the save still blocks the background queue; the main thread is free, so
  // Qt goes on drawing the card.
  ASSERT_TRUE(d.waitUntil([&] { return count(Kind::actionIssued) == 1; }));
  d.settle();
  auto* progress = find<QWidget>("roridud.memory-card.progress");
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->accessibleName(), "Memory operation in progress");
  EXPECT_EQ(find<QLabel>("roridud.memory-card.status")->text(), "Saving\u2026");
  // The review's old buttons may still exist, hidden and waiting to be deleted, so it is enough
  // that none is visible.
  EXPECT_TRUE(window()->findChildren<QPushButton*>().empty() ||
              std::ranges::none_of(window()->findChildren<QPushButton*>(), [](QPushButton* b) { return b->isVisible(); }))
      << "no button while the save is under way";
  save("in-flight-card");
  // Wakes the waiting save, which then commits and brings the card to its final state.
  coordinator->holdSaves(false);
  ASSERT_TRUE(d.waitUntil([&] { return count(Kind::committed) == 1; }));
  EXPECT_EQ(find<QLabel>("roridud.memory-card.status")->text(), "Saved \u00b7 Receipt verified");
}

}  // namespace
}  // namespace roridud
