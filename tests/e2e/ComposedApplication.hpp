#pragma once

// The application's composition in this process, over the desktop's real adapters (the dictation key over
// XInput2, AT-SPI, the X11 clipboard and XTest, the snapshot helper process, libsecret, logind, PulseAudio for
// speech, Beast over TLS), with synthetic capture instead of the microphone: the voice it hears is the one the test
// arms. The main loop is a serial queue of its own, as the Qt loop is in the program; the windows (review panel,
// result slip) are left out, which the composition allows.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "app/AppAudioPolicy.hpp"
#include "app/AppComposition.hpp"
#include "app/LinuxAppPorts.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "dictation/DictationController.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/TranscriptReviewPanel.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"
#include "shell/StatusActivityDisplay.hpp"
#include "support/ProcessBudget.hpp"
#include "unifiedturn/UnifiedVoiceTurnController.hpp"

namespace roridud::e2e {

// One second of a deterministic pattern: long enough to be committed.
inline Bytes syntheticVoice() {
  Bytes pcm(48'000);
  std::uint32_t state = 0x5eed'1234;
  for (auto& byte : pcm) {
    state = state * 1'103'515'245u + 12'345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return pcm;
}

class ComposedApplication {
 public:
  // The status line's titles as the tray would show them ("! " before an error), each with the moment it was
  // shown on the uptime clock.
  class StatusTitles final : public StatusActivityDisplay {
   public:
    void updateActivity(const std::string& title, bool isError) override {
      titles.push_back((isError ? "! " : "") + title);
      shownAt.push_back(static_cast<std::uint64_t>(SystemClock::shared().uptime().count()));
    }
    std::vector<std::string> titles;    // main queue
    std::vector<std::uint64_t> shownAt;  // main queue
  };

  // `speechHost`: another speech double than the desktop's ("host:port"); `adjustPorts`: changes the desktop's
  // ports before they are composed; `adjustConfig`: the configuration's settings beside the gateway and speech.
  ComposedApplication(EndToEndDesktop& desktop, const fixtures::FakeGatewayProcess& gateway, const fs::path& home,
                      const fs::path& runtime, const std::optional<std::string>& speechHost = std::nullopt,
                      const std::function<void(AppPorts&)>& adjustPorts = {},
                      const std::function<void(AppConfig&)>& adjustConfig = {}) {
    for (const auto& [name, value] : desktop.programEnvironment(home, runtime)) {
      if (value) {
        environment_.set(name, *value);
      } else {
        environment_.unset(name);
      }
    }
    config_.gatewayURL = "https://127.0.0.1:" + std::to_string(gateway.port());
    config_.token = SecretString(kGatewayToken);
    config_.ttsURL = "https://" + speechHost.value_or(desktop.tts().host());
    if (adjustConfig) adjustConfig(config_);
    LinuxAppPorts::prepareAccessibility();
    main.sync([&] {
      ports_ = std::make_unique<LinuxAppPorts>(SystemClock::shared(), main, std::string());
      interfaceState = std::make_unique<InterfaceState>(main, SystemClock::shared());
      interfaceState->setStatusActivityDisplay(&status);
      AppPorts ports = ports_->ports();
      // The helper lies beside the program, not beside this test.
      ClipboardSnapshotHelperConfiguration helper;
      helper.executableURL = RORIDUD_SNAPSHOT_HELPER;
      helper.requiresSignedBundle = false;
      ports.clipboardSnapshots = std::make_shared<ClipboardSnapshotHelperClient>(helper, SystemClock::shared());
      ports.makeTranscriptReviewPanel = nullptr;
      ports.makeResultSlipPanel = nullptr;
      // Made at the composition, a window this process has no application object for.
      ports.makeMemoryCardSurface = nullptr;
      if (adjustPorts) adjustPorts(ports);
      composition = std::make_unique<AppComposition>(
          AppComposition::Environment{main, SystemClock::shared(), *interfaceState, &config_,
                                      [this](std::string_view line) {
                                        std::lock_guard guard(mutex_);
                                        logs_.emplace_back(line);
                                        loggedAt_.push_back(
                                            static_cast<std::uint64_t>(SystemClock::shared().uptime().count()));
                                      },
                                      true, {}, nullptr, {},
                                      [this](const StatusMenuRecentResultSnapshot& recent) {
                                        recentTexts.clear();
                                        for (const auto& envelope : recent.envelopes) {
                                          recentTexts.push_back(envelope.canonicalText());
                                        }
                                      },
                                      {}, {}, {}, {}},
          std::move(ports));
      composition->voiceEngine().setPhysicalCaptureDisabled(true);
      composition->launch();
    });
  }

  ~ComposedApplication() {
    // As the program's quit does: the voice turn's cancelled run comes back to main before the teardown, which
    // would otherwise find a run still suspended on an executor it ends.
    if (composition) {
      auto stopped = std::make_shared<std::promise<void>>();
      std::future<void> ended = stopped->get_future();
      main.sync([&] { composition->unifiedVoiceTurn().stop([stopped] { stopped->set_value(); }); });
      (void)ended.wait_for(testing::processBudget);
    }
    main.sync([&] {
      composition.reset();
      interfaceState.reset();
      ports_.reset();
    });
  }

  ComposedApplication(const ComposedApplication&) = delete;
  ComposedApplication& operator=(const ComposedApplication&) = delete;

  // Polls the main queue until `condition` holds there, within the process budget.
  bool waitOnMain(const std::function<bool()>& condition) {
    return eventually([&] { return main.sync(condition); }, {.every = std::chrono::milliseconds(5)});
  }

  // Ready (the store open) and connected to the gateway.
  bool waitUntilReady() {
    return waitOnMain([&] {
      return composition->isReady() && composition->gatewayStream() != nullptr &&
             composition->gatewayStream()->isConnected();
    });
  }

  // The default output route is known: until then nothing may be spoken, and an answer is only shown.
  bool waitUntilRouteKnown() {
    return waitOnMain([&] { return composition->audioPolicy().currentRoute().identity.has_value(); });
  }

  // The next capture hears `pcm`; `fed` is set once all of it was taken.
  void armVoice(Bytes pcm) {
    {
      std::lock_guard guard(mutex_);
      fed_ = false;
    }
    main.sync([&] {
      composition->voiceEngine().armSyntheticCapture(std::move(pcm), 20, 4, [this](SyntheticCaptureReceipt) {
        std::lock_guard guard(mutex_);
        fed_ = true;
        fedChanged_.notify_all();
      });
    });
  }
  bool waitUntilFed() {
    std::unique_lock lock(mutex_);
    return fedChanged_.wait_for(lock, testing::processBudget, [&] { return fed_; });
  }

  [[nodiscard]] std::string logLines() {
    std::lock_guard guard(mutex_);
    std::string all;
    for (const std::string& line : logs_) all += line + "\n";
    return all;
  }
  [[nodiscard]] std::vector<std::string> titles() { return main.sync([&] { return status.titles; }); }
  // When the first log line holding `text` was written at or after `since` (uptime nanoseconds).
  [[nodiscard]] std::optional<std::uint64_t> loggedAt(std::string_view text, std::uint64_t since = 0) {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < logs_.size(); ++i) {
      if (loggedAt_[i] >= since && logs_[i].find(text) != std::string::npos) return loggedAt_[i];
    }
    return std::nullopt;
  }

  SerialQueue main{"e2e.main"};
  StatusTitles status;  // main queue
  std::vector<std::string> recentTexts;  // main queue: the tray's recent results
  std::unique_ptr<InterfaceState> interfaceState;
  std::unique_ptr<AppComposition> composition;
  // The configuration the composition reads; change it on the main queue.
  AppConfig& config() { return config_; }

 private:
  testing::ScopedEnvironment environment_;
  AppConfig config_;
  std::unique_ptr<LinuxAppPorts> ports_;
  std::mutex mutex_;
  std::condition_variable fedChanged_;
  bool fed_ = false;
  std::vector<std::string> logs_;
  std::vector<std::uint64_t> loggedAt_;
};

// Prints the application's log and status lines when the running test has failed, then ends the application.
inline void endReportingFailure(std::unique_ptr<ComposedApplication>& app) {
  if (app && ::testing::Test::HasFailure()) {
    std::cerr << "log:\n" << app->logLines() << "status:";
    for (const auto& title : app->titles()) std::cerr << "\n  " << title;
    std::cerr << '\n';
  }
  app.reset();
}

}  // namespace roridud::e2e
