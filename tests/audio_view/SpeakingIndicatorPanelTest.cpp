/*
 * Checks the speaking indicator panel by its pixels, its window geometry and flags, and its fades.
 * The tests other than the last share one offscreen QApplication, where they draw into images or
 * pump Qt's events until a fade ends. The last test starts this same binary again on a virtual X
 * display with an environment variable set. A static initializer sees that variable, runs the
 * real-window check before main() and ends the process, so the exit status and the saved
 * screenshot carry the result back to the parent.
 */
#include "audio/view/QtSpeakingIndicatorPanel.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <string>

#include "audio/SpeakingIndicatorController.hpp"
#include "audio/view/SpeakingWaveView.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// The re-executed child of the real-window test: shows the panel on the Xvfb display it was given, captures the
// whole screen to the PNG path named in the environment and exits 0 when the panel's pixels are there and the
// window has the promised kind.
const int kRealWindowChild = [] {
  const char* shot = std::getenv("RORIDUD_INDICATOR_SCREENSHOT");
  // Without the variable this is an ordinary test run: the initializer returns before it touches
  // Qt, and the QApplication is left for offscreenApp() to create.
  if (shot == nullptr) return 0;
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so these locals
  // are declared before it and stay in scope until the process ends.
  int argc = 1;
  char name[] = "indicator";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  int status = 0;
  {
    QtSpeakingIndicatorPanel panel;
    panel.applyPalette(speakingIndicatorPalette(SpeakingIndicatorMode::dictation));
    panel.setFrameState({0.8F, false, 0.4, SpeakingWaveStyle::wave});
    panel.placeAndFadeIn(100ms);
    // The fade advances through Qt's events, so the loop pumps them until the window is visible
    // and fully opaque. If the bound expires first, the checks below still run and report what
    // they find.
    const QDeadlineTimer bound(testing::processBudget);
    while (!bound.hasExpired() && (panel.window().windowOpacity() < 1 || !panel.window().isVisible())) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Let the server draw what was flushed: a round of events after the fade ended.
    const QDeadlineTimer settle(300ms);
    while (!settle.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The panel is 232x48, centred, with a 28 pixel gap below it. On a 1280x800 screen with
    // nothing reserved, x is 640 - 116 = 524 and y is 800 - 28 - 48 = 724.
    const QRect expected(area.x() + area.width() / 2 - 116, area.y() + area.height() - 28 - 48, 232, 48);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    screen.save(QString::fromUtf8(shot));
    // Counts pixels brighter than the dark background inside the panel's rectangle; the 500
    // demanded below is under a twentieth of its 232 * 48 = 11136 pixels.
    int lit = 0;
    for (int y = expected.top(); y <= expected.bottom(); ++y) {
      for (int x = expected.left(); x <= expected.right(); ++x) lit += qGray(screen.pixel(x, y)) > 40 ? 1 : 0;
    }
    // Samples each fourth pixel of each fourth row, stopping 10 rows above the panel. One lit
    // sample fails the check, so the rest of the screen has to be dark.
    int litOutside = 0;
    for (int y = 0; y < expected.top() - 10; y += 4) {
      for (int x = 0; x < screen.width(); x += 4) litOutside += qGray(screen.pixel(x, y)) > 40 ? 1 : 0;
    }
    const Qt::WindowFlags flags = panel.window().windowFlags();
    // Qt::Tool is made of several bits that other window types share, so a plain non-zero test
    // would also accept a popup or a dialog; comparing the masked value demands the whole pattern.
    const bool kindOK = (flags & Qt::WindowDoesNotAcceptFocus) && (flags & Qt::WindowTransparentForInput) &&
                        (flags & Qt::WindowStaysOnTopHint) && (flags & Qt::FramelessWindowHint) &&
                        (flags & Qt::Tool) == Qt::Tool && !panel.window().isActiveWindow();
    // Printed on success too; the parent shows the child's error output when one of its own checks
    // on the child fails.
    std::fprintf(stderr, "geometry %d,%d %dx%d expected %d,%d; lit %d outside %d kind %d\n", panel.window().x(),
                 panel.window().y(), panel.window().width(), panel.window().height(), expected.x(), expected.y(), lit,
                 litOutside, kindOK ? 1 : 0);
    if (panel.window().geometry() != expected || lit < 500 || litOutside != 0 || !kindOK) status = 1;
  }
  std::fflush(stderr);
  // Ends the process here, so neither main() nor a test runs in the child. _Exit runs no
  // destructors or exit handlers and need not flush stdio, which is why stderr is flushed first.
  std::_Exit(status);
}();

// Creates the application on the first call and hands back the same one afterwards, since Qt
// allows one per process. It is never deleted. A test has to call this before it makes a widget.
QApplication& offscreenApp() {
  static QApplication* app = [] {
    // Qt reads the platform name while the QApplication is constructed, so it must be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tests_audio_view";
    static char* argv[] = {name, nullptr};
    // The offscreen platform cannot raise windows or set their opacity and says so at every call.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
      if (!message.startsWith(QStringLiteral("This plugin does not support"))) {
        std::fprintf(stderr, "Qt(%d): %s\n", static_cast<int>(type), message.toLocal8Bit().constData());
      }
    });
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Pumps Qt's events until the condition holds or the bound expires. The condition is tested before
// the deadline, so one that already holds succeeds even with a bound of zero.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const QDeadlineTimer deadline(bound);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The directory is relative to the working directory and is created on demand; mkpath also
// succeeds when it already exists.
QString artifactPath(const std::string& file) {
  QDir().mkpath("indicator-png");
  return QString::fromStdString("indicator-png/" + file);
}

// Counts pixels with alpha above 24, so very faint antialiasing or glow passes as empty. The area
// is clipped first because QImage::pixel must not be asked for a position outside the image; an
// area wholly outside counts 0.
int opaquePixels(const QImage& image, QRect area) {
  int count = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) count += qAlpha(image.pixel(x, y)) > 24 ? 1 : 0;
  }
  return count;
}

