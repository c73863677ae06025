/*
 * Delivers a dictation through the delivery lane into real applications, in six rounds: a Qt
 * editor, the system editor and a terminal, each with an unowned clipboard and with one held by a
 * GTK application. A round prepares the clipboard, starts the program, captures the target, takes
 * a clipboard view on both sides of the delivery, then checks the result, the text that arrived
 * and that the clipboard offers the same data. The terminal is the contrary case: no target can be
 * captured there, and no paste may reach it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ClipboardOracle.hpp"
#include "UserDesktop.hpp"
#include "support/DesktopDeliveryLane.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XTestTyping.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

enum class ClipboardOwner { nobody, gtkApplication };
enum class DeliveryTarget { qtEditor, systemEditor, stockTerminal };

// A GTK application that copied a text and keeps the clipboard, offering GTK's own set of text targets.
std::unique_ptr<testing::ChildProgram> startGtkClipboardOwner(const std::string& text) {
  // The text travels as argv[1] and is not placed into the script, so it needs no quoting. The
  // idle callback writes "ready" from the running main loop, the point from which GTK can answer
  // requests for the clipboard. The flush returns None, so the callback runs only once.
  const std::string script =
      "import gi, sys\n"
      "gi.require_version('Gtk', '3.0')\n"
      "from gi.repository import Gtk, Gdk, GLib\n"
      "Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(sys.argv[1], -1)\n"
      "GLib.idle_add(lambda: sys.stderr.write('ready\\n') and sys.stderr.flush())\n"
      "Gtk.main()\n";
  return std::make_unique<testing::ChildProgram>(std::vector<std::string>{"/usr/bin/python3", "-c", script, text},
                                                 testing::userDesktop().session.childEnvironment());
}

TEST(ProductionDeliveryTest, DictationReachesEachTargetAndTheClipboardKeepsEveryTypeItHeld) {
  RORIDUD_REQUIRE_USER_DESKTOP();
  AtspiAccessibilityBackend& backend = *testing::userDesktop().backend;
  ASSERT_TRUE(backend.requestTrust()) << "the launch step switches the desktop's accessibility on";
  testing::DesktopDeliveryLane delivery(backend, RORIDUD_SNAPSHOT_HELPER);
  testing::ClipboardOracle oracle;
  const std::filesystem::path home = testing::userDesktop().session.home();

  // Numbers the files and the copied text, so that something left from an earlier round cannot
  // pass for this one's.
  int round = 0;
  for (const DeliveryTarget target : {DeliveryTarget::qtEditor, DeliveryTarget::systemEditor, DeliveryTarget::stockTerminal}) {
    for (const ClipboardOwner owner : {ClipboardOwner::nobody, ClipboardOwner::gtkApplication}) {
      ++round;
      const std::string what = std::string(target == DeliveryTarget::qtEditor       ? "Qt editor"
                                           : target == DeliveryTarget::systemEditor ? "system editor"
                                                                                    : "stock terminal") +
                               (owner == ClipboardOwner::nobody ? ", unowned clipboard" : ", GTK application's clipboard");
      SCOPED_TRACE(what);

      // Has to live until the second view is taken, because in X the owning program itself hands
      // out the clipboard's content.
      std::unique_ptr<testing::ChildProgram> gtkOwner;
      if (owner == ClipboardOwner::nobody) {
        oracle.disown();
      } else {
        gtkOwner = startGtkClipboardOwner("copied in GTK \xE2\x9C\x93 " + std::to_string(round));
        ASSERT_TRUE(gtkOwner->waitForLine("ready", testing::processBudget)) << gtkOwner->errorOutput();
        // "ready" comes from the owner's side; this waits until another X client can see the text
        // too.
        ASSERT_TRUE(testing::eventually([&] { return oracle.view().targets.count("UTF8_STRING") == 1; }));
      }

      // The focused place the dictation started in.
      const std::filesystem::path ready = home / ("terminal-ready-" + std::to_string(round));
      const std::filesystem::path input = home / ("terminal-input-" + std::to_string(round));
      const std::filesystem::path document = home / ("document-" + std::to_string(round) + ".txt");
      std::unique_ptr<testing::ChildProgram> program;
      const auto environment = testing::userDesktop().session.childEnvironment();
      if (target == DeliveryTarget::qtEditor) {
        // The last argument is the caret position: "said: " is six characters long, so the editor
        // starts with its caret at the end.
        program = std::make_unique<testing::ChildProgram>(
            std::vector<std::string>{RORIDUD_TEST_EDITOR, "area", "said: ", "6"}, environment);
      } else if (target == DeliveryTarget::systemEditor) {
        std::ofstream(document) << "said: ";
        program = std::make_unique<testing::ChildProgram>(std::vector<std::string>{"/usr/bin/mousepad", document.string()},
                                                          environment);
      } else {
        program = std::make_unique<testing::ChildProgram>(
            std::vector<std::string>{"/usr/bin/xterm", "-e", "/bin/sh", "-c", testing::rawFirstByteReader(ready, input)},
            environment);
      }
      // Compares the process too, since a window from an earlier round could still be in front.
      ASSERT_TRUE(testing::eventually([&] {
        const auto application = backend.frontmostApplication();
        return application && application->pid == program->pid();
      })) << program->errorOutput();
      std::optional<TargetFingerprint> captured;
      if (target == DeliveryTarget::stockTerminal) {
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(ready); }));
        // The empty capture is still handed to the delivery below, which then has to report
        // targetChanged instead of pasting into whatever has the focus.
        captured = delivery.capture();
        EXPECT_FALSE(captured) << "a terminal exposes no accessible text";
      } else {
        // The caret after "said: ", where the dictation goes.
        ASSERT_TRUE(testing::eventually([&] {
          captured = delivery.capture();
          // A caret that is elsewhere is moved to 6. The captured target still holds the old
          // position, so the condition is met only when a later capture reads 6.
          if (captured && captured->pid == program->pid() && captured->selectionLocation != 6) {
            if (const auto element = backend.focusedElement(program->pid())) {
              (void)backend.setSelectedTextRange(*element, {6, 0});
            }
          }
          return captured && captured->pid == program->pid() && captured->selectionLocation == 6;
        })) << program->errorOutput();
      }

      // Taken as the last step before the delivery, after the programs have started, so their
      // start cannot count as a change made by the delivery.
      const testing::ClipboardView before = oracle.view();
      const TextDeliveryLaneOutcome outcome = delivery.deliver("dictated words", captured);
      const testing::ClipboardView after = oracle.view();

      EXPECT_EQ(outcome.status, TextDeliveryLaneStatus::completed());
      if (target == DeliveryTarget::stockTerminal) {
        // Nothing is sent; the text is for the Result Slip.
        EXPECT_EQ(outcome.injection.pasteResult, TextInjectorResult::targetChanged);
        // Typed only after the delivery has returned. A paste keystroke sent by mistake would have
        // reached the reader before this key, and the recorded input would not be just "z".
        testing::typeKeyIntoTheFocusedWindow('z');
        EXPECT_TRUE(testing::eventually([&] { return !testing::readWholeFile(input).empty(); }));
        EXPECT_EQ(testing::readWholeFile(input), "z") << "the program read the user's key first, no control character";
      } else {
        // The read-back that proves the arrival has a fixed bound: on a loaded machine it may end unproven, which
        // is reported as such, never as a failure to write.
        const auto& injection = outcome.injection;
        // The two values have to agree: sent goes with an issued receipt, unverified with an
        // unverified one. A mix of the two fails.
        EXPECT_TRUE((injection.pasteResult == TextInjectorResult::sent &&
                     injection.receiptStatus == AnchoredInsertionReceiptStatus::issued) ||
                    (injection.pasteResult == TextInjectorResult::deliveryUnverified &&
                     injection.receiptStatus == AnchoredInsertionReceiptStatus::deliveryUnverified))
            << rawValue(injection.pasteResult);
        std::optional<std::string> text;
        // Required for both accepted results, so a delivery reported as unverified must still have
        // put exactly this text into the editor.
        EXPECT_TRUE(testing::eventually([&] {
          const auto element = backend.focusedElement(program->pid());
          const auto count = element ? backend.characterCount(*element) : std::nullopt;
          text = count ? backend.stringForRange(*element, {0, *count}) : std::nullopt;
          return text == "said: dictated words";
        })) << text.value_or("(unreadable)");
      }
      // Only the targets are compared, not whether someone owns the clipboard: no owner and an
      // owner offering no data count as the same content.
      EXPECT_EQ(after.targets, before.targets) << "before: " << before << "\nafter: " << after;
      if (owner == ClipboardOwner::gtkApplication) {
        // Two empty views would also be equal, so this makes sure that there was something to
        // keep.
        EXPECT_FALSE(before.targets.empty()) << before;
      }
    }
  }
}

}  // namespace
}  // namespace roridud
