/*
 * Runs the X11 clipboard adapter against a private Xvfb server and checks what other clients of
 * that server see of it. Each adapter, reader and hand-written xcb client opens its own
 * connection, so they meet through X selections and not through shared memory. The xcb clients
 * play the other side: an owner that does not answer, an owner with unusual property types, and a
 * clipboard manager. The last two serve from their own thread, started once their atoms and
 * ownership are in place. Further checks go through xclip, a real xterm, the snapshot helper and a
 * re-executed copy of this test program.
 */
#include "platform/linux/x11/X11Pasteboard.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "ClipboardCommand.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "delivery/PasteboardSnapshot.hpp"
#include "delivery/SensitiveClipboard.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "platform/linux/x11/X11SelectionNotify.hpp"
#include "platform/linux/x11/X11SelectionReader.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// The cast keeps the value modulo 256: with seed 3 the bytes start 3, 10, 17, and index 37 gives
// 262, stored as 6. Because 7 and 256 share no factor, the pattern repeats only after 256 bytes,
// so most shifts or lost bytes change the result.
Bytes patternBytes(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<std::uint8_t>(seed + index * 7);
  return bytes;
}

// The deadline is counted from the moment of the call, so each read that calls this gets a full
// budget. A stored result would be shared by the reads that use it.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + testing::processBudget; }

// The clipboard's items read within the tests' budget rather than the port's one-second wait, which a 3 MiB
// transfer in parts can pass on a loaded machine.
std::vector<Pasteboard::Item> itemsOf(X11Pasteboard& pasteboard) {
  // The items are moved out of the local answer. Any answer other than Contents becomes an empty
  // list, so callers compare items and do not see the reason for a failure.
  auto answer = pasteboard.readContents(soon());
  if (auto* contents = std::get_if<Pasteboard::Contents>(&answer)) return std::move(contents->items);
  return {};
}

// In a re-executed child: exits 42 when the change count this other process computes, waiting at most the
// given milliseconds for the owner's answer, is the one given (a status gtest never ends with, so a child that
// skipped this cannot pass), 43 otherwise.
[[maybe_unused]] const bool kClipboardCountChild = [] {
  // This initializer runs before main at each start of the test program. In an ordinary run the
  // variables are absent, it returns false and gtest goes on; all three must be there for the
  // child's work to happen.
  const char* display = testing::childAction("RORIDUD_TEST_CLIPBOARD_DISPLAY");
  const char* expected = testing::childAction("RORIDUD_TEST_CLIPBOARD_COUNT");
  const char* wait = testing::childAction("RORIDUD_TEST_CLIPBOARD_WAIT_MS");
  if (display == nullptr || expected == nullptr || wait == nullptr) return false;
  // The child opens its own connection, so equality with the parent's number shows that the count
  // comes from what the X server and the owner tell, not from state held in one process. _exit
  // then ends the child before main, so no test runs in it.
  X11SelectionReader reader(display);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
  ::_exit(reader.changeCount(deadline) == std::strtoll(expected, nullptr, 10) ? 42 : 43);
}();

// An owner that answers gets the whole budget; a hung one is known by its window whatever the wait, so a short
// wait proves the same without sitting out the budget.
bool anotherProcessSeesCount(const std::string& display, std::int64_t count,
                             std::chrono::milliseconds wait = testing::processBudget) {
  // Environment values are strings, so both numbers go over in decimal and the child parses them
  // back in base 10.
  const auto ending = testing::runReexecutedChild({{"RORIDUD_TEST_CLIPBOARD_DISPLAY", display},
                                                   {"RORIDUD_TEST_CLIPBOARD_COUNT", std::to_string(count)},
                                                   {"RORIDUD_TEST_CLIPBOARD_WAIT_MS", std::to_string(wait.count())}});
  // Both parts are needed: a child ended by a signal has not exited, and status 42 comes only from
  // a matching count.
  return ending.exited && ending.status == 42;
}

// A client that takes the clipboard and then never answers a conversion, like a hung application.
class SilentClipboardOwner {
 public:
  explicit SilentClipboardOwner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // A selection is owned by a window, so the client needs one even though it shows nothing. An
    // input-only window of 1 by 1 that is never mapped is enough.
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // The protocol sends the name with its length and no terminator; 9 is the length of CLIPBOARD.
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(c_, window_, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // The focus itself is of no interest. The server handles a connection's requests in order, so
    // once this reply is back the ownership above has been processed, and a test can rely on it as
    // soon as the constructor returns.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Closing the connection makes the server destroy the window, which also ends its ownership of
  // the clipboard.
  ~SilentClipboardOwner() { xcb_disconnect(c_); }
  [[nodiscard]] xcb_window_t window() const { return window_; }

  // How many conversions to `target` other clients asked of it so far (none of them answered).
  std::size_t requestsFor(const char* target) {
    // The round trip for the atom does a second job: events the server sent before this reply are
    // queued by the time it is read, so the polling below finds them without waiting.
    auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(target)), target), nullptr);
    const xcb_atom_t wanted = atom->atom;
    std::free(atom);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      // The top bit of the response type marks events sent by another client with SendEvent;
      // masking it off leaves the plain event type.
      if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        // Requests for other targets are kept as well, since polling takes them off the queue. A
        // later call asking about a different target, such as TARGETS after TIMESTAMP, still
        // counts them.
        requested_.push_back(reinterpret_cast<xcb_selection_request_event_t*>(event)->target);
      }
      std::free(event);
    }
    return static_cast<std::size_t>(std::count(requested_.begin(), requested_.end(), wanted));
  }

 private:
  // Targets of the conversion requests seen so far, in order of arrival. It is not cleared between
  // calls, so the counts are totals since the owner was made.
  std::vector<xcb_atom_t> requested_;
  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
};

