/*
 * Draws the real Qt panel on the offscreen platform and checks its widgets, accessible texts,
 * geometry and pixels. Each test first obtains the shared application, without which no widget can
 * exist, then builds a rig, presents a result through the controller and inspects the panel that
 * comes of it. Clicks travel back through the controller into the rig's list of actions. The
 * application lives across the tests and is deleted once, by a global test environment.
 */
#include "durability/view/QtTranscriptReviewPanel.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>

#include <cstdio>

#include "durability/TranscriptReviewController.hpp"
#include "durability/TranscriptReviewTestHost.hpp"

namespace roridud {
namespace {

using testing::reviewTestResult;
using testing::reviewTestTurn;
using Panel = QtTranscriptReviewPanel;

// Kept outside reviewOffscreenApp so that TearDown can reach it. It stays null if no test asked
// for the application, and deleting null does nothing.
QApplication* reviewOffscreenAppInstance = nullptr;

// Ends the offscreen application after the last test, so that Qt releases its font caches before the leak check.
class ReviewOffscreenAppEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete reviewOffscreenAppInstance;
    reviewOffscreenAppInstance = nullptr;
  }
};
// Registered during static initialization because GoogleTest needs its environments before the
// tests run; it takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kReviewOffscreenAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new ReviewOffscreenAppEnvironment);

// Builds the application on the first call and returns the same one afterwards. The reference is
// valid until the environment's TearDown deletes the object.
QApplication& reviewOffscreenApp() {
  static QApplication* app = [] {
    // Qt chooses its platform plugin while QApplication is constructed, so this must be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps referring to argc and argv for as long as it lives, so they are static
    // rather than locals of the lambda.
    static int argc = 1;
    static char name[] = "tests_durability_view";
    static char* argv[] = {name, nullptr};
    // Installed before the application is created, so messages from its startup pass through the
    // filter as well. Only messages with this prefix are dropped.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      if (!message.startsWith(QStringLiteral("This plugin does not support"))) {
        std::fprintf(stderr, "Qt(%d): %s\n", static_cast<int>(type), message.toLocal8Bit().constData());
      }
    });
    reviewOffscreenAppInstance = new QApplication(argc, argv);
    return reviewOffscreenAppInstance;
  }();
  return *app;
}

// The controller with the real Qt panel, as the application builds it.
struct QtReviewRig {
  // Declared before the controller, so it is destroyed after it and the callback cannot outlive
  // the list it appends to.
  std::vector<TranscriptReviewAction> actions;
  TranscriptReviewController controller{Panel::defaultTargetScreen, true,
                                        [](TranscriptReviewController& c) { return std::make_unique<Panel>(c); }};
  QtReviewRig() {
    // The callback captures `this`, so a rig must stay where it was built.
    controller.setOnAction([this](const TranscriptReviewAction& action) {
      actions.push_back(action);
      return TranscriptReviewActionReceipt::accepted;
    });
  }
  // The cast holds because the factory above builds nothing but this panel type. It dereferences
  // the controller's panel, so call it once a result has been presented.
  [[nodiscard]] Panel& panel() const { return *static_cast<Panel*>(controller.panel()); }
};

QImage renderReviewPanel(const Panel& panel, const std::string& file) {
  // Delivers queued layout and update events first, so the picture shows the settled state.
  QCoreApplication::sendPostedEvents();
  const QImage image = panel.window().grab().toImage().convertToFormat(QImage::Format_ARGB32);
  QDir().mkpath("review-png");
  // The saved picture is for viewing only: a failed save is not reported, and the checks use the
  // returned image.
  image.save(QString::fromStdString("review-png/" + file));
  return image;
}

// Counts nearly opaque, light pixels, which stand for drawn text. Opaque white has grey 255 and
// counts; the panel's body, expected below 20, does not.
int reviewBrightPixels(const QImage& image, QRect area) {
  int count = 0;
  // Keeps pixel() within the image. An area wholly outside becomes empty and counts 0.
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      count += qAlpha(pixel) > 200 && qGray(pixel) > 150 ? 1 : 0;
    }
  }
  return count;
}

// Searches by accessible name because both card buttons show the same visible text. Returns null
// when none matches.
QPushButton* reviewButtonNamed(QWidget& root, const char* name) {
  for (QPushButton* button : root.findChildren<QPushButton*>()) {
    if (button->accessibleName() == QString::fromUtf8(name)) return button;
  }
  return nullptr;
}