// One picture to render: its file name, which also labels failures, the palette and frame state to
// draw, and two areas of the 232x48 panel that pin down where the drawing is and is not.
struct RenderCase {
  const char* file;
  SpeakingIndicatorMode mode;
  SpeakingWaveFrameState state;
  QRect mustBeDrawn;   // Qt coordinates (y down)
  QRect mustBeEmpty;
};

TEST(SpeakingIndicatorPanelTest, RendersEveryStyleAndStateOffscreen) {
  offscreenApp();
  const std::vector<RenderCase> cases = {
      {"wave-dictation-quiet.png", SpeakingIndicatorMode::dictation, {0, false, 0.5, SpeakingWaveStyle::wave},
       QRect(100, 20, 32, 8), QRect(0, 0, 8, 48)},
      {"wave-dictation-loud.png", SpeakingIndicatorMode::dictation, {1, false, 0.5, SpeakingWaveStyle::wave},
       QRect(60, 4, 112, 40), QRect(224, 0, 8, 48)},
      {"wave-agent-prompt.png", SpeakingIndicatorMode::agentPrompt, {0.6F, false, 1.3, SpeakingWaveStyle::wave},
       QRect(60, 4, 112, 40), QRect(0, 0, 8, 48)},
      {"dots-dictation.png", SpeakingIndicatorMode::dictation, {0, true, 0.2, SpeakingWaveStyle::thinkingDots},
       QRect(92, 18, 48, 12), QRect(0, 0, 70, 48)},
      {"dots-agent-prompt.png", SpeakingIndicatorMode::agentPrompt, {0, true, 0.9, SpeakingWaveStyle::thinkingDots},
       QRect(92, 18, 48, 12), QRect(160, 0, 72, 48)},
      {"orb-listening.png", SpeakingIndicatorMode::questionAnswer, {0.7F, false, 0.3, SpeakingWaveStyle::orbListening},
       QRect(108, 16, 16, 16), QRect(0, 0, 60, 48)},
      {"orb-thinking.png", SpeakingIndicatorMode::questionAnswer, {0, true, 0.3, SpeakingWaveStyle::orbThinking},
       QRect(108, 16, 16, 16), QRect(200, 0, 32, 48)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new panel for each case keeps the palette and frame state of one picture from reaching the
    // next.
    QtSpeakingIndicatorPanel panel;
    panel.applyPalette(speakingIndicatorPalette(c.mode));
    panel.setFrameState(c.state);
    // grab() renders the widget into a pixmap without the window having been shown, so no fade or
    // event loop is needed here.
    const QImage image = panel.window().grab().toImage();
    ASSERT_TRUE(image.save(artifactPath(c.file)));
    EXPECT_EQ(image.size(), QSize(232, 48) * image.devicePixelRatio());
    // More than a quarter of the area must be drawn: for the quiet wave's 32x8 area that is more
    // than 64 of 256 pixels.
    EXPECT_GT(opaquePixels(image, c.mustBeDrawn), c.mustBeDrawn.width() * c.mustBeDrawn.height() / 4);
    EXPECT_EQ(opaquePixels(image, c.mustBeEmpty), 0) << "transparent around the drawing";
  }
}

TEST(SpeakingIndicatorPanelTest, DrawingIsYUpAndFollowsTheLevel) {
  offscreenApp();
  QtSpeakingIndicatorPanel panel;
  // Thinking dots at phase 0: offsets 0, -0.85 sin 0.9, -0.85 sin 1.8, so the second and third dots sit lower.
  panel.setFrameState({0, true, 0, SpeakingWaveStyle::thinkingDots});
  QImage dots = panel.window().grab().toImage();
  // Finds the vertical centre of what is drawn in one column as the mean row weighted by alpha. An
  // empty column gives -1, which fails both expectations below instead of dividing by zero.
  auto centreRow = [&dots](int x) {
    long sum = 0;
    long weight = 0;
    for (int y = 0; y < dots.height(); ++y) {
      const int alpha = qAlpha(dots.pixel(x, y));
      sum += static_cast<long>(y) * alpha;
      weight += alpha;
    }
    return weight == 0 ? -1.0 : static_cast<double>(sum) / static_cast<double>(weight);
  };
  // Rows run from 0 to 47, so the middle is 23.5, where a dot with offset 0 belongs.
  EXPECT_NEAR(centreRow(96), 23.5, 0.6);
  EXPECT_GT(centreRow(136), centreRow(96) + 1.5) << "y-up: a negative offset lies lower on screen";

  // Both waves use phase 0.5, so the level alone accounts for the difference in drawn pixels.
  panel.setFrameState({0, false, 0.5, SpeakingWaveStyle::wave});
  const int quiet = opaquePixels(panel.window().grab().toImage(), QRect(0, 0, 232, 48));
  panel.setFrameState({1, false, 0.5, SpeakingWaveStyle::wave});
  const int loud = opaquePixels(panel.window().grab().toImage(), QRect(0, 0, 232, 48));
  EXPECT_GT(loud, 2 * quiet);
}

// The ribbons as a painter draws them from the paths themselves: the reference for the column rasterizer.
QImage referenceRibbons(const SpeakingWaveFrameState& state, const IndicatorPalette& palette) {
  const double w = 232;
  const double h = 48;
  QImage image(232, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Turns the painter y-up, as the wave's points are: y = 0 lands on the bottom edge and y = 10 on
  // 48 - 10 = 38 from the top. The translation must come before the flip, or the drawing would
  // leave the image.
  painter.translate(0, h);
  painter.scale(1, -1);
  const auto xs = SpeakingIndicatorWave::sampleXs(w);
  SpeakingIndicatorWave::RibbonPoints ribbons;
  SpeakingIndicatorWave::ribbonPoints(w, h, state.level, state.phase, xs, ribbons);
  const auto toQColor = [](const IndicatorColor& c) {
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(c.alpha));
  };
  const auto locations = SpeakingIndicatorWave::gradientLocations(4);
  // Later ribbons are painted over earlier ones, so the index order affects the blended colours.
  for (std::size_t i = 0; i < 4; ++i) {
    QPainterPath path;
    // The winding rule keeps parts where the outline overlaps itself filled; Qt's default odd-even
    // rule could leave holes there.
    path.setFillRule(Qt::WindingFill);
    path.moveTo(ribbons[i].front().x, h / 2);
    for (const auto& p : ribbons[i]) path.lineTo(p.x, p.y);
    // Walks back from right to left along the mirror image of the edge about the centre line: a
    // point at y = 30 gets its partner at 48 - 30 = 18.
    for (auto it = ribbons[i].rbegin(); it != ribbons[i].rend(); ++it) path.lineTo(it->x, h - it->y);
    path.closeSubpath();
    // The gradient runs from x = 12 to x = 220; beyond these ends Qt's default spread continues
    // the end colours.
    QLinearGradient gradient(QPointF(12, h / 2), QPointF(w - 12, h / 2));
    const auto colors = SpeakingIndicatorWave::ribbonGradientColors(palette, SpeakingIndicatorWave::ribbons[i]);
    for (std::size_t k = 0; k < 4; ++k) gradient.setColorAt(locations[k], toQColor(colors[k]));
    painter.fillPath(path, gradient);
  }
  const auto crest = SpeakingIndicatorWave::crestColors(palette);
  QPainterPath line;
  line.moveTo(ribbons[0].front().x, ribbons[0].front().y);
  for (const auto& p : ribbons[0]) line.lineTo(p.x, p.y);
  // Strokes go from widest to narrowest, so each leaves a rim of the one beneath: the 3.2 keyline
  // shows (3.2 - 2.6) / 2 = 0.3 on either side of the 2.6 glow. Another order would bury the core.
  for (const auto& [color, width] : {std::pair{crest.keyline, 3.2}, {crest.glow, 2.6}, {crest.core, 1.2}}) {
    QPen pen(toQColor(color), width);
    pen.setCapStyle(Qt::RoundCap);
    painter.strokePath(line, pen);
  }
  return image;
}

TEST(SpeakingIndicatorPanelTest, TheColumnRasterizedRibbonsMatchAPainterPathFill) {
  offscreenApp();
  const auto palette = speakingIndicatorPalette(SpeakingIndicatorMode::agentPrompt);
  for (const SpeakingWaveFrameState state : {SpeakingWaveFrameState{0, false, 0.2, SpeakingWaveStyle::wave},
                                             SpeakingWaveFrameState{0.55F, false, 1.7, SpeakingWaveStyle::wave},
                                             SpeakingWaveFrameState{1, false, 4.1, SpeakingWaveStyle::wave}}) {
    SCOPED_TRACE(state.level);
    SpeakingWaveView view;
    view.resize(232, 48);
    view.applyIndicatorPalette(palette);
    view.setFrameState(state);
    QImage ours(232, 48, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialized memory, so it must be cleared before something translucent
    // is drawn on it.
    ours.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the image's pixels are read.
      QPainter painter(&ours);
      view.render(painter);
    }
    const QImage reference = referenceRibbons(state, palette);
    double difference = 0;
    int worst = 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 232; ++x) {
        const QRgb a = ours.pixel(x, y);
        const QRgb b = reference.pixel(x, y);
        // A pixel counts by its worst channel, so an error in alpha alone or in one colour is not
        // averaged away.
        const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        difference += d;
        worst = std::max(worst, d);
      }
    }
    // The mean catches a slight shift over the whole picture, which the limit on the worst pixel
    // would let through; that limit in turn catches a small spot that the mean would hide.
    EXPECT_LT(difference / (232 * 48), 1.0) << "mean channel difference";
    EXPECT_LT(worst, 40) << "antialiased edges may differ, nothing else";
  }
}

