#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>

#include <cstdlib>
#include <map>
#include <string>

#include "base/Json.hpp"
#include "island/view/AgentIslandTheme.hpp"
#include "qa/visual/AgentIslandCanonicalFixture.hpp"
#include "qa/visual/AgentIslandSnapshotRenderer.hpp"
#include "qa_visual/VisualQAOffscreen.hpp"

namespace roridud {
namespace {

using namespace visual_qa_test;
using Delegate = AgentIslandVisualQADelegate;
using State = AgentIslandCanonicalState;
using Variant = AgentIslandVisualVariant;

QImage decode(const QByteArray& png) { return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32); }

QImage imageAt(const fs::path& path) {
  QImage image(QString::fromStdString(path.string()), "PNG");
  return image;
}

// Keeps what a run drew beside the test's build, for a person to look at.
void keep(const fs::path& path) {
  const QString folder = QString::fromUtf8(RORIDUD_QA_VISUAL_IMAGES) + "/offscreen";
  QDir().mkpath(folder);
  const QString target = folder + "/" + QString::fromStdString(path.filename().string());
  QFile::remove(target);
  QFile::copy(QString::fromStdString(path.string()), target);
}

TEST(AgentIslandSnapshotRendererTest, DrawsAtTheScaleAndRecordsTheSizeInPoints) {
  offscreenApp();
  QLabel view(QStringLiteral("island"));
  view.setStyleSheet(QStringLiteral("background: rgb(10, 200, 30); color: white;"));
  view.resize(380, 161);
  const auto png = AgentIslandSnapshotRenderer::png(view, 2);
  ASSERT_TRUE(png);
  const QImage image = decode(*png);
  EXPECT_EQ(image.size(), QSize(760, 322));
  const QSizeF points = pointsOf(QImage::fromData(*png, "PNG"));
  EXPECT_NEAR(points.width(), 380, 0.05);
  EXPECT_NEAR(points.height(), 161, 0.05);
  EXPECT_EQ(QColor(image.pixel(4, 4)), QColor(10, 200, 30)) << "the view's own background, drawn opaque";
  for (const double scale : {0.5, 4.5, std::nan("")}) EXPECT_FALSE(AgentIslandSnapshotRenderer::png(view, scale)) << scale;
  EXPECT_TRUE(AgentIslandSnapshotRenderer::png(view, 4));
  view.resize(0, 161);
  EXPECT_FALSE(AgentIslandSnapshotRenderer::png(view, 2));
}

int distance(QRgb a, const QColor& b) {
  return std::max({std::abs(qRed(a) - b.red()), std::abs(qGreen(a) - b.green()), std::abs(qBlue(a) - b.blue())});
}

// Pixels within a few levels of `colour`, fully opaque.
int countOf(const QImage& image, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      count += qAlpha(pixel) == 255 && distance(pixel, colour) <= 12 ? 1 : 0;
    }
  }
  return count;
}

QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a), top.greenF() * a + bottom.greenF() * (1 - a),
                          top.blueF() * a + bottom.blueF() * (1 - a));
}

// Where a button of a presentation's content view lies in its @2x image, and the button itself: a twin of the
// run's controller draws the same presentation on the same screen.
struct Twin {
  explicit Twin(const AgentIslandPresentation& presentation) {
    AgentIslandController::Providers providers;
    providers.targetScreenProvider = [] { return AgentIslandScreen{"DP-1", QRect(0, 0, 1280, 800), 1}; };
    providers.compositorTopBleedProvider = [](const AgentIslandScreen&) { return 0.0; };
    controller = std::make_unique<AgentIslandController>(AgentIslandModel(AgentIslandModel::Configuration{}), providers);
    controller->apply(presentation, false);
  }
  AgentIslandButton* button(const QString& title) const {
    for (auto* candidate : controller->content()->findChildren<AgentIslandButton*>()) {
      if (candidate->text() == title) return candidate;
    }
    return nullptr;
  }
  // Inside the button, clear of its rounded corners and its title, at twice the points.
  QPoint backgroundPoint(const QWidget& widget) const {
    const QPoint topLeft = widget.mapTo(controller->content(), QPoint(0, 0));
    return QPoint((topLeft.x() + 5) * 2, (topLeft.y() + widget.height() / 2) * 2);
  }
  std::unique_ptr<AgentIslandController> controller;
};

