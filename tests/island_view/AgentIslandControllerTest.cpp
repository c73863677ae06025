#include <QAbstractAnimation>
#include <QApplication>
#include <QPointer>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../island/IslandOutputs.hpp"
#include "IslandViewFixtures.hpp"
#include "island/view/AgentIslandController.hpp"
#include "island/view/AgentIslandPromptHandoffView.hpp"
#include "support/QtDesktopProbe.hpp"

namespace roridud {
namespace {

using island_test::OutputMaker;
using island_view_test::offscreenApp;
using Surface = AgentIslandGeometry::Surface;

// Until none of the panel's animations runs any more: whatever one would still change, it has changed.
bool animationsEnded(const AgentIslandController& controller) {
  return testing::waitWhileQtRuns([&] {
    const auto animations = controller.panel()->findChildren<QAbstractAnimation*>();
    return std::ranges::none_of(animations, [](const QAbstractAnimation* animation) {
      return animation->state() == QAbstractAnimation::Running;
    });
  });
}

void type(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(widget, &press);
  }
}

// A controller on one fake 1000 by 700 screen whose clock, focus and accessibility settings the test moves.
struct Island {
  Date clock = Date::fromSinceReference(1000);
  std::optional<AgentIslandScreen> screen = AgentIslandScreen{"DP-1", QRect(100, 0, 1000, 700), 1};
  AgentIslandController::AccessibilityOptions accessibility;
  std::optional<AgentIslandFocusTarget> frontmost = AgentIslandFocusTarget{0x400001, 4242};
  bool ownsFocus = true;
  double inset = 0;  // the screen's top attachment inset
  std::vector<AgentIslandFocusTarget> activated;
  std::vector<AgentIslandAction> actions;
  OutputMaker outputs;
  AgentIslandController controller;

  explicit Island(bool presentOnScreen = true)
      : controller((offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{})),
                   AgentIslandController::Providers{
                       .now = [this] { return clock; },
                       .targetScreenProvider = [this] { return screen; },
                       .topAttachmentInsetProvider = [this](const AgentIslandScreen&) { return inset; },
                       .compositorTopBleedProvider = {},
                       .accessibilityOptionsProvider = [this] { return accessibility; },
                       .frontmostApplicationProvider = [this] { return frontmost; },
                       .applicationActivator = [this](const AgentIslandFocusTarget& t) { activated.push_back(t); },
                       .focusOwnershipProvider = [this](const QWidget&) { return ownsFocus; },
                       .windowServerPresentationEnabled = presentOnScreen}) {
    controller.onAction = [this](const AgentIslandAction& action) { actions.push_back(action); };
  }

  RuntimeOutput question(const std::string& run, const std::string& interaction = "i1") {
    return outputs.asking(run, RuntimeOutputKind::question, OutputMaker::freeQuestion(), interaction);
  }
  bool visible() const { return controller.panel() != nullptr && controller.panel()->isVisible(); }
};

TEST(AgentIslandController, RendersOutputsOnTheTargetScreenAndIsInertOnceInvalidated) {
  Island island;
  ASSERT_EQ(island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false),
            AgentIslandConsumeResult::applied);
  ASSERT_TRUE(island.visible());
  // Centred on the screen, hanging from its top edge, 2 points of bleed above it at scale 1.
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(480, -2, 240, 38));
  EXPECT_EQ(island.controller.panel()->objectName(), "roridud.agent-island.window");
  EXPECT_EQ(island.controller.lastRenderedSurface(), Surface::compact);
  ASSERT_NE(island.controller.content(), nullptr);
  EXPECT_EQ(island.controller.content()->size(), QSize(240, 38));

  // A scale of 2 halves the bleed.
  island.screen->backingScaleFactor = 2;
  island.controller.consume(island.question("run-1"), false);
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(410, -1, 380, 195));

  island.controller.invalidate();
  const AgentIslandModel before = island.controller.model();
  EXPECT_EQ(island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::progress, "more"), false),
            AgentIslandConsumeResult::rejected);
  EXPECT_EQ(island.controller.model(), before);
  EXPECT_FALSE(island.visible());
}

