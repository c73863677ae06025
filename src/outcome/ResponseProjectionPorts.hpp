#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/Executor.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"
#include "shell/AppState.hpp"

namespace roridud {

class AuthorizedWriteDelivery;
class EphemeralSensitiveResultSlot;
class LastResponseBuffer;
class Pasteboard;
class ResponseModeStore;
class RuntimeTrace;

// The delivery ports other than speech and insertion: the explicit copy of a finished answer, the paste of the
// answer on the result slip into the focused place, the earcon request, keeping an answer among the recent results
// (a secret one only in the one ephemeral slot), and emptying that slot for a revoked authority. Each re-checks the
// projection's authority before it acts and again when the lane answers; late outcomes end silently.
// Threading: main executor; the lane's authorization reads the fence, the mode store and the lease, each under its
// own lock, one at a time, and nothing of this object.
class ResponseProjectionPorts {
 public:
  static constexpr double kPasteDeadlineSeconds = 1.5;
  static constexpr std::string_view kTargetDidNotAnswerDetail = "当前输入目标没有响应；未粘贴，结果仍保留在 Roridud";

  struct Dependencies {
    std::shared_ptr<PrivacyEffectFence> fence;
    std::shared_ptr<ResponseModeStore> modeStore;
    // The runtime environment's lane, else the application's fallback lane.
    std::function<TextDeliveryControlLane&()> lane;
    std::shared_ptr<Pasteboard> pasteboard;
    // Reads the focused text target now and hands the reading back on the main executor (off the main thread in
    // the application, as OutcomeProjectionHost::captureTarget).
    std::function<void(std::function<void(TargetReading)>)> captureTarget;
    ResultSlipPresenting& resultSlip;
    // Absent in a mode without them: nothing is kept then.
    LastResponseBuffer* lastResponseBuffer = nullptr;
    EphemeralSensitiveResultSlot* ephemeralSlot = nullptr;
    std::function<void(AppState, std::optional<std::string>)> setState;
    std::function<void()> activateSecureInputPrivacyBoundary;
    std::function<void()> updateRecentResultMenu;
    // The observer's product events (the earcon request); empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents;
    // Told the lane outcome of every paste from the result slip, for the observer's text receipt; unset outside
    // the observer modes.
    std::function<void(const TextDeliveryLaneOutcome&)> textOutcome;
    RuntimeTrace* trace = nullptr;
    std::function<std::uint64_t()> uptimeNanoseconds;
    Executor& main;
    std::function<void(std::string_view)> log;  // Log::write when empty
  };

  explicit ResponseProjectionPorts(Dependencies dependencies);
  ResponseProjectionPorts(const ResponseProjectionPorts&) = delete;
  ResponseProjectionPorts& operator=(const ResponseProjectionPorts&) = delete;

  void projectExplicitClipboard(const SealedClipboardProjection& projection);
  void projectResultSlipPaste(const ResultSlipPasteProjection& projection);
  void projectEarcon(const SealedEarconProjection& projection);
  [[nodiscard]] ResponseRetentionReceipt retainResponseProjection(const SealedRetentionProjection& projection);
  void revokeEphemeralRetention(const Uuid& authorityID);

  [[nodiscard]] WeakPtr<ResponseProjectionPorts> weakPtr() const { return weakFactory_.weakPtr(); }

 private:
  void log(std::string_view line) const;
  [[nodiscard]] std::function<bool()> deliveryAuthorization(std::uint64_t privacyEpoch, std::uint64_t modeGeneration,
                                                            std::shared_ptr<ResponseProjectionLease> lease,
                                                            const ResponseEnvelope& envelope) const;
  void markRecentResultAvailable(const ResponseEnvelope& envelope) const;
  void pasteIntoReadTarget(const ResultSlipPasteProjection& projection, TargetReading reading);

  Dependencies d_;
  WeakPtrFactory<ResponseProjectionPorts> weakFactory_{this};
};

// Fills the application's seven ports: speech is dropped until the speech port exists; each other port reaches its
// handler while it still exists (the retention port answers `unavailable` once it is gone).
void wireResponseDeliveryPorts(AppResponseDeliveryPorts& ports, WeakPtr<ResponseProjectionPorts> projections,
                               WeakPtr<AuthorizedWriteDelivery> writes);

}  // namespace roridud
