#include "response/delivery/view/QtResultSlipPanel.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>

#include <cstdio>

#include "response/delivery/ResultSlipController.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"

namespace roridud {
namespace {

using Panel = QtResultSlipPanel;

QApplication* slipOffscreenAppInstance = nullptr;

// Ends the offscreen application after the last test, so that Qt releases its font caches before the leak check.
class SlipOffscreenAppEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete slipOffscreenAppInstance;
    slipOffscreenAppInstance = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kSlipOffscreenAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new SlipOffscreenAppEnvironment);

void slipOffscreenApp() {
  if (slipOffscreenAppInstance != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "tests_response_delivery_view";
  static char* argv[] = {name, nullptr};
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (!message.startsWith(QStringLiteral("This plugin does not support"))) {
      std::fprintf(stderr, "Qt(%d): %s\n", static_cast<int>(type), message.toLocal8Bit().constData());
    }
  });
  slipOffscreenAppInstance = new QApplication(argc, argv);
}

ResponseEnvelope slipRenderAnswer(ResponseSensitivity sensitivity, std::vector<std::string> evidence,
                                  std::vector<ResponseSourceAvailability> sources, std::string text) {
  ResponseCompiler compiler(ResponseEnvelopeOpen("answer-T1-7", "T1", 7, "en", sensitivity, ResponseOutcome::answer,
                                                 std::move(evidence), std::nullopt, std::move(sources), false,
                                                 ResponseDeliveryHint::automatic, ResponseTextMutationSource::none,
                                                 std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, Date{787'000'000});
}

// The controller with the real Qt panel, as the application builds it.
struct QtSlipRig {
  std::vector<ResultSlipAction::Kind> actions;
  ResultSlipController controller{Panel::defaultTargetScreen, true, [] { return true; },
                                  [](ResultSlipController& c) { return std::make_unique<Panel>(c); }};
  std::shared_ptr<ResponseProjectionAuthority> authority;

  QtSlipRig() { controller.setOnAction([this](const ResultSlipAction& a) { actions.push_back(a.kind); }); }
  void present(const ResponseEnvelope& envelope) {
    authority = std::make_shared<ResponseProjectionAuthority>(envelope, 1);
    controller.present({envelope, authority, ResultSlipPresentationTrigger::explicitUserRequest});
  }
  [[nodiscard]] Panel& panel() const { return *static_cast<Panel*>(controller.panel()); }
};

QImage renderSlip(const Panel& panel, const std::string& file) {
  QCoreApplication::sendPostedEvents();
  const QImage image = panel.window().grab().toImage().convertToFormat(QImage::Format_ARGB32);
  QDir().mkpath("slip-png");
  image.save(QString::fromStdString("slip-png/" + file));
  return image;
}

int slipBrightPixels(const QImage& image, QRect area) {
  int count = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      count += qAlpha(pixel) > 200 && qGray(pixel) > 120 ? 1 : 0;
    }
  }
  return count;
}

QString slipAccessible(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible != nullptr ? accessible->text(kind) : QString();
}