// The bytes an xterm received from a paste of the CLIPBOARD (Shift+Insert bound to it), or what it had when the
// bound passed. The program in the terminal reads the exact byte count of `expected` from a raw terminal.
std::string pastedIntoXterm(const std::string& display, const std::string& expected) {
  testing::TemporaryDirectory folder;
  const std::string window = (folder.path() / "window").string();
  const std::string pasted = (folder.path() / "pasted").string();
  // The shell writes each file under a .part name and renames it when done, so the waits below,
  // which test only for existence, cannot see a half-written file. Raw mode matters because a
  // line-buffered terminal would hold the text back until a newline, and head would not get its
  // bytes.
  testing::ChildProgram xterm(
      {"/usr/bin/xterm", "-xrm", "XTerm*VT100.translations: #override Shift <Key>Insert: insert-selection(CLIPBOARD)",
       "-e", "/bin/sh", "-c",
       "stty raw -echo; echo $WINDOWID > " + window + ".part && mv " + window + ".part " + window + "; head -c " +
           std::to_string(expected.size()) + " > " + pasted + ".part && mv " + pasted + ".part " + pasted},
      {{"DISPLAY", display}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"HOME", folder.path().string()},
       {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}});
  // A file that does not exist reads as an empty string, which is how both timeouts below show up:
  // as window id 0 for the first and as an empty paste for the second.
  const auto readFile = [](const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  };
  // One bound covers both waits, so a slow terminal start leaves less time for the paste instead
  // of doubling the total.
  const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
  while (!std::filesystem::exists(window) && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  const auto id = static_cast<xcb_window_t>(std::strtoul(readFile(window).c_str(), nullptr, 10));
  if (id == 0) return {};
  // The user's hand: focus on the terminal, then Shift+Insert (keycodes of Xvfb's default keyboard map).
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  constexpr std::uint8_t kShift = 50;
  constexpr std::uint8_t kInsert = 118;
  // Fake key events go to whatever has the input focus, so the focus must be set before the first
  // key.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
  // Shift must be down when Insert is pressed for the translation to match, and both keys are
  // released so that none stays held on the server.
  for (const auto& [type, key] : {std::pair{XCB_KEY_PRESS, kShift}, {XCB_KEY_PRESS, kInsert}, {XCB_KEY_RELEASE, kInsert},
                                  {XCB_KEY_RELEASE, kShift}}) {
    // For a fake event the time is a delay, and XCB_CURRENT_TIME is 0, so each key acts at once
    // and in the order sent.
    xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  // Waiting for this reply ensures that the server has taken the key events before the connection
  // closes.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  while (!std::filesystem::exists(pasted) && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  return readFile(pasted);
}

// gtest builds a new fixture object for each test, so each test gets its own display and starts
// with a clipboard nobody owns.
class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty display name means there is no server to test against. Either macro returns from
    // SetUp, and gtest then leaves the test body out; where skips count as failures, the missing
    // server is reported instead of passed over.
    if (xvfb_.display().empty()) {
      if (testing::skipsAreFailures()) FAIL() << "Xvfb did not start";
      GTEST_SKIP() << "Xvfb did not start";
    }
  }
  // Being a member of the fixture, the server outlives the locals of the test body, so adapters
  // and xcb clients disconnect while it is still running.
  testing::XvfbDisplay xvfb_;
};

