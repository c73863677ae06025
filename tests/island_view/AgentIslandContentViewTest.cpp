/*
 * Builds the island's content view offscreen at fixed sizes from made-up presentations, then
 * checks which controls it offers, where they sit and what is painted. An IntentLog supplies each
 * view's options and collects what the clicks send, so one log can serve several views and the
 * tests read its last entry. Every test calls offscreenApp() first, because widgets and font
 * metrics need a running application object. The later tests go below the widget level: they
 * compare rendered pixels, wrapped lines and keyboard focus.
 */
#include "island/view/AgentIslandContentView.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>

#include <string>

#include "island_view/IslandViewFixtures.hpp"
#include "island/view/AgentIslandTheme.hpp"

namespace roridud {
namespace {

using namespace island_view_test;
using State = AgentIslandStateKind;
using Phase = AgentIslandRunPhase;
using Kind = AgentIslandIntent::Kind;

// Follows the order of keyboardControls(), so a comparison with an expected list pins the keyboard
// order as well as the set of controls. A button with no text is listed by its accessible name,
// and a control that is not a button becomes "<field>".
std::vector<QString> buttonTitles(const AgentIslandContentView& view) {
  std::vector<QString> titles;
  for (QWidget* control : view.keyboardControls()) {
    if (auto* button = dynamic_cast<AgentIslandButton*>(control)) {
      titles.push_back(button->text().isEmpty() ? button->accessibleName() : button->text());
    } else {
      titles.push_back(QStringLiteral("<field>"));
    }
  }
  return titles;
}

// Searches all descendant buttons, not just the keyboard controls, for an exact match on either
// the text or the accessible name. A string listed by buttonTitles therefore finds its button here
// too. Null means no match.
AgentIslandButton* buttonTitled(const AgentIslandContentView& view, const QString& title) {
  for (auto* button : view.findChildren<AgentIslandButton*>()) {
    if (button->text() == title || button->accessibleName() == title) return button;
  }
  return nullptr;
}

// Looks the label up by its Qt object name, at any depth; null if there is none.
QLabel* labelNamed(const AgentIslandContentView& view, const char* identifier) {
  return view.findChild<QLabel*>(QString::fromUtf8(identifier));
}

// Numbers the runs from 1, so runs(3) holds run-1 to run-3 and expected row titles can be written
// out by hand. A count of 0 gives an empty list.
std::vector<AgentIslandRunSummary> runs(int count) {
  std::vector<AgentIslandRunSummary> list;
  for (int i = 0; i < count; ++i) list.push_back(summary("run-" + std::to_string(i + 1), Phase::working));
  return list;
}

TEST(AgentIslandContentViewTest, TheRailAndPillFollowTheState) {
  offscreenApp();
  IntentLog log;
  const AgentIslandContentView hidden(QSize(240, 36), log.options(AgentIslandPresentation::hidden()));
  EXPECT_TRUE(hidden.findChildren<QWidget*>().isEmpty());

  for (State state : {State::confirming, State::working}) {
    auto shown = presentation(state, {summary("run-1", Phase::confirming)});
    // Emptied after the presentation is built: the pill must offer its button even with no entry
    // in the run list.
    shown.runs.clear();
    AgentIslandContentView pill(QSize(240, 36), log.options(shown));
    EXPECT_EQ(pill.lowerCornerRadius, 10);
    EXPECT_EQ(buttonTitles(pill), std::vector<QString>{QStringLiteral("Show all agent sessions")});
    // The button fills the whole 240 by 36 view, so a click anywhere on the pill asks for the
    // overview.
    EXPECT_EQ(buttonTitled(pill, "Show all agent sessions")->geometry(), QRect(0, 0, 240, 36));
    // Confirming shows no working glyph, working shows exactly one. The phase is still 0 because
    // nothing has advanced the animation since construction.
    EXPECT_EQ(pill.workingGlyphViews().size(), state == State::working ? 1U : 0U);
    EXPECT_DOUBLE_EQ(pill.glyphView()->phase, 0);
    buttonTitled(pill, "Show all agent sessions")->click();
    EXPECT_EQ(log.intents.back().kind, Kind::overview);
  }

  // One takes the singular, 0 and 2 the plural. updateVisibleRunCount rewrites the label of the
  // existing view, so the count can change without building a new one.
  AgentIslandContentView one(QSize(380, 161), log.options(presentation(State::overview, runs(1))));
  EXPECT_EQ(one.sessionCountLabel()->text(), "1 session");
  one.updateVisibleRunCount(0);
  EXPECT_EQ(one.sessionCountLabel()->text(), "0 sessions");
  one.updateVisibleRunCount(2);
  EXPECT_EQ(one.sessionCountLabel()->text(), "2 sessions");
  EXPECT_EQ(one.accessibleName(), "Roridud Agent Island");
  EXPECT_EQ(one.lowerCornerRadius, 14);
}

TEST(AgentIslandContentViewTest, TheOverviewPagesItsRows) {
  offscreenApp();
  IntentLog log;
  // Three runs fit without paging. With four, a page holds two rows: from offset 0 "Next +2"
  // counts the 4 - 2 runs still to come, and from offset 2 the last two rows show with "Previous"
  // alone. An offset past the end, here 9, is pulled back to the last run, so run-4 shows by
  // itself instead of an empty page.
  const struct {
    int runs;
    int offset;
    std::vector<QString> controls;
  } cases[] = {
      {0, 0, {"Collapse"}},
      {3, 0, {"voice-app run-1, Fix the flaky build, Working", "voice-app run-2, Fix the flaky build, Working",
              "voice-app run-3, Fix the flaky build, Working", "Collapse"}},
      {4, 0, {"voice-app run-1, Fix the flaky build, Working", "voice-app run-2, Fix the flaky build, Working",
              "Next +2", "Collapse"}},
      {4, 2, {"voice-app run-3, Fix the flaky build, Working", "voice-app run-4, Fix the flaky build, Working",
              "Previous", "Collapse"}},
      {4, 9, {"voice-app run-4, Fix the flaky build, Working", "Previous", "Collapse"}},
  };
  for (const auto& c : cases) {
    auto options = log.options(presentation(State::overview, runs(c.runs)));
    options.overviewOffset = c.offset;
    const AgentIslandContentView view(QSize(380, 161), options);
    EXPECT_EQ(buttonTitles(view), c.controls) << c.runs << " runs from " << c.offset;
  }
  auto options = log.options(presentation(State::overview, runs(4)));
  options.overviewOffset = 2;
  const AgentIslandContentView second(QSize(380, 161), options);
  EXPECT_EQ(buttonTitled(second, "Previous")->geometry().x(), 12);
  const AgentIslandContentView first(QSize(380, 161), log.options(presentation(State::overview, runs(4))));
  buttonTitled(first, "voice-app run-2, Fix the flaky build, Working")->click();
  ASSERT_FALSE(log.intents.empty());
  EXPECT_EQ(log.intents.back().kind, Kind::detail);
  EXPECT_EQ(log.intents.back().runID, AgentRunID("run-2"));
  // Four runs are working but the first page lists two of them, so the count is 1 for the rail
  // plus 2; runs on the other page add no glyph.
  EXPECT_EQ(first.workingGlyphViews().size(), 3U) << "the rail and two working rows";
}

TEST(AgentIslandContentViewTest, QuestionsOfferOptionsAFieldOrTheProviderSession) {
  offscreenApp();
  IntentLog log;
  auto withOptions = presentation(State::question, {summary("run-1", Phase::question)});
  withOptions.interactionSchema = questionSchema({"main", "release"});
  withOptions.interactionTarget = authority("run-1", ProviderInteractionKind::question);
  const AgentIslandContentView options(QSize(380, 194), log.options(withOptions));
  // The option row is measured from the bottom: y is 194 - 45 - 28 = 121. The first button spans x
  // 14 to 187, and the second starts at 193, leaving a gap of 6.
  EXPECT_EQ(buttonTitled(options, "main")->geometry(), QRect(14, 194 - 45 - 28, 173, 28));
  EXPECT_EQ(buttonTitled(options, "release")->geometry().x(), 193);
  EXPECT_EQ(buttonTitled(options, "main")->accessibleDescription(), "Answer with exact option: main");
  EXPECT_EQ(buttonTitles(options),
            (std::vector<QString>{"main", "release", "Stop run", "Show all sessions"}));
  EXPECT_EQ(labelNamed(options, "roridud.agent-island.question-header")->text(), "Branch");
  buttonTitled(options, "release")->click();
  // Compares the whole intent: no run ID, the interaction target exactly as shown, and the
  // option's text unchanged. The reply thus stays bound to the question that was on screen.
  EXPECT_EQ(log.intents.back(), (AgentIslandIntent{Kind::answer, std::nullopt, withOptions.interactionTarget, "release"}));

  auto free = withOptions;
  // The same target with an empty option list: the card now offers a text field with "Send", and
  // the field is where keyboard input should start.
  free.interactionSchema = questionSchema({});
  AgentIslandContentView field(QSize(380, 194), log.options(free));
  ASSERT_NE(field.answerField(), nullptr);
  EXPECT_EQ(field.preferredKeyboardResponder(), field.answerField());
  EXPECT_EQ(buttonTitles(field), (std::vector<QString>{"<field>", "Send", "Stop run", "Show all sessions"}));
  const std::size_t before = log.intents.size();
  field.answerField()->setText("   ");
  buttonTitled(field, "Send")->click();
  EXPECT_EQ(log.intents.size(), before) << "a blank answer sends nothing";
  // Sending cuts the answer to 1200 characters; the 1500 typed here arrive as the first 1200.
  field.answerField()->setText(QString(1500, QChar('a')));
  buttonTitled(field, "Send")->click();
  ASSERT_EQ(log.intents.size(), before + 1);
  EXPECT_EQ(log.intents.back().answer, std::string(1200, 'a'));

  // The second argument turns actionability off. The schema and target are unchanged, yet no field
  // may appear.
  const AgentIslandContentView notActionable(QSize(380, 194), log.options(free, false));
  EXPECT_EQ(notActionable.answerField(), nullptr);
  // The last argument of summary makes the run not cancellable, which is why "Stop run" is missing
  // below. With neither schema nor target, the card falls back to fixed sentences pointing to the
  // provider session.
  auto bare = presentation(State::question, {summary("run-1", Phase::question, false)});
  const AgentIslandContentView plain(QSize(380, 194), log.options(bare));
  QStringList texts;
  for (auto* label : plain.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("The exact agent session needs an answer."));
  EXPECT_TRUE(texts.contains("Open the exact provider session to answer."));
  EXPECT_EQ(buttonTitles(plain), std::vector<QString>{"Show all sessions"});
}

TEST(AgentIslandContentViewTest, ApprovalsAndEndedRunsOfferTheirActions) {
  offscreenApp();
  IntentLog log;
  auto approval = presentation(State::approval, {summary("run-1", Phase::approval)});
  approval.interactionSchema = approvalSchema();
  approval.interactionTarget = authority("run-1", ProviderInteractionKind::approval);
  const AgentIslandContentView approvable(QSize(380, 194), log.options(approval));
  EXPECT_EQ(buttonTitles(approvable), (std::vector<QString>{"Stop run", "Allow exact action"}));
  buttonTitled(approvable, "Allow exact action")->click();
  EXPECT_EQ(log.intents.back().kind, Kind::approve);
  EXPECT_EQ(log.intents.back().authority, approval.interactionTarget);

  // When the approval is not actionable the allow button goes, but stopping the run stays possible
  // because that depends on the run.
  const AgentIslandContentView refused(QSize(380, 194), log.options(approval, false));
  EXPECT_EQ(buttonTitles(refused), std::vector<QString>{"Stop run"});
  EXPECT_EQ(buttonTitled(refused, "Stop run")->width(), 96);

  // The run's phase is failed in every row, so only the state and canCancel vary. A run that can
  // still be cancelled offers "Stop run" even in the failed state; the others offer "Dismiss".
  const struct {
    State state;
    bool canCancel;
    QString action;
  } ended[] = {{State::failed, true, "Stop run"},
               {State::failed, false, "Dismiss"},
               {State::completed, false, "Dismiss"},
               {State::detail, true, "Stop run"}};
  for (const auto& c : ended) {
    const AgentIslandContentView view(QSize(380, 161),
                                      log.options(presentation(c.state, {summary("run-1", Phase::failed, c.canCancel)})));
    EXPECT_EQ(buttonTitles(view), (std::vector<QString>{"All sessions", c.action})) << rawValue(c.state);
  }
  auto orphan = presentation(State::detail, {summary("run-1", Phase::working)});
  // The selected ID matches no listed run. The view must not fall back to run-1, whose buttons
  // would then act on a run the user did not select, so no controls appear.
  orphan.selectedRunID = AgentRunID("gone");
  const AgentIslandContentView railOnly(QSize(380, 161), log.options(orphan));
  EXPECT_TRUE(buttonTitles(railOnly).empty());
}

// Renders without the widget's own window background onto a transparent image, so a pixel's alpha
// tells whether something was painted there.
QImage drawn(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// A run title with descenders is drawn whole on each card: every pixel the title alone inks fully is still the
// title's pale text in the whole view, where the approval card reaches into the bottom of the title's frame.
TEST(AgentIslandContentViewTest, CardTitlesKeepTheirDescenders) {
  offscreenApp();
  IntentLog log;
  auto run = summary("run-1", Phase::approval);
  run.projectTitle = "payments gateway, typography";
  auto approval = presentation(State::approval, {run});
  approval.interactionSchema = approvalSchema();
  approval.interactionTarget = authority("run-1", ProviderInteractionKind::approval);
  auto question = presentation(State::question, {run});
  question.interactionSchema = questionSchema({"main", "release"});
  question.interactionTarget = authority("run-1", ProviderInteractionKind::question);
  // The heights are the usual 194 and 161 plus the 2 points of top inset set below.
  const struct {
    AgentIslandPresentation shown;
    QSize size;
  } cases[] = {{approval, {380, 196}}, {question, {380, 196}}, {presentation(State::detail, {run}), {380, 163}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.shown.state));
    // Laid out as the application's panel is at scale 1: its 2 points of bleed above the screen's top edge are
    // part of the view's height and its top inset, which brings the title 2 points nearer the card.
    AgentIslandContentView::Options options = log.options(c.shown);
    options.topAttachmentInset = 2;
    AgentIslandContentView view(c.size, options);
    QLabel* title = nullptr;
    for (QLabel* label : view.findChildren<QLabel*>()) {
      if (label->text() == QString::fromStdString(run.projectTitle)) title = label;
    }
    ASSERT_NE(title, nullptr);
    // The title rendered by itself is the reference, since no sibling can cover it there.
    const QImage alone = drawn(*title);
    const QImage whole = drawn(view);
    // Translates label coordinates into view coordinates, so that both images are read at the same
    // spot.
    const QPoint at = title->mapTo(&view, QPoint(0, 0));
    int inked = 0;
    int lowest = -1;
    for (int y = 0; y < alone.height(); ++y) {
      for (int x = 0; x < alone.width(); ++x) {
        // Skips antialiased edge pixels: they blend with the background in the whole view and
        // would look dark even when nothing covers them.
        if (qAlpha(alone.pixel(x, y)) < 250) continue;
        ++inked;
        lowest = std::max(lowest, y);
        ASSERT_GT(qGray(whole.pixel(at + QPoint(x, y))), 150) << "covered at " << x << "," << y;
      }
    }
    // Guards against an empty pass: a title that painted nothing would never reach the assertion
    // in the loop.
    EXPECT_GT(inked, 50);
    // The descenders of p, y and g reach below the baseline of the letters without them.
    EXPECT_GT(lowest, QFontMetricsF(title->font()).ascent());
  }
}

// Text longer than a wrapping label holds, even one unbroken word, is laid out in lines no wider than the label,
// as many as its height holds; the last one ends with an ellipsis. Text that fits is shown as it is.
TEST(AgentIslandLabelTest, LongTextEndsWithAnEllipsisInsideTheFrame) {
  offscreenApp();
  const QFont font = agentIslandFont(10, QFont::Normal);
  const QString ellipsis = QString::fromUtf8("\u2026");
  const QString path = QStringLiteral("/home/ada/src/voice-app/") + QString(120, QChar('x')) + QStringLiteral(".log");
  const QString words = QStringLiteral("Run the whole suite again with the sanitizers on and then tell me which of the "
                                       "parser tests still fail on the release branch before the merge goes in");
  // At 45 high three lines fit, and a single one is kept even when the height of 6 is less than a
  // line needs. The widths are checked with the ellipsis included, so it has to be fitted in
  // rather than appended to a full line.
  const struct {
    const char* name;
    QString text;
    double width;
    double height;
    int lines;
    bool cut;
  } cases[] = {
      {"one unbroken word", path, 352, 45, 3, true},
      {"many words", words, 200, 45, 3, true},
      {"words that fit", QStringLiteral("Which branch should the fix land on?"), 352, 45, 1, false},
      {"shorter than a line", path, 120, 6, 1, true},
      {"an unbroken word that fits", QStringLiteral("/tmp/build.log"), 352, 45, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QStringList lines = AgentIslandLabel::wrappedLines(c.text, font, c.width, c.height);
    ASSERT_EQ(lines.size(), c.lines) << lines.join('|').toStdString();
    for (const QString& line : lines) EXPECT_LE(QFontMetricsF(font).horizontalAdvance(line), c.width) << line.toStdString();
    EXPECT_EQ(lines.back().endsWith(ellipsis), c.cut) << lines.back().toStdString();
    if (!c.cut) {
      EXPECT_EQ(lines.join(' '), c.text);
    }
  }
  // The view's own prompt shows the same lines: nothing of it reaches past the label's right edge.
  IntentLog log;
  auto shown = presentation(State::question, {summary("run-1", Phase::question)});
  shown.interactionSchema = ProviderQuestionInteractionSchema{.questionID = "q1",
                                                              .header = "Log",
                                                              .prompt = path.toStdString(),
                                                              .options = {},
                                                              .allowsOther = false,
                                                              .isSecret = false};
  const AgentIslandContentView view(QSize(380, 194), log.options(shown));
  QLabel* prompt = nullptr;
  for (QLabel* label : view.findChildren<QLabel*>()) {
    // The label's text is still the full path although what it paints is shortened, so it can be
    // found by the original string.
    if (label->text() == path) prompt = label;
  }
  ASSERT_NE(prompt, nullptr);
  const QImage image = drawn(*prompt);
  for (int y = 0; y < image.height(); ++y) {
    // The last two pixel columns may hold faint antialiasing but no solid ink, which a glyph
    // running past the edge would leave there.
    for (int x = image.width() - 2; x < image.width(); ++x) EXPECT_LT(qAlpha(image.pixel(x, y)), 128) << x << "," << y;
  }
}

TEST(AgentIslandKeyboardLoopTest, TabWalksTheControlsInReadingOrderAndWraps) {
  offscreenApp();
  IntentLog log;
  auto shown = presentation(State::overview, runs(3));
  AgentIslandContentView view(QSize(380, 161), log.options(shown));
  // Keyboard focus needs an active window, so the view is shown and activated, and the pending
  // events are processed before focus is checked.
  view.show();
  view.activateWindow();
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), &view);
  const auto controls = view.keyboardControls();
  ASSERT_EQ(controls.size(), 4U);
  // Starts on the last of the four controls (three rows and "Collapse"), so a single Tab proves
  // the wrap to the front and Shift-Tab the wrap back.
  controls.back()->setFocus();
  ASSERT_TRUE(controls.back()->hasFocus());
  pressKey(controls.back(), Qt::Key_Tab);
  EXPECT_EQ(view.focusWidget(), controls.front());
  pressKey(controls.front(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(view.focusWidget(), controls.back());
  pressKey(controls.back(), Qt::Key_Space);
  ASSERT_FALSE(log.intents.empty());
  EXPECT_EQ(log.intents.back().kind, Kind::collapse);
  const std::size_t sent = log.intents.size();
  pressKey(controls.back(), Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(log.intents.size(), sent) << "Shift-Space does not click";

  // Finds the control by its title and forces its look without a mouse; the result says whether
  // such a control exists, so "Nowhere" gives false.
  EXPECT_TRUE(view.setControlVisualState("Collapse", AgentIslandControlVisualState::pressed));
  EXPECT_EQ(dynamic_cast<AgentIslandButton*>(controls.back())->currentBackground(), AgentIslandTheme::pressedOverlay());
  EXPECT_FALSE(view.setControlVisualState("Nowhere", AgentIslandControlVisualState::hover));
}

}  // namespace
}  // namespace roridud
