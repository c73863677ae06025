#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "response/envelope/model/ResponseMode.hpp"
#include "speechout/AudioPolicyTransitionReceipt.hpp"

namespace roridud {

class ResponseModeStore;
class TextDeliveryControlLane;

// Applies each committed response mode to what is in flight, once per generation and only forward: the first
// application of a newer generation revokes early speech, every projection planned under the older mode, every
// delivery lane's active transaction and asks speech to re-check; repeats (the mode in force chosen again) revoke
// nothing, refresh the menu and answer a completion; a late, older snapshot is dropped with a log line (applying it
// would bring back a mode the user already left).
// Threading: main thread only; the store is read under its own lock. The speech side calls its completion on the
// main thread while this object lives.
class ResponseModeApplication {
 public:
  using Completion = std::function<void(AudioPolicyTransitionReceipt)>;

  static constexpr std::string_view kSaveFailureDetail = "输出设置无法安全保存；已进入完全静音";

  // Every member may be empty: that surface does not exist in this process.
  struct Surfaces {
    // The semantic response session, its pending projection and a bounded conversation's semantic playback.
    std::function<void()> revokeSemanticSpeech;
    std::function<void(ResponseMode mode, bool persistenceHealthy)> updateMenuMode;
    // The menu's voice section; audio is allowed only in `automatic`.
    std::function<void(bool audioAllowed)> updateMenuVoice;
    // The delivery coordinator's revoke-all (which also retires the slip silently).
    std::function<void()> revokeAllProjections;
    std::function<void()> clearPendingSealedWrite;
    // The runtime environment's lane, then the fallback lane.
    std::function<std::vector<TextDeliveryControlLane*>()> deliveryLanes;
    // The speech coordinator's re-check; absent when there is none.
    std::function<void(Completion)> audioPolicyDidChange;
    std::function<void()> prewarmConfirmation;
    std::function<void(std::string_view detail)> showError;
    std::function<void(std::string_view line)> log;
  };

  ResponseModeApplication(ResponseModeStore& store, Surfaces surfaces) : store_(store), s_(std::move(surfaces)) {}

  void apply(const ResponseModeSnapshot& snapshot, Completion completion = {});
  // Commits the mode and applies the result; when the store cannot save, applies the fully silent snapshot it
  // fell back to without the caller's completion, and says so.
  void set(ResponseMode mode, Completion completion = {});

  [[nodiscard]] std::uint64_t lastAppliedGeneration() const noexcept { return lastAppliedGeneration_; }

 private:
  void refreshMenu(ResponseMode mode);

  ResponseModeStore& store_;
  Surfaces s_;
  std::uint64_t lastAppliedGeneration_ = 0;
};

}  // namespace roridud