// Every label, button, text and group view of the content, and that each carries an accessible name and
// description.
void expectEveryControlDescribed(QWidget& root) {
  int controls = 0;
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  // findChildren leaves out the widget it is called on, so the root is added by hand.
  widgets.prepend(&root);
  for (QWidget* widget : widgets) {
    // Root and cards are recognized by a property, having no telling widget class. A widget
    // without the property yields false, which leaves out helpers such as a text view's scroll
    // bars.
    const bool control = qobject_cast<QLabel*>(widget) != nullptr || qobject_cast<QPushButton*>(widget) != nullptr ||
                         qobject_cast<QTextEdit*>(widget) != nullptr ||
                         widget->property("roridudAccessibleGroup").toBool();
    if (!control) continue;
    ++controls;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    // A fatal failure leaves only this helper; the calling test continues.
    ASSERT_NE(accessible, nullptr);
    EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << widget->metaObject()->className();
    EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty()) << accessible->text(QAccessible::Name).toStdString();
  }
  // Root, title, subtitle, close button, and per card: the card, heading, text and button.
  EXPECT_EQ(controls, 4 + 2 * 4);
}

TEST(TranscriptReviewPanelRenderTest, APresentationDrawsBothCardsWithEveryLabelVerbatim) {
  reviewOffscreenApp();
  QtReviewRig rig;
  const TurnFinalResult result = reviewTestResult(reviewTestTurn(), "send the key to Ann", "send the keys to Dan");
  ASSERT_TRUE(rig.controller.present(result));
  Panel& panel = rig.panel();
  QWidget& window = panel.window();
  EXPECT_EQ(window.size(), QSize(560, 312));
  const Qt::WindowFlags flags = window.windowFlags();
  // Qt::Tool is made of several bits shared with other window types, so the whole value is
  // compared; the other flags are single bits.
  EXPECT_TRUE((flags & Qt::Tool) == Qt::Tool && (flags & Qt::FramelessWindowHint) &&
              (flags & Qt::WindowStaysOnTopHint) && (flags & Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(window.isVisible());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.pos(), QPoint(area.x() + area.width() / 2 - 280, area.y() + 18));

  QWidget* root = panel.content();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->accessibleName(), "Choose the transcript you said");
  EXPECT_EQ(root->accessibleDescription(), "Roridud heard two meanings. Choosing text does not approve any action.");
  QStringList labels;
  for (QLabel* label : root->findChildren<QLabel*>()) labels << label->text();
  EXPECT_TRUE(labels.contains("Which transcript did you say?"));
  EXPECT_TRUE(labels.contains("Choose the exact words. Any task or action will still be reviewed normally."));
  EXPECT_TRUE(labels.contains("LIVE TRANSCRIPT"));
  EXPECT_TRUE(labels.contains("WHOLE RECORDING"));
  QPushButton* close = reviewButtonNamed(*root, "Dismiss transcript choices");
  QPushButton* live = reviewButtonNamed(*root, "Use live transcript");
  QPushButton* whole = reviewButtonNamed(*root, "Use whole recording transcript");
  ASSERT_TRUE(close && live && whole);
  // The visible text is just a multiplication sign, so the accessible name has to carry the
  // meaning.
  EXPECT_EQ(close->text(), QString::fromUtf8("\u00d7"));
  EXPECT_EQ(live->text(), "Use this transcript");
  EXPECT_EQ(whole->text(), "Use this transcript");
  EXPECT_EQ(live->height(), 30);
  EXPECT_EQ(close->width(), 28);
  expectEveryControlDescribed(*root);

  QTextEdit* liveText = panel.candidateTextView(AgentLoopTranscriptSource::streaming);
  QTextEdit* wholeText = panel.candidateTextView(AgentLoopTranscriptSource::challenger);
  ASSERT_TRUE(liveText && wholeText);
  EXPECT_EQ(liveText->toPlainText(), "send the key to Ann");
  EXPECT_EQ(wholeText->toPlainText(), "send the keys to Dan");
  EXPECT_EQ(liveText->accessibleName(), "Live transcript text");
  EXPECT_EQ(wholeText->accessibleName(), "Whole recording transcript text");
  EXPECT_TRUE(liveText->isReadOnly());
  EXPECT_TRUE(liveText->textInteractionFlags() & Qt::TextSelectableByMouse);
  // Cards: 16 from the sides, 12 apart, equally wide, the live one on the left.
  const QRect liveCard = live->parentWidget()->geometry();
  const QRect wholeCard = whole->parentWidget()->geometry();
  // QRect::right() is the last pixel inside, hence the + 1 for an edge. The cards share 560 - 2 *
  // 16 - 12 = 516, so each is 258 wide: the live one spans 16 to 273, the other 286 to 543.
  EXPECT_EQ(liveCard.left(), 16);
  EXPECT_EQ(wholeCard.left(), liveCard.right() + 1 + 12);
  EXPECT_EQ(wholeCard.right() + 1, 560 - 16);
  EXPECT_EQ(liveCard.width(), wholeCard.width());
  EXPECT_EQ(liveCard.bottom() + 1, 312 - 16);

  const QImage image = renderReviewPanel(panel, "presenting.png");
  ASSERT_EQ(image.size(), QSize(560, 312));
  // Rounded, translucent corners; the dark body; white title text; cards lighter than the body.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  // Horizontally centred and above the title's strip, which starts at y 16, so this samples the
  // plain body.
  const QRgb body = image.pixel(280, 8);
  EXPECT_GT(qAlpha(body), 240);
  EXPECT_LT(qGray(body), 20);
  EXPECT_GT(reviewBrightPixels(image, QRect(18, 16, 240, 22)), 40);
  const QRgb card = image.pixel(liveCard.left() + 4, liveCard.top() + liveCard.height() / 2);
  EXPECT_GT(qGray(card), qGray(body));
  // The text view's geometry is relative to its card; adding the card's corner gives positions in
  // the picture.
  EXPECT_GT(reviewBrightPixels(image, liveText->geometry().translated(liveCard.topLeft())), 20);
  EXPECT_GT(reviewBrightPixels(image, wholeText->geometry().translated(wholeCard.topLeft())), 20);
}