TEST(AgentIslandController, ARepeatedQuestionKeepsTheFieldAndItsDraftWhileAnotherRebuilds) {
  Island island;
  const RuntimeOutput asked = island.question("run-1");
  island.controller.consume(asked, false);
  AgentIslandContentView* first = island.controller.content();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->answerField(), nullptr);
  type(first->answerField(), "main");
  EXPECT_EQ(island.controller.answerDrafts().at(*asked.interactionAuthority), "main");

  // Progress of another run changes the count only.
  island.controller.consume(island.outputs.make("run-2", RuntimeOutputKind::started), false);
  EXPECT_EQ(island.controller.content(), first);
  EXPECT_EQ(first->answerField()->text(), "main");

  // A new interaction on the same run rebuilds and drops the old draft.
  island.controller.consume(island.outputs.settling(asked, RuntimeOutputKind::interactionResolved), false);
  island.controller.consume(island.question("run-1", "i2"), false);
  EXPECT_TRUE(island.controller.answerDrafts().empty());
  ASSERT_NE(island.controller.content(), first);
  ASSERT_NE(island.controller.content()->answerField(), nullptr);
  EXPECT_EQ(island.controller.content()->answerField()->text(), "");
}

TEST(AgentIslandController, AnAnimatedResizeFinishesOnlyForTheNewestFrameChange) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), true);
  ASSERT_TRUE(island.visible());
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return island.controller.panel()->windowOpacity() == 1.0; }));

  // Growing to the question resizes first and rebuilds the content when the resize ends.
  const QPointer<AgentIslandContentView> compact = island.controller.content();
  island.controller.consume(island.question("run-1"), true);
  EXPECT_EQ(island.controller.panel()->resizeDurationOverride, 0.22);
  EXPECT_EQ(island.controller.content(), compact.data());
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return !island.controller.panel()->resizeDurationOverride.has_value(); }));
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(410, -2, 380, 196));
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return compact.isNull(); })) << "the compact content was replaced";
  ASSERT_NE(island.controller.content(), nullptr);
  EXPECT_NE(island.controller.content()->answerField(), nullptr);

  // Going back to the compact line swaps the content before the panel shrinks.
  AgentIslandPresentation working = island.controller.presentation();
  working.state = AgentIslandStateKind::working;
  working.surface = AgentIslandSurface::compact;
  working.interactionTarget.reset();
  working.interactionSchema.reset();
  working.interactionResponseMode.reset();
  island.controller.apply(working, true);
  EXPECT_EQ(island.controller.content()->presentation(), working);
  EXPECT_TRUE(island.controller.panel()->resizeDurationOverride.has_value());
  // A newer frame change, without animation, wins over the pending resize, also after the shrink would have ended.
  island.accessibility.reduceMotion = true;
  island.controller.consume(island.question("run-1", "i3"), true);
  EXPECT_FALSE(island.controller.panel()->resizeDurationOverride.has_value());
  ASSERT_TRUE(animationsEnded(island.controller));
  QApplication::processEvents();
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(410, -2, 380, 196));
  EXPECT_EQ(island.controller.content()->presentation(), island.controller.presentation());
  EXPECT_EQ(island.controller.panel()->windowOpacity(), 1.0);
}

TEST(AgentIslandController, HidingFadesOutUnlessANewerPresentationArrives) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  const AgentIslandPresentation shown = island.controller.presentation();

  island.controller.apply(AgentIslandPresentation::hidden(), true);
  EXPECT_FALSE(island.controller.lastRenderedSurface().has_value());
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return !island.visible(); }));
  EXPECT_EQ(island.controller.panel()->windowOpacity(), 1.0);

  island.controller.apply(shown, false);
  ASSERT_TRUE(island.visible());
  island.controller.apply(AgentIslandPresentation::hidden(), true);
  island.controller.apply(shown, false);
  // Once the fade-out would have ended, the island is still shown, and fully.
  ASSERT_TRUE(animationsEnded(island.controller));
  QApplication::processEvents();
  EXPECT_TRUE(island.visible());
  EXPECT_EQ(island.controller.panel()->windowOpacity(), 1.0);
}

