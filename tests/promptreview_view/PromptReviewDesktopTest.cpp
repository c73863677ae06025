// The prompt review on a private desktop (Xvfb, openbox, AT-SPI), shown on the island the application builds,
// clicked with XTest and driven by keys. A click on Send while it is not available does nothing and one after it
// sends exactly once; Exact Words and Cancel act by click and by keyboard; the window manager closing the panel
// cancels the review; the scene's identifiers are read over AT-SPI; the QA probe sees the review on every workspace,
// as the island is there, but not under a window stacked over it.

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/LinuxAgentIsland.hpp"
#include "island/view/AgentIslandController.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/AtspiFind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Lets one test binary play both sides. A copy started with an environment variable set becomes
// the child, inside a static initializer that runs before `main`; in the ordinary run that
// initializer returns at once. The test appends commands to a file, the child polls it every 50
// ms, and answers come back as stderr lines that the driver counts and searches. Clicks and keys
// go through the X server instead, at positions worked out from the child's "where" lines. A
// presentation number in most answers ties each one to the review it belongs to, so the steps must
// run in their written order.
void reviewChildSay(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The raw and compiled texts differ on purpose, so a decision line shows which of them was sent:
// generation 2 with "Prompt 2" has "raw words 2" as its other text. The UUID is the same every
// time, so the generation alone tells the turns apart.
PromptDraft desktopDraft(std::uint32_t generation, const std::string& compiled) {
  PromptDraft draft;
  draft.turn = TurnReference{Uuid(Uuid::ByteArray{7}), generation, TurnMode::agent};
  draft.rawText = "raw words " + std::to_string(generation);
  draft.compiledText = compiled;
  return draft;
}

// Everything but the status and the capture time is the same on each call, so a resolving capsule
// and its later ready one describe the same source. Expiry is 3600 seconds after now, far beyond
// the test's waits.
ContextCapsuleSnapshot desktopCapsule(ContextCapsuleStatus status) {
  const Date now = Date::fromUnixSeconds(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  ContextCapsuleSnapshot capsule;
  capsule.source = ContextCapsuleSource{"mousepad", std::nullopt, "notes.txt", std::nullopt};
  capsule.status = std::move(status);
  capsule.capturedAt = now;
  capsule.expiresAt = now.adding(3600);
  capsule.characterCount = 42;
  return capsule;
}

// The re-executed child: the island and its review, driven by lines the test appends to a command file. It
// reports where its controls are inside the panel, every decision, focus moves and Exact Words.
const int kReviewDesktopChild = [] {
  const char* commands = std::getenv("RORIDUD_REVIEW_DESKTOP_CHILD");
  if (commands == nullptr) return 0;
  // QApplication keeps a reference to `argc` and uses `argv` for as long as it lives, so both are
  // locals declared ahead of it, and the name is a writable array rather than a literal.
  int argc = 1;
  char name[] = "roridud-review";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  {
    // The island as the application builds it on X.
    const std::unique_ptr<AgentIslandController> program =
        makeLinuxAgentIsland([](const std::string& line) { reviewChildSay("log: " + line); });
    AgentIslandController& island = *program;
    PromptPreviewController review(island);
    AgentSession codex;
    codex.source = AgentSource::codex;
    codex.sessionID = "codex-session-1";
    codex.projectTitle = "voice-app";
    // Counts from 1 with each show. It doubles as the draft's generation and as the number printed
    // in the answers.
    int presentation = 0;
    // Runs across all presentations and does not restart. A second decision for presentation 1
    // would print "decision 2 presentation 1", and the "decision 2 presentation 2" the test waits
    // for would then not come.
    int decisions = 0;
    // Starts true so that nothing is reported before a show; each show clears it, which allows one
    // "closed" line for that presentation.
    bool closedReported = true;
    // The number goes up before the draft is built, so draft, answers and decisions agree on it.
    // The decision callback holds the counters by reference and prints their values at the time of
    // the decision.
    const auto show = [&](const std::string& compiled, std::optional<ContextCapsuleSnapshot> capsule,
                          bool cancelOnly = false) {
      ++presentation;
      closedReported = false;
      review.show(desktopDraft(static_cast<std::uint32_t>(presentation), compiled), SessionRoute::unique(codex),
                  VoiceSessionCreationReviewDisposition::notRequested(), capsule, cancelOnly,
                  [&](const PromptPreviewDecision& decision) {
                    ++decisions;
                    reviewChildSay("decision " + std::to_string(decisions) + " presentation " +
                                   std::to_string(presentation) +
                                   (std::holds_alternative<PromptPreviewDecision::Send>(decision.value)
                                        ? " send [" + std::get<PromptPreviewDecision::Send>(decision.value).text +
                                              "] include=" +
                                              (std::get<PromptPreviewDecision::Send>(decision.value).includeScreenContext
                                                   ? "1"
                                                   : "0")
                                        : std::string(" cancel")));
                  });
    };
    // Prints the editor's text as it stands when the click reaches this slot. The test expects the
    // raw words there, so the editor must have been refilled by then.
    QObject::connect(review.rawButton(), &QAbstractButton::clicked, &app, [&] {
      reviewChildSay("exact words " + std::to_string(presentation) + " [" +
                     review.editor()->toPlainText().toStdString() + "]");
    });
    // Gives the panel's window id and then four centres, as x and y inside the panel, in the order
    // send, cancel, raw, editor. `settledGeometry` parses by position, so a change of order here
    // must be made there too.
    const auto where = [&] {
      QWidget* panel = review.window();
      std::string line = "where " + std::to_string(presentation) + " window " + std::to_string(panel->winId());
      for (QWidget* control : std::initializer_list<QWidget*>{review.sendButton(), review.cancelButton(),
                                                              review.rawButton(), review.editor()}) {
        const QPoint centre = control->mapTo(panel, control->rect().center());
        line += " " + std::to_string(centre.x()) + " " + std::to_string(centre.y());
      }
      reviewChildSay(line);
    };
    show("First prompt", desktopCapsule(ContextCapsuleStatus::resolving()));
    // Byte offset just past the last complete line already run. The command file only grows, so
    // everything before this offset is old.
    std::size_t consumed = 0;
    bool quit = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
      // Checked before the file is read because the returns below end a tick that brings no new
      // command. Only presentation 5 is closed through the window manager, so only that one
      // reports.
      if (!closedReported && !review.hasCompletion() && !review.reviewPresented() && presentation == 5) {
        closedReported = true;
        reviewChildSay(std::string("closed, overlay ") + (island.promptOverlay() ? "1" : "0"));
      }
      QFile file(QString::fromLocal8Bit(commands));
      if (!file.open(QIODevice::ReadOnly)) return;
      const QByteArray all = file.readAll();
      if (static_cast<std::size_t>(all.size()) <= consumed) return;
      // The piece after the last newline may be half a command, so the loop stops before it and
      // leaves it unconsumed. From "where\nsho" it runs "where", moves the offset by 6, and meets
      // "sho" again on a later tick.
      const auto lines = all.mid(static_cast<qsizetype>(consumed)).split('\n');
      for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const std::string command = lines[i].toStdString();
        consumed += lines[i].size() + 1;
        if (command == "where") where();
        if (command == "ready") {
          // The update names the turn it is for. Building a draft with the current generation
          // gives the same turn as the one on show; its empty compiled text plays no part, since
          // only `turn` is taken.
          review.updateContextCapsule(desktopCapsule(ContextCapsuleStatus::ready()),
                                      desktopDraft(static_cast<std::uint32_t>(presentation), "").turn,
                                      Date::fromUnixSeconds(std::chrono::duration<double>(
                                          std::chrono::system_clock::now().time_since_epoch()).count()));
          reviewChildSay(std::string("capsule ready send=") + (review.sendButton()->isEnabled() ? "1" : "0"));
        }
        if (command == "show") {
          // The text is made before `show` raises the counter, hence the + 1: while 1 is current,
          // this builds "Prompt 2" for presentation 2.
          show("Prompt " + std::to_string(presentation + 1), std::nullopt);
          reviewChildSay("shown " + std::to_string(presentation));
        }
        if (command == "focus") {
          QWidget* focused = QApplication::focusWidget();
          reviewChildSay("focused " + std::to_string(presentation) + " " +
                         (focused != nullptr ? focused->objectName().toStdString() : std::string("none")));
        }
        if (command == "cancel-only") {
          show("Probe " + std::to_string(presentation + 1), std::nullopt, true);
          reviewChildSay("shown " + std::to_string(presentation));
        }
        if (command == "probe") {
          // Copied, not captured by reference, because the answer can come after this command has
          // returned and must carry the number it was asked under.
          const int probed = presentation;
          review.observeAndCancelSyntheticQA(0.15, {}, [probed](bool seen) {
            reviewChildSay("probe " + std::to_string(probed) + (seen ? " true" : " false"));
          });
        }
        if (command == "quit") quit = true;
      }
    });
    poll.start(50);
    // Ends a child whose test stopped early and sent no "quit". It has to outlast the whole
    // sequence of steps, hence a multiple of the budget for a single wait.
    const QDeadlineTimer bound(testing::processBudget * 3);
    while (!quit && !bound.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 50);
    reviewChildSay("done, decisions " + std::to_string(decisions));
  }
  // The block above has closed, so the review and the island are already destroyed. `_Exit` then
  // skips static destructors and the return to `main`; output is not lost, as `reviewChildSay`
  // flushes every line.
  std::_Exit(0);
}();

