/*
 * Delivers six dictations in a row into a real mousepad window while a processor hog runs. The
 * words go through the delivery lane and are read back through the accessibility backend, so the
 * test checks the lane's own report and also the text the editor ends up with.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "UserDesktop.hpp"
#include "support/DesktopDeliveryLane.hpp"
#include "support/CpuHogProcess.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Dictations one after another into the system editor while every processor is busy and the secure-input probe
// looks at the focus as it does while a dictation runs: each is written and proven within the lane's deadline.
TEST(LoadedDeliveryTest, EveryDictationLandsInTheSystemEditorBesideAProcessorHog) {
  RORIDUD_REQUIRE_USER_DESKTOP();
  AtspiAccessibilityBackend& backend = *testing::userDesktop().backend;
  ASSERT_TRUE(backend.requestTrust());
  testing::DesktopDeliveryLane delivery(backend, RORIDUD_SNAPSHOT_HELPER);
  delivery.secureInput().setAttentive(true);

  const std::filesystem::path document = testing::userDesktop().session.home() / "loaded.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the editor opens it.
  std::ofstream(document) << "said:";
  testing::ChildProgram editor({"/usr/bin/mousepad", document.string()},
                               testing::userDesktop().session.childEnvironment());
  std::optional<TargetFingerprint> captured;
  ASSERT_TRUE(testing::eventually([&] {
    captured = delivery.capture();
    // "said:" is five characters long, so 5 is the end of the text. After moving the caret this
    // turn still fails on the old capture; only a later capture that reads 5 back ends the wait.
    if (captured && captured->pid == editor.pid() && captured->selectionLocation != 5) {
      if (const auto element = backend.focusedElement(editor.pid())) (void)backend.setSelectedTextRange(*element, {5, 0});
    }
    return captured && captured->pid == editor.pid() && captured->selectionLocation == 5;
  })) << editor.errorOutput();

  // Started once the editor is ready, so that its start is not slowed, and kept in scope for all
  // the rounds.
  testing::CpuHog hog;
  ASSERT_TRUE(hog.running());
  std::string expected = "said:";
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    // Captured again each round, because the previous insertion moved the caret and a target
    // carries the selection it was captured with.
    captured = delivery.capture();
    ASSERT_TRUE(captured && captured->pid == editor.pid());
    // The number makes a lost or doubled round visible: after two rounds the text must be "said:
    // word 1 word 2".
    const std::string words = " word " + std::to_string(round);
    const TextDeliveryLaneOutcome outcome = delivery.deliver(words, captured);
    EXPECT_EQ(outcome.status, TextDeliveryLaneStatus::completed());
    EXPECT_EQ(outcome.injection.pasteResult, TextInjectorResult::sent) << rawValue(outcome.injection.pasteResult);
    EXPECT_EQ(outcome.injection.receiptStatus, AnchoredInsertionReceiptStatus::issued);
    expected += words;
    std::optional<std::string> text;
    EXPECT_TRUE(testing::eventually([&] {
      const auto element = backend.focusedElement(editor.pid());
      const auto count = element ? backend.characterCount(*element) : std::nullopt;
      text = count ? backend.stringForRange(*element, {0, *count}) : std::nullopt;
      return text == expected;
    })) << text.value_or("(unreadable)");
    // The expected text grows from round to round, so after one mismatch the later rounds would
    // only repeat the same failure.
    if (text != expected) break;
  }
}

}  // namespace
}  // namespace roridud