TEST(AgentIslandVisualQARunTest, AStaticRunDrawsEveryStateAndVariantAndHoldsTheLiveState) {
  OffscreenRun run;
  run.start(OffscreenRun::staticManifest());
  ASSERT_TRUE(run.waitForEnd());

  // The size of each picture in points: the surface its state is drawn on.
  const std::map<std::string, QSize> sizes{
      {"hidden", {1, 1}},          {"confirming", {240, 36}},   {"working", {240, 36}},  {"overview", {380, 161}},
      {"detail", {380, 161}},      {"question", {380, 194}},    {"approval", {380, 194}}, {"completed", {380, 161}},
      {"failed", {380, 161}},      {"cancelled", {380, 161}},   {"question-options", {380, 194}},
      {"question-fallback", {380, 194}}, {"approval-fallback", {380, 194}}, {"uncertain-cancellable", {380, 161}},
      {"overview-overflow", {380, 161}}, {"notch-working", {240, 74}}, {"high-contrast-working", {240, 36}},
      {"reduced-motion-working", {240, 36}}, {"question-hover", {380, 194}}, {"approval-pressed", {380, 194}},
      {"question-focus", {380, 194}}, {"review-ready", {380, 224}}, {"review-context", {380, 256}},
      {"review-enriching", {380, 224}}, {"review-blocked", {380, 256}}, {"review-handoff", {240, 36}}};
  std::map<std::string, QImage> images;
  const auto check = [&](const std::string& name, const fs::path& path) {
    ASSERT_TRUE(fs::exists(path)) << name;
    keep(path);
    const QImage image = imageAt(path);
    const QSize points = sizes.at(name);
    EXPECT_EQ(image.size(), points * 2) << name;
    EXPECT_NEAR(pointsOf(image).width(), points.width(), 0.05) << name;
    images[name] = image.convertToFormat(QImage::Format_ARGB32);
  };
  for (const auto& [state, name] : RawValues<State>::entries) check(std::string(name), run.file(Delegate::snapshotFileName(state)));
  for (const auto& [variant, name] : RawValues<Variant>::entries) check(std::string(name), run.file(Delegate::variantFileName(variant)));
  if (::testing::Test::HasFailure()) return;

  // Nothing is shown while hidden.
  const QImage& hidden = images["hidden"];
  EXPECT_EQ(qAlpha(hidden.pixel(0, 0)), 0);
  // Every island hangs from the top edge, square there and rounded below, in its own dark band.
  for (const auto& [name, image] : images) {
    if (name == "hidden") continue;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 255) << name << ": square at the top";
    EXPECT_EQ(qAlpha(image.pixel(0, image.height() - 1)), 0) << name << ": rounded below";
    EXPECT_LE(distance(image.pixel(image.width() / 2, 2), AgentIslandTheme::silhouette()), 3) << name << ": the band";
  }
  // Each state in its own tone.
  const std::pair<const char*, QColor> tones[] = {
      {"question", AgentIslandTheme::questionCyan()},     {"approval", AgentIslandTheme::approvalAmber()},
      {"completed", AgentIslandTheme::completionGreen()}, {"failed", AgentIslandTheme::failureRed()},
      {"review-ready", AgentIslandTheme::activeBlue()},   {"review-context", AgentIslandTheme::activeBlue()},
  };
  for (const auto& [name, tone] : tones) EXPECT_GT(countOf(images[name], tone), 200) << name;
  EXPECT_EQ(countOf(images["question-fallback"], AgentIslandTheme::interactionRow()) <
                countOf(images["question"], AgentIslandTheme::interactionRow()),
            true)
      << "without an inline answer there is no answer field";

  // The buttons' drawn states, where the twin says each button lies.
  {
    const Twin twin(AgentIslandCanonicalFixture::presentation(State::question));
    AgentIslandButton* send = twin.button(QStringLiteral("Send"));
    ASSERT_NE(send, nullptr);
    const QPoint at = twin.backgroundPoint(*send);
    EXPECT_LE(distance(images["question"].pixel(at), send->idleColor()), 2);
    EXPECT_LE(distance(images["question-hover"].pixel(at), send->hoverColor()), 2);
    EXPECT_GT(distance(send->hoverColor().rgb(), send->idleColor()), 4) << "the two states differ enough to tell";
    AgentIslandAnswerField* field = twin.controller->content()->answerField();
    ASSERT_NE(field, nullptr);
    const QPoint edge = field->mapTo(twin.controller->content(), QPoint(0, field->height() / 2)) * 2;
    EXPECT_GT(qGreen(images["question-focus"].pixel(edge)), qGreen(images["question"].pixel(edge)) + 60)
        << "the focused field's cyan border";
  }
  {
    const Twin twin(AgentIslandCanonicalFixture::presentation(State::approval));
    AgentIslandButton* allow = twin.button(QStringLiteral("Allow exact action"));
    ASSERT_NE(allow, nullptr);
    const QPoint at = twin.backgroundPoint(*allow);
    EXPECT_LE(distance(images["approval"].pixel(at), over(allow->idleColor(), AgentIslandTheme::silhouette())), 2);
    EXPECT_LE(distance(images["approval-pressed"].pixel(at),
                       over(AgentIslandTheme::pressedOverlay(), AgentIslandTheme::silhouette())),
              2);
  }
  // High contrast draws a light outline down the island's side.
  EXPECT_GT(qGray(images["high-contrast-working"].pixel(0, 36)), qGray(images["working"].pixel(0, 36)) + 40);

  // The status and motion documents, with the run's fixed screen, uptime and process; the window number is the
  // window system's.
  const std::string status = readFile(run.file(Delegate::kStatusFile));
  const std::string motion = readFile(run.file(Delegate::kMotionFile));
  const json::Value statusDocument = json::parse(status);
  const std::uint64_t window = statusDocument["window_number"].get<std::uint64_t>();
  EXPECT_GT(window, 0U);
  const std::string number = std::to_string(window);
  EXPECT_EQ(status,
            R"({"backing_scale":1,"content_free_capture_backdrop":false,"display_frame_points":{"height":800,"width":1280,"x":0,"y":0},)"
            R"("display_id":7,"display_name":"DP-1","frame_points":{"height":196,"width":380,"x":450,"y":-2},"live_state":"question",)"
            R"("pid":4242,"qa_started_uptime":1234.5,"scenario":"runtime","schema_version":1,)"
            R"("snapshots":["hidden","confirming","working","overview","detail","question","approval","completed","failed","cancelled"],)"
            R"("soak_interval_seconds":null,"status":"ready","variant_snapshots":["question-options","question-fallback",)"
            R"("approval-fallback","uncertain-cancellable","overview-overflow","notch-working","high-contrast-working",)"
            R"("reduced-motion-working","question-hover","approval-pressed","question-focus","review-ready","review-context",)"
            R"("review-enriching","review-blocked","review-handoff"],"window_number":)" + number + "}");
  EXPECT_EQ(motion,
            R"({"capture_backdrop":false,"content_free":true,"event_count":1,"events":[{"animated":false,"applied_uptime":1234.5,)"
            R"("frame_points":{"height":196,"width":380,"x":450,"y":-2},"requested_at_seconds":0,"state":"question","window_number":)" +
                number +
                R"(}],"events_truncated":false,"qa_panel_count_before_shutdown":1,"qa_started_uptime":1234.5,"schema_version":1,)"
                R"("soak_interval_seconds":null})");
  EXPECT_EQ(run.delegate->controller()->invalidated(), true) << "the live island is torn down at the end";
}

