#pragma once

// The application around the write delivery as recording doubles: the dictation coordinator's turn state with its
// one settlement, the status line and the durable bracket (scripted, or the real recovery coordinator).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "outcome/AuthorizedWriteDelivery.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud::testing {

// Keeps the mode in memory.
struct MemoryModePersistence final : ResponseModePersisting {
  std::optional<Bytes> load() override { return bytes; }
  void save(ByteView saved) override { bytes = Bytes(saved.begin(), saved.end()); }
  std::optional<Bytes> bytes;
};

class RecordingOutcomeHost final : public OutcomeProjectionHost {
 public:
  RecordingOutcomeHost() = default;
  // The ledger kept in `ledgerURL`, which may be a place it cannot be written (a full disk).
  explicit RecordingOutcomeHost(std::filesystem::path ledgerURL) : ledger(std::move(ledgerURL)) {}

  // The turn in progress with its committed utterance and an accepted result, as the voice turn leaves it.
  void startTurn(const TurnReference& turn, std::optional<TargetFingerprint> target, const TurnFinalResult& result) {
    active = turn;
    pending = SealedWritePendingDictation{turn, target};
    permit = fence->currentPermit();
    writeToken = permit ? makeVoiceTurnWriteAuthority(turn, target, *permit) : std::nullopt;
    focused = std::move(target);
    ledger.startTurn(turn);
    (void)ledger.accept(result);
  }

  std::optional<TurnReference> activeSessionTurn() const override { return active; }
  std::optional<SealedWritePendingDictation> pendingDictation() const override { return pending; }
  void clearPendingDictation() override { pending.reset(); }
  bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) const override {
    return !captureBlocked && fence->acceptedEpoch(permit) && (!turn || *turn == active);
  }
  bool settleSessionTurn(const TurnReference& expected, SettlementOutcome outcome) override {
    if (!active || *active != expected) {
      events.emplace_back("settle ignored");
      return false;
    }
    // The ledger keeps no insertion state once the turn settles: a test reads it here.
    if (onSettle) onSettle();
    events.emplace_back(outcome == SettlementOutcome::delivered ? "settle delivered" : "settle aborted");
    active.reset();
    pending.reset();
    permit.reset();
    writeToken.reset();
    ledger.cancel();
    return true;
  }
  TurnLedger& turnLedger() override { return ledger; }
  std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(const TurnReference& turn,
                                                                          const std::optional<TargetFingerprint>& target,
                                                                          PrivacyEffectPermit permit) override {
    if (!target || !fence->acceptedEpoch(permit)) return std::nullopt;
    return VoiceTurnWriteAuthorityToken{turn.idString(), turn.generation, permit.epoch, targetDigest(*target)};
  }
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override { return permit; }
  std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority() const override { return writeToken; }
  // Answers at once, unless reads are held: then `answerHeldReads` answers them with what is focused then.
  void captureTarget(std::function<void(TargetReading)> done) override {
    if (holdReads) return heldReads.push_back(std::move(done));
    done(TargetReading{focused, unanswered});
  }
  void answerHeldReads() {
    for (auto& done : std::exchange(heldReads, {})) done(TargetReading{focused, unanswered});
  }
  bool permitsGeneratedText(const TargetFingerprint&) override { return trustsGeneratedText; }
  void setState(AppState state, std::optional<std::string> detail) override {
    states.emplace_back(state, detail.value_or(""));
  }
  void scheduleIdle(std::chrono::nanoseconds delay) override {
    events.emplace_back("idle after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
  }
  void soundRecordingInterruptionAlarm() override { events.emplace_back("alarm"); }

  void prepareDurableDictationTextDelivery(const TurnFinalResult& result, VoiceTurnWriteMutationSource source,
                                           std::function<void(DurableDeliveryPreparation)> done) override {
    events.emplace_back("prepare");
    if (recovery) return recovery->prepareDurableDictationTextDelivery(result, source, std::move(done));
    done(preparation);
  }
  bool discardDurableDeliveryAfterCurrentTurn(const std::string& reason) override {
    events.emplace_back("discard " + reason);
    return recovery ? recovery->discardDurableDeliveryAfterCurrentTurn(reason) : true;
  }
  bool clearDurableDictationRecoveryAfterExternalDelivery() override {
    events.emplace_back("clear");
    if (onClear) onClear();
    return recovery ? recovery->clearDurableDictationRecoveryAfterExternalDelivery() : clears;
  }
  bool purgeDurableDictationRecoveryForSecureInput() override {
    events.emplace_back("purge");
    return recovery ? recovery->purgeDurableDictationRecoveryForSecureInput() : true;
  }
  void markDelivered(const TurnReference&, std::string_view outcome) override {
    events.emplace_back("timing " + std::string(outcome));
  }
  void learnFromFidelityWrite(const TurnFinalResult&, const SealedWritePendingDictation&) override {
    events.emplace_back("learn");
  }

  [[nodiscard]] static std::string targetDigest(const TargetFingerprint& target) {
    const std::string identity = target.bundleID.value_or("") + "|" + std::to_string(target.elementHash.value_or(0));
    return hex::encode(crypto::sha256(asBytes(identity)));
  }
  [[nodiscard]] bool did(std::string_view event) const {
    for (const auto& e : events) {
      if (e == event) return true;
    }
    return false;
  }
  [[nodiscard]] std::pair<AppState, std::string> lastState() const {
    return states.empty() ? std::pair{AppState::idle, std::string("(none)")} : states.back();
  }

  // Away from 0, so that an older epoch exists.
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>(5);
  std::optional<TurnReference> active;
  std::optional<SealedWritePendingDictation> pending;
  // The voice turn's permit and write token, and what a fresh capture of the focused target reads.
  std::optional<PrivacyEffectPermit> permit;
  std::optional<VoiceTurnWriteAuthorityToken> writeToken;
  std::optional<TargetFingerprint> focused;
  // The focused application does not answer: nothing is read.
  bool unanswered = false;
  bool holdReads = false;
  std::vector<std::function<void(TargetReading)>> heldReads;
  bool trustsGeneratedText = false;
  TurnLedger ledger{std::nullopt};
  bool captureBlocked = false;
  DurableDeliveryPreparation preparation;
  bool clears = true;
  std::function<void()> onClear;
  std::function<void()> onSettle;
  DictationRecoveryCoordinator* recovery = nullptr;
  std::vector<std::string> events;
  std::vector<std::pair<AppState, std::string>> states;
};