TEST(AgentIslandController, WithoutAScreenOrAWindowServerThePanelIsOrderedOut) {
  Island island;
  island.screen.reset();
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  EXPECT_FALSE(island.visible());
  EXPECT_FALSE(island.controller.lastRenderedSurface().has_value());
  island.screen = AgentIslandScreen{"DP-2", QRect(0, 0, 800, 600), 1};
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::progress, "step"), false);
  EXPECT_TRUE(island.visible());
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(280, -2, 240, 38));

  Island offstage(false);
  offstage.controller.consume(offstage.question("run-1"), true);
  ASSERT_NE(offstage.controller.panel(), nullptr);
  EXPECT_FALSE(offstage.visible());
  EXPECT_EQ(offstage.controller.panel()->geometry().size(), QSize(380, 196));
  ASSERT_NE(offstage.controller.content(), nullptr);
  EXPECT_NE(offstage.controller.content()->answerField(), nullptr);
}

TEST(AgentIslandController, TheFocusLeaseGivesFocusBackOnlyToAnotherApplicationThatLostIt) {
  struct Case {
    const char* name;
    std::optional<AgentIslandFocusTarget> frontmost;
    bool ownsFocusAtEnd;
    bool restore;
    bool activates;
  };
  const Case cases[] = {
      {"another application", AgentIslandFocusTarget{0x400001, 4242}, true, true, true},
      {"this application", AgentIslandFocusTarget{0x400002, QCoreApplication::applicationPid()}, true, true, false},
      {"focus already lost", AgentIslandFocusTarget{0x400001, 4242}, false, true, false},
      {"no restore", AgentIslandFocusTarget{0x400001, 4242}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Island island;
    island.frontmost = c.frontmost;
    island.controller.consume(island.question("run-1"), false);
    island.ownsFocus = false;
    island.controller.beginTextFocus();
    EXPECT_TRUE(island.controller.panel()->allowsTextInput());
    island.ownsFocus = true;  // the window manager's grant
    island.controller.activeApplicationDidChange();
    if (island.controller.focusLease()) {
      island.frontmost = AgentIslandFocusTarget{0x500000, 1};
      island.controller.beginTextFocus();  // a second call keeps the first lease
    }
    island.ownsFocus = c.ownsFocusAtEnd;
    island.controller.endTextFocus(c.restore);
    EXPECT_FALSE(island.controller.panel()->allowsTextInput());
    EXPECT_FALSE(island.controller.focusLease().has_value());
    if (c.activates) {
      ASSERT_EQ(island.activated.size(), 1U);
      EXPECT_EQ(island.activated[0], *c.frontmost);
    } else {
      EXPECT_TRUE(island.activated.empty());
    }
  }
}

// The window manager grants focus a while after the island asks: until then, within a bound, the lease holds
// against a display check and ending focus still hands it back. Asked again right after a lease was given back,
// Qt may still call the panel active (its focus-out comes after the window manager's): the focus-out that follows
// is no user leaving the island.
TEST(AgentIslandController, AFocusRequestNotYetGrantedKeepsItsLeaseForABoundedTime) {
  struct Case {
    const char* name;
    bool qtStillReportsThePanelActive;
    double waited;
    bool held;
  };
  const Case cases[] = {
      {"within the bound", false, 1.0, true},
      {"past the bound", false, AgentIslandController::focusGrantBound + 1, false},
      {"Qt's focus-out comes late", true, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Island island;
    island.controller.consume(island.question("run-1"), false);
    island.ownsFocus = c.qtStillReportsThePanelActive;
    island.controller.beginTextFocus();
    island.controller.activeApplicationDidChange();
    island.ownsFocus = false;
    island.clock = island.clock.adding(c.waited);
    island.controller.activeApplicationDidChange();
    EXPECT_EQ(island.controller.focusLease().has_value(), c.held);
    island.ownsFocus = c.held;  // granted at last
    island.controller.endTextFocus(true);
    EXPECT_EQ(island.activated.size(), c.held ? 1U : 0U);
  }
}

TEST(AgentIslandController, IntentsBecomeActionsOrNavigation) {
  Island island;
  const RuntimeOutput asked = island.question("run-1");
  island.controller.consume(asked, false);
  AgentIslandAnswerField* field = island.controller.content()->answerField();
  ASSERT_NE(field, nullptr);
  island.controller.beginTextFocus();
  type(field, "  main ");
  island_view_test::pressKey(field, Qt::Key_Return);
  ASSERT_EQ(island.actions.size(), 1U);
  EXPECT_EQ(island.actions[0], AgentIslandAction::answer(*asked.interactionAuthority, "main"));
  EXPECT_TRUE(island.controller.answerDrafts().empty());
  EXPECT_EQ(island.activated.size(), 1U);  // the answer gave focus back
}

// The island's button whose title, or spoken name for a button without one, is `title`; null when none.
AgentIslandButton* buttonOn(const AgentIslandController& controller, const QString& title) {
  if (controller.content() == nullptr) return nullptr;
  for (auto* button : controller.content()->findChildren<AgentIslandButton*>()) {
    if (button->text() == title || button->accessibleName() == title) return button;
  }
  return nullptr;
}

// The overview rows' runs, top to bottom, by their titles.
std::vector<std::string> overviewRows(const AgentIslandController& controller) {
  std::vector<std::string> rows;
  for (const QLabel* title : controller.content()->findChildren<QLabel*>("roridud.agent-island.overview-title")) {
    rows.push_back(title->text().toStdString());
  }
  return rows;
}

// Five working runs, each under a title of its own.
void startFiveRuns(Island& island) {
  for (int i = 1; i <= 5; ++i) {
    RuntimeOutput started = island.outputs.make("run-" + std::to_string(i), RuntimeOutputKind::started);
    started.projectTitle = "project " + std::to_string(i);
    ASSERT_EQ(island.controller.consume(started, false), AgentIslandConsumeResult::applied);
  }
}

// Clicking through the overview: the pill opens it, Next and Previous page through the runs two at a time while
// an output of a run on the page changes nothing of the paging, and Collapse goes back to the compact line; the
// next opening starts at the first page again.
TEST(AgentIslandController, TheOverviewPagesThroughTheRunsAndCollapsesToTheCompactLine) {
  Island island;
  startFiveRuns(island);
  ASSERT_EQ(island.controller.presentation().state, AgentIslandStateKind::working);
  // Clicks and waits until the island has settled on what the click asked for (a resize shows it at its end).
  const auto click = [&](const char* title) {
    AgentIslandButton* button = buttonOn(island.controller, QString::fromUtf8(title));
    if (button == nullptr) return ::testing::AssertionFailure() << "no button " << title;
    button->click();
    if (!animationsEnded(island.controller)) return ::testing::AssertionFailure() << "still moving";
    QApplication::processEvents();
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(click("Show all agent sessions"));
  ASSERT_EQ(island.controller.presentation().state, AgentIslandStateKind::overview);
  EXPECT_EQ(island.controller.lastRenderedSurface(), Surface::overview);
  const std::vector<std::string> firstPage = overviewRows(island.controller);
  ASSERT_EQ(firstPage.size(), 2U);
  ASSERT_TRUE(click("Next +3"));
  const std::vector<std::string> secondPage = overviewRows(island.controller);
  ASSERT_EQ(secondPage.size(), 2U);
  EXPECT_NE(secondPage, firstPage);
  EXPECT_NE(buttonOn(island.controller, "Previous"), nullptr);
  ASSERT_TRUE(click("Next +1"));
  const std::vector<std::string> lastPage = overviewRows(island.controller);
  ASSERT_EQ(lastPage.size(), 1U);
  EXPECT_EQ(buttonOn(island.controller, "Next +1"), nullptr) << "nothing after the last page";
  // The five runs, each on exactly one page.
  std::vector<std::string> all = firstPage;
  all.insert(all.end(), secondPage.begin(), secondPage.end());
  all.insert(all.end(), lastPage.begin(), lastPage.end());
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<std::string>{"project 1", "project 2", "project 3", "project 4", "project 5"}));

  ASSERT_TRUE(click("Previous"));
  EXPECT_EQ(overviewRows(island.controller), secondPage);
  // The run that reports moves to the top of the list; the island stays on its second page.
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::progress, "tests pass"), false);
  EXPECT_EQ(island.controller.presentation().state, AgentIslandStateKind::overview);
  EXPECT_EQ(overviewRows(island.controller).size(), 2U);
  EXPECT_NE(buttonOn(island.controller, "Previous"), nullptr) << "an output keeps the page";
  EXPECT_NE(buttonOn(island.controller, "Next +1"), nullptr);

  ASSERT_TRUE(click("Collapse"));
  EXPECT_EQ(island.controller.presentation().state, AgentIslandStateKind::working);
  EXPECT_EQ(island.controller.lastRenderedSurface(), Surface::compact);
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(480, -2, 240, 38));
  ASSERT_TRUE(click("Show all agent sessions"));
  EXPECT_EQ(overviewRows(island.controller), (std::vector<std::string>{"project 1", "project 5"}))
      << "a new opening starts at the first page, the latest run first";
  EXPECT_EQ(buttonOn(island.controller, "Previous"), nullptr);
}

