#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "outcome/OutcomeProjectionHost.hpp"
#include "outcome/PendingSealedWriteInsertion.hpp"
#include "response/delivery/ResponseDeliveryProjecting.hpp"
#include "response/delivery/ResultSlipPresenting.hpp"

namespace roridud {

class RecentDeliveryLog;
class ResponseModeStore;

// The last hop of every text a voice turn writes into another application: the insertion port takes the one
// pending sealed write, proves once more that the projection, the pending dictation, its captured target, the
// session turn, the ledger, the privacy fence and the response mode still belong to this exact turn, brackets
// the write durably, runs the delivery lane with a 1.5-second deadline and an authorization the lane asks on its
// own queue, and maps the lane's outcome to the ledger, the timing line, the durable cleanup, the recent
// deliveries, the status line and exactly one settlement. Nothing here is retried.
//
// Threading: main executor only, except the bracket's store writes (the durability writer's, answered on main)
// and the lane's authorization, which reads the fence, the mode store and the
// lease (each under its own lock, one at a time) and nothing of this object.
class AuthorizedWriteDelivery {
 public:
  static constexpr double kLaneDeadlineSeconds = 1.5;

  struct Dependencies {
    OutcomeProjectionHost& host;
    std::shared_ptr<PrivacyEffectFence> fence;
    std::shared_ptr<ResponseModeStore> modeStore;
    // The runtime environment's lane, else the application's fallback lane (made on first use).
    std::function<TextDeliveryControlLane&()> lane;
    ResultSlipPresenting& resultSlip;
    RecentDeliveryLog& recentDeliveries;
    Executor& main;
    const Clock& clock;
    std::function<void(std::string_view)> log;  // Log::write when empty
    // Told the lane outcome of every delivery, for the observer's text receipt; unset outside the observer modes.
    std::function<void(const TextDeliveryLaneOutcome&)> textOutcome = {};
  };

  explicit AuthorizedWriteDelivery(Dependencies dependencies);
  AuthorizedWriteDelivery(const AuthorizedWriteDelivery&) = delete;
  AuthorizedWriteDelivery& operator=(const AuthorizedWriteDelivery&) = delete;

  // The insertion port: hands the projection and the pending sealed write it matches to the delivery, or settles
  // the write without inserting. The slot is empty afterwards either way.
  void projectAuthorizedInsertion(const AuthorizedTextInsertionProjection& projection);

  // Settles the turn at once, or starts the one delivery.
  void beginAuthorizedWriteDelivery(const AuthorizedTextInsertionProjection& projection,
                                    const PendingSealedWriteInsertion& binding);

  // A write known to have had no effect: the durable delivery discarded and, when the answer was retained, the
  // result slip shown. True when it was shown.
  bool presentSealedWriteAfterKnownNoEffect(const AuthorizedTextInsertionProjection& projection, std::string_view reason,
                                            std::string_view logText, bool durablePrepared);

  [[nodiscard]] WeakPtr<AuthorizedWriteDelivery> weakPtr() const { return weakFactory_.weakPtr(); }

  // The coordinator's one pending sealed write.
  std::optional<PendingSealedWriteInsertion> pendingSealedWriteInsertion;

 private:
  using Outcome = OutcomeProjectionHost::SettlementOutcome;

  void log(std::string_view line) const;
  [[nodiscard]] std::uint64_t currentModeGeneration() const;
  // The fence open at the binding's epoch, that epoch the binding's own, the mode generation unmoved and the
  // projection still authorized.
  [[nodiscard]] bool privacyAndModeHold(const AuthorizedTextInsertionProjection& projection,
                                        const PendingSealedWriteInsertion& binding, bool compareBindingEpoch) const;
  // The pending dictation, its target, the privacy effect and everything of `privacyAndModeHold`.
  [[nodiscard]] bool deliveryStillBelongsToTurn(const AuthorizedTextInsertionProjection& projection,
                                                const PendingSealedWriteInsertion& binding,
                                                bool compareBindingEpoch) const;
  // The bracket's answer, back on main: the one write without durability, the slip, or the lane next.
  // `unrecordedBecause`: why the turn ledger's mark of the insertion did not reach its file (the refusing call's
  // errno, 0 when none); nothing when it did.
  void continueAfterDurablePreparation(const AuthorizedTextInsertionProjection& projection,
                                       const PendingSealedWriteInsertion& binding,
                                       const DurableDeliveryPreparation& preparation,
                                       std::optional<int> unrecordedBecause);
  void performAuthorizedWriteTextDelivery(const AuthorizedTextInsertionProjection& projection,
                                          const PendingSealedWriteInsertion& binding, bool durablePrepared);
  void finishAfterLane(const AuthorizedTextInsertionProjection& projection, const PendingSealedWriteInsertion& binding,
                       bool durablePrepared, const TextDeliveryLaneOutcome& outcome);
  void cancelAroundLane(const PendingSealedWriteInsertion& binding, bool durablePrepared, const std::string& reason);
  void recordSuccess(const PendingSealedWriteInsertion& binding, const AnchoredTextInjectionOutcome& injection,
                     bool durablePrepared);
  // Shows a retained answer on the slip and settles delivered; otherwise settles aborted and says that nothing
  // is shown.
  void settleAbortedToIdle(const TurnReference& expected);
  void settleOnResultSlip(const AuthorizedTextInsertionProjection& projection, const TurnReference& expected,
                          std::string_view detail = {});
  [[nodiscard]] static bool retained(const ResponseProjectionAuthority& authority);

  Dependencies d_;
  // The turn being written once although its ledger mark could not be, and why (the refusing call's errno): its
  // status says so.
  std::optional<std::pair<TurnReference, int>> writtenUnrecorded_;
  WeakPtrFactory<AuthorizedWriteDelivery> weakFactory_{this};
};

}  // namespace roridud