// Built on the first call, from the test body. The child ends during static initialization and so
// starts no desktop of its own; it uses the one named in its environment. The session is not
// deleted and lives as long as the process.
testing::AccessibilitySession& reviewDesktop() {
  static auto* session = new testing::AccessibilitySession();
  return *session;
}

// A short X connection of the test's own.
class ReviewX11 {
 public:
  // Takes the root window of the first screen; positions given to `click` and returned by `origin`
  // are relative to it.
  explicit ReviewX11(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~ReviewX11() { xcb_disconnect(c_); }
  // The destructor closes the connection, so a copy would close it a second time.
  ReviewX11(const ReviewX11&) = delete;
  ReviewX11& operator=(const ReviewX11&) = delete;

  // The 0 asks the server to create the atom if nobody has yet. A failed request gives
  // `XCB_ATOM_NONE`. XCB replies are allocated with malloc and belong to the caller, hence the
  // `free` here and in the other methods; freeing null does nothing.
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
  }
  // The window's origin on the root, when it is mapped and viewable.
  std::optional<std::pair<int, int>> origin(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    // Viewable means that the window and all its ancestors are mapped, which is stricter than
    // being mapped itself.
    const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) return std::nullopt;
    // Translating the window's own (0, 0) to the root also holds when the window manager has put
    // it inside a frame, where its plain geometry would be relative to that frame.
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
    if (at == nullptr) return std::nullopt;
    const std::pair<int, int> result{at->dst_x, at->dst_y};
    std::free(at);
    return result;
  }
  // Empty when the property is missing or shorter than one 32-bit value, for instance before a
  // window manager has set it.
  std::optional<std::uint32_t> currentDesktop() {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
      value = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
  }
  // This is a request to the window manager, sent to the root with the substructure masks it
  // listens on. The flush only gets it out; the switch happens later, so callers poll
  // `currentDesktop`.
  void switchToDesktop(std::uint32_t desktop) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = root_;
    event.type = atom("_NET_CURRENT_DESKTOP");
    event.data.data32[0] = desktop;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }

  // A window over the whole screen that the window manager never restacks (override-redirect), mapped and raised
  // above everything, the island included; an input-only one draws nothing.
  xcb_window_t cover(bool inputOnly) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t overrideRedirect = 1;
    // The X protocol demands depth 0 and no border for an input-only window, while an ordinary one
    // takes its depth from the root.
    xcb_create_window(c_, inputOnly ? 0 : XCB_COPY_FROM_PARENT, window, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0,
                      inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_map_window(c_, window);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // A round trip: the server handles one connection's requests in order, so once this reply is
    // in, the window is mapped and raised. The focus it reports is not used. `destroy`, `click`
    // and `requestClose` end the same way.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return window;
  }
  void destroy(xcb_window_t window) {
    xcb_destroy_window(c_, window);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  void click(int x, int y) {
    // Detail 0 makes the motion absolute on the root. The release carries a 30 ms delay, so the
    // button stays down for a moment. On return the server has handled the click, but the program
    // may not have reacted yet.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, 0, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, 30, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Asks the window manager to close `window`, as a pager or task bar does (_NET_CLOSE_WINDOW to the root); the
  // window manager then closes it its own way.
  void requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_CLOSE_WINDOW");
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = 2;  // a pager's request
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// The child's controls on the screen, from the panel's origin as the X server reports it once it stopped moving.
struct ReviewGeometry {
  std::uint32_t window = 0;
  // Centres of the controls in root coordinates, x then y, ready for `click`.
  std::pair<int, int> send, cancel, raw, editor;
};

// Works on the child's whole error output, which is searched from the start each time. Text from
// an earlier step therefore still matches, and callers tell answers apart by presentation number
// or by counting. It holds references, so the child and the X connection must outlive it.
class ReviewDriver {
 public:
  ReviewDriver(testing::ChildProgram& child, std::filesystem::path commands, ReviewX11& x11)
      : child_(child), commands_(std::move(commands)), x11_(x11) {}

  // The temporary stream closes at the end of the statement, so the line is in the file on return.
  // The newline matters: the child leaves a line without one alone.
  void command(const std::string& line) { std::ofstream(commands_, std::ios::app) << line << "\n"; }

  // Waits until `text` has appeared `count` times in the child's output.
  bool waitFor(const std::string& text, int count = 1) {
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
         std::chrono::steady_clock::now() < until;) {
      if (occurrences(text) >= count) return true;
      (void)child_.waitForLine("never written", 100ms);
    }
    return false;
  }
  // Plain substring matches, so the text has to be chosen with care: "decision " with its space
  // counts the decisions but not the closing "done, decisions 7".
  int occurrences(const std::string& text) {
    const std::string all = child_.errorOutput();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Asks the child until its keyboard focus is on `identifier`.
  bool focusedOn(int presentation, const std::string& identifier) {
    const std::string marker = "focused " + std::to_string(presentation) + " " + identifier;
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
         std::chrono::steady_clock::now() < until;) {
      // Counting the earlier answers first lets the wait below recognise the answer to this
      // question instead of an older one.
      const int before = occurrences("focused ");
      command("focus");
      if (!waitFor("focused ", before + 1)) return false;
      if (occurrences(marker) > 0) return true;
      (void)child_.waitForLine("never written", 100ms);
    }
    return false;
  }

  // Asks again and again until two successive rounds find the panel at the same origin, with a
  // pause of up to 200 ms between them, so at least two rounds are needed. Gives nothing when the
  // child stops answering, its line does not parse, or the budget runs out.
  std::optional<ReviewGeometry> settledGeometry(int presentation) {
    const std::string marker = "where " + std::to_string(presentation) + " window ";
    std::optional<std::pair<int, int>> previous;
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
         std::chrono::steady_clock::now() < until;) {
      const int before = occurrences(marker);
      command("where");
      if (!waitFor(marker, before + 1)) return std::nullopt;
      const std::string all = child_.errorOutput();
      // Earlier rounds left lines with the same marker; the last one is the newest.
      const auto at = all.rfind(marker);
      ReviewGeometry g;
      unsigned long window = 0;
      int values[8] = {};
      // Reading starts right after the marker, at the window id. All nine numbers must be there:
      // the id and four x, y pairs.
      if (std::sscanf(all.c_str() + at + marker.size(), "%lu %d %d %d %d %d %d %d %d", &window, &values[0], &values[1],
                      &values[2], &values[3], &values[4], &values[5], &values[6], &values[7]) != 9) {
        return std::nullopt;
      }
      const auto origin = x11_.origin(static_cast<xcb_window_t>(window));
      // Two rounds without a viewable window also compare equal, so an origin is required first.
      // With the panel at (600, 20) and Send's centre at (310, 180) inside it, the click goes to
      // (910, 200).
      if (origin && origin == previous) {
        g.window = static_cast<std::uint32_t>(window);
        g.send = {origin->first + values[0], origin->second + values[1]};
        g.cancel = {origin->first + values[2], origin->second + values[3]};
        g.raw = {origin->first + values[4], origin->second + values[5]};
        g.editor = {origin->first + values[6], origin->second + values[7]};
        return g;
      }
      previous = origin;
      (void)child_.waitForLine("never written", 200ms);
    }
    return std::nullopt;
  }

 private:
  testing::ChildProgram& child_;
  std::filesystem::path commands_;
  ReviewX11& x11_;
};