// Dismiss on an ended run's card retires the run: the island goes back to the run still working, and dismissing
// the last one hides it. A run still going offers no Dismiss.
TEST(AgentIslandController, DismissRetiresAnEndedRunAndTheIslandMovesOn) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  island.controller.consume(island.outputs.make("run-2", RuntimeOutputKind::started), false);
  island.controller.consume(island.outputs.make("run-2", RuntimeOutputKind::completed, "All tests pass"), false);
  ASSERT_EQ(island.controller.presentation().state, AgentIslandStateKind::completed);
  EXPECT_EQ(island.controller.presentation().selectedRunID, AgentRunID("run-2"));
  AgentIslandButton* dismiss = buttonOn(island.controller, "Dismiss");
  ASSERT_NE(dismiss, nullptr);
  dismiss->click();
  EXPECT_EQ(island.controller.presentation().state, AgentIslandStateKind::working);
  EXPECT_EQ(island.controller.presentation().visibleRunCount, 1);
  EXPECT_EQ(island.controller.consume(island.outputs.make("run-2", RuntimeOutputKind::progress, "late"), false),
            AgentIslandConsumeResult::retiredRun);
  EXPECT_TRUE(island.actions.empty()) << "dismissing is the island's own, the runtime hears nothing";

  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::failed, "The build broke"), false);
  ASSERT_EQ(island.controller.presentation().state, AgentIslandStateKind::failed);
  ASSERT_NE(buttonOn(island.controller, "Dismiss"), nullptr);
  buttonOn(island.controller, "Dismiss")->click();
  EXPECT_EQ(island.controller.presentation().state, AgentIslandStateKind::hidden);
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return !island.visible(); }));
}