TEST_F(X11PasteboardTest, ContentsWrittenByOneClientAreReadWholeByAnotherAtTheSameChangeCount) {
  X11Pasteboard ours(xvfb_.display());
  X11Pasteboard other(xvfb_.display());
  EXPECT_EQ(ours.changeCount(), 0) << "nobody owns the clipboard yet";
  EXPECT_TRUE(itemsOf(ours).empty());

  // Clearing takes the clipboard and returns the new count. The later writes add to this same
  // ownership, which is why the checks below expect the number to stay put until the next clear.
  const std::int64_t cleared = other.clearContents();
  ASSERT_GT(cleared, 0);
  EXPECT_EQ(ours.changeCount(), cleared);
  EXPECT_TRUE(itemsOf(ours).empty()) << "an owner offering nothing is an empty clipboard";

  // A large representation goes out in parts; the others whole.
  const Pasteboard::Item written = {{"text/plain;charset=utf-8", toBytes("h\xC3\xA9llo")},
                                    {"text/html", toBytes("<b>h\xC3\xA9llo</b>")},
                                    {"application/x-roridud-test", patternBytes(3 * 1024 * 1024 + 5, 3)}};
  // The large representation is 3145733 bytes, an odd number, so with any even part size the last
  // part is shorter than the others and its end must be handled exactly.
  ASSERT_TRUE(other.writeItems({written}));
  EXPECT_EQ(itemsOf(ours), std::vector<Pasteboard::Item>{written});
  EXPECT_EQ(ours.string("text/html"), "<b>h\xC3\xA9llo</b>");
  EXPECT_EQ(ours.string("image/png"), std::nullopt);
  EXPECT_EQ(ours.changeCount(), cleared) << "writing after the clear keeps its count";
  EXPECT_EQ(other.changeCount(), cleared) << "both clients see one count";

  // Several items become one item offering all their types; the first item's bytes win for a repeated type.
  EXPECT_EQ(X11SelectionReader(xvfb_.display()).changeCount(soon()), cleared) << "a new connection too";
  // The checks before this share one process; this one proves that the count does not depend on
  // anything remembered here.
  EXPECT_TRUE(anotherProcessSeesCount(xvfb_.display(), cleared));
  const std::int64_t again = other.clearContents();
  EXPECT_NE(again, cleared) << "a clear right after another still moves the count";
  ASSERT_TRUE(other.writeItems({{{"a/one", toBytes("1")}, {"a/both", toBytes("first")}},
                                {{"a/two", toBytes("2")}, {"a/both", toBytes("second")}}}));
  // Four representations go in and three come out. Vectors compare by position, so the order is
  // checked too: the type written twice stands last, although it was second in the first item.
  EXPECT_EQ(itemsOf(ours), (std::vector<Pasteboard::Item>{
                              {{"a/one", toBytes("1")}, {"a/two", toBytes("2")}, {"a/both", toBytes("first")}}}));

  // Taking the clipboard over ends the other client's ownership: its writes fail and the count moves.
  const std::int64_t taken = ours.clearContents();
  EXPECT_NE(taken, again);
  // The adapter still exists and is connected, but the selection is no longer its own, so the
  // write is refused. The next line checks that it reports the new owner's count, not its last
  // one.
  EXPECT_FALSE(other.setString("late", Pasteboard::kPlainTextType));
  EXPECT_EQ(other.changeCount(), taken);
  ASSERT_TRUE(ours.setString("secret", Pasteboard::kPlainTextType));
  // This adds the marker to the text written just before and does not replace it; an empty value
  // is enough, because the presence of the type is the mark.
  ASSERT_TRUE(ours.setString("", Pasteboard::kConcealedType));
  EXPECT_EQ(other.string(X11Pasteboard::kPasswordManagerHintType), "secret")
      << "concealed contents are marked for clipboard managers";
  EXPECT_EQ(itemsOf(other).at(0).size(), 7u) << "the text under its five targets, the marker and the hint";
  EXPECT_EQ(itemsOf(ours), (std::vector<Pasteboard::Item>{
                              {{"text/plain;charset=utf-8", toBytes("secret")}, {std::string(Pasteboard::kConcealedType), {}}}}))
      << "the writer reads back what it wrote, so a restore of concealed contents verifies";
}

