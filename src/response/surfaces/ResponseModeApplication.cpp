#include "response/surfaces/ResponseModeApplication.hpp"

#include "delivery/TextDeliveryControlLane.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {

namespace {

AudioPolicyTransitionReceipt unprovenReceipt() {
  return AudioPolicyTransitionReceipt{AudioPolicyTransitionReceipt::Kind::unproven, std::nullopt};
}

}  // namespace

void ResponseModeApplication::refreshMenu(ResponseMode mode) {
  if (s_.updateMenuMode) s_.updateMenuMode(mode, store_.isHealthy());
  if (s_.updateMenuVoice) s_.updateMenuVoice(mode == ResponseMode::automatic);
}

void ResponseModeApplication::apply(const ResponseModeSnapshot& snapshot, Completion completion) {
  if (snapshot.generation < lastAppliedGeneration_) {
    if (s_.log) {
      s_.log("响应模式快照过期，已忽略：generation " + std::to_string(snapshot.generation) + " < " +
             std::to_string(lastAppliedGeneration_));
    }
    if (completion) completion(unprovenReceipt());
    return;
  }
  // A repeat of the mode in force leaves early speech alone: it was authorized under this very generation.
  const bool repeated = snapshot.generation == lastAppliedGeneration_;
  if (!repeated && s_.revokeSemanticSpeech) s_.revokeSemanticSpeech();
  refreshMenu(snapshot.mode);
  if (repeated) {
    if (!completion) return;
    if (!s_.audioPolicyDidChange || snapshot.mode == ResponseMode::automatic) {
      return completion(unprovenReceipt());
    }
    return s_.audioPolicyDidChange(std::move(completion));
  }

  lastAppliedGeneration_ = snapshot.generation;
  if (s_.revokeAllProjections) s_.revokeAllProjections();
  if (s_.clearPendingSealedWrite) s_.clearPendingSealedWrite();
  if (s_.deliveryLanes) {
    for (TextDeliveryControlLane* lane : s_.deliveryLanes()) {
      if (lane != nullptr) lane->cancelActive();
    }
  }
  // Without a speech coordinator there is nothing to re-check, but what was planned under the old mode is
  // revoked all the same.
  if (!s_.audioPolicyDidChange) {
    if (completion) completion(unprovenReceipt());
    return;
  }
  s_.audioPolicyDidChange([this, snapshot, completion = std::move(completion)](AudioPolicyTransitionReceipt receipt) {
    // Only while the store still holds this very snapshot: a newer commit does its own refresh.
    if (store_.snapshot() == snapshot) {
      if (snapshot.mode == ResponseMode::automatic && s_.prewarmConfirmation) s_.prewarmConfirmation();
      if (s_.updateMenuMode) s_.updateMenuMode(snapshot.mode, store_.isHealthy());
    }
    if (completion) completion(receipt);
  });
}

void ResponseModeApplication::set(ResponseMode mode, Completion completion) {
  ResponseModeSnapshot committed;
  try {
    committed = store_.set(mode);
  } catch (const std::exception&) {
    apply(store_.snapshot());
    // A generation that cannot advance changes nothing; only a failed save left the process fully silent.
    if (!store_.isHealthy() && s_.showError) s_.showError(kSaveFailureDetail);
    return;
  }
  apply(committed, std::move(completion));
}

}  // namespace roridud