TEST(ResultSlipPanelRenderTest, EachStateDrawsItsControlsWithTheirNames) {
  slipOffscreenApp();
  using State = ResponseSourceState;
  QtSlipRig rig;
  const std::string text = "The meeting moved to Friday at ten.\nRoom 4B, bring the draft.";
  rig.present(slipRenderAnswer(ResponseSensitivity::personal, {"e1"}, {{"calendar", false, State::unavailable}}, text));
  Panel& panel = rig.panel();
  QWidget& window = panel.window();
  EXPECT_EQ(window.objectName(), "roridud.result-slip.window");
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE((flags & Qt::Tool) == Qt::Tool && (flags & Qt::FramelessWindowHint) &&
              (flags & Qt::WindowStaysOnTopHint) && (flags & Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window.pos(), QPoint(area.x() + area.width() / 2 - 220, area.y() + 56));

  // Collapsed: the summary's first line, three action buttons at their places, the group's name and help.
  QImage image = renderSlip(panel, "collapsed.png");
  ASSERT_EQ(image.size(), QSize(440, 48));
  ASSERT_TRUE(panel.summaryButton() && panel.pasteButton() && panel.copyButton() && panel.dismissButton());
  EXPECT_EQ(panel.summaryButton()->text(), "The meeting moved to Friday at ten.");
  EXPECT_EQ(panel.summaryButton()->objectName(), "roridud.result-slip.summary");
  EXPECT_EQ(panel.summaryButton()->toolTip(), "Show full result");
  EXPECT_EQ(slipAccessible(panel.summaryButton(), QAccessible::Name), "Show full result");
  EXPECT_EQ(slipAccessible(panel.pasteButton(), QAccessible::Name), "Paste full result");
  EXPECT_EQ(slipAccessible(panel.copyButton(), QAccessible::Name), "Copy full result");
  EXPECT_EQ(slipAccessible(panel.dismissButton(), QAccessible::Name), "Dismiss result");
  EXPECT_EQ(slipAccessible(panel.content(), QAccessible::Name), "Roridud result");
  EXPECT_EQ(slipAccessible(panel.content(), QAccessible::Description),
            "1 evidence item \u00b7 1 optional source unavailable");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(panel.content())->role(), QAccessible::Grouping);
  EXPECT_EQ(panel.pasteButton()->geometry().width(), 52);
  EXPECT_EQ(panel.copyButton()->geometry().width(), 49);
  EXPECT_EQ(panel.dismissButton()->geometry(), QRect(406, panel.dismissButton()->y(), 26, panel.dismissButton()->height()));
  EXPECT_EQ(panel.copyButton()->geometry().right() + 1 + 4, 406);
  EXPECT_EQ(panel.pasteButton()->geometry().right() + 1 + 5, panel.copyButton()->x());
  EXPECT_EQ(panel.pasteButton()->geometry().center().y(), panel.summaryButton()->geometry().center().y());
  EXPECT_EQ(panel.fullTextView(), nullptr);
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded, translucent corners";
  EXPECT_LT(qGray(image.pixel(220, 4)), 30);
  EXPECT_GT(slipBrightPixels(image, panel.summaryButton()->geometry()), 30);
  EXPECT_GT(slipBrightPixels(image, panel.pasteButton()->geometry()), 10);

  // Expanded by the summary button: the full text and the source line, 226 high.
  panel.summaryButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  image = renderSlip(panel, "expanded.png");
  ASSERT_EQ(image.size(), QSize(440, 226));
  ASSERT_TRUE(panel.fullTextView() && panel.sourceSummaryLabel());
  EXPECT_EQ(panel.fullTextView()->toPlainText().toStdString(), text);
  EXPECT_EQ(slipAccessible(panel.fullTextView(), QAccessible::Name), "Full result");
  EXPECT_EQ(panel.sourceSummaryLabel()->text(), "1 evidence item \u00b7 1 optional source unavailable");
  EXPECT_EQ(panel.sourceSummaryLabel()->objectName(), "roridud.result-slip.sources");
  EXPECT_EQ(slipAccessible(panel.sourceSummaryLabel(), QAccessible::Name), "Result sources");
  EXPECT_EQ(slipAccessible(panel.summaryButton(), QAccessible::Name), "Collapse full result");
  EXPECT_EQ(panel.summaryButton()->toolTip(), "Collapse result");
  EXPECT_EQ(panel.fullTextView()->geometry().top(), 48);
  EXPECT_EQ(panel.sourceSummaryLabel()->geometry().bottom() + 1, 226 - 10);
  EXPECT_EQ(panel.sourceSummaryLabel()->y(), panel.fullTextView()->geometry().bottom() + 1 + 6);
  EXPECT_GT(slipBrightPixels(image, panel.fullTextView()->geometry()), 60);
  EXPECT_GT(slipBrightPixels(image, panel.sourceSummaryLabel()->geometry()), 5);

  // The buttons reach the controller; dismiss empties the window.
  panel.pasteButton()->click();
  panel.dismissButton()->click();
  EXPECT_EQ(rig.actions, (std::vector<ResultSlipAction::Kind>{ResultSlipAction::Kind::paste, ResultSlipAction::Kind::dismiss}));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(panel.content(), nullptr);
}

TEST(ResultSlipPanelRenderTest, ASecretAnswerHidesCopyAndShowsItsTextOnlyExpanded) {
  slipOffscreenApp();
  QtSlipRig rig;
  rig.present(slipRenderAnswer(ResponseSensitivity::secret, {}, {}, "api key: sk-test-0000"));
  Panel& panel = rig.panel();
  QImage image = renderSlip(panel, "secret-collapsed.png");
  ASSERT_EQ(image.size(), QSize(440, 48));
  EXPECT_EQ(panel.summaryButton()->text(), QString::fromUtf8("Sensitive result \u2014 expand to view"));
  EXPECT_FALSE(panel.copyButton()->isVisible());
  EXPECT_FALSE(panel.copyButton()->isEnabled());
  EXPECT_TRUE(slipAccessible(panel.content(), QAccessible::Description).isEmpty());
  panel.pasteButton()->click();
  image = renderSlip(panel, "secret-expanded.png");
  ASSERT_EQ(image.size(), QSize(440, 226));
  ASSERT_NE(panel.fullTextView(), nullptr);
  EXPECT_EQ(panel.fullTextView()->toPlainText(), "api key: sk-test-0000");
  EXPECT_EQ(panel.sourceSummaryLabel(), nullptr) << "no source line without sources";
  EXPECT_EQ(panel.fullTextView()->geometry().bottom() + 1, 226 - 12);

  // A long Chinese first line is cut at its tail, never wrapped.
  QtSlipRig chinese;
  std::string longLine;
  for (int i = 0; i < 30; ++i) longLine += "会议改到星期五上午十点";
  chinese.present(slipRenderAnswer(ResponseSensitivity::personal, {}, {}, longLine));
  image = renderSlip(chinese.panel(), "collapsed-long-chinese.png");
  ASSERT_EQ(image.size(), QSize(440, 48));
  const QString shown = chinese.panel().summaryButton()->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(chinese.panel().summaryButton()->fontMetrics().horizontalAdvance(shown), chinese.panel().summaryButton()->width());
}

}  // namespace
}  // namespace roridud