// A final transcript of `turn` that the ledger accepts.
inline TurnFinalResult finalResultOf(const TurnReference& turn, const std::string& text) {
  TurnFinalResult result;
  result.turnID = turn.id;
  result.generation = turn.generation;
  result.resultID = "final-" + turn.idString();
  result.rawText = text;
  result.finalText = text;
  result.authoritative = true;
  result.complete = true;
  return result;
}

// The sealed write of `turn` as the artifact projection records it, with a delivery authority for it.
struct SealedWrite {
  PendingSealedWriteInsertion binding;
  AuthorizedTextInsertionProjection projection;
};

inline SealedWrite sealWrite(RecordingOutcomeHost& host, const TurnReference& turn, const std::string& text,
                             std::uint64_t modeGeneration,
                             VoiceTurnWriteMutationSource source = VoiceTurnWriteMutationSource::fidelityArtifact) {
  const std::string turnID = turn.idString();
  ResponseCompiler compiler(ResponseEnvelopeOpen(
      "artifact-" + turnID + "-" + std::to_string(turn.generation), turnID, turn.generation, "zh-Hans",
      ResponseSensitivity::personal, ResponseOutcome::artifact, {}, std::nullopt, {}, false, ResponseDeliveryHint::text,
      source == VoiceTurnWriteMutationSource::generatedArtifact ? ResponseTextMutationSource::generatedArtifact
                                                                : ResponseTextMutationSource::fidelityArtifact,
      std::nullopt));
  ResponseEnvelope envelope = compiler.seal(text, std::nullopt, Date{800'000'000.0});
  const PrivacyEffectPermit permit = *host.fence->currentPermit();
  const auto pending = *host.pending;
  const auto token = *host.makeVoiceTurnWriteAuthority(turn, pending.target, permit);
  const auto mutation = ValidatedTextMutationAuthority::make(envelope, token.targetDigest,
                                                             "privacy-" + std::to_string(permit.epoch) + "-open",
                                                             Date{800'000'000.0});
  TurnFinalResult source_ = finalResultOf(turn, text);
  source_.resultID = "sealed-write-" + source_.resultID;
  SealedWrite write{PendingSealedWriteInsertion{envelope, source_, pending, turn, permit, permit.epoch, token, mutation,
                                                source, modeGeneration},
                    AuthorizedTextInsertionProjection{
                        envelope, mutation, std::make_shared<ResponseProjectionAuthority>(envelope, modeGeneration)}};
  write.projection.authority->retentionReceipt = ResponseRetentionReceipt::retained;
  return write;
}

}  // namespace roridud::testing
