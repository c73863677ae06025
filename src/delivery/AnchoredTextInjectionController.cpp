#include "delivery/AnchoredTextInjectionController.hpp"

#include <utility>

#include "base/Uuid.hpp"
#include "delivery/CorrectionDigest.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"

namespace roridud {

namespace {

using Status = AnchoredInsertionReceiptStatus;

AnchoredTextInjectionOutcome injectionOutcome(TextInjectorResult result, Status status) {
  return AnchoredTextInjectionOutcome{result, std::nullopt, status};
}

AnchoredTextInjectionOutcome injectionOutcome(const AnchoredTextInjectionController::StatusPair& pair) {
  return injectionOutcome(pair.first, pair.second);
}

template <class Key, std::size_t N>
AnchoredTextInjectionOutcome injectionOutcomeFrom(const std::pair<Key, AnchoredTextInjectionController::StatusPair> (&table)[N],
                                                  Key key) {
  for (const auto& [candidate, pair] : table) {
    if (candidate == key) return injectionOutcome(pair);
  }
  // Every key but the ones the caller handles itself is in its table; anything else is not proven.
  return injectionOutcome(TextInjectorResult::deliveryUnverified, Status::deliveryUnverified);
}

// Read from the same transaction state that refused: after an attempted mutation nothing is known for sure.
AnchoredTextInjectionOutcome injectionRefusal(TextDeliveryTransactionContext& transaction) {
  return transaction.mutationAttempted()
             ? injectionOutcome(TextInjectorResult::deliveryUnverified, Status::deliveryUnverified)
             : injectionOutcome(TextInjectorResult::snapshotUnavailable, Status::clipboardSnapshotUnavailable);
}

}  // namespace

AnchoredTextInjectionController::AnchoredTextInjectionController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

AnchoredTextInjectionOutcome AnchoredTextInjectionController::inject(
    const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
    const std::optional<TargetFingerprint>& target, Date now, TextDeliveryTransactionContext& transaction,
    bool allowsPasteFallback) {
  if (!transaction.permitsProgress()) return injectionRefusal(transaction);
  std::optional<TextInsertionAnchorDescriptor> descriptor;
  if (target) descriptor = dependencies_.inspector->captureAnchor(*target);
  if (!transaction.permitsProgress()) return injectionRefusal(transaction);

  const auto anchorUnavailable = injectionOutcome(TextInjectorResult::targetChanged, Status::anchorUnavailable);
  AXDirectTextInserting* inserter = dependencies_.directInserter;
  if (!allowsPasteFallback &&
      (!descriptor || dynamic_cast<CertifiedGeneratedAXDirectTextInserting*>(inserter) == nullptr)) {
    return anchorUnavailable;
  }
  if (!descriptor || inserter == nullptr) {
    return allowsPasteFallback ? paste(text, sourceTurnID, target, descriptor, now, transaction) : anchorUnavailable;
  }

  const AXDirectTextInsertionResult direct = inserter->insert(text, *descriptor, &transaction);
  using Kind = AXDirectTextInsertionResult::Kind;
  if (direct.kind == Kind::unavailableBeforeMutation) {
    return allowsPasteFallback ? paste(text, sourceTurnID, target, descriptor, now, transaction) : anchorUnavailable;
  }
  if (direct.kind != Kind::inserted || !direct.mutationAnchor) return injectionOutcomeFrom(kDirectOutcomes, direct.kind);

  const AXDirectTextMutationAnchor& written = *direct.mutationAnchor;
  if (!written.matches(*descriptor)) return injectionOutcome(TextInjectorResult::deliveryUnverified, Status::deliveryUnverified);
  if (!transaction.permitsProgress()) return injectionRefusal(transaction);
  if (!target || !(written.target == *target)) {
    return injectionOutcome(TextInjectorResult::deliveryUnverified, Status::targetChangedAfterSend);
  }
  TextInsertionAnchorDescriptor anchoredAt = *descriptor;
  anchoredAt.selectionDescriptor = written.selectionDescriptor();
  return issue(text, sourceTurnID, std::move(anchoredAt), now,
               allowsPasteFallback ? AnchoredInsertionLearningEligibility::automaticCorrection
                                   : AnchoredInsertionLearningEligibility::explicitOnly);
}

AnchoredTextInjectionOutcome AnchoredTextInjectionController::paste(
    const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
    const std::optional<TargetFingerprint>& target, const std::optional<TextInsertionAnchorDescriptor>& descriptor,
    Date now, TextDeliveryTransactionContext& transaction) {
  std::optional<std::string> baseline;
  if (descriptor) baseline = dependencies_.deliveryVerifier->captureBaseline(text, *descriptor);
  if (!transaction.permitsProgress()) return injectionRefusal(transaction);

  TextInjector::PasteArguments arguments;
  arguments.target = target;
  arguments.pasteboard = dependencies_.pasteboard;
  arguments.eventPoster = dependencies_.poster;
  arguments.accessibilityTrusted = dependencies_.accessibilityTrusted;
  arguments.targetValidator = dependencies_.targetValidator;
  arguments.secureInputActive = dependencies_.secureInputActive;
  arguments.snapshotCapturer = dependencies_.snapshotCapturer;
  arguments.deadlineUptimeNanoseconds = transaction.deadlineNanoseconds();
  arguments.transaction = &transaction;
  arguments.restoreDelay = dependencies_.clipboardRestoreDelay;
  arguments.clock = dependencies_.clock;
  arguments.timerExecutor = dependencies_.timerExecutor;
  // The wait for the text to show and the check after the paste ask the same question: the wait's reading that
  // saw the text answers the check as well, instead of the check polling and capturing the target again.
  bool shownDuringWait = false;
  if (descriptor && baseline && dependencies_.deliveryVerifier != nullptr) {
    arguments.textLanded = [&] {
      return shownDuringWait = dependencies_.deliveryVerifier->showsInsertion(text, *descriptor, *baseline);
    };
  }
  const TextInjectorResult pasted = TextInjector::paste(text, arguments);
  if (pasted != TextInjectorResult::sent) return injectionOutcomeFrom(kPasteOutcomes, pasted);

  const auto unverified = injectionOutcome(TextInjectorResult::deliveryUnverified, Status::deliveryUnverified);
  if (!dependencies_.postPasteTargetValidator(*target)) {
    return injectionOutcome(TextInjectorResult::deliveryUnverified, Status::targetChangedAfterSend);
  }
  if (!descriptor || !(descriptor->target == *target)) {
    return injectionOutcome(TextInjectorResult::deliveryUnverified, Status::anchorUnavailable);
  }
  if (!baseline || !transaction.permitsProgress()) return unverified;
  if (!shownDuringWait && !dependencies_.deliveryVerifier->confirmsInsertion(text, *descriptor, *baseline)) {
    return unverified;
  }
  return issue(text, sourceTurnID, *descriptor, now, AnchoredInsertionLearningEligibility::automaticCorrection);
}

AnchoredTextInjectionOutcome AnchoredTextInjectionController::issue(
    const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
    TextInsertionAnchorDescriptor anchoredAt, Date now, AnchoredInsertionLearningEligibility eligibility) {
  AnchoredInsertionReceipt receipt{
      .receiptID = Uuid::random().lowercaseString(),
      .sourceTurnID = sourceTurnID,
      .anchor = anchoredAt.privacyAnchor(),
      .injectedTextHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, text}),
      .injectedAt = now,
  };
  std::optional<InsertedTextBounds> bounds;
  if (dependencies_.deliveryVerifier != nullptr) bounds = dependencies_.deliveryVerifier->insertedBounds(text, anchoredAt);
  dependencies_.ledger->record(receipt, eligibility, now, std::move(bounds));
  return AnchoredTextInjectionOutcome{TextInjectorResult::sent, std::move(receipt), Status::issued};
}

}  // namespace roridud