// The object path the application answers for `object`'s child at `index`, asked over the accessibility bus as a
// screen reader asks (libatspi may answer from its own cache without asking); empty when no answer came.
std::string childPathAt(AtspiAccessible* object, int index) {
  DBusConnection* bus = atspi_get_a11y_bus();
  const ::AtspiObject& self = object->parent;
  if (bus == nullptr || self.app == nullptr) return {};
  // The object is addressed by its application's bus name and its own path, which together
  // identify it on the accessibility bus.
  DBusMessage* call = dbus_message_new_method_call(self.app->bus_name, self.path, "org.a11y.atspi.Accessible",
                                                   "GetChildAtIndex");
  const dbus_int32_t asked = index;
  dbus_message_append_args(call, DBUS_TYPE_INT32, &asked, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  // Blocks for at most the budget. An error or a timeout gives a null reply, and the path then
  // stays empty, which differs from the null object's path that a real answer may carry.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      bus, call, static_cast<int>(std::chrono::milliseconds(testing::processBudget).count()), &error);
  dbus_message_unref(call);
  std::string path;
  DBusMessageIter iter;
  DBusMessageIter reference;
  if (reply != nullptr && dbus_message_iter_init(reply, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRUCT) {
    // An object reference is a struct of bus name and object path. Stepping once inside it skips
    // the name.
    dbus_message_iter_recurse(&iter, &reference);
    if (dbus_message_iter_next(&reference) && dbus_message_iter_get_arg_type(&reference) == DBUS_TYPE_OBJECT_PATH) {
      const char* value = nullptr;
      dbus_message_iter_get_basic(&reference, &value);
      // The string belongs to the reply, so it is copied before the reply is released below.
      path = value;
    }
  }
  if (reply != nullptr) dbus_message_unref(reply);
  dbus_error_free(&error);
  return path;
}

// A fatal assertion leaves only this helper. The test itself goes on, and its next wait shows
// whether the key had its effect.
void press(const std::string& display, std::uint32_t keysym) {
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), keysym, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}}));
}

