#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/SessionTurnSettlementGate.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/TurnReference.hpp"
#include "outcome/PendingSealedWriteInsertion.hpp"
#include "shell/AppState.hpp"

namespace roridud {

// What the projection of a turn's outcome uses of the application: the dictation coordinator's per-turn state and
// its one settlement, the status line, the write authority, the durable delivery bracket, the turn timing and the
// learning that follows a verbatim write. The application binds it to the dictation controller, the recovery
// coordinator and the voice turn; tests use a recording double.
// Threading: main executor only.
class OutcomeProjectionHost {
 public:
  using SettlementOutcome = SessionTurnSettlementGate::Outcome;

  virtual ~OutcomeProjectionHost() = default;

  // --- Turn state ---
  [[nodiscard]] virtual std::optional<TurnReference> activeSessionTurn() const = 0;
  // The committed utterance's turn and the target captured at capture start.
  [[nodiscard]] virtual std::optional<SealedWritePendingDictation> pendingDictation() const = 0;
  virtual void clearPendingDictation() = 0;
  // The privacy fence at the permit's epoch, no capture block, no secure input, and the turn (when given) is the
  // active session turn.
  [[nodiscard]] virtual bool acceptsPrivacyEffect(PrivacyEffectPermit permit,
                                                  const std::optional<TurnReference>& turn) const = 0;
  // Settles `expected` once, notifying the session arbiter; false (a logged no-op) for a settled or older turn.
  virtual bool settleSessionTurn(const TurnReference& expected, SettlementOutcome outcome) = 0;
  virtual TurnLedger& turnLedger() = 0;
  [[nodiscard]] virtual std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(
      const TurnReference& turn, const std::optional<TargetFingerprint>& target, PrivacyEffectPermit permit) = 0;
  // The permit and write authority the voice turn in progress was admitted under.
  [[nodiscard]] virtual std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const = 0;
  [[nodiscard]] virtual std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const = 0;

  // --- The target now ---
  // Reads the focused text target afresh and hands the reading to `done` on the main executor (maybe before this
  // returns). The reading asks the focused application, which may answer late or never: it never runs on the
  // main thread in the application.
  virtual void captureTarget(std::function<void(TargetReading)> done) = 0;
  // Generated text may be written into `captured`: a trusted editor whose code identity, computed now, is the one
  // recorded at capture.
  [[nodiscard]] virtual bool permitsGeneratedText(const TargetFingerprint& captured) = 0;

  // --- Surfaces ---
  virtual void setState(AppState state, std::optional<std::string> detail) = 0;
  // Back to idle after `delay`, unless the state changed since.
  virtual void scheduleIdle(std::chrono::nanoseconds delay) = 0;
  virtual void soundRecordingInterruptionAlarm() = 0;

  // --- Durable delivery bracket ---
  // `done` runs on the main executor once the bracket is durable or refused (maybe before this returns); the
  // store writes run off the main executor.
  virtual void prepareDurableDictationTextDelivery(const TurnFinalResult& result,
                                                   VoiceTurnWriteMutationSource mutationSource,
                                                   std::function<void(DurableDeliveryPreparation)> done) = 0;
  virtual bool discardDurableDeliveryAfterCurrentTurn(const std::string& reason) = 0;
  [[nodiscard]] virtual bool clearDurableDictationRecoveryAfterExternalDelivery() = 0;
  virtual bool purgeDurableDictationRecoveryForSecureInput() = 0;

  // --- Afterwards ---
  // The turn timing's delivered line ("pasted", "possible_effect_dropped", ...).
  virtual void markDelivered(const TurnReference& turn, std::string_view outcome) = 0;
  // A verbatim write landed: in-utterance self-corrections, the dictation journal and the span read-back.
  virtual void learnFromFidelityWrite(const TurnFinalResult& result, const SealedWritePendingDictation& pending) = 0;
};

}  // namespace roridud
