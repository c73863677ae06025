#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "delivery/AXDirectTextInserting.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/AnchoredTextInjecting.hpp"
#include "delivery/TextInjector.hpp"
#include "delivery/TextInsertionAnchorInspecting.hpp"
#include "delivery/TextInsertionDeliveryVerifying.hpp"

namespace roridud {

class Clock;
class Executor;

// The injector behind the delivery lane: anchors the text at the target, writes it directly where that is
// proven safe or, for dictation only, pastes it, proves that it arrived, and only then issues and records a
// receipt. Generated text never falls back to a paste.
// Threading: keeps no state between injections; called on the delivery lane's serial queue. The ledger has its
// own lock.
class AnchoredTextInjectionController final : public CertifiedDirectAnchoredTextInjecting {
 public:
  struct Dependencies {
    const TextInsertionAnchorInspecting* inspector = nullptr;
    AXDirectTextInserting* directInserter = nullptr;  // optional
    TextPasteEventPosting* poster = nullptr;
    AnchoredInsertionLedger* ledger = nullptr;
    TextInsertionDeliveryVerifying* deliveryVerifier = nullptr;
    std::function<bool()> accessibilityTrusted;
    PasteboardSnapshotCapturing* snapshotCapturer = nullptr;
    double clipboardRestoreDelay = 0.5;
    // The target is still the focused one, selection included / the same element, selection not compared.
    std::function<bool(const TargetFingerprint&)> targetValidator;
    std::function<bool(const TargetFingerprint&)> postPasteTargetValidator;
    Pasteboard* pasteboard = nullptr;
    std::function<bool()> secureInputActive;
    Clock* clock = nullptr;
    Executor* timerExecutor = nullptr;
  };

  using StatusPair = std::pair<TextInjectorResult, AnchoredInsertionReceiptStatus>;

  // How a paste's result other than `sent` ends the injection.
  static constexpr std::pair<TextInjectorResult, StatusPair> kPasteOutcomes[] = {
      {TextInjectorResult::targetChanged, {TextInjectorResult::targetChanged, AnchoredInsertionReceiptStatus::targetChangedBeforeSend}},
      {TextInjectorResult::secureInputActive, {TextInjectorResult::secureInputActive, AnchoredInsertionReceiptStatus::targetChangedBeforeSend}},
      {TextInjectorResult::eventCreationFailed, {TextInjectorResult::eventCreationFailed, AnchoredInsertionReceiptStatus::pasteEventFailed}},
      {TextInjectorResult::snapshotUnavailable, {TextInjectorResult::snapshotUnavailable, AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable}},
      {TextInjectorResult::clipboardWriteFailed, {TextInjectorResult::clipboardWriteFailed, AnchoredInsertionReceiptStatus::clipboardWriteFailed}},
      {TextInjectorResult::clipboardChanged, {TextInjectorResult::clipboardChanged, AnchoredInsertionReceiptStatus::clipboardChangedBeforeSend}},
      {TextInjectorResult::accessibilityPermissionMissing, {TextInjectorResult::accessibilityPermissionMissing, AnchoredInsertionReceiptStatus::accessibilityPermissionMissing}},
      {TextInjectorResult::deliveryUnverified, {TextInjectorResult::deliveryUnverified, AnchoredInsertionReceiptStatus::deliveryUnverified}},
      {TextInjectorResult::secureInputAfterMutation, {TextInjectorResult::secureInputAfterMutation, AnchoredInsertionReceiptStatus::secureInputAfterMutation}},
  };

  // How a direct insertion that neither inserted nor left the way open to a paste ends the injection.
  static constexpr std::pair<AXDirectTextInsertionResult::Kind, StatusPair> kDirectOutcomes[] = {
      {AXDirectTextInsertionResult::Kind::targetChanged, {TextInjectorResult::targetChanged, AnchoredInsertionReceiptStatus::targetChangedBeforeSend}},
      {AXDirectTextInsertionResult::Kind::accessibilityPermissionMissing, {TextInjectorResult::accessibilityPermissionMissing, AnchoredInsertionReceiptStatus::accessibilityPermissionMissing}},
      {AXDirectTextInsertionResult::Kind::secureInputActive, {TextInjectorResult::secureInputActive, AnchoredInsertionReceiptStatus::targetChangedBeforeSend}},
      {AXDirectTextInsertionResult::Kind::secureInputBecameActiveAfterMutation, {TextInjectorResult::secureInputAfterMutation, AnchoredInsertionReceiptStatus::secureInputAfterMutation}},
      {AXDirectTextInsertionResult::Kind::mutationUnverified, {TextInjectorResult::deliveryUnverified, AnchoredInsertionReceiptStatus::deliveryUnverified}},
  };

  explicit AnchoredTextInjectionController(Dependencies dependencies);

  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
                                      const std::optional<TargetFingerprint>& target, Date now,
                                      TextDeliveryTransactionContext& transaction, bool allowsPasteFallback) override;

 private:
  AnchoredTextInjectionOutcome paste(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
                                     const std::optional<TargetFingerprint>& target,
                                     const std::optional<TextInsertionAnchorDescriptor>& descriptor, Date now,
                                     TextDeliveryTransactionContext& transaction);
  AnchoredTextInjectionOutcome issue(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
                                     TextInsertionAnchorDescriptor anchoredAt, Date now,
                                     AnchoredInsertionLearningEligibility eligibility);

  Dependencies dependencies_;
};

}  // namespace roridud
