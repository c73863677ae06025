/*
 * Runs a real PromptPreviewController on a real island controller with a fake screen and clock,
 * and checks that a review yields at most one decision. The tests call show, then act through
 * synthetic Qt events on the actual widgets, and each decision is appended to a list whose size
 * exposes duplicates. Along the way they follow the conditions that open and close Send, the
 * replacement of one review by another, and the handoff that keeps the island compact until a
 * matching runtime output arrives. Expiry and the synthetic probe need the Qt event loop, so those
 * steps wait for a result instead of checking at once.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "island/IslandOutputs.hpp"
#include "island_view/IslandViewFixtures.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "support/QtDesktopProbe.hpp"

namespace roridud {
namespace {

using island_test::OutputMaker;
using island_view_test::offscreenApp;
using Surface = AgentIslandGeometry::Surface;
using Disposition = VoiceSessionCreationReviewDisposition;

// Sends one half of a click straight to the widget, and synchronously. Press and release are
// separate so that a test can swap the review between them. The button state is left for a press
// and none for a release, since Qt reports the buttons still held after the event.
void mouse(QWidget* widget, QEvent::Type type) {
  const QPointF centre = QRectF(widget->rect()).center();
  QMouseEvent event(type, centre, widget->mapToGlobal(centre), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &event);
}

void typeText(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    // The character travels in the event's text with key code 0, so the editor sees inserted text
    // and no shortcut.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(widget, &press);
  }
}

AgentSession session(AgentSource source, std::string id, std::string title) {
  AgentSession s;
  s.source = source;
  s.sessionID = std::move(id);
  s.projectTitle = std::move(title);
  return s;
}

// The raw text contains "uh" and the compiled one does not, which lets a test tell from the editor
// which of the two is shown. Drafts share an id and differ by generation, so another number means
// another turn.
PromptDraft draft(std::uint64_t generation, std::string compiled = "Fix the flaky build") {
  PromptDraft d;
  d.turn = TurnReference{Uuid(Uuid::ByteArray{1}), static_cast<std::uint32_t>(generation), TurnMode::agent};
  d.rawText = "fix uh the flaky build";
  d.compiledText = std::move(compiled);
  return d;
}

// Expiry is an offset in seconds from now: with a clock at 5000 and 0.2, the capture expires at
// 5000.2.
ContextCapsuleSnapshot capsule(ContextCapsuleStatus status, Date now, double expiresIn = 60) {
  ContextCapsuleSnapshot c;
  c.source = ContextCapsuleSource{"mousepad", std::nullopt, "notes.txt", std::nullopt};
  c.status = std::move(status);
  c.capturedAt = now;
  c.expiresAt = now.adding(expiresIn);
  c.characterCount = 120;
  return c;
}

// A review on an island on one fake screen whose clock the test moves.
struct Review {
  // Both clock lambdas read this member through this, so assigning to it moves time for island and
  // controller together. The controller also takes the island by reference, so the island has to
  // be declared before it.
  Date clock = Date::fromSinceReference(5000);
  OutputMaker outputs;
  AgentIslandController island;
  PromptPreviewController controller;
  std::vector<PromptPreviewDecision> decisions;

  Review()
      : island((offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{})),
               island_view_test::oneScreenProviders([this] { return clock; })),
        controller(island, [this] { return clock; }) {}

  void show(const PromptDraft& d, SessionRoute route, std::optional<ContextCapsuleSnapshot> c = std::nullopt,
            bool cancelOnly = false, Disposition disposition = Disposition::notRequested()) {
    // The callback appends and does not overwrite, so a decision delivered twice would show up as
    // a second entry.
    controller.show(d, route, disposition, c, cancelOnly,
                    [this](const PromptPreviewDecision& decision) { decisions.push_back(decision); });
  }
  // Goes through real mouse events, so a disabled button ignores it as it would for a user.
  void click(QAbstractButton* button) {
    mouse(button, QEvent::MouseButtonPress);
    mouse(button, QEvent::MouseButtonRelease);
  }
};

TEST(PromptPreviewController, SendDeliversOnceAndRefusesEventsFromAnEarlierPresentation) {
  Review review;
  const auto codex = session(AgentSource::codex, "c1", "voice-app");
  review.show(draft(1), SessionRoute::ambiguous({session(AgentSource::claude, "k1", "voice-app"), codex}));
  ASSERT_TRUE(review.island.promptOverlay());
  EXPECT_EQ(review.island.promptOverlay()->surface, Surface::review);
  // The claude candidate is listed first, yet the codex one at index 1 is preselected, and the
  // Send button's text follows that selection.
  EXPECT_EQ(review.controller.selectedDestinationIndex(), 1u);
  EXPECT_EQ(review.controller.sendButton()->text().toStdString(), "Send to Codex");
  EXPECT_TRUE(review.controller.hasEditableDraftForSignedObserverDriver());

  // A press under this presentation, released after a new one replaced it, is refused.
  mouse(review.controller.sendButton(), QEvent::MouseButtonPress);
  // Replaces the review while the button is still held down. Without the refusal, a click begun on
  // draft 1 would send draft 2, which the user has not agreed to.
  review.show(draft(2, " Edited prompt "), SessionRoute::unique(codex));
  mouse(review.controller.sendButton(), QEvent::MouseButtonRelease);
  EXPECT_TRUE(review.decisions.empty());

  // Ctrl+Return from the editor sends; a second one finds the gates unbound.
  QKeyEvent sendKey(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
  QCoreApplication::sendEvent(review.controller.editor(), &sendKey);
  QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
  QCoreApplication::sendEvent(review.controller.editor(), &again);
  review.controller.sendButton()->performClick();
  // Two key presses and one programmatic click came in, and one decision went out.
  ASSERT_EQ(review.decisions.size(), 1u);
  // The spaces around the text survive: the editor's content is sent as it stands, without
  // trimming.
  EXPECT_EQ(review.decisions[0], PromptPreviewDecision::send(" Edited prompt ", " Edited prompt ",
                                                             PromptReviewDestination::existingSession(codex), false));
  // After Send the review stays up in a committing state, no longer editable, until beginHandoff
  // replaces it.
  EXPECT_TRUE(review.controller.reviewCommitting());
  EXPECT_FALSE(review.controller.hasEditableDraftForSignedObserverDriver());
  EXPECT_EQ(review.controller.riskLabel()->text().toStdString(), "CHECKING · typed destination and privacy boundary");

  // The handoff ends on the first confirming output of the binding at or after the cutoff.
  const AgentIslandPromptHandoffAuthority authority{
      AgentIslandPromptHandoffAuthority::NewRun{SessionBindingID("binding-1"), 1002}};
  review.controller.beginHandoff(authority, "Codex · voice-app", false);
  ASSERT_TRUE(review.island.promptOverlay());
  EXPECT_EQ(review.island.promptOverlay()->kind, AgentIslandController::PromptOverlay::Kind::handoff);
  EXPECT_EQ(review.island.promptOverlay()->surface, Surface::compact);
  review.island.consume(review.outputs.make("run-1", RuntimeOutputKind::confirming), false);  // origin 1001
  EXPECT_TRUE(review.island.promptOverlay());
  // The output before had origin 1001, below the cutoff of 1002, and left the overlay up. This one
  // comes later and ends it. Its run id differs, which does not matter, as a NewRun authority
  // names a binding and a cutoff but no run.
  review.island.consume(review.outputs.make("run-2", RuntimeOutputKind::confirming), false);
  EXPECT_FALSE(review.island.promptOverlay());
}

TEST(PromptPreviewController, ScreenContextHoldsSendUntilFreshOrTurnedOff) {
  Review review;
  const auto codex = session(AgentSource::codex, "c1", "voice-app");
  const auto d = draft(1);
  // A capture still being resolved selects the taller context surface at once and keeps Send
  // disabled, so a prompt cannot leave before it is settled what goes with it.
  review.show(d, SessionRoute::unique(codex), capsule(ContextCapsuleStatus::resolving(), review.clock));
  EXPECT_EQ(review.island.promptOverlay()->surface, Surface::reviewContext);
  EXPECT_FALSE(review.controller.sendButton()->isEnabled());
  review.click(review.controller.sendButton());
  EXPECT_TRUE(review.decisions.empty());

  // Ready and fresh: included by default and Send opens; expiry later closes it again while included.
  EXPECT_TRUE(review.controller.updateContextCapsule(capsule(ContextCapsuleStatus::ready(), review.clock, 0.2),
                                                     d.turn, review.clock));
  EXPECT_TRUE(review.controller.includeScreenContextSelection());
  EXPECT_TRUE(review.controller.sendButton()->isEnabled());
  // The capture expired at 5000.2 and the clock now reads 5001. Moving the clock does not touch
  // the button; the controller has to notice while the event loop runs, hence the wait.
  review.clock = review.clock.adding(1);
  ASSERT_TRUE(testing::waitWhileQtRuns([&] { return !review.controller.sendButton()->isEnabled(); }));
  EXPECT_EQ(review.controller.contextMetadataLabel()->text().toStdString(),
            "EXPIRED · Turn off Screen Context to send prompt only");

  // Another turn's capture changes nothing; a blocked capture stays included until the user turns it off.
  EXPECT_FALSE(review.controller.updateContextCapsule(capsule(ContextCapsuleStatus::ready(), review.clock),
                                                      draft(9).turn, review.clock));
  // Blocking does not silently drop the capture. Send stays closed until the user unticks it, so
  // going on without the context is the user's own choice.
  EXPECT_TRUE(review.controller.updateContextCapsule(capsule(ContextCapsuleStatus::blocked("password field"), review.clock),
                                                     d.turn, review.clock));
  EXPECT_TRUE(review.controller.contextToggle()->isChecked());
  EXPECT_FALSE(review.controller.sendButton()->isEnabled());
  review.click(review.controller.contextToggle());
  EXPECT_FALSE(review.controller.includeScreenContextSelection());
  ASSERT_TRUE(review.controller.sendButton()->isEnabled());
  review.click(review.controller.sendButton());
  ASSERT_EQ(review.decisions.size(), 1u);
  // std::get throws if the decision is not a Send, so this line checks the kind as well as the
  // flag.
  EXPECT_FALSE(std::get<PromptPreviewDecision::Send>(review.decisions[0].value).includeScreenContext);
}

TEST(PromptPreviewController, EnrichmentExactWordsCancelAndDismissal) {
  Review review;
  const auto codex = session(AgentSource::codex, "c1", "voice-app");
  const auto d = draft(1);
  review.show(d, SessionRoute::unique(codex));
  // Announces the enrichment that the next calls deliver. The blank text is refused without using
  // up that announcement, as the second call still succeeds without a new one.
  review.controller.noteEnrichmentPending();
  EXPECT_FALSE(review.controller.applyEnrichedText("   \n", d.turn));
  // Surrounding whitespace is trimmed here, unlike text the user sends from the editor.
  EXPECT_TRUE(review.controller.applyEnrichedText("  Fix the flaky build in CI  ", d.turn));
  EXPECT_EQ(review.controller.editor()->toPlainText().toStdString(), "Fix the flaky build in CI");
  EXPECT_EQ(review.controller.enrichLabel()->text().toStdString(), "ENRICHED · Exact restores your speech");
  review.click(review.controller.rawButton());
  EXPECT_EQ(review.controller.editor()->toPlainText().toStdString(), d.rawText);
  // Going back to the exact words also moves the learning baseline to the raw text, so later edits
  // are measured against what was spoken.
  EXPECT_EQ(review.controller.learningBaseline(), d.rawText);

  // An enrichment that arrives after the user typed is not applied.
  review.controller.noteEnrichmentPending();
  // Typed after the enrichment was announced, so the refusal below comes from the edit and not
  // from a missing announcement.
  typeText(review.controller.editor(), QStringLiteral("!"));
  EXPECT_FALSE(review.controller.applyEnrichedText("Something else", d.turn));

  review.click(review.controller.cancelButton());
  ASSERT_EQ(review.decisions.size(), 1u);
  EXPECT_EQ(review.decisions[0], PromptPreviewDecision::cancel());
  EXPECT_FALSE(review.island.promptOverlay());
  // The review is already decided, so a second click on the same button adds nothing.
  review.click(review.controller.cancelButton());
  EXPECT_EQ(review.decisions.size(), 1u);

  // Blocked creation offers nothing; the window manager closing the panel cancels the review.
  review.show(d, SessionRoute::unique(codex), std::nullopt, false, Disposition::invalidRequest());
  EXPECT_EQ(review.controller.sessionPopup()->currentText().toStdString(),
            "Create request blocked · nothing will be sent");
  EXPECT_FALSE(review.controller.sessionPopup()->isEnabled());
  EXPECT_EQ(review.controller.sendButton()->text().toStdString(), "Create blocked");
  review.island.panel()->close();
  EXPECT_FALSE(review.controller.hasCompletion());
  EXPECT_FALSE(review.controller.reviewPresented());
  EXPECT_FALSE(review.island.promptOverlay());
  ASSERT_EQ(review.decisions.size(), 2u);
  EXPECT_EQ(review.decisions[1], PromptPreviewDecision::cancel());
  // The completion was used up by the first close, so closing again finds nothing to cancel.
  review.island.panel()->close();
  EXPECT_EQ(review.decisions.size(), 2u) << "one decision per review";
}

TEST(PromptPreviewController, SyntheticProbeCancelsACancelOnlyReviewAfterTwoVisibleChecks) {
  Review review;
  review.show(draft(1), SessionRoute::unique(session(AgentSource::codex, "c1", "voice-app")), std::nullopt, true);
  EXPECT_FALSE(review.controller.hasEditableDraftForSignedObserverDriver());
  // The route is unique and no screen context is in the way, so it is the cancel-only flag that
  // keeps Send disabled.
  EXPECT_FALSE(review.controller.sendButton()->isEnabled());
  int checks = 0;
  // Empty means that the probe has not reported yet, which a plain bool could not tell apart from
  // a false result. The probe's lambdas refer to these locals, so the test waits for the report
  // before they go out of scope.
  std::optional<bool> observed;
  // The check answers true on each call and counts them, so the expected 2 shows that one sighting
  // is not enough and that the probe stops after the second.
  review.controller.observeAndCancelSyntheticQA(0.15, [&](QWidget&) { return ++checks > 0; },
                                                [&](bool seen) { observed = seen; });
  ASSERT_TRUE(testing::waitWhileQtRuns([&] { return observed.has_value(); }));
  EXPECT_TRUE(*observed);
  EXPECT_EQ(checks, 2);
  ASSERT_EQ(review.decisions.size(), 1u);
  EXPECT_EQ(review.decisions[0], PromptPreviewDecision::cancel());

  // Replaced before two visible checks: false, and nothing cancelled.
  review.show(draft(2), SessionRoute::unique(session(AgentSource::codex, "c1", "voice-app")), std::nullopt, true);
  // Without this reset the wait below would return at once with the first probe's result.
  observed.reset();
  review.controller.observeAndCancelSyntheticQA(0.15, [&](QWidget&) { return false; },
                                                [&](bool seen) { observed = seen; });
  // A new review takes the place of the one being probed. The probe must report false and leave
  // the new one alone, so the decision count stays at 1.
  review.show(draft(3), SessionRoute::unique(session(AgentSource::codex, "c1", "voice-app")), std::nullopt, true);
  ASSERT_TRUE(testing::waitWhileQtRuns([&] { return observed.has_value(); }));
  EXPECT_FALSE(*observed);
  EXPECT_EQ(review.decisions.size(), 1u);
}

}  // namespace
}  // namespace roridud