TEST(TranscriptReviewPanelRenderTest, ALongCandidateScrollsAndIsShownUnchanged) {
  reviewOffscreenApp();
  QtReviewRig rig;
  std::string longLive;
  // The running number makes each clause different, so a lost, repeated or reordered one would
  // show in the comparison below.
  for (int i = 0; i < 40; ++i) longLive += "把第" + std::to_string(i) + "号文件发给安娜，";
  longLive += "完成";
  const TurnFinalResult result = reviewTestResult(reviewTestTurn(), longLive, "把文件发给丹");
  ASSERT_TRUE(rig.controller.present(result));
  QTextEdit* liveText = rig.panel().candidateTextView(AgentLoopTranscriptSource::streaming);
  ASSERT_NE(liveText, nullptr);
  const QImage image = renderReviewPanel(rig.panel(), "presenting-long-chinese.png");
  EXPECT_EQ(image.size(), QSize(560, 312));
  EXPECT_EQ(liveText->toPlainText().toStdString(), longLive);
  // A maximum above 0 means the text is taller than its view; the short candidate must stay at 0.
  EXPECT_GT(liveText->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(rig.panel().candidateTextView(AgentLoopTranscriptSource::challenger)->verticalScrollBar()->maximum(), 0);
}

TEST(TranscriptReviewPanelRenderTest, AClickReportsTheChoiceAndRetirementLeavesTheWindowHiddenAndEmpty) {
  reviewOffscreenApp();
  QtReviewRig rig;
  const TurnFinalResult result = reviewTestResult(reviewTestTurn());
  ASSERT_TRUE(rig.controller.present(result));
  QPushButton* whole = reviewButtonNamed(*rig.panel().content(), "Use whole recording transcript");
  ASSERT_NE(whole, nullptr);
  // click() runs its handlers before it returns, so the action is already recorded on the next
  // line.
  whole->click();
  ASSERT_EQ(rig.actions.size(), 1U);
  const auto* select = std::get_if<TranscriptReviewAction::Select>(&rig.actions[0].payload);
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->request.candidate.source, AgentLoopTranscriptSource::challenger);
  // Retirement removes the content and its text views, while the panel and its window remain
  // usable.
  EXPECT_EQ(rig.panel().content(), nullptr);
  EXPECT_EQ(rig.panel().candidateTextView(AgentLoopTranscriptSource::streaming), nullptr);
  EXPECT_FALSE(rig.panel().isVisible());
  // No event loop is running here, so deletions queued with deleteLater are carried out by asking
  // for that event type explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const QImage image = renderReviewPanel(rig.panel(), "retired.png");
  EXPECT_EQ(image.size(), QSize(560, 312));
  // A hidden window can still be grabbed. Any pixel with alpha above 0 would mean that content or
  // background was left behind.
  int drawn = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  EXPECT_EQ(drawn, 0);

  // The same window serves the next presentation.
  QWidget* window = &rig.panel().window();
  ASSERT_TRUE(rig.controller.present(reviewTestResult(reviewTestTurn(2))));
  EXPECT_EQ(&rig.panel().window(), window);
  ASSERT_NE(rig.panel().content(), nullptr);
  reviewButtonNamed(*rig.panel().content(), "Dismiss transcript choices")->click();
  // The list spans both presentations: index 0 is the earlier selection, index 1 the dismissal.
  ASSERT_EQ(rig.actions.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<TranscriptReviewAction::Dismiss>(rig.actions[1].payload));
}

}  // namespace
}  // namespace roridud