TEST(PromptReviewDesktopTest, TheReviewIsClickedAndKeyedOnTheIslandAndDecidesOncePerPresentation) {
  testing::AccessibilitySession& desktop = reviewDesktop();
  // A desktop that could not start is handed to the skip macro, since nothing below can run
  // without one.
  if (!desktop.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop.error());
  const std::string display = desktop.childEnvironment().at("DISPLAY").value_or("");
  ReviewX11 x11(display);
  const auto commands = desktop.home() / "review-commands";
  // Creates the file empty, or empties an old one, before the child starts, so the child finds no
  // commands but those of this run.
  std::ofstream(commands).close();
  std::map<std::string, std::optional<std::string>> environment = desktop.childEnvironment();
  environment["RORIDUD_REVIEW_DESKTOP_CHILD"] = commands.string();
  // `/proc/self/exe` is this very binary; the variable set above, which also carries the command
  // file's path, turns the copy into the child.
  testing::ChildProgram child({"/proc/self/exe"}, environment);
  ReviewDriver driver(child, commands, x11);

  // Presentation 1: screen context still resolving, so Send is not available and a click on it does nothing.
  auto g = driver.settledGeometry(1);
  ASSERT_TRUE(g) << child.errorOutput();
  x11.click(g->send.first, g->send.second);
  // Nothing is printed for a click that does nothing, so a second click with a visible result
  // follows it. Input arrives in order, so once "exact words" is out, the click on Send has been
  // dealt with and a count of 0 means something.
  x11.click(g->raw.first, g->raw.second);
  ASSERT_TRUE(driver.waitFor("exact words 1 [raw words 1]")) << child.errorOutput();
  EXPECT_EQ(driver.occurrences("decision "), 0) << "Send before the screen context settled";
  driver.command("ready");
  ASSERT_TRUE(driver.waitFor("capsule ready send=1")) << child.errorOutput();
  x11.click(g->send.first, g->send.second);
  // The text is the raw one because Exact Words was clicked before, and include=1 goes with the
  // capsule that has become ready.
  ASSERT_TRUE(driver.waitFor("decision 1 presentation 1 send [raw words 1] include=1")) << child.errorOutput();
  // No answer can be waited for here. An extra decision would take number 2 and fail the wait in
  // the next presentation, as well as the total at the end.
  x11.click(g->send.first, g->send.second);

  // Presentation 2: Ctrl+Return from the editor sends.
  driver.command("show");
  ASSERT_TRUE(driver.waitFor("shown 2")) << child.errorOutput();
  g = driver.settledGeometry(2);
  ASSERT_TRUE(g);
  x11.click(g->editor.first, g->editor.second);
  // Keys go to whatever has the focus, so each key is sent only after the child has confirmed
  // where the focus is.
  ASSERT_TRUE(driver.focusedOn(2, "roridud.prompt-preview.editor")) << child.errorOutput();
  // Control goes down and up in separate calls so that it is held while Return is pressed. This
  // presentation has no capsule, hence include=0 below.
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), 0xffe3, {{XCB_KEY_PRESS}}));  // Control_L
  press(display, 0xff0d);                                                              // Return
  ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), 0xffe3, {{XCB_KEY_RELEASE}}));
  ASSERT_TRUE(driver.waitFor("decision 2 presentation 2 send [Prompt 2] include=0")) << child.errorOutput();

  // Presentation 3: Tab to Exact Words and Space, Tab to Cancel and Return.
  driver.command("show");
  ASSERT_TRUE(driver.waitFor("shown 3")) << child.errorOutput();
  g = driver.settledGeometry(3);
  ASSERT_TRUE(g);
  x11.click(g->editor.first, g->editor.second);
  ASSERT_TRUE(driver.focusedOn(3, "roridud.prompt-preview.editor")) << child.errorOutput();
  // Tab must leave the editor rather than type into it. The stops that follow are the session
  // control, Exact Words and Cancel, each confirmed before the next key.
  press(display, 0xff09);
  ASSERT_TRUE(driver.focusedOn(3, "roridud.prompt-preview.session")) << child.errorOutput();
  press(display, 0xff09);
  ASSERT_TRUE(driver.focusedOn(3, "roridud.prompt-preview.use-raw")) << child.errorOutput();
  press(display, 0x20);
  ASSERT_TRUE(driver.waitFor("exact words 3 [raw words 3]")) << child.errorOutput();
  press(display, 0xff09);
  ASSERT_TRUE(driver.focusedOn(3, "roridud.prompt-preview.cancel")) << child.errorOutput();
  press(display, 0xff0d);
  ASSERT_TRUE(driver.waitFor("decision 3 presentation 3 cancel")) << child.errorOutput();

  // Presentation 4: a click on Cancel.
  driver.command("show");
  ASSERT_TRUE(driver.waitFor("shown 4")) << child.errorOutput();
  g = driver.settledGeometry(4);
  ASSERT_TRUE(g);
  x11.click(g->cancel.first, g->cancel.second);
  ASSERT_TRUE(driver.waitFor("decision 4 presentation 4 cancel")) << child.errorOutput();

  // Presentation 5: the identifiers over AT-SPI, then the window manager closes the panel.
  driver.command("show");
  ASSERT_TRUE(driver.waitFor("shown 5")) << child.errorOutput();
  g = driver.settledGeometry(5);
  ASSERT_TRUE(g);
  // `atspi_init` returns 1 when the library is already initialised, so this must be the first call
  // in the process.
  ASSERT_EQ(atspi_init(), 0);
  testing::AtspiObject send;
  // The child's accessible objects can appear on the bus later than its window, so the lookup is
  // repeated until the budget ends.
  for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
       !send && std::chrono::steady_clock::now() < until;) {
    send = testing::atspiFindIdentified(child.pid(), "roridud.prompt-preview.send");
    if (!send) (void)child.waitForLine("never written", 200ms);
  }
  ASSERT_TRUE(send) << child.errorOutput();
  EXPECT_EQ(atspi_accessible_get_role(send.get(), nullptr), ATSPI_ROLE_PUSH_BUTTON);
  EXPECT_EQ(testing::atspiText(atspi_accessible_get_name(send.get(), nullptr)), "Send to Codex");
  for (const char* identifier :
       {"roridud.prompt-preview.editor", "roridud.prompt-preview.cancel", "roridud.prompt-preview.use-raw",
        "roridud.prompt-preview.session", "roridud.prompt-preview.title", "roridud.prompt-preview.guard"}) {
    EXPECT_TRUE(testing::atspiFindIdentified(child.pid(), identifier)) << identifier;
  }
  // A screen reader that counted the editor's scroll area's children and asks for one past them (its scroll bar
  // hid meanwhile) is told there is none, and the program goes on answering.
  const testing::AtspiObject scroll = testing::atspiFindIdentified(child.pid(), "roridud.prompt-preview.editor-scroll");
  ASSERT_TRUE(scroll) << child.errorOutput();
  const gint children = atspi_accessible_get_child_count(scroll.get(), nullptr);
  ASSERT_GE(children, 1) << "the viewport";
  // With one child the indexes asked are 1, 2 and 4097: just past the end, one more, and far out.
  for (const int index : {static_cast<int>(children), children + 1, children + 4096}) {
    EXPECT_EQ(childPathAt(scroll.get(), index), "/org/a11y/atspi/null") << index << "\n" << child.errorOutput();
  }
  EXPECT_NE(childPathAt(scroll.get(), 0), "/org/a11y/atspi/null") << "the viewport";
  x11.requestClose(g->window);
  // The child prints this once no completion is pending, the review is no longer presented and the
  // island has no overlay left.
  ASSERT_TRUE(driver.waitFor("closed, overlay 0")) << child.errorOutput();
  EXPECT_TRUE(driver.waitFor("decision 5 presentation 5 cancel")) << child.errorOutput();

  // The synthetic QA probe: the island is on every workspace, so on another one the review is seen (twice, and
  // cancelled) as it is on its own.
  driver.command("cancel-only");
  ASSERT_TRUE(driver.waitFor("shown 6")) << child.errorOutput();
  ASSERT_TRUE(driver.settledGeometry(6));
  const auto switchTo = [&](std::uint32_t workspace) {
    x11.switchToDesktop(workspace);
    // An empty answer also differs from the wanted workspace, so a missing property keeps the loop
    // waiting. Workspaces count from 0, so `switchTo(1)` goes to the second.
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
         x11.currentDesktop() != workspace && std::chrono::steady_clock::now() < until;) {
      (void)child.waitForLine("never written", 100ms);
    }
    return x11.currentDesktop() == workspace;
  };
  ASSERT_TRUE(switchTo(1)) << "the window manager did not switch workspaces";
  driver.command("probe");
  ASSERT_TRUE(driver.waitFor("probe 6 true")) << child.errorOutput();
  // No click or key was sent: the cancel comes from the probe itself after it has seen the review.
  ASSERT_TRUE(driver.waitFor("decision 6 presentation 6 cancel")) << child.errorOutput();
  ASSERT_TRUE(switchTo(0));
  // Covered by a window stacked above it, the review is not seen; once the cover goes it is, and an input-only
  // window left over it hides nothing.
  driver.command("cancel-only");
  ASSERT_TRUE(driver.waitFor("shown 7")) << child.errorOutput();
  ASSERT_TRUE(driver.settledGeometry(7));
  const xcb_window_t cover = x11.cover(false);
  driver.command("probe");
  ASSERT_TRUE(driver.waitFor("probe 7 false")) << child.errorOutput();
  // A probe that does not see the review leaves it undecided, so presentation 7 is still up for
  // the second probe.
  EXPECT_EQ(driver.occurrences("decision "), 6);
  // Put up before the cover goes, so the review is not left uncovered in between and the next
  // probe meets the input-only window alone.
  const xcb_window_t glass = x11.cover(true);
  x11.destroy(cover);
  driver.command("probe");
  ASSERT_TRUE(driver.waitFor("probe 7 true")) << child.errorOutput();
  x11.destroy(glass);
  ASSERT_TRUE(driver.waitFor("decision 7 presentation 7 cancel")) << child.errorOutput();

  driver.command("quit");
  ASSERT_TRUE(driver.waitFor("done, decisions 7")) << child.errorOutput();
  // One decision for each of the seven presentations, counted after the child's closing line so
  // that a late extra one is included.
  EXPECT_EQ(driver.occurrences("decision "), 7) << child.errorOutput();
  // Checks that the child ended within the budget; the status value itself is not compared.
  const std::optional<int> status = child.waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value());
}

}  // namespace
}  // namespace roridud