// While the user types an answer, a rebuild of the same question (here for high contrast) keeps the field focused
// with its text and the lease to give focus back; a rebuild for another interaction ends the focus and gives it
// back to the application that had it.
TEST(AgentIslandController, FocusInTheAnswerFieldIsKeptAcrossARebuildOfTheSameQuestion) {
  Island island;
  const RuntimeOutput asked = island.question("run-1");
  island.controller.consume(asked, false);
  ASSERT_TRUE(island.controller.focusInteractionControls());
  const QPointer<AgentIslandAnswerField> first = island.controller.content()->answerField();
  ASSERT_FALSE(first.isNull());
  type(first, "mai");
  ASSERT_EQ(island.controller.panel()->focusWidget(), first.data());

  island.accessibility.increaseContrast = true;
  island.controller.accessibilityDisplayOptionsDidChange();
  AgentIslandAnswerField* rebuilt = island.controller.content()->answerField();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, first.data()) << "the content was rebuilt";
  EXPECT_TRUE(island.controller.content()->highContrast);
  EXPECT_EQ(rebuilt->text(), "mai");
  EXPECT_EQ(island.controller.panel()->focusWidget(), rebuilt);
  EXPECT_TRUE(island.controller.panel()->allowsTextInput());
  EXPECT_EQ(island.controller.focusLease(), island.frontmost);
  EXPECT_TRUE(island.activated.empty()) << "focus never left the island";
  type(rebuilt, "n");
  island_view_test::pressKey(rebuilt, Qt::Key_Return);
  ASSERT_EQ(island.actions.size(), 1U);
  EXPECT_EQ(island.actions[0].response, "main");

  // Focused again, then the question is settled and the island rebuilds for the running agent: focus goes back.
  ASSERT_TRUE(island.controller.focusInteractionControls());
  type(island.controller.content()->answerField(), "x");
  island.activated.clear();
  island.controller.consume(island.outputs.settling(asked, RuntimeOutputKind::interactionResolved), false);
  EXPECT_NE(island.controller.presentation().state, AgentIslandStateKind::question);
  EXPECT_FALSE(island.controller.panel()->allowsTextInput());
  EXPECT_FALSE(island.controller.focusLease().has_value());
  EXPECT_EQ(island.activated.size(), 1U) << "focus went back to the editor";
}

