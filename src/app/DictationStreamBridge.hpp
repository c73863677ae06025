#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/async/TaskScope.hpp"
#include "dictation/DictationController.hpp"
#include "gateway/GatewayStreamEvent.hpp"

namespace roridud {

class CapturePCMIngressQueue;
class DictationDelivery;
class DictationRecoveryCoordinator;
class DictationRecoveryUploading;
class InterfaceState;

// Where a stopped dictation capture and the gateway stream's events meet durability's delivery: the committed
// utterance is flushed and committed on the stream (or, when the stream cannot take it, uploaded whole), the
// final of the pending turn goes to `DictationDelivery`, and a stream that can no longer give a final hands the
// utterance to the whole-utterance upload. A recording of at most 0.35 s is dropped as a misfire.
//
// Threading: main executor only; upload results come back there through a task scope that drops them once this
// object is gone.
class DictationStreamBridge {
 public:
  struct Dependencies {
    Executor& main;
    DictationController& dictation;
    CapturePCMIngressQueue& ingress;
    TurnLedger& ledger;
    InterfaceState& interfaceState;
    DictationDelivery& delivery;
    DictationRecoveryCoordinator& recovery;
    DictationRecoveryUploading& uploader;
    std::function<GatewayStream*()> stream;
    std::function<void(std::string_view)> log;
  };

  static constexpr double kMisfireSeconds = 0.35;

  explicit DictationStreamBridge(Dependencies dependencies);
  DictationStreamBridge(const DictationStreamBridge&) = delete;
  DictationStreamBridge& operator=(const DictationStreamBridge&) = delete;

  void finishDictationAfterCaptureStop(const TurnReference& expectedTurn,
                                       const DictationController::CaptureStopReceipt& captureStop,
                                       std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane);
  void handleStreamEvent(const GatewayStreamEvent& event);
  // The whole-utterance upload of the pending dictation; only the first call for it starts one.
  void httpFallbackDictation();
  // How long the final of `audioBytes` of committed audio is waited for.
  [[nodiscard]] static std::chrono::nanoseconds finalResultTimeout(std::size_t audioBytes);

 private:
  void log(std::string_view line) const;
  void abortTurn(const TurnReference& turn, AppState state, const std::string& detail);

  Dependencies deps_;
  TaskScope uploads_;
};

}  // namespace roridud
