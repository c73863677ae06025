#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/AppPorts.hpp"

namespace roridud {

struct AppConfig;
class AgentLoopPrimaryTransport;
class Clock;
class DictationController;
class DictationDelivery;
class DictationRecoveryCoordinator;
class Executor;
class FnKeyMonitor;
class GatewayStream;
class InterfaceState;
class PrivacyBoundaryController;
class SecureInputPrivacyBoundary;
class TextDeliveryControlLane;
class TranscriptReviewFlow;
class VoiceEngine;

// Fn-key dictation as the application runs it: the dictation key, the voice engine over the capture backend, the
// gateway stream, the dictation controller, the privacy boundaries, the long dictation's durable side and the
// delivery of its final transcript, the transcript review, and the delivery lane with its text injection. Each
// controller reaches its neighbours through the small interfaces it declares; this object builds them in launch
// order, binds those interfaces with small adapters (or their "none active" answers where the neighbour is not
// part of this program), and tears them down in reverse, so that no callback outlives what it calls.
//
// Threading: built, launched and destroyed on the main executor, where every controller lives. The voice engine
// and the delivery lane run their own work on sequences of a small worker pool owned here; the audio thread
// hands captured chunks to the dictation controller, which only locks and posts.
class AppComposition {
 public:
  struct Environment {
    Executor& main;
    Clock& clock;
    InterfaceState& interfaceState;
    // The loaded configuration; null when it is missing or invalid (then no gateway stream exists). Must outlive
    // the composition.
    const AppConfig* config = nullptr;
    // The process log unless a test listens.
    std::function<void(std::string_view)> log;
    // The normal and observer modes: the fresh gesture reads the last delivered span back.
    bool fullProcessMode = true;
    // The speaking indicator's level, 0 to 1, raised from the audio thread for every chunk that is taken; must
    // be callable from any thread and outlive the composition. Unset: no indicator follows the voice.
    std::function<void(float)> speakingLevel;
  };

  AppComposition(Environment environment, AppPorts ports);
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  // The launch steps that start sources: the login-session probe and lifecycle observers, the secure-input poll,
  // the cleanup of an earlier voice session, the gateway connection and, last, the dictation key.
  void launch();

  [[nodiscard]] DictationController& dictation();
  [[nodiscard]] DictationDelivery& dictationDelivery();
  [[nodiscard]] DictationRecoveryCoordinator& dictationRecovery();
  [[nodiscard]] PrivacyBoundaryController& privacyBoundary();
  [[nodiscard]] SecureInputPrivacyBoundary& secureInputBoundary();
  [[nodiscard]] TranscriptReviewFlow& transcriptReview();
  [[nodiscard]] TextDeliveryControlLane& deliveryLane();
  [[nodiscard]] FnKeyMonitor& fnKeyMonitor();
  [[nodiscard]] VoiceEngine& voiceEngine();
  // Null without a usable gateway configuration.
  [[nodiscard]] GatewayStream* gatewayStream();
  // The application's one agent loop transport; null without a gateway stream or a usable HTTP configuration.
  [[nodiscard]] std::shared_ptr<AgentLoopPrimaryTransport> agentLoopTransport();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace roridud