TEST(AgentIslandController, InlineInteractionsMustFitTheIsland) {
  const auto everything = [](const std::string&, double, double, int, double, QFont::Weight) { return true; };
  const auto question = [](std::vector<std::string> labels, bool allowsOther = false, std::string description = "") {
    ProviderQuestionInteractionSchema schema{.questionID = "q", .header = "Branch", .prompt = "Which branch?",
                                             .options = {}, .allowsOther = allowsOther, .isSecret = false};
    for (auto& label : labels) schema.options.push_back({.label = label, .description = description});
    return ProviderInteractionSchema(schema);
  };
  struct Case {
    const char* name;
    std::optional<ProviderInteractionSchema> schema;
    bool inline_;
  };
  const Case cases[] = {
      {"none", std::nullopt, false},
      {"free text", question({}), true},
      {"two options", question({"Yes", "No"}), true},
      {"three options", question({"A", "B", "C"}), false},
      {"other answers", question({"Yes"}, true), false},
      {"described option", question({"Yes", "No"}, false, "means yes"), false},
      {"approval", OutputMaker::approvalSchema(), true},
      {"approved once", OutputMaker::approvalSchema(ProviderApprovalOneShotDecision::approved), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentIslandController::canRenderInlineInteraction(c.schema, everything), c.inline_);
  }

  // The widths each option label is measured against: two options share 352 points less the gap and padding.
  std::vector<double> widths;
  const auto recording = [&](const std::string&, double width, double, int lines, double, QFont::Weight) {
    if (lines == 1) widths.push_back(width);
    return true;
  };
  EXPECT_TRUE(AgentIslandController::canRenderInlineInteraction(question({"Yes", "No"}), recording));
  EXPECT_EQ(widths, (std::vector<double>{112, 157, 157}));

  // With the real layout: a short prompt fits, a prompt needing a fifth line does not.
  offscreenApp();
  EXPECT_TRUE(AgentIslandController::textFits("Run make test", 338, 40, 4, 10, QFont::Normal));
  EXPECT_FALSE(AgentIslandController::textFits(std::string(400, 'x') + " " + std::string(400, 'y'), 338, 40, 4, 10,
                                               QFont::Normal));
  EXPECT_FALSE(AgentIslandController::textFits("a b c d e f g h i j k l m n o p", 10, 100, 4, 10, QFont::Normal));
}

TEST(AgentIslandController, TheDwellTimerRetiresAnEndedRunOnTheModelsClock) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::completed, "Done"), false);
  ASSERT_EQ(island.controller.presentation().state, AgentIslandStateKind::completed);
  island.clock = island.clock.adding(3);
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 600) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(island.controller.presentation().state, AgentIslandStateKind::completed);
  island.clock = island.clock.adding(10);
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return island.controller.presentation().state == AgentIslandStateKind::hidden; }));
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return !island.visible(); }));
}