// A second run into the same directory stops at its first existing file: nothing is overwritten, no variant is
// drawn and no status says the launch succeeded.
TEST(AgentIslandVisualQARunTest, AnOutputAlreadyThereEndsTheRunBeforeTheVariants) {
  OffscreenRun run;
  std::ofstream(run.file("agent-island-working@2x.png")) << "an earlier run's";
  AgentIslandVisualQAManifest manifest = OffscreenRun::staticManifest();
  manifest.snapshots = {State::hidden, State::working, State::question};
  run.start(manifest);
  ASSERT_TRUE(run.terminated) << "ended at once, from the launch";
  EXPECT_TRUE(fs::exists(run.file("agent-island-hidden@2x.png")));
  EXPECT_EQ(readFile(run.file("agent-island-working@2x.png")), "an earlier run's");
  EXPECT_FALSE(fs::exists(run.file("agent-island-question@2x.png")));
  EXPECT_FALSE(fs::exists(run.file(Delegate::variantFileName(Variant::questionOptions))));
  EXPECT_FALSE(fs::exists(run.file(Delegate::kStatusFile)));
}

// An empty start signal is no signal: the run waits, its backdrop up and its beacon dark, until the wait's bound
// on the uptime clock passes, then ends without a motion document. The uptime here runs ten seconds a reading.
TEST(AgentIslandVisualQARunTest, AnEmptyStartSignalNeverStartsTheMotionAndTheWaitEnds) {
  OffscreenRun run;
  std::ofstream(run.file(Delegate::kStartSignalFile)) << "";
  AgentIslandVisualQAManifest manifest = OffscreenRun::staticManifest();
  manifest.snapshots = {State::working};
  manifest.holdSeconds = 4;
  manifest.timeline = {{0.5, State::detail, true}};
  double uptime = 100;
  run.start(manifest, [&uptime] { return uptime += 10; });
  ASSERT_NE(run.delegate->captureBackdrop(), nullptr);
  EXPECT_TRUE(run.delegate->captureBackdrop()->isVisible());
  ASSERT_TRUE(run.waitForEnd());
  EXPECT_TRUE(fs::exists(run.file(Delegate::kStatusFile)));
  EXPECT_FALSE(fs::exists(run.file(Delegate::kMotionFile)));
  EXPECT_FALSE(run.delegate->beaconLitUptime());
  EXPECT_FALSE(run.delegate->captureBackdrop()->isVisible());
  EXPECT_TRUE(run.delegate->controller()->invalidated());
  EXPECT_GT(uptime, 100 + 180.0) << "ended by the bound, on the run's clock";
  const json::Value status = json::parse(readFile(run.file(Delegate::kStatusFile)));
  EXPECT_TRUE(status["content_free_capture_backdrop"].get<bool>());
}

TEST(AgentIslandVisualQARunTest, FindViewSearchesDepthFirstAViewBeforeItsChildren) {
  offscreenApp();
  QWidget root;
  root.setObjectName("a");
  auto* first = new QWidget(&root);
  auto* nested = new QWidget(first);
  nested->setObjectName("b");
  auto* second = new QWidget(&root);
  second->setObjectName("b");
  EXPECT_EQ(Delegate::findView("a", &root), &root);
  EXPECT_EQ(Delegate::findView("b", &root), nested) << "the first child's subtree before the second child";
  EXPECT_EQ(Delegate::findView("c", &root), nullptr);
}

}  // namespace
}  // namespace roridud
