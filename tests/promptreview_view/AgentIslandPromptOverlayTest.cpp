// The island's side of the prompt review: which runtime outputs end a handoff, what the overlay guards refuse,
// and the model's presentation coming back when the overlay goes.

#include <QApplication>
#include <QWidget>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "island/AgentIslandPromptHandoffAuthority.hpp"
#include "island/IslandOutputs.hpp"
#include "island/view/AgentIslandController.hpp"
#include "island_view/IslandViewFixtures.hpp"
#include "support/QtDesktopProbe.hpp"

namespace roridud {
namespace {

using island_test::OutputMaker;
using island_view_test::offscreenApp;
using OverlaySurface = AgentIslandGeometry::Surface;
using Handoff = AgentIslandPromptHandoffAuthority;

// Each row changes one thing against an output that would otherwise pass. The cutoff is inclusive:
// the confirming output has origin 1001, so a cutoff of 1001 accepts it and 1002 refuses it. The
// rows with cutoff 0 take time out of play, which leaves the binding, the interaction id or the
// output kind as the reason for a refusal.
TEST(AgentIslandPromptHandoffAuthorityTest, AcceptsOnlyTheFirstOutputOfWhatThePromptStarted) {
  OutputMaker outputs;
  const RuntimeOutput confirming = outputs.make("run-1", RuntimeOutputKind::confirming);  // origin 1001
  const RuntimeOutput asked = outputs.asking("run-1", RuntimeOutputKind::question, OutputMaker::freeQuestion(), "i1");
  const RuntimeOutput resolved = outputs.settling(asked, RuntimeOutputKind::interactionResolved);
  const RuntimeOutput uncertain = outputs.settling(asked, RuntimeOutputKind::interactionUncertain);
  const RuntimeOutput superseded = outputs.settling(asked, RuntimeOutputKind::interactionSuperseded);
  // A copy that differs in its binding alone, so its refusal can only come from the binding
  // comparison.
  RuntimeOutput elsewhere = confirming;
  elsewhere.bindingID = SessionBindingID("binding-2");
  const SessionBindingID binding("binding-1");
  // Builds an authority for one interaction of run-1. The id and the cutoff vary between rows,
  // while binding and run stay matched to the outputs above.
  const auto interaction = [&](std::string id, std::uint64_t cutoff) {
    return Handoff{Handoff::Interaction{binding, AgentRunID("run-1"), StableRuntimeID<ProviderInteractionIDScope>(id),
                                        cutoff}};
  };
  // The rows hold references to the outputs, so those locals have to stay alive until the loop is
  // done.
  const struct {
    Handoff authority;
    const RuntimeOutput& output;
    bool accepted;
  } cases[] = {
      {{Handoff::NewRun{binding, 1001}}, confirming, true},
      {{Handoff::NewRun{binding, 1002}}, confirming, false},
      {{Handoff::NewRun{binding, 0}}, elsewhere, false},
      {{Handoff::NewRun{binding, 0}}, asked, false},
      {interaction("i1", 0), resolved, true},
      {interaction("i1", 0), uncertain, true},
      {interaction("i1", 0), superseded, false},
      {interaction("i2", 0), resolved, false},
      {interaction("i1", 0), confirming, false},
      {interaction("i1", resolved.semanticOriginNanoseconds + 1), resolved, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The rows carry no names, so the index in the failure message is what leads back to the
    // table.
    EXPECT_EQ(cases[i].authority.accepts(cases[i].output), cases[i].accepted) << "case " << i;
  }
}

// Member order matters here. The provider lambda reads clock through this, so clock is declared,
// and so initialised, before controller. The comma expression calls offscreenApp() before the
// controller's constructor runs, because Qt needs its application object before the first widget
// exists.
struct OverlayIsland {
  Date clock = Date::fromSinceReference(5000);
  OutputMaker outputs;
  AgentIslandController controller;
  QWidget* root = nullptr;

  OverlayIsland()
      : controller((offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{})),
                   island_view_test::oneScreenProviders([this] { return clock; })) {
    // Parented to the review panel, so Qt's parent ownership deletes it. The root member is a
    // borrowed pointer, and the fixture must not delete it itself.
    root = new QWidget(&controller.promptReviewPanel());
  }
};

TEST(AgentIslandPromptOverlayTest, TheOverlayGuardsRefuseTheWrongCallsAndTheModelComesBackAfterIt) {
  OverlayIsland island;
  // A review cannot open on the compact surface; the call leaves no overlay behind.
  island.controller.presentPromptReview(island.root, OverlaySurface::compact, nullptr, false);
  EXPECT_FALSE(island.controller.promptOverlay());
  // A handoff takes over from a review that is already up. With none presented, the call does
  // nothing.
  island.controller.beginPromptReviewHandoff(Handoff{Handoff::NewRun{SessionBindingID("binding-1"), 0}}, "Codex", false);
  EXPECT_FALSE(island.controller.promptOverlay());

  island.controller.presentPromptReview(island.root, OverlaySurface::review, nullptr, false);
  ASSERT_TRUE(island.controller.promptOverlay());
  // The panel reaches past the top edge by the compositor's bleed.
  const int bleed = island.controller.panel()->height() - int(AgentIslandGeometry::baseHeight(OverlaySurface::review));
  // The exact bleed is left open within 0 to 7 pixels. It is measured once here and added to the
  // later height checks, so those compare surface heights and not the bleed.
  EXPECT_TRUE(bleed >= 0 && bleed < 8) << bleed;
  // question is an island surface but not a review one, so the overlay keeps review. reviewContext
  // in the next call is accepted and resizes the panel.
  island.controller.updatePromptReviewSurface(OverlaySurface::question, false);
  EXPECT_EQ(island.controller.promptOverlay()->surface, OverlaySurface::review);
  island.controller.updatePromptReviewSurface(OverlaySurface::reviewContext, false);
  EXPECT_EQ(island.controller.panel()->height(),
            int(AgentIslandGeometry::baseHeight(OverlaySurface::reviewContext)) + bleed);

  // Outputs during the review only reach the model; they show once the overlay goes.
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  // The controller's own content stays null while the overlay holds the panel, although the model
  // has now taken in a run. That run is what makes content() non-null at the end of the test.
  EXPECT_EQ(island.controller.content(), nullptr);
  EXPECT_EQ(island.controller.promptOverlayContent(), island.root);

  // The cutoff lies beyond the output consumed above, and nothing further is consumed, so this
  // handoff can end only through the explicit dismissal below.
  const Handoff handoff{Handoff::NewRun{SessionBindingID("binding-1"), 5000}};
  island.controller.beginPromptReviewHandoff(handoff, "Codex · voice-app", false);
  ASSERT_TRUE(island.controller.promptOverlay());
  EXPECT_EQ(island.controller.promptOverlay()->kind, AgentIslandController::PromptOverlay::Kind::handoff);
  EXPECT_EQ(island.controller.panel()->height(), int(AgentIslandGeometry::baseHeight(OverlaySurface::compact)) + bleed);
  // Once the overlay is a handoff, the review calls no longer act on it: focusing reports false,
  // and the surface change that follows leaves it compact.
  EXPECT_FALSE(island.controller.focusPromptReview(nullptr));
  island.controller.updatePromptReviewSurface(OverlaySurface::review, false);
  EXPECT_EQ(island.controller.promptOverlay()->surface, OverlaySurface::compact);
  // Dismissal compares the whole authority. The binding matches but the cutoff is 5001 against
  // 5000, so this counts as another handoff and the overlay stays.
  island.controller.dismissPromptHandoffIfPending(Handoff{Handoff::NewRun{SessionBindingID("binding-1"), 5001}}, false);
  EXPECT_TRUE(island.controller.promptOverlay());
  island.controller.dismissPromptHandoffIfPending(handoff, false);
  EXPECT_FALSE(island.controller.promptOverlay());
  ASSERT_NE(island.controller.content(), nullptr);
  EXPECT_TRUE(island.controller.panel()->isVisible());
  // After the overlay goes, the controller has to show what the model would present now, and not a
  // state kept from before the review.
  EXPECT_EQ(island.controller.presentation().state, island.controller.model().makePresentation().state);
}

// No output is consumed here, so the model has no run to fall back on, in contrast to the test
// above where the panel stays visible.
TEST(AgentIslandPromptOverlayTest, DismissingWithNoRunsHidesTheIsland) {
  OverlayIsland island;
  island.controller.presentPromptReview(island.root, OverlaySurface::review, nullptr, false);
  ASSERT_TRUE(island.controller.panel()->isVisible());
  island.controller.dismissPromptReview(false);
  EXPECT_FALSE(island.controller.promptOverlay());
  // The overlay is gone as soon as the call returns, but the hiding may take some turns of the
  // event loop, so it is polled while Qt runs.
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return !island.controller.panel()->isVisible(); }));
}

}  // namespace
}  // namespace roridud