// A prompt overlay holds the panel and the model's clock: outputs change the model only, an ended run's dwell
// waits, and a handoff gives the panel back on the first output it accepts.
TEST(AgentIslandController, APromptOverlayHoldsThePanelAndTheClockUntilItGoes) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  QWidget review;
  QLineEdit* field = new QLineEdit(&review);
  island.controller.setPromptOverlay({.kind = AgentIslandController::PromptOverlay::Kind::review,
                                      .surface = Surface::review,
                                      .accepts = {}},
                                     &review, field);
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::completed, "Done"), false);
  EXPECT_EQ(island.controller.presentation().state, AgentIslandStateKind::working)
      << "the model changed, the stored presentation did not";
  island.clock = island.clock.adding(60);
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 600) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(island.controller.model().makePresentation().state, AgentIslandStateKind::completed)
      << "no dwell ran behind the overlay";

  // A handoff ends on the output it accepts only.
  const RuntimeOutput other = island.outputs.make("run-2", RuntimeOutputKind::confirming);
  const RuntimeOutput accepted = island.outputs.make("run-3", RuntimeOutputKind::confirming);
  island.controller.setPromptOverlay({.kind = AgentIslandController::PromptOverlay::Kind::handoff,
                                      .surface = Surface::compact,
                                      .accepts = [&](const RuntimeOutput& o) { return o.id == accepted.id; }},
                                     &review, nullptr);
  island.controller.consume(other, false);
  EXPECT_TRUE(island.controller.promptOverlay().has_value());
  island.controller.consume(accepted, false);
  EXPECT_FALSE(island.controller.promptOverlay().has_value());
  EXPECT_NE(island.controller.presentation().state, AgentIslandStateKind::working);
  // The ended run's dwell continues where it stopped: a minute of overlay did not count.
  EXPECT_EQ(island.controller.model().orderedRunSummaries().size(), 3U);
}

// A handoff moved to a screen of another inset is laid out for the new one, as the controller now measures it.
TEST(AgentIslandController, AHandoffMovedToAnotherScreenTakesItsInset) {
  Island island;
  island.inset = 2;
  island.screen->backingScaleFactor = 2;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  AgentIslandPromptHandoffView handoff(QSize(240, 36), island.inset, "voice-app");
  island.controller.setPromptOverlay({.kind = AgentIslandController::PromptOverlay::Kind::handoff,
                                      .surface = Surface::compact,
                                      .accepts = [](const RuntimeOutput&) { return false; }},
                                     &handoff, nullptr);
  island.screen = AgentIslandScreen{"HDMI-1", QRect(0, 0, 1280, 800), 1};
  island.inset = 6;
  const double before = island.controller.currentTopAttachmentInset();
  island.controller.accessibilityDisplayOptionsDidChange();  // any relocation without animation
  ASSERT_NE(island.controller.currentTopAttachmentInset(), before);
  EXPECT_EQ(handoff.topAttachmentInset(), island.controller.currentTopAttachmentInset());
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

TEST(AgentIslandDisplayTracking, TheDwellPollFollowsTheScreenItsScaleAndItsAbsence) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  ASSERT_EQ(island.controller.panel()->geometry(), QRect(480, -2, 240, 38));

  // The screen the panel was on goes away without a notification; the poll finds the one left.
  island.screen = AgentIslandScreen{"HDMI-1", QRect(1100, 0, 800, 600), 1};
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return island.controller.panel()->geometry() == QRect(1380, -2, 240, 38); }));

  // Same frame, finer pixels: the bleed shrinks, so the panel is laid out again.
  island.screen->backingScaleFactor = 2;
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return island.controller.panel()->geometry() == QRect(1380, -1, 240, 37); }));
  EXPECT_TRUE(island.visible());

  island.screen.reset();
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return !island.visible(); }));
  island.screen = AgentIslandScreen{"DP-1", QRect(0, 0, 1000, 700), 1};
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return island.visible(); }));
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(380, -2, 240, 38));
}

TEST(AgentIslandDisplayTracking, ARelocationDuringAnAnimatedResizeStaysOnTheNewScreen) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  island.controller.consume(island.question("run-1"), true);
  ASSERT_TRUE(island.controller.panel()->resizeDurationOverride.has_value()) << "resizing";
  island.screen = AgentIslandScreen{"DP-2", QRect(0, 0, 800, 600), 1};
  island.controller.activeSpaceDidChange();
  ASSERT_TRUE(animationsEnded(island.controller));
  QApplication::processEvents();
  EXPECT_EQ(island.controller.panel()->geometry(), QRect(210, -2, 380, 196));
  ASSERT_NE(island.controller.content(), nullptr);
  EXPECT_NE(island.controller.content()->answerField(), nullptr);
}

