#pragma once

// One resource campaign directory as a runner prepares it, and the campaign loaded from it on a manual clock.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/BoundedSessionResourceQACampaign.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "SyntheticQACampaignDirectory.hpp"

namespace roridud::testing {

struct ResourceCampaignDirectory {
  using Campaign = BoundedSessionResourceQACampaign;
  using LoadResult = std::variant<std::unique_ptr<Campaign>, Campaign::LoadError>;

  TemporaryDirectory root;
  TemporaryDirectory programs;
  fs::path directory = root.path();
  fs::path executable = programs.path() / "roridud";
  json::Value manifest;
  ManualClock clock{kNow};
  ManualExecutor main;
  // The clock the campaign is given: `clock` itself unless a test puts one of its own over it.
  Clock* campaignClock = &clock;
  int exits = 0;

  ResourceCampaignDirectory() {
    writeCampaignFile(executable, "the build under test", 0755);
    // The diagnostic tier's example: 3 s of conversation, 7 s of recording, checkpoints at 3 and 6 s of it.
    manifest = {{"schema_version", 2},
                {"campaign_id", "g11-0123abcd-" + std::string(30, 'e')},
                {"expires_at", qa::formatInternetDateTime(kNow.adding(600), qa::FractionalSeconds::refused)},
                {"app_binary_sha256", *qa::executableDigest(executable)},
                {"source_nonce_sha256", std::string(64, 'c')},
                {"evidence_tier", "diagnostic_signed_synthetic_bounded_sessions"},
                {"workload", "bounded_session_control_and_pcm_v1"},
                {"duration_seconds", 10},
                {"chunk_milliseconds", 20},
                {"real_time_factor", 1},
                {"conversation_seconds", 3},
                {"recording_checkpoint_seconds", 3},
                {"expected_recording_checkpoints", 2},
                {"status_file", "status.json"},
                {"result_file", "result.json"}};
  }

  ProcessEnvironment environment(const std::string& name = "manifest.json") const {
    return {{std::string(Campaign::kModeVariable), "1"},
            {std::string(Campaign::kManifestVariable), (directory / name).string()}};
  }

  LoadResult load(const std::string& text, const std::string& name = "manifest.json",
                  std::optional<ProcessEnvironment> env = std::nullopt) {
    writeCampaignFile(directory / name, text);
    return Campaign::load(env ? *env : environment(name), executable, kNow,
                          Campaign::Host{*campaignClock, main, [this] { ++exits; }, 4242});
  }

  // The campaign of `manifest` as it stands; null when the load refused it.
  std::unique_ptr<Campaign> loaded() {
    auto result = load(json::write(manifest));
    auto* campaign = std::get_if<std::unique_ptr<Campaign>>(&result);
    return campaign != nullptr ? std::move(*campaign) : nullptr;
  }

  // One frame slot of wall-clock time, and every job it made due.
  void advanceOneFrame() {
    clock.advance(std::chrono::milliseconds(20));
    main.runUntilIdle();
  }
};

}  // namespace roridud::testing