TEST(SpeakingIndicatorPanelTest, PlacedBottomCentreAboveTheAvailableAreaAndFades) {
  offscreenApp();
  QtSpeakingIndicatorPanel panel;
  EXPECT_TRUE(panel.needsFadeIn());
  panel.placeAndFadeIn(100ms);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // 116 is half the width, and 76 is the height of 48 plus the gap of 28.
  EXPECT_EQ(panel.window().geometry(),
            QRect(area.x() + area.width() / 2 - 116, area.y() + area.height() - 76, 232, 48));
  const Qt::WindowFlags flags = panel.window().windowFlags();
  EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_EQ(flags & Qt::Tool, Qt::Tool);
  EXPECT_TRUE(panel.window().testAttribute(Qt::WA_TranslucentBackground));
  ASSERT_TRUE(waitFor([&] { return panel.window().windowOpacity() >= 1.0; }, testing::processBudget));
  EXPECT_FALSE(panel.needsFadeIn());

  // A fade out interrupted by a fade in never completes; the next one does.
  int completions = 0;
  // No events are processed before the fade in that follows, so this fade out is cut off at its
  // start. Should its callback still run, the count below would give it away.
  panel.fadeOut(200ms, [&completions] { ++completions; });
  panel.placeAndFadeIn(100ms);
  ASSERT_TRUE(waitFor([&] { return panel.window().windowOpacity() >= 1.0; }, testing::processBudget));
  // The callback takes the window off screen itself, as fading alone leaves that to the caller.
  panel.fadeOut(200ms, [&completions, &panel] {
    ++completions;
    panel.orderOut();
  });
  ASSERT_TRUE(waitFor([&] { return completions > 0; }, testing::processBudget));
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(panel.window().isVisible());
  EXPECT_DOUBLE_EQ(panel.window().windowOpacity(), 0.0);

  panel.placeAndFadeIn(100ms);
  // Called in the middle of a fade in, and checked without pumping events: the window must be
  // hidden by the time the call returns, and the next showing must fade in again.
  panel.removeImmediately();
  EXPECT_FALSE(panel.window().isVisible());
  EXPECT_TRUE(panel.needsFadeIn());
}

