#pragma once

// The visual QA run drawn offscreen: one Qt application for the test program, a campaign directory as a runner
// prepares it, and a run of the real delegate on a fixed screen with a fixed uptime, until it ends itself.

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "island_view/IslandViewFixtures.hpp"
#include "qa/SyntheticQACampaignDirectory.hpp"
#include "qa/visual/AgentIslandVisualQADelegate.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::visual_qa_test {

namespace fs = std::filesystem;

// The island views' own offscreen application. It names the platform in this process's environment; the program
// tests hand the real program theirs explicitly.
using island_view_test::offscreenApp;

using testing::readFile;

// The size in points a PNG's resolution gives (72 dots per inch at scale 1).
inline QSizeF pointsOf(const QImage& image) {
  const double scale = image.dotsPerMeterX() * 0.0254 / 72;
  return QSizeF(image.width() / scale, image.height() / scale);
}

// One run of the delegate, offscreen, on the screen "DP-1" of 1280 by 800 points, its uptime read from `uptime`
// (always 1234.5 unless given).
struct OffscreenRun {
  testing::TemporaryDirectory directory;
  bool terminated = false;
  std::unique_ptr<AgentIslandVisualQADelegate> delegate;

  static AgentIslandVisualQAManifest staticManifest() {
    AgentIslandVisualQAManifest manifest;
    for (const auto& entry : RawValues<AgentIslandCanonicalState>::entries) manifest.snapshots.push_back(entry.first);
    manifest.liveState = AgentIslandCanonicalState::question;
    manifest.holdSeconds = 0.05;
    return manifest;
  }

  void start(AgentIslandVisualQAManifest manifest, std::function<double()> uptime = [] { return 1234.5; }) {
    offscreenApp();
    AgentIslandVisualQADelegate::Host host{
        .makeController = {},
        .captureScreen =
            [] {
              return AgentIslandVisualQADelegate::CaptureScreen{
                  .screen = AgentIslandScreen{"DP-1", QRect(0, 0, 1280, 800), 1}, .displayID = 7, .displayName = "DP-1"};
            },
        .uptime = std::move(uptime),
        .now = [] { return Date::fromUnixSeconds(1'800'000'000); },
        .terminate = [this] { terminated = true; },
        .processID = 4242};
    delegate = std::make_unique<AgentIslandVisualQADelegate>(
        LoadedAgentIslandVisualQA{std::move(manifest), directory.path()}, std::move(host));
    delegate->applicationDidFinishLaunching();
  }

  // Runs the loop until the run ends itself; false when it did not within the process budget.
  bool waitForEnd() {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!terminated && std::chrono::steady_clock::now() < deadline) {
      QEventLoop loop;
      QTimer::singleShot(10, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return terminated;
  }

  [[nodiscard]] fs::path file(const std::string& name) const { return directory.path() / name; }
};

}  // namespace roridud::visual_qa_test
