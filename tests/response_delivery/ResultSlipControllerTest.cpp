/*
 * The slip controller runs here against a recorded panel, from the presentation through the clicks
 * to the withdrawal. An explicit, authorized and admitted presentation shows the panel and creates
 * an offer; a click first expands the slip where needed, checks again and then passes an action to
 * the handler. Newer presentations, revocations and failed checks withdraw the offer and hide the
 * panel. Two text helpers for the summary and source lines are tested with tables, and the last
 * test joins the controller to a real coordinator.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeliveryFixtures.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud {
namespace {

using testing::Answer;

// The panel as the controller drives it, every call one line.
class RecordingSlipPanel final : public ResultSlipPanel {
 public:
  explicit RecordingSlipPanel(std::vector<std::string>& log) : log_(log) {}
  void showContent(const ResultSlipContent& content) override {
    shown.push_back(content);
    log_.push_back(content.expanded ? "show expanded" : "show collapsed");
  }
  // Moves are stored but not logged, so the expected logs contain only showing, fronting and
  // hiding.
  void moveTo(int x, int y) override { position = {x, y}; }
  void orderFrontWithoutActivating() override {
    visible = true;
    log_.push_back("front");
  }
  [[nodiscard]] bool isVisible() const override { return visible; }
  // Leaves `shown` filled, so a test can still read the last content after the slip has closed.
  void orderOutAndEmpty() override {
    visible = false;
    log_.push_back("out");
  }

  std::vector<ResultSlipContent> shown;
  // Starts at a place no expected position uses, so a missing moveTo would be noticed.
  std::pair<int, int> position{-1, -1};
  bool visible = false;

 private:
  std::vector<std::string>& log_;
};

// The callbacks capture `this`, and the rig must not be moved or copied. The members they use are
// declared before `slip`, so they exist when it is built and outlive it.
struct SlipRig {
  std::vector<std::string> log;
  std::vector<ResultSlipAction> actions;
  std::vector<ResultSlipExplicitVisibilityBoundary> visible;
  // Asked again at each admission check, so changing it between two clicks simulates an admission
  // that is lost while the slip is open.
  bool admitted = true;
  int panelsMade = 0;
  // Not owning: the controller owns the panel. Null until the first panel is made, so it may be
  // read only after a presentation that showed the slip.
  RecordingSlipPanel* panel = nullptr;
  ResultSlipController slip{[] { return ResultSlipScreenArea{0, 24, 1280, 776}; }, true, [this] { return admitted; },
                            [this](ResultSlipController&) {
                              ++panelsMade;
                              auto made = std::make_unique<RecordingSlipPanel>(log);
                              // The raw pointer is taken before the return hands ownership to the
                              // controller.
                              panel = made.get();
                              return made;
                            }};

  SlipRig() {
    slip.setOnAction([this](const ResultSlipAction& action) { actions.push_back(action); });
    slip.onVisible = [this](const ResultSlipExplicitVisibilityBoundary& b) { visible.push_back(b); };
  }

  std::shared_ptr<ResponseProjectionAuthority> present(
      const ResponseEnvelope& envelope, ResultSlipPresentationTrigger trigger = ResultSlipPresentationTrigger::explicitUserRequest) {
    // Each call makes a new authority, even for the same envelope, and returns it so that a test
    // can revoke exactly this delivery.
    auto authority = std::make_shared<ResponseProjectionAuthority>(envelope, 3);
    slip.present(ResultSlipPresentation{envelope, authority, trigger});
    return authority;
  }
  [[nodiscard]] ResultSlipActionRequest currentRequest() const {
    // Valid only while the slip is active; active() is dereferenced without a check.
    return {slip.active()->envelope, slip.active()->offerAuthority};
  }
};

TEST(ResultSlipControllerTest, OnlyAnAuthorizedExplicitRequestShowsTheSlip) {
  const ResponseEnvelope first = Answer{}.seal();
  const ResponseEnvelope second = Answer{.responseID = "answer-T1-8", .text = "Second answer."}.seal();
  {
    SlipRig rig;
    auto authority = std::make_shared<ResponseProjectionAuthority>(first, 3);
    // Revoked before it is presented, which the helper `present` cannot do.
    authority->revoke();
    rig.slip.present(ResultSlipPresentation{first, authority, ResultSlipPresentationTrigger::explicitUserRequest});
    EXPECT_EQ(rig.panelsMade, 0) << "a revoked delivery changes nothing, not even the panel";
    rig.present(first, ResultSlipPresentationTrigger::automatic);
    EXPECT_FALSE(rig.slip.active());
  }
  {
    SlipRig rig;
    rig.present(first);
    ASSERT_TRUE(rig.slip.active());
    EXPECT_EQ(rig.log, (std::vector<std::string>{"show collapsed", "front"}));
    // Half of 1280 is 640, less 220 gives x = 420; the area starts at y = 24, and 56 more gives
    // 80.
    EXPECT_EQ(rig.panel->position, std::make_pair(640 - 220, 24 + 56)) << "centred, 56 below the top";
    ASSERT_EQ(rig.visible.size(), 1U);
    EXPECT_EQ(rig.visible[0], (ResultSlipExplicitVisibilityBoundary{"answer-T1-7", "T1", 7}));
    // Kept from before the second presentation, to see the old offer withdrawn while its holder
    // still has it.
    const ResultSlipActionRequest firstOffer = rig.currentRequest();

    rig.present(second);
    EXPECT_TRUE(firstOffer.authority->revoked) << "a newer answer withdraws the first offer";
    EXPECT_FALSE(firstOffer.isAuthorized());
    // The first presentation took generation 1 and this one takes 2, which tells the offers apart.
    EXPECT_EQ(rig.slip.active()->offerAuthority->presentationGeneration(), 2U);

    rig.slip.revoke(Uuid::random());
    EXPECT_TRUE(rig.slip.active()) << "another delivery's revocation leaves the slip";
    rig.present(first, ResultSlipPresentationTrigger::automatic);
    EXPECT_FALSE(rig.slip.active()) << "an automatic presentation only withdraws";
    EXPECT_FALSE(rig.panel->visible);
    // A withdrawal by the controller itself is not a click, so the handler hears nothing of it.
    EXPECT_TRUE(rig.actions.empty());
    // Two explicit presentations, two reports; the automatic one adds none. One panel served them
    // both.
    EXPECT_EQ(rig.visible.size(), 2U);
    EXPECT_EQ(rig.panelsMade, 1);
  }
  {
    SlipRig rig;
    rig.admitted = false;
    rig.present(first);
    EXPECT_FALSE(rig.slip.active());
    EXPECT_TRUE(rig.visible.empty());
  }
  {
    SlipRig rig;
    const auto authority = rig.present(first);
    rig.slip.revoke(authority->id());
    EXPECT_FALSE(rig.slip.active());
    EXPECT_EQ(rig.log.back(), "out");
  }
  {
    SlipRig rig;
    // The largest generation is still used; the step after it would wrap to 0, so the counter goes
    // to 1 instead.
    rig.slip.setNextPresentationGenerationForTesting(UINT64_MAX);
    rig.present(first);
    EXPECT_EQ(rig.slip.active()->offerAuthority->presentationGeneration(), UINT64_MAX);
    EXPECT_EQ(rig.slip.nextPresentationGeneration(), 1U) << "the counter continues at 1, never 0";
  }
}

TEST(ResultSlipControllerTest, ClicksExpandFirstAndActOnlyWhileTheOfferHolds) {
  const ResponseEnvelope answer = Answer{}.seal();
  {
    SlipRig rig;
    rig.present(answer);
    // From a collapsed slip a paste does two things in order: it shows the full text, then it
    // sends the action. The user sees what is about to be pasted.
    rig.slip.pastePressed();
    EXPECT_TRUE(rig.slip.isExpanded());
    EXPECT_EQ(rig.panel->shown.back().fullText, answer.canonicalText());
    ASSERT_EQ(rig.actions.size(), 1U);
    EXPECT_EQ(rig.actions[0].kind, ResultSlipAction::Kind::paste);
    EXPECT_TRUE(rig.actions[0].request.isAuthorized());
    // The slip is already expanded, so this click only sends its action.
    rig.slip.copyPressed();
    ASSERT_EQ(rig.actions.size(), 2U);
    EXPECT_EQ(rig.actions[1].kind, ResultSlipAction::Kind::copy);
    rig.slip.summaryPressed();
    EXPECT_FALSE(rig.slip.isExpanded()) << "the summary collapses an expanded slip";
  }
  {
    SlipRig rig;
    rig.present(answer);
    // Admission held when the slip was shown but is asked again when the full text is about to
    // appear. Without the second check the text would be shown after access was lost.
    rig.admitted = false;
    rig.slip.pastePressed();
    EXPECT_FALSE(rig.slip.active()) << "the admission failing at the expansion withdraws the slip";
    EXPECT_TRUE(rig.actions.empty());
  }
  {
    SlipRig rig;
    const auto authority = rig.present(answer);
    authority->revoke();
    rig.slip.copyPressed();
    EXPECT_FALSE(rig.slip.active()) << "a click on a revoked delivery withdraws silently";
    EXPECT_TRUE(rig.actions.empty());
  }
  {
    SlipRig rig;
    rig.present(answer);
    rig.slip.dismissPressed();
    EXPECT_FALSE(rig.slip.active());
    ASSERT_EQ(rig.actions.size(), 1U);
    EXPECT_EQ(rig.actions[0].kind, ResultSlipAction::Kind::dismiss);
    // With the offer already withdrawn, a handler cannot use the request of a dismissal to paste
    // or copy.
    EXPECT_TRUE(rig.actions[0].request.authority->revoked) << "the offer is withdrawn before the handler runs";
  }
  {
    SlipRig rig;
    const ResponseEnvelope secret =
        Answer{.sensitivity = ResponseSensitivity::secret, .text = "token: hunter2"}.seal();
    rig.present(secret);
    // While collapsed, a secret shows a fixed line in place of its text, and no copy is offered.
    EXPECT_EQ(rig.panel->shown.back().summary, "Sensitive result \u2014 expand to view");
    EXPECT_FALSE(rig.panel->shown.back().copyAvailable);
    // Pressed although the panel offers no copy: the controller has to refuse by itself and not
    // rely on a hidden button.
    rig.slip.copyPressed();
    EXPECT_TRUE(rig.actions.empty());
    EXPECT_FALSE(rig.slip.isExpanded()) << "a refused copy does not even expand";
    // The summary click works as a toggle: here it opens the collapsed slip, and in the first
    // block it closed an expanded one.
    rig.slip.summaryPressed();
    EXPECT_EQ(rig.panel->shown.back().fullText, "token: hunter2");
  }
}

// Answer always seals with empty evidence and source lists, so the cases that need them build the
// envelope here, with the same id and date.
ResponseEnvelope answerWithSources(std::vector<std::string> evidence, std::vector<ResponseSourceAvailability> sources,
                                   std::string text, std::optional<std::string> summary = std::nullopt) {
  ResponseCompiler compiler(ResponseEnvelopeOpen("answer-T1-7", "T1", 7, "en", ResponseSensitivity::publicData,
                                                 ResponseOutcome::answer, std::move(evidence), std::nullopt,
                                                 std::move(sources), false, ResponseDeliveryHint::automatic,
                                                 ResponseTextMutationSource::none, std::nullopt));
  return compiler.seal(std::move(text), std::move(summary), Date{787'000'000});
}

TEST(ResultSlipControllerTest, SummaryAndSourceLines) {
  using State = ResponseSourceState;
  struct Case {
    std::string text;
    std::optional<std::string> summary;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"One line.", std::nullopt, "One line."},
           {"Friday at ten. More.", "\n \t\n\u2028  Friday at ten.\r\nMore.", "  Friday at ten."},
           {"\r\n\u00a0\u3000\n  second\u0085third", std::nullopt, "  second"},
           {"Only\u2029breaks", std::nullopt, "Only"},
       }) {
    EXPECT_EQ(resultSlipSummaryText(answerWithSources({}, {}, c.text, c.summary)), c.expected) << c.text;
  }

  struct SourceCase {
    std::vector<std::string> evidence;
    std::vector<ResponseSourceAvailability> sources;
    std::optional<std::string> expected;
  };
  // Degraded and unavailable sources are counted together, required and optional ones apart, and
  // parts with a count of zero are left out. In the third case "a" makes 1 required source, "b"
  // and "c" make 2 optional sources, and singular or plural follows each number. With nothing to
  // report the result is nullopt, not an empty string.
  for (const SourceCase& c : std::vector<SourceCase>{
           {{}, {{"mail", true, State::degraded}, {"calendar", true, State::unavailable}},
            "2 required sources unavailable"},
           {{"e1"}, {{"notes", false, State::unavailable}, {"mail", true, State::available}},
            "1 evidence item \u00b7 1 optional source unavailable"},
           {{"e1", "e2", "e3"},
            {{"a", true, State::unavailable}, {"b", false, State::degraded}, {"c", false, State::unavailable}},
            "3 evidence items \u00b7 1 required source unavailable \u00b7 2 optional sources unavailable"},
           {{}, {{"mail", true, State::available}}, std::nullopt},
       }) {
    EXPECT_EQ(resultSlipSourceSummary(answerWithSources(c.evidence, c.sources, "Text.")), c.expected);
  }
}

TEST(ResultSlipControllerTest, TheCoordinatorReopensAnswersAndCarriesOutTheirClicks) {
  std::vector<std::string> log;
  testing::RecordingPorts ports;
  SlipRig rig;
  // The rig owns the controller as a plain member, so this shared_ptr has an empty deleter; a
  // normal one would delete an object that is not on the heap. The coordinator is declared after
  // the rig and is destroyed before it.
  auto slip = std::shared_ptr<ResultSlipController>(&rig.slip, [](ResultSlipController*) {});
  // Accepts generation 3 only, the value in the plan below.
  ResponseDeliveryCoordinator coordinator(slip, ports.ports, [](std::uint64_t g) { return g == 3; });
  const ResponseEnvelope answer = Answer{}.seal();
  const ResponseDeliveryPlan plan{.text = ResponseTextProjection::resultSlip(), .modeGeneration = 3};

  ASSERT_TRUE(std::holds_alternative<ResponseDeliveryHandle>(
      coordinator.deliver(answer, plan, ResponseDeliveryInvocation::initial)));
  EXPECT_FALSE(rig.slip.active()) << "an automatic slip never shows";
  ASSERT_TRUE(std::holds_alternative<ResponseDeliveryHandle>(
      coordinator.deliver(answer, plan, ResponseDeliveryInvocation::explicitReprojection)));
  ASSERT_TRUE(rig.slip.active());
  rig.slip.pastePressed();
  rig.slip.copyPressed();
  // Both deliveries are retained, though only the second one showed the slip. Paste and copy
  // arrive in the log of the ports, so the coordinator's handler has replaced the one installed by
  // the rig.
  EXPECT_EQ(ports.log, (std::vector<std::string>{"retain", "retain", "paste", "copy"}));

  coordinator.revokeAll();
  EXPECT_FALSE(rig.slip.active()) << "a mode change or privacy boundary retires the slip";
  EXPECT_FALSE(rig.panel->visible);
}

}  // namespace
}  // namespace roridud