// Two kinds of time meet here: the controller's work moves when the test advances the manual clock
// and runs the executor, while the window's fades need Qt's own event loop and real time.
TEST(SpeakingIndicatorPanelTest, TheControllerShowsFadesAndHidesTheQtPanel) {
  offscreenApp();
  ManualClock clock;
  ManualExecutor main;
  QtSpeakingIndicatorPanel* panel = nullptr;
  // The controller takes ownership of the panel; the test keeps a plain pointer, which is good
  // only while the controller holds that panel.
  SpeakingIndicatorController controller(clock, main, [&panel] {
    auto made = std::make_unique<QtSpeakingIndicatorPanel>();
    panel = made.get();
    return made;
  });
  controller.show(SpeakingIndicatorMode::questionAnswer);
  main.runUntilIdle();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->window().isVisible());
  controller.submitLevel(1);
  // Advancing the clock merely posts the due timer's job to the executor, so runUntilIdle must
  // follow before the view can change.
  clock.advance(34ms);
  main.runUntilIdle();
  EXPECT_EQ(panel->waveView().frameState().style, SpeakingWaveStyle::orbListening);
  // The submitted level is 1, yet 0.4 is expected after 34 ms: the view approaches a new level
  // gradually instead of jumping to it.
  EXPECT_NEAR(panel->waveView().frameState().level, 0.4, 1e-6);
  ASSERT_TRUE(waitFor([&] { return panel->window().windowOpacity() >= 1.0; }, testing::processBudget));

  controller.hide();
  main.runUntilIdle();
  // The fade's completion comes through Qt's loop and takes the panel off screen.
  ASSERT_TRUE(waitFor([&] { return !panel->window().isVisible(); }, testing::processBudget));
  controller.show(SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  EXPECT_TRUE(panel->window().isVisible()) << "the same panel comes back";
  // Unlike hide(), this is checked with neither the executor run nor events pumped, so it has to
  // act within the call.
  controller.hideImmediately();
  EXPECT_FALSE(panel->window().isVisible());
}

