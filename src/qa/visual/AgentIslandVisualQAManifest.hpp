#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "qa/visual/AgentIslandCanonicalFixture.hpp"

namespace roridud {

// One scripted change of the live island: at `atSeconds` after the motion starts, show `state`.
struct AgentIslandVisualQATimelineStep {
  double atSeconds = 0;
  AgentIslandCanonicalState state = AgentIslandCanonicalState::working;
  bool animated = false;

  friend bool operator==(const AgentIslandVisualQATimelineStep&, const AgentIslandVisualQATimelineStep&) = default;
};

// The visual QA campaign an outside runner wrote: which states to draw as still images, what stays on screen
// afterwards and for how long, and whether the live island is scripted, cycled (a soak) or the prompt review's
// motion is played.
struct AgentIslandVisualQAManifest {
  int schemaVersion = 1;
  Date expiresAt;
  std::string appBinarySHA256;
  std::vector<AgentIslandCanonicalState> snapshots;
  AgentIslandCanonicalState liveState = AgentIslandCanonicalState::working;
  double holdSeconds = 0;
  std::vector<AgentIslandVisualQATimelineStep> timeline;
  std::optional<double> soakIntervalSeconds;
  // Absent (null) and false mean the same.
  std::optional<bool> reviewMotion;

  [[nodiscard]] bool playsReviewMotion() const { return reviewMotion.value_or(false); }
  // The run waits for the runner's start signal and plays a motion.
  [[nodiscard]] bool scriptedMotion() const { return !timeline.empty() || playsReviewMotion(); }

  friend bool operator==(const AgentIslandVisualQAManifest&, const AgentIslandVisualQAManifest&) = default;
};

// An accepted manifest and the directory that holds it, where the run writes its outputs.
struct LoadedAgentIslandVisualQA {
  AgentIslandVisualQAManifest manifest;
  std::filesystem::path directory;
};

// Why the visual QA mode refused; it has no text of its own, since the entry prints one line for every load
// failure.
enum class AgentIslandVisualQAError { disabled, invalidManifest, stale, wrongBinary, renderFailed };

}  // namespace roridud
