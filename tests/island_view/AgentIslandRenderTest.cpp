/*
 * Drives the island's widgets without a user and checks what they draw, where they place things
 * and how they answer keys. Each test calls offscreenApp() before it builds its first widget,
 * because Qt needs an application object by then; the static helpers for paths, bars and indices
 * are tested without one. Pixels are read through render(), and differenceFromReference() turns an
 * image of a whole view into a share of changed pixels. Other tests read geometry, flags or single
 * pixels directly, and collect callbacks in local counters and vectors.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QPainterPath>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "island_view/IslandViewFixtures.hpp"
#include "island/view/AgentIslandControls.hpp"
#include "island/view/AgentIslandPromptHandoffView.hpp"
#include "island/view/AgentIslandShellView.hpp"
#include "island/view/AgentIslandTheme.hpp"

namespace roridud {
namespace {

using namespace island_view_test;
using RenderState = AgentIslandStateKind;
using RenderPhase = AgentIslandRunPhase;
using Tone = AgentIslandActivityGlyphView::Tone;

QImage render(QWidget& view) {
  // A new QImage holds undefined pixels, so it is cleared first. Passing only DrawChildren leaves
  // out the window background, so whatever the view does not paint itself stays at alpha 0, which
  // the transparency checks depend on.
  QImage image(view.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The share of pixels whose channels differ by more than a few levels from the reference; writes the reference
// instead when RORIDUD_UPDATE_ISLAND_REFERENCES is set.
double differenceFromReference(const QImage& image, const std::string& name) {
  const QString path = QString::fromUtf8(RORIDUD_ISLAND_REFERENCES) + "/" + QString::fromStdString(name) + ".png";
  QDir().mkpath(QString::fromUtf8(RORIDUD_ISLAND_RENDERS));
  // Saved before any comparison, so a failing run leaves its picture behind to set beside the
  // reference.
  image.save(QString::fromUtf8(RORIDUD_ISLAND_RENDERS) + "/" + QString::fromStdString(name) + ".png");
  // Only the variable's presence counts, so even an empty value overwrites the references and
  // makes every case pass with 0.
  if (std::getenv("RORIDUD_UPDATE_ISLAND_REFERENCES") != nullptr) {
    image.save(path);
    return 0;
  }
  const QImage reference = QImage(path).convertToFormat(QImage::Format_ARGB32);
  // A reference that is absent or unreadable loads as a null image of size 0x0, so it ends here as
  // a complete mismatch. The check also keeps the pixel reads below inside both images.
  if (reference.size() != image.size()) return 1;
  int different = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb a = image.pixel(x, y);
      const QRgb b = reference.pixel(x, y);
      // The largest single channel decides, not the sum: a pixel off by 20 in all four channels
      // still counts as equal, while one off by 25 in alpha alone counts as different.
      const int delta = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
      different += delta > 24 ? 1 : 0;
    }
  }
  return static_cast<double>(different) / (image.width() * image.height());
}

struct ReferenceCase {
  std::string name;
  QSize size;
  std::function<std::unique_ptr<QWidget>(IntentLog&)> make;
};

TEST(AgentIslandRenderTest, EachPresentationStateMatchesItsReferenceImage) {
  offscreenApp();
  const auto content = [](QSize size, AgentIslandPresentation shown, bool contrast = false) {
    // Captures by copy, since the returned factory runs in the loop below, long after the
    // arguments of this call are gone.
    return [=](IntentLog& log) -> std::unique_ptr<QWidget> {
      auto options = log.options(shown);
      options.increaseContrast = contrast;
      return std::make_unique<AgentIslandContentView>(size, options);
    };
  };
  auto question = presentation(RenderState::question, {summary("run-1", RenderPhase::question), summary("run-2", RenderPhase::working)});
  question.interactionSchema = questionSchema({"main", "release"});
  question.interactionTarget = authority("run-1", ProviderInteractionKind::question);
  auto approval = presentation(RenderState::approval, {summary("run-1", RenderPhase::approval)});
  approval.interactionSchema = approvalSchema();
  approval.interactionTarget = authority("run-1", ProviderInteractionKind::approval);
  const auto overview = presentation(RenderState::overview, {summary("run-1", RenderPhase::question), summary("run-2", RenderPhase::working),
                                                       summary("run-3", RenderPhase::completed, false)});
  const ReferenceCase cases[] = {
      {"overview", {380, 161}, content({380, 161}, overview)},
      {"detail", {380, 161}, content({380, 161}, presentation(RenderState::detail, {summary("run-1", RenderPhase::working)}))},
      {"question", {380, 194}, content({380, 194}, question)},
      {"approval", {380, 194}, content({380, 194}, approval)},
      {"handoff", {240, 36},
       [](IntentLog&) -> std::unique_ptr<QWidget> {
         return std::make_unique<AgentIslandPromptHandoffView>(QSize(240, 36), 0,
                                                               QString::fromUtf8("voice-app \u00b7 Codex"));
       }},
      {"high-contrast", {380, 194}, content({380, 194}, question, true)},
  };
  for (const auto& c : cases) {
    // Declared before the view so that it is destroyed after it; the factory receives the log by
    // reference.
    IntentLog log;
    auto view = c.make(log);
    const QImage image = render(*view);
    ASSERT_EQ(image.size(), c.size) << c.name;
    // The limit scales with the area: at 380x161, or 61180 pixels, 611 may differ and 612 fail; at
    // 240x36 only 86 may.
    EXPECT_LT(differenceFromReference(image, c.name), 0.01) << c.name;
  }
}

TEST(AgentIslandShellTest, TheOutlineHangsSquareAtTheTopAndRoundedBelow) {
  // The path's y runs up from the bottom edge, so y = 0 is the rounded side here. Elements 3 to 5
  // are one corner's cubic curve: two control points, then the end point 14 in from the side. The
  // second control point lies 14 * 0.448 = 6.272 from the corner, the usual approximation of a
  // quarter circle.
  const QPainterPath path = AgentIslandShellView::maskPath(QSizeF(380, 193), 14);
  ASSERT_EQ(path.elementCount(), 11);
  EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(380, 14));
  EXPECT_NEAR(path.elementAt(4).y, 0, 1e-9);
  EXPECT_NEAR(path.elementAt(4).x, 380 - 6.272, 1e-9);
  EXPECT_EQ(QPointF(path.elementAt(5)), QPointF(366, 0));
  // The radius is held between 0 and half the height: 200 becomes 193 / 2 = 96.5, and -5 becomes
  // 0, which leaves square corners.
  const QPainterPath clamped = AgentIslandShellView::maskPath(QSizeF(380, 193), 200);
  EXPECT_EQ(QPointF(clamped.elementAt(2)), QPointF(380, 96.5));
  const QPainterPath square = AgentIslandShellView::maskPath(QSizeF(380, 193), -5);
  EXPECT_EQ(QPointF(square.elementAt(2)), QPointF(380, 0));
  EXPECT_TRUE(square.contains(QPointF(0.5, 0.5)));
  EXPECT_FALSE(path.contains(QPointF(0.5, 0.5)));

  offscreenApp();
  AgentIslandShellView empty;
  empty.resize(0, 0);
  AgentIslandShellView outlined;
  outlined.resize(100, 40);
  outlined.highContrast = true;
  const QImage image = render(outlined);
  EXPECT_GT(qGray(image.pixel(0, 20)), qGray(image.pixel(50, 20))) << "the white outline on the left edge";
  EXPECT_EQ(qAlpha(image.pixel(50, 20)), 255);
}

TEST(AgentIslandGlyphTest, GlyphsDrawTheirPhase) {
  // At phase 0 the bars differ in height but share the centre line passed as the second argument.
  const auto bars = AgentIslandActivityGlyphView::workingBars(0, 8);
  const double heights[] = {7, 10, 11, 8, 5, 3};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(bars[static_cast<std::size_t>(i)].height(), heights[i]) << i;
    EXPECT_EQ(bars[static_cast<std::size_t>(i)].center().y(), 8) << i;
  }
  // The cycle is split into four equal steps, so 0.27 gives 1 and 0.99 still gives 3. Phases
  // outside 0 to 1 are clamped rather than wrapped: 2 gives the last step, not the first.
  const struct {
    double phase;
    int lit;
  } confirming[] = {{0, 0}, {0.25, 1}, {0.5, 2}, {0.75, 3}, {0.99, 3}, {-1, 0}, {2, 3}, {0.27, 1}};
  for (const auto& c : confirming) EXPECT_EQ(AgentIslandActivityGlyphView::confirmingActiveIndex(c.phase), c.lit);

  offscreenApp();
  AgentIslandActivityGlyphView glyph;
  glyph.resize(26, 16);
  glyph.tone = Tone::confirming;
  glyph.highContrast = true;
  // The lit first square sits at x 2..4 and y m-1..m+1 from the bottom edge: rows 6..8 from the top.
  EXPECT_EQ(QColor(render(glyph).pixel(3, 7)).rgb(), AgentIslandTheme::secondaryText().rgb());
  glyph.tone = Tone::failed;
  // Building a QColor from a QRgb drops the alpha, so this compares colour alone.
  EXPECT_EQ(QColor(render(glyph).pixel(6, 16 - 4)).rgb(), AgentIslandTheme::failureRed().rgb());
}

TEST(AgentIslandHandoffTest, TheRailNamesTheDestinationAndFollowsTheInset) {
  offscreenApp();
  // Only the part before the first separator is shown; a name without one is shown whole, and an
  // empty one stays empty.
  const struct {
    QString given;
    QString shown;
  } destinations[] = {{QString::fromUtf8("voice-app \u00b7 Codex \u00b7 new"), "voice-app"},
                      {"voice-app", "voice-app"},
                      {"", ""}};
  for (const auto& c : destinations) {
    const AgentIslandPromptHandoffView view(QSize(240, 36), 0, c.given);
    EXPECT_EQ(view.targetLabel()->text(), c.shown);
  }
  // A negative inset is taken as 0. The label then ends at 170 + 56 = 226, leaving 14 to the right
  // edge, and its bottom is 10 above the view's.
  AgentIslandPromptHandoffView view(QSize(240, 36), -4, "voice-app");
  EXPECT_EQ(view.topAttachmentInset(), 0);
  EXPECT_EQ(view.targetLabel()->geometry(), QRect(170, 36 - 10 - 16, 56, 16));
  EXPECT_EQ(view.accessibleName(), "Roridud Agent Island, confirming exact destination");
  EXPECT_EQ(view.glyph()->objectName(), "roridud.agent-island.review-handoff-glyph");

  AgentIslandPromptHandoffView shallow(QSize(240, 30), 0, "voice-app");
  EXPECT_EQ(shallow.glyph()->geometry(), QRect(14, 30 - 10 - 16, 26, 16)) << "laid out as if 36 high";

  AgentIslandPromptHandoffView inset(QSize(240, 68), 0, "voice-app");
  const QRect before = inset.titleLabel()->geometry();
  inset.setTopAttachmentInset(32);
  EXPECT_EQ(inset.topAttachmentInset(), 32);
  // Delivers the view's pending events at once, as no event loop runs here. The inset itself
  // already reads 32 before this, but the geometry is only read afterwards.
  QCoreApplication::sendPostedEvents(&inset);
  EXPECT_EQ(inset.titleLabel()->geometry(), before.translated(0, 32));
}

TEST(AgentIslandControlsTest, PanelButtonAndFieldKeepTheirPromises) {
  offscreenApp();
  AgentIslandPanel panel;
  EXPECT_TRUE(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  // Qt::Tool is made of several bits that other window types share, so a plain non-zero test would
  // also accept a dialog; the whole value has to match.
  EXPECT_TRUE((panel.windowFlags() & Qt::Tool) == Qt::Tool);
  EXPECT_TRUE(panel.windowFlags() & Qt::WindowStaysOnTopHint);
  panel.setAllowsTextInput(true);
  EXPECT_FALSE(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  panel.setAllowsTextInput(false);
  EXPECT_TRUE(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_EQ(panel.animationResizeTime(), AgentIslandPanel::standardResizeSeconds);
  panel.resizeDurationOverride = 0.195;
  EXPECT_EQ(panel.animationResizeTime(), 0.195);
  panel.show();
  pressKey(&panel, Qt::Key_Escape);
  EXPECT_TRUE(panel.isVisible()) << "Escape without a lease callback does nothing";
  int cancelled = 0;
  panel.onCancelFocusLease = [&] { ++cancelled; };
  pressKey(&panel, Qt::Key_Escape);
  EXPECT_EQ(cancelled, 1);

  const AgentIslandButton clear("x", Qt::white, QColor(0, 0, 0, 0), QFont(), nullptr);
  AgentIslandButton clearButton("x", Qt::white, QColor(0, 0, 0, 0), QFont(), nullptr);
  clearButton.applyHighContrastAppearance();
  EXPECT_FALSE(clearButton.hasHighContrastBorder());
  // The tolerance absorbs the rounding of QColor's integer alpha. A fully transparent button still
  // gets a faint hover fill, though no border in high contrast.
  EXPECT_NEAR(clear.hoverColor().alphaF(), 0.08, 0.01);
  AgentIslandButton solid("x", Qt::white, AgentIslandTheme::elevatedRow(), QFont(), nullptr);
  solid.applyHighContrastAppearance();
  EXPECT_TRUE(solid.hasHighContrastBorder());

  AgentIslandAnswerField field;
  std::vector<std::string> submitted;
  std::vector<bool> navigation;
  int fieldCancels = 0;
  field.onSubmit = [&](const std::string& answer) { submitted.push_back(answer); };
  field.onKeyboardNavigation = [&](bool forward) { navigation.push_back(forward); };
  field.onCancel = [&] { ++fieldCancels; };
  field.show();
  // A blank answer is neither submitted nor erased. Other text is trimmed and cut to 1200
  // characters, so 1500 letters arrive as 1200, and Return and Enter both submit.
  field.setText("   ");
  pressKey(&field, Qt::Key_Return);
  EXPECT_TRUE(submitted.empty());
  EXPECT_EQ(field.text(), "   ");
  field.setText("  merge  ");
  pressKey(&field, Qt::Key_Return);
  field.setText(QString(1500, QChar('b')));
  pressKey(&field, Qt::Key_Enter);
  ASSERT_EQ(submitted.size(), 2U);
  EXPECT_EQ(submitted[0], "merge");
  EXPECT_EQ(submitted[1], std::string(1200, 'b'));
  pressKey(&field, Qt::Key_Tab);
  pressKey(&field, Qt::Key_Backtab, Qt::ShiftModifier);
  pressKey(&field, Qt::Key_Escape);
  EXPECT_EQ(navigation, (std::vector<bool>{true, false}));
  EXPECT_EQ(fieldCancels, 1);
  EXPECT_EQ(field.objectName(), "roridud.agent-island.answer");
  EXPECT_EQ(field.placeholderText(), QString::fromUtf8("Type an exact answer\u2026"));
}

// Without a compositing manager the panel is cut to the island's outline, rounded below as the view it holds and
// following its size, and filled with the island's colour where no view reaches; with one it is a plain
// translucent window again.
TEST(AgentIslandControlsTest, WithoutACompositorThePanelIsCutToTheIslandsOutline) {
  offscreenApp();
  AgentIslandPanel panel;
  panel.resize(380, 196);
  panel.show();
  // Owned by the panel as its Qt parent, so it is never deleted here.
  auto* view = new AgentIslandShellView(&panel);
  view->lowerCornerRadius = 14;
  view->resize(panel.size());
  view->show();
  EXPECT_TRUE(panel.mask().isEmpty());
  panel.setOpaqueShape(true);
  // With radius 14 and height 196 the lower left arc is centred on (14, 182). Pixel (1, 194) lies
  // about 17.7 from it and is cut; (14, 194) is straight below the centre and (1, 181) just above
  // the curve, so both stay.
  const struct {
    QPoint point;
    bool inside;
  } cut[] = {{{190, 100}, true}, {{0, 0}, true}, {{379, 0}, true}, {{1, 194}, false}, {{378, 194}, false},
             {{14, 194}, true}, {{1, 181}, true}};
  for (const auto& c : cut) EXPECT_EQ(panel.mask().contains(c.point), c.inside) << c.point.x() << "," << c.point.y();
  panel.resize(240, 38);
  EXPECT_FALSE(panel.mask().contains(QPoint(300, 20))) << "the shape follows the size";
  EXPECT_FALSE(panel.mask().contains(QPoint(1, 37)));
  view->lowerCornerRadius = 0;
  // A resize refreshes the mask by itself, but the radius is a plain field whose change the panel
  // does not see, so it has to be told.
  panel.updateShape();
  EXPECT_TRUE(panel.mask().contains(QPoint(0, 37))) << "square corners when the view has them";
  // With the view hidden, the pixel read next comes from the panel's own fill.
  view->hide();
  const QImage image = render(panel);
  EXPECT_EQ(QColor(image.pixel(120, 20)).rgb(), AgentIslandTheme::silhouette().rgb());
  panel.setOpaqueShape(false);
  EXPECT_TRUE(panel.mask().isEmpty());
  EXPECT_EQ(qAlpha(render(panel).pixel(120, 20)), 0);
}

}  // namespace
}  // namespace roridud