TEST(SpeakingIndicatorPanelTest, ARealWindowUnderXvfb) {
  testing::XvfbDisplay xvfb;
  // An empty display name means that the server did not start. That skips the test, or fails it
  // where skips count as failures.
  if (xvfb.display().empty()) {
    if (testing::skipsAreFailures()) FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb did not start";
  }
  const std::string shot = QDir::current().absoluteFilePath(artifactPath("real-window-xvfb.png")).toStdString();
  // Runs this same binary again. The screenshot variable turns it into the child handled by the
  // static initializer above, and the xcb platform makes Qt open a real X11 window.
  testing::ChildProgram child({"/proc/self/exe"}, {{"RORIDUD_INDICATOR_SCREENSHOT", shot},
                                                   {"DISPLAY", xvfb.display()},
                                                   {"QT_QPA_PLATFORM", "xcb"},
                                                   {"WAYLAND_DISPLAY", std::nullopt}});
  const auto status = child.waitForExit(testing::processBudget);
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  // The exit code means something only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal fails as well.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.errorOutput();
  const QImage screenshot(QString::fromStdString(shot));
  // A missing or unreadable PNG loads as a null image of size 0x0, so this also checks that the
  // capture was written.
  EXPECT_EQ(screenshot.size(), QSize(1280, 800)) << child.errorOutput();
}

}  // namespace
}  // namespace roridud