TEST(AgentIslandDisplayTracking, AccessibilityChangesStopTheGlyphsAndRebuildForContrast) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  ASSERT_NE(island.controller.content(), nullptr);
  const auto glyphs = island.controller.content()->workingGlyphViews();
  ASSERT_FALSE(glyphs.empty());
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return glyphs.front()->phase != 0; }));

  island.accessibility.reduceMotion = true;
  island.controller.accessibilityDisplayOptionsDidChange();
  const auto still = island.controller.content()->workingGlyphViews();
  ASSERT_FALSE(still.empty());
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 200) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(still.front()->phase, 0);

  island.accessibility = {.reduceMotion = false, .increaseContrast = true};
  AgentIslandContentView* before = island.controller.content();
  island.controller.accessibilityDisplayOptionsDidChange();
  ASSERT_NE(island.controller.content(), before);
  EXPECT_TRUE(island.controller.content()->highContrast);
  const auto moving = island.controller.content()->workingGlyphViews();
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return moving.front()->phase != 0; }));
}

TEST(AgentIslandDisplayTracking, AnotherApplicationTakingFocusDropsTheLeaseSilently) {
  Island island;
  island.controller.consume(island.question("run-1"), false);
  island.ownsFocus = false;
  island.controller.beginTextFocus();
  island.ownsFocus = true;  // the window manager's grant
  island.controller.activeApplicationDidChange();
  ASSERT_TRUE(island.controller.focusLease().has_value());
  island.ownsFocus = false;
  island.controller.activeApplicationDidChange();
  EXPECT_FALSE(island.controller.focusLease().has_value());
  EXPECT_FALSE(island.controller.panel()->allowsTextInput());
  EXPECT_TRUE(island.activated.empty());
}

}  // namespace
}  // namespace roridud

namespace roridud {
namespace {

TEST(AgentIslandFocusShortcut, MatchesShiftSuperIOnly) {
  struct Case {
    Qt::KeyboardModifiers modifiers;
    int key;
    bool matches;
  };
  const Case cases[] = {
      {Qt::ShiftModifier | Qt::MetaModifier, Qt::Key_I, true},
      {Qt::ShiftModifier | Qt::MetaModifier | Qt::KeypadModifier, Qt::Key_I, true},
      {Qt::ShiftModifier | Qt::MetaModifier | Qt::AltModifier, Qt::Key_I, false},
      {Qt::ShiftModifier | Qt::MetaModifier | Qt::ControlModifier, Qt::Key_I, false},
      {Qt::MetaModifier, Qt::Key_I, false},
      {Qt::ShiftModifier | Qt::MetaModifier, Qt::Key_O, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentIslandController::isFocusShortcut(c.key, c.modifiers), c.matches) << c.modifiers.toInt();
  }
}

TEST(AgentIslandFocusShortcut, FocusesTheAnswerFieldAndEscapeGivesFocusBack) {
  Island island;
  island.controller.consume(island.outputs.make("run-1", RuntimeOutputKind::started), false);
  EXPECT_FALSE(island.controller.focusInteractionControls());
  EXPECT_FALSE(island.controller.focusLease().has_value());
  EXPECT_FALSE(island.controller.panel()->allowsTextInput());

  // Inside this application the shortcut is swallowed, whatever the island shows.
  QLineEdit elsewhere;
  QKeyEvent shortcut(QEvent::KeyPress, Qt::Key_I, Qt::ShiftModifier | Qt::MetaModifier, QStringLiteral("I"));
  QCoreApplication::sendEvent(&elsewhere, &shortcut);
  EXPECT_EQ(elsewhere.text(), "");

  island.controller.consume(island.question("run-1"), false);
  QKeyEvent again(QEvent::KeyPress, Qt::Key_I, Qt::ShiftModifier | Qt::MetaModifier, QStringLiteral("I"));
  QCoreApplication::sendEvent(&elsewhere, &again);
  EXPECT_TRUE(testing::waitWhileQtRuns([&] { return island.controller.panel()->allowsTextInput(); }));
  EXPECT_EQ(island.controller.panel()->focusWidget(), island.controller.content()->answerField());
  EXPECT_EQ(island.controller.focusLease(), island.frontmost);

  island_view_test::pressKey(island.controller.panel(), Qt::Key_Escape);
  EXPECT_FALSE(island.controller.panel()->allowsTextInput());
  ASSERT_EQ(island.activated.size(), 1U);
  EXPECT_EQ(island.activated[0], *island.frontmost);
}

}  // namespace
}  // namespace roridud
