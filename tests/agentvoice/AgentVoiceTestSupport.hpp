#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "speechout/ResponseOracle.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// A delegated request as writers send it; tests change what they need.
inline DelegatedSpeech request(std::string id, std::string project = "alpha", std::string kind = "completed") {
  DelegatedSpeech speech;
  speech.version = 1;
  speech.id = std::move(id);
  speech.kind = std::move(kind);
  speech.source = "codex";
  speech.project = std::move(project);
  speech.text = "The build finished";
  return speech;
}

// Writes `content` as `name` in `folder` with `mode`, as a writer process would.
inline void dropFile(const std::filesystem::path& folder, const std::string& name, const std::string& content,
                     mode_t mode = 0600) {
  const auto path = folder / name;
  { std::ofstream(path, std::ios::binary) << content; }
  ::chmod(path.c_str(), mode);
}

inline std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The answers of the independent oracle (tools/response-oracle, "delegated-voice") to a list of cases; not an
// array when the oracle failed.
inline nlohmann::json delegatedVoiceOracle(const nlohmann::json& cases) {
  return nlohmann::json::parse(runResponseOracle("delegated-voice", asBytes(cases.dump())), nullptr, false);
}

// A monitor on a queue folder of a temporary directory, run by a manual executor and clock.
struct QueueFixture {
  QueueFixture() {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    // Files carry the real time as their modification date, which counts when a request has no creation time.
    clock.setWall(Date::fromUnixSeconds(static_cast<double>(::time(nullptr))));
  }
  void make(std::optional<std::string> lease = std::nullopt, bool withProvider = false) {
    AgentVoiceEventMonitor::LeaseEpochProvider provider;
    if (withProvider) provider = [this] { return epoch; };
    epoch = std::move(lease);
    monitor = std::make_unique<AgentVoiceEventMonitor>(
        folder, 10, provider,
        [this](const std::string& id, DelegatedDeliveryResolution resolution) {
          settlements.emplace_back(id, resolution);
        },
        [this](const DelegatedSpeech& speech) {
          handedOff.push_back(speech.id);
          if (onEvent) onEvent(speech);
        },
        AgentVoiceEventMonitor::Dependencies{main, clock});
  }
  void drop(const DelegatedSpeech& speech, std::string name = {}) {
    dropFile(folder, name.empty() ? speech.id + ".json" : name, speech.encode());
  }
  double now() const { return clock.wallNow().unixSeconds(); }
  void advance(double seconds) {
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    main.runUntilIdle();
  }
  std::vector<std::string> names() const { return folderNames(folder); }

  TemporaryDirectory home;
  std::filesystem::path folder = home.path() / "roridud-queue";
  ManualExecutor main;
  ManualClock clock;
  std::optional<std::string> epoch;
  std::unique_ptr<AgentVoiceEventMonitor> monitor;
  std::vector<std::string> handedOff;
  std::vector<std::pair<std::string, DelegatedDeliveryResolution>> settlements;
  std::function<void(const DelegatedSpeech&)> onEvent;
};

}  // namespace roridud::testing