TEST_F(X11PasteboardTest, ReadsStayWithinTheirBoundsAndAnUnresponsiveOwnerTimesOut) {
  X11Pasteboard owner(xvfb_.display());
  X11SelectionReader reader(xvfb_.display());
  ASSERT_GT(owner.clearContents(), 0);
  // The sizes are chosen for the limits below: 100 bytes is sent whole and 614400 bytes in parts.
  // Both names are 7 bytes long.
  ASSERT_TRUE(owner.writeItems({{{"a/small", Bytes(100, 1)}, {"a/large", Bytes(600 * 1024, 2)}}}));

  // Each limit lies just under what the owner offers: 1 type of 2, a 6-byte limit for 7-byte
  // names, 99 of 100 bytes, and 500 KiB of 600 KiB. For the total, 600 KiB would hold the large
  // one alone, but both together need 614500 bytes against 614400.
  const struct {
    const char* name;
    X11SelectionReader::Limits limits;
    X11SelectionReadFailure failure;
  } cases[] = {
      {"one type too many", {.maximumTypes = 1}, X11SelectionReadFailure::tooManyTypes},
      {"a type name too long", {.maximumTypeNameBytes = 6}, X11SelectionReadFailure::typeNameTooLarge},
      {"sent whole, over the limit", {.maximumRepresentationBytes = 99}, X11SelectionReadFailure::representationTooLarge},
      {"sent in parts, over the limit",
       {.maximumRepresentationBytes = 500 * 1024},
       X11SelectionReadFailure::representationTooLarge},
      {"over the total", {.maximumTotalBytes = 600 * 1024}, X11SelectionReadFailure::totalSizeExceeded},
  };
  // One reader serves all the cases, so each starts from whatever the refused read before it left
  // on the connection, including a transfer stopped partway through its parts.
  for (const auto& c : cases) {
    const auto answer = reader.read(soon(), c.limits);
    ASSERT_TRUE(std::holds_alternative<X11SelectionReadFailure>(answer)) << c.name;
    EXPECT_EQ(std::get<X11SelectionReadFailure>(answer), c.failure) << c.name;
  }
  const auto whole = reader.read(soon());
  ASSERT_TRUE(std::holds_alternative<X11SelectionContents>(whole)) << "a refused read leaves nothing behind";
  EXPECT_EQ(std::get<X11SelectionContents>(whole).representations.size(), 2u);

  // Constructing this takes the clipboard from the first owner, so the reads from here on meet a
  // window that exists but does not answer.
  SilentClipboardOwner hung(xvfb_.display());
  const auto started = std::chrono::steady_clock::now();
  const auto answer = reader.read(started + 200ms);
  ASSERT_TRUE(std::holds_alternative<X11SelectionReadFailure>(answer));
  EXPECT_EQ(std::get<X11SelectionReadFailure>(answer), X11SelectionReadFailure::timedOut);
  // A fresh deadline is needed, since the one for the read above has already passed. The expected
  // count is built from the window and a timestamp of 0, the stand for no timestamp given.
  EXPECT_EQ(reader.changeCount(std::chrono::steady_clock::now() + 200ms),
            X11SelectionReader::changeCountOf(hung.window(), 0))
      << "an owner that gives no timestamp is known by its window alone";
  EXPECT_TRUE(anotherProcessSeesCount(xvfb_.display(), X11SelectionReader::changeCountOf(hung.window(), 0), 200ms));
  EXPECT_FALSE(owner.setString("late", Pasteboard::kPlainTextType));
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

TEST_F(X11PasteboardTest, OurTextReachesOtherClientsUnderEveryTextTargetAndReadsBackAsOneText) {
  X11Pasteboard ours(xvfb_.display());
  const std::string text = "pasted h\xC3\xA9llo \xE2\x9C\x93";
  ASSERT_GT(ours.clearContents(), 0);
  ASSERT_TRUE(ours.setString(text, Pasteboard::kPlainTextType));

  EXPECT_EQ(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard"), text);
  // The two accented bytes C3 A9 become the single Latin-1 byte E9, while the check mark has no
  // Latin-1 code and becomes a question mark.
  EXPECT_EQ(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard -t STRING"),
            "pasted h\xE9llo ?")
      << "STRING is Latin-1";
  // xclip prints one target per line. Collecting them in a set makes the order irrelevant; the
  // expected eight are three targets of the selection protocol itself and five names for the text.
  std::istringstream listed(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard -t TARGETS"));
  std::set<std::string> targets;
  for (std::string line; std::getline(listed, line);) targets.insert(line);
  EXPECT_EQ(targets, (std::set<std::string>{"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT",
                                            "text/plain", "text/plain;charset=utf-8"}));
  EXPECT_EQ(pastedIntoXterm(xvfb_.display(), text), text);

  // The owner sees one representation where another client sees five. Comparing this view with
  // what was written would fail if the extra names were included.
  EXPECT_EQ(ours.items(), (std::vector<Pasteboard::Item>{{{std::string(Pasteboard::kPlainTextType), toBytes(text)}}}))
      << "the writer reads back the one text it wrote";
  X11Pasteboard other(xvfb_.display());
  EXPECT_EQ(other.items().at(0).size(), 5u) << "another client sees every target, so a snapshot keeps them all";
}

// A secret handed over for one paste (the sync pairing key) is a text to every other client, as any text we
// write, and marked concealed for clipboard managers. Written as one item of three types, it was offered under
// none of the targets X clients ask for a text by, and xclip, xterm and GTK's editors pasted nothing.
TEST_F(X11PasteboardTest, ASensitiveWriteReachesOtherClientsAsATextMarkedConcealed) {
  X11Pasteboard ours(xvfb_.display());
  ASSERT_GT(ours.clearContents(), 0);
  // An earlier text gives the sensitive write something to set aside, which the receipt puts back
  // at the end of the test.
  ASSERT_TRUE(ours.setString("before", Pasteboard::kPlainTextType));
  InProcessPasteboardSnapshotCapturer capturer;
  const std::string key = "q83LkG7pXv1oYbq7Yc1b1d3l3qYHqQ0wX8b0c0oYc1A=";
  const auto deadline = soon();
  const auto receipt = SensitiveClipboardWriter::write(key, ours, capturer,
                                                       static_cast<std::uint64_t>(deadline.time_since_epoch().count()));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard"), key);
  // The key is plain ASCII, so its Latin-1 form is byte for byte the same and no character can
  // turn into a question mark.
  EXPECT_EQ(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard -t STRING"), key);
  std::istringstream listed(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard -t TARGETS"));
  std::set<std::string> targets;
  for (std::string line; std::getline(listed, line);) targets.insert(line);
  // Each marker is looked up by itself, so this loop does not depend on which other targets are
  // listed; the text targets are proved by the two pastes above.
  for (const std::string_view marker : {SensitiveClipboard::concealedType, SensitiveClipboard::transientType,
                                        X11Pasteboard::kPasswordManagerHintType}) {
    EXPECT_TRUE(targets.contains(std::string(marker))) << marker;
  }
  EXPECT_EQ(receipt->previousClipboard.restore(ours).index(), 0u);
}

TEST_F(X11PasteboardTest, AHungOwnerCostsOneWaitAndAnExplicitCopyStillTakesTheClipboard) {
  testing::ScopedEnvironment environment;
  // The adapter receives its display as an argument, but the helper's configuration has no field
  // set for one here, so the display goes into the environment.
  environment.set("DISPLAY", xvfb_.display());
  auto pasteboard = std::make_shared<X11Pasteboard>(xvfb_.display());
  SilentClipboardOwner hung(xvfb_.display());
  const std::int64_t count = X11SelectionReader::changeCountOf(hung.window(), 0);
  // Four counts, then the items and the text: six questions to the same silent owner. If each
  // waited anew, more than two TIMESTAMP requests would reach it, which the check below would
  // catch.
  for (int read = 0; read < 4; ++read) EXPECT_EQ(pasteboard->changeCount(), count);
  EXPECT_TRUE(pasteboard->items().empty());
  EXPECT_EQ(pasteboard->string(Pasteboard::kPlainTextType), std::nullopt);
  EXPECT_TRUE(pasteboard->ownerUnresponsive());
  // One request waited for, and at most one probe sent without waiting.
  EXPECT_LE(hung.requestsFor("TIMESTAMP"), 2u);
  EXPECT_EQ(hung.requestsFor("TARGETS"), 0u) << "nothing waits on an owner already known not to answer";

  // A second hung owner, new to everyone: the user's explicit copy takes the clipboard from it through the real
  // helper, as any application could.
  SilentClipboardOwner frozen(xvfb_.display());
  ClipboardSnapshotHelperConfiguration configuration;
  configuration.executableURL = RORIDUD_SNAPSHOT_HELPER;
  configuration.requiresSignedBundle = false;  // the helper lies beside roridud, not beside this test
  // Work posted to a manual executor waits until the test runs it, so the copy proceeds on this
  // thread and at a known point.
  ManualExecutor queue;
  ManualExecutor main;
  TextDeliveryControlLane lane(nullptr, std::make_shared<ClipboardSnapshotHelperClient>(configuration, SystemClock::shared()),
                               queue, main, SystemClock::shared(), [] { return false; },
                               [](const TargetFingerprint&) { return false; });
  std::optional<ExplicitClipboardCopyOutcome> outcome;
  // The callback writes to a local through a reference, which holds because both executors are
  // drained before the test ends. If it is not called, outcome stays empty and the comparison
  // below fails.
  lane.copyExplicitly("copied anyway", pasteboard, std::nullopt, [] { return true; },
                      [&](ExplicitClipboardCopyOutcome result) { outcome = result; });
  // The queue is drained before main, so that a result the queued work posts to main is there when
  // main runs.
  queue.runUntilIdle();
  main.runUntilIdle();
  EXPECT_EQ(outcome, ExplicitClipboardCopyOutcome::copied);
  EXPECT_EQ(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard"), "copied anyway");
  EXPECT_LE(frozen.requestsFor("TIMESTAMP"), 2u);
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// Another application's clipboard, in plain xcb: TEXT answered with COMPOUND_TEXT bytes, and a target answered in
// 32-bit units of type INTEGER, from a thread of its own until the selection is taken from it.
class TypedClipboardOwner {
 public:
  static constexpr std::uint8_t kCompoundText[] = {'a', 0x1b, '-', 'F', 0xe1, 'b'};  // "a", then Greek alpha
  // The second number has four different bytes, so a wrong byte order or a wrong unit size would
  // show; on a little-endian machine it lies in memory as 04 03 02 01.
  static constexpr std::uint32_t kNumbers[] = {7, 0x01020304};

  explicit TypedClipboardOwner(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    text_ = atom("TEXT");
    compound_ = atom("COMPOUND_TEXT");
    numbers_ = atom("application/x-roridud-numbers");
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // The thread starts last, when the atoms, the window and the ownership are set. From then on
    // the serving thread only reads those fields, so they need no lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~TypedClipboardOwner() {
    xcb_destroy_window(c_, window_);  // ends the ownership, so the serving thread sees its selection clear
    xcb_flush(c_);
    // The join must come before the disconnect, because the serving thread waits for events on
    // that same connection. If the selection was taken earlier, the thread has already left its
    // loop and the join returns at once.
    thread_.join();
    xcb_disconnect(c_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  }
  void serve() {
    // The wait returns null when the connection breaks, which ends the thread as well.
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
      const auto type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        // The request is a view into the event, so it may be used only until the event is freed
        // below. The type was copied out beforehand because the end-of-loop test comes after that
        // free.
        const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        bool answered = true;
        if (request.target == targets_) {
          const xcb_atom_t offered[] = {targets_, text_, numbers_};
          // The length counts elements of the given format, not bytes: here 3 atoms of 32 bits.
          // The same rule gives 6 for the 8-bit text and 2 for the numbers, which take 8 bytes.
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32, 3, offered);
        } else if (request.target == text_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, compound_, 8,
                              sizeof kCompoundText, kCompoundText);
        } else if (request.target == numbers_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_INTEGER, 32, 2,
                              kNumbers);
        } else {
          // Other targets, TIMESTAMP and MULTIPLE among them, are refused, so a reader has to ask
          // for each representation on its own.
          answered = false;
        }
        // The notice goes out after the property is written, since the requestor reads the
        // property as soon as it is told.
        sendSelectionNotify(c_, request, request.property, answered);
        xcb_flush(c_);
      }
      std::free(event);
      if (type == XCB_SELECTION_CLEAR || type == XCB_DESTROY_NOTIFY) break;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_, targets_, text_, compound_, numbers_;
  std::thread thread_;
};

TEST_F(X11PasteboardTest, ARestoreThroughTheHelperServesEveryRepresentationWithItsPropertyType) {
  testing::ScopedEnvironment environment;
  environment.set("DISPLAY", xvfb_.display());
  X11Pasteboard pasteboard(xvfb_.display());
  // Held in an optional so that the test can end this owner halfway through and show that the
  // restore does not depend on it.
  std::optional<TypedClipboardOwner> owner(std::in_place, xvfb_.display());
  ClipboardSnapshotHelperConfiguration configuration;
  configuration.executableURL = RORIDUD_SNAPSHOT_HELPER;
  configuration.requiresSignedBundle = false;  // the helper lies beside roridud, not beside this test
  configuration.timeout = 2.0;                 // not about the budget: the most it may have, for a loaded machine
  ClipboardSnapshotHelperClient helper(configuration, SystemClock::shared());
  const auto captured = helper.capture(pasteboard, ~std::uint64_t{0});
  ASSERT_TRUE(std::holds_alternative<CapturedPasteboardSnapshot>(captured));
  const PasteboardSnapshot snapshot = std::get<CapturedPasteboardSnapshot>(captured).snapshot;
  // Representations are compared as raw bytes, 6 for the text and 8 for the numbers. The numbers
  // are taken in this machine's byte order, which is what a client on the same machine receives
  // for 32-bit units.
  const auto* compound = reinterpret_cast<const std::uint8_t*>(TypedClipboardOwner::kCompoundText);
  const auto* numbers = reinterpret_cast<const std::uint8_t*>(TypedClipboardOwner::kNumbers);
  // The target, the property type and the unit size are all part of the representation's name, so
  // a restore that served TEXT under another type would not match this list.
  const Pasteboard::Item expected = {
      {X11SelectionReader::representationName("TEXT", "COMPOUND_TEXT", 8),
       Bytes(compound, compound + sizeof TypedClipboardOwner::kCompoundText)},
      {X11SelectionReader::representationName("application/x-roridud-numbers", "INTEGER", 32),
       Bytes(numbers, numbers + sizeof TypedClipboardOwner::kNumbers)}};
  EXPECT_EQ(snapshot.items, std::vector<Pasteboard::Item>{expected});

  // The owner goes away (its copy is ours to keep now), and the restore serves what it served, type for type.
  ASSERT_GT(pasteboard.clearContents(), 0);
  owner.reset();
  const auto restored = snapshot.restore(pasteboard);
  EXPECT_TRUE(std::holds_alternative<PasteboardSnapshot::Restored>(restored));
  X11Pasteboard other(xvfb_.display());
  EXPECT_EQ(other.items(), std::vector<Pasteboard::Item>{expected}) << "another client sees the owner's types";
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

// A clipboard manager as the desktop convention has one: it owns CLIPBOARD_MANAGER; asked to SAVE_TARGETS, it reads
// the listed targets from the clipboard's owner in one MULTIPLE request, takes the clipboard, answers the request
// and then serves what it saved, from a thread of its own.
class ClipboardManagerStandIn {
 public:
  explicit ClipboardManagerStandIn(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, 0, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      0, nullptr);
    manager_ = atom("CLIPBOARD_MANAGER");
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    saveTargets_ = atom("SAVE_TARGETS");
    multiple_ = atom("MULTIPLE");
    atomPair_ = atom("ATOM_PAIR");
    data_ = atom("_STAND_IN_PAIRS");
    stop_ = atom("_STAND_IN_STOP");
    // At first it owns only the manager selection. The clipboard itself becomes its own in save(),
    // once there is something asked of it to keep.
    xcb_set_selection_owner(c_, window_, manager_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { serve(); });
  }
  // The manager may or may not own the clipboard at this point, so losing a selection cannot serve
  // as its signal to stop. It sends its own window a message instead; with an empty event mask the
  // server delivers that to the client that created the window.
  ~ClipboardManagerStandIn() {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = stop_;
    xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
    thread_.join();
    xcb_disconnect(c_);
  }

  [[nodiscard]] int saveRequests() const { return saves_; }
  // Called from the test's thread on the connection the serving thread is waiting on. That works
  // because xcb hands a reply to the thread that asked for it and leaves the events for the other.
  [[nodiscard]] bool ownsClipboard() {
    auto* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    const bool owns = reply != nullptr && reply->owner == window_;
    std::free(reply);
    return owns;
  }

 private:
  // One saved representation, with the type and unit size the owner answered with, so that it can
  // be served again in the same form.
  struct Saved {
    xcb_atom_t target, type;
    std::uint8_t format;
    std::vector<std::uint8_t> data;
  };

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  }
  xcb_get_property_reply_t* property(xcb_window_t window, xcb_atom_t name, bool remove) {
    // The length is given in units of 4 bytes, so 1 << 20 allows up to 4 MiB. With remove set, the
    // server deletes the property once it has been read to its end. The caller frees the reply.
    return xcb_get_property_reply(c_, xcb_get_property(c_, remove ? 1 : 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                  nullptr);
  }
  // Runs on the serving thread. It reads the wanted targets from the requestor, has the
  // clipboard's owner convert them together, copies the results into saved_, then takes the
  // clipboard and answers.
  void save(const xcb_selection_request_event_t& request) {
    ++saves_;
    auto* listed = property(request.requestor, request.property, false);
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(listed));
    // The reply's length is in bytes and an atom takes 4 of them, so 8 bytes are two targets. The
    // atoms are copied because the next line frees the reply they lie in.
    const std::vector<xcb_atom_t> wanted(atoms, atoms + xcb_get_property_value_length(listed) / 4);
    std::free(listed);
    saved_.clear();
    std::vector<xcb_atom_t> pairs;
    // MULTIPLE takes pairs of a target and the property to put it in: for targets A and B the list
    // is A, _STAND_IN_DATA_0, B, _STAND_IN_DATA_1. Separate properties keep one answer from
    // overwriting another.
    for (std::size_t index = 0; index < wanted.size(); ++index) {
      pairs.push_back(wanted[index]);
      pairs.push_back(atom(("_STAND_IN_DATA_" + std::to_string(index)).c_str()));
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, data_, atomPair_, 32, static_cast<std::uint32_t>(pairs.size()),
                        pairs.data());
    xcb_convert_selection(c_, window_, clipboard_, multiple_, data_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    // serve() is waiting for this call to return, so the owner's answer has to be picked up here.
    // A single notice for MULTIPLE covers all the pairs.
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
      const bool answer = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                          reinterpret_cast<xcb_selection_notify_event_t*>(event)->target == multiple_;
      // Both flags are worked out before the event is freed. A property of None means that the
      // owner refused the whole request, and there is nothing to read.
      const bool refused = answer && reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_ATOM_NONE;
      std::free(event);
      if (!answer) continue;
      if (refused) break;
      // The pairs are read again after the answer because the owner marks a conversion that failed
      // by putting None in the list; those pairs are skipped below.
      auto* converted = property(window_, data_, true);
      const auto* answered = static_cast<const xcb_atom_t*>(xcb_get_property_value(converted));
      const std::vector<xcb_atom_t> result(answered, answered + xcb_get_property_value_length(converted) / 4);
      std::free(converted);
      // Steps through whole pairs; with index + 1 in the test, an empty list or an odd last atom
      // is not read past its end.
      for (std::size_t index = 0; index + 1 < result.size(); index += 2) {
        if (result[index] == XCB_ATOM_NONE) continue;
        auto* value = property(window_, result[index + 1], true);
        const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(value));
        saved_.push_back({result[index], value->type, value->format,
                          std::vector<std::uint8_t>(bytes, bytes + xcb_get_property_value_length(value))});
        std::free(value);
      }
      break;
    }
    // The clipboard is taken after the data has been read, since earlier the manager would be
    // asking itself. The notice follows on the same connection, so by the time the requestor
    // receives it the change of owner has been processed.
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    sendSelectionNotify(c_, request, request.property, true);
  }
  void serve() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(c_)) {
      const auto type = event->response_type & 0x7f;
      bool stopping = type == XCB_CLIENT_MESSAGE && reinterpret_cast<xcb_client_message_event_t*>(event)->type == stop_;
      if (type == XCB_SELECTION_REQUEST) {
        const auto request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        if (request.selection == manager_ && request.target == saveTargets_) {
          save(request);
        } else if (request.selection == clipboard_ && request.target == targets_) {
          std::vector<xcb_atom_t> offered{targets_};
          for (const Saved& s : saved_) offered.push_back(s.target);
          // TARGETS itself is in the list along with each saved target, so two saved
          // representations give a length of 3.
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                              static_cast<std::uint32_t>(offered.size()), offered.data());
          sendSelectionNotify(c_, request, request.property, true);
        } else {
          // Anything else is answered if it was saved and refused if not. This also covers
          // TIMESTAMP, which this owner does not give.
          const auto found = std::find_if(saved_.begin(), saved_.end(), [&](const Saved& s) { return s.target == request.target; });
          if (found != saved_.end()) {
            // Turns the stored byte count back into elements of the saved format: 8 bytes in
            // 32-bit units are 8 / (32 / 8) = 2 elements, and with 8-bit units the count is
            // unchanged.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, found->type, found->format,
                                static_cast<std::uint32_t>(found->data.size() / (found->format / 8)), found->data.data());
          }
          sendSelectionNotify(c_, request, request.property, found != saved_.end());
        }
      }
      std::free(event);
      // Flushing once per event sends whatever the branches above queued, including the notice
      // from save(), before the thread waits again.
      xcb_flush(c_);
      if (stopping) break;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t manager_, clipboard_, targets_, saveTargets_, multiple_, atomPair_, data_, stop_;
  std::vector<Saved> saved_;  // the serving thread's
  // Raised by the serving thread and read by the test's thread, hence atomic.
  std::atomic<int> saves_{0};
  std::thread thread_;
};

TEST_F(X11PasteboardTest, AClipboardManagerKeepsRestoredContentsAndWhatWeOwnAtExitButNeverConcealedOnes) {
  // The manager is made first, so that it already owns its selection when the first adapter looks
  // for someone to hand its contents to.
  ClipboardManagerStandIn manager(xvfb_.display());
  const PasteboardSnapshot snapshot{{{{"text/plain;charset=utf-8", toBytes("restored")},
                                      {"text/html", toBytes("<b>restored</b>")}}}};
  {
    X11Pasteboard ours(xvfb_.display());
    ASSERT_GT(ours.clearContents(), 0);
    ASSERT_TRUE(std::holds_alternative<PasteboardSnapshot::Restored>(snapshot.restore(ours)));
    // The manager works on its own thread and connection, so the takeover is polled for. The
    // adapter stays alive meanwhile, because the manager has to read the contents from it.
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (!manager.ownsClipboard() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(manager.ownsClipboard()) << "a restore hands the user's contents over at once";
  }
  // The restoring adapter is gone by now, so these items can come only from the manager.
  EXPECT_EQ(X11Pasteboard(xvfb_.display()).items(), snapshot.items) << "they outlive the restoring process";

  {
    X11Pasteboard ours(xvfb_.display());
    ASSERT_GT(ours.clearContents(), 0);
    ASSERT_TRUE(ours.setString("copied", Pasteboard::kPlainTextType));
  }  // a clean exit: the adapter goes
  EXPECT_EQ(clipboardCommandOutput(xvfb_.display(), "xclip -o -selection clipboard"), "copied");
  // One request came from the restore and one from the second adapter's exit. The first adapter's
  // exit added none: by then the clipboard belonged to the manager.
  EXPECT_EQ(manager.saveRequests(), 2);

  {
    X11Pasteboard ours(xvfb_.display());
    ASSERT_GT(ours.clearContents(), 0);
    ASSERT_TRUE(ours.setString("secret", Pasteboard::kPlainTextType));
    ASSERT_TRUE(ours.setString("", Pasteboard::kConcealedType));
    // Asked for directly, the handover is refused while the marker is present; the count below,
    // read after the adapter is gone, shows that its exit made no request either.
    EXPECT_FALSE(ours.handOverToClipboardManager());
  }
  EXPECT_EQ(manager.saveRequests(), 2) << "concealed contents are never handed to a clipboard's history";
  // This adapter's clear took the clipboard from the manager, and its exit left the clipboard
  // without an owner. The manager still holds the earlier text but is no longer asked for it, so
  // the clipboard reads as empty.
  EXPECT_TRUE(X11Pasteboard(xvfb_.display()).items().empty());
}

}  // namespace
}  // namespace roridud
