/*
 * Inserts a text into the target, by a direct accessibility write where possible and otherwise by
 * a paste, and issues a receipt only once the arrival is confirmed. The anchor is captured first,
 * and both routes check their result against it before they meet in the step that builds and
 * records the receipt. The transaction is asked again between steps, since each may take time.
 * Results without proof leave through small helpers that pair a paste result with a receipt status
 * and, where useful, a reason for the log.
 */
#include "delivery/AnchoredTextInjectionController.hpp"

#include <string>
#include <utility>

#include "base/Uuid.hpp"
#include "delivery/CorrectionDigest.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"

namespace roridud {

namespace {

using Status = AnchoredInsertionReceiptStatus;

AnchoredTextInjectionOutcome injectionOutcome(TextInjectorResult result, Status status) {
  return AnchoredTextInjectionOutcome{result, std::nullopt, status, {}};
}

AnchoredTextInjectionOutcome unverified(std::string check, Status status = Status::deliveryUnverified) {
  return AnchoredTextInjectionOutcome{TextInjectorResult::deliveryUnverified, std::nullopt, status, std::move(check)};
}

AnchoredTextInjectionOutcome injectionOutcome(const AnchoredTextInjectionController::StatusPair& pair) {
  return injectionOutcome(pair.first, pair.second);
}

// Scans the table from the top, and the first matching row wins. The array is taken by reference
// so that its length is deduced and no row count has to be passed.
template <class Key, std::size_t N>
AnchoredTextInjectionOutcome injectionOutcomeFrom(const std::pair<Key, AnchoredTextInjectionController::StatusPair> (&table)[N],
                                                  Key key) {
  for (const auto& [candidate, pair] : table) {
    if (candidate == key) return injectionOutcome(pair);
  }
  // Every key but the ones the caller handles itself is in its table; anything else is not proven.
  return unverified("an outcome without a row");
}

// The reason names the interruption when the transaction holds one, and otherwise says only that
// going on was not permitted.
AnchoredTextInjectionOutcome refusedAfterMutation(const TextDeliveryTransactionContext& transaction) {
  const auto interruption = transaction.interruptionValue();
  return unverified(std::string("the delivery may not go on after the write: ") +
                    (interruption ? rawValue(*interruption) : "not permitted"));
}

// Read from the same transaction state that refused: after an attempted mutation nothing is known for sure.
AnchoredTextInjectionOutcome injectionRefusal(TextDeliveryTransactionContext& transaction) {
  // Before an attempted write the refusal can say that nothing was sent; afterwards the text may
  // already be in the field, so the outcome is an unverified delivery.
  return transaction.mutationAttempted()
             ? refusedAfterMutation(transaction)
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
  // Asked again because capturing the anchor queries the target and the permit may have ended
  // meanwhile.
  if (!transaction.permitsProgress()) return injectionRefusal(transaction);

  const auto anchorUnavailable = injectionOutcome(TextInjectorResult::targetChanged, Status::anchorUnavailable);
  AXDirectTextInserting* inserter = dependencies_.directInserter;
  // Without the paste fallback only a certified inserter with a captured anchor will do. The cast
  // of a null inserter is null as well, so a missing one is refused here too.
  if (!allowsPasteFallback &&
      (!descriptor || dynamic_cast<CertifiedGeneratedAXDirectTextInserting*>(inserter) == nullptr)) {
    return anchorUnavailable;
  }
  if (!descriptor || inserter == nullptr) {
    return allowsPasteFallback ? paste(text, sourceTurnID, target, descriptor, now, transaction) : anchorUnavailable;
  }

  const AXDirectTextInsertionResult direct = inserter->insert(text, *descriptor, &transaction);
  using Kind = AXDirectTextInsertionResult::Kind;
  // This kind says that nothing was written, so a paste cannot insert the text twice. The other
  // kinds do not lead to a paste.
  if (direct.kind == Kind::unavailableBeforeMutation) {
    return allowsPasteFallback ? paste(text, sourceTurnID, target, descriptor, now, transaction) : anchorUnavailable;
  }
  // A result that claims insertion but carries no anchor is not taken as success either, since
  // there is nothing to compare with the captured descriptor.
  if (direct.kind != Kind::inserted || !direct.mutationAnchor) {
    auto outcome = injectionOutcomeFrom(kDirectOutcomes, direct.kind);
    if (direct.kind == Kind::mutationUnverified) outcome.unverifiedCheck = "direct write: " + direct.unverifiedCheck;
    return outcome;
  }

  const AXDirectTextMutationAnchor& written = *direct.mutationAnchor;
  // The write is held against the descriptor captured above: same target, element and selection. A
  // success at another place is not proof of this delivery.
  if (!written.matches(*descriptor)) return unverified("direct write: its anchor is not the one captured");
  if (!transaction.permitsProgress()) return injectionRefusal(transaction);
  // The delivery's own target is compared too, because the check above ties the write only to the
  // descriptor.
  if (!target || !(written.target == *target)) {
    return unverified("direct write: its target is not the delivery's", Status::targetChangedAfterSend);
  }
  // Location and length already equal the descriptor's, so only the selection's text form is
  // replaced, by one built from the element actually written to. The receipt's anchor is derived
  // from this copy.
  TextInsertionAnchorDescriptor anchoredAt = *descriptor;
  anchoredAt.selectionDescriptor = written.selectionDescriptor();
  // Without the paste fallback the receipt is recorded as explicitOnly, so the ledger later denies
  // it for automatic correction and still accepts it for an explicit one.
  return issue(text, sourceTurnID, std::move(anchoredAt), now,
               allowsPasteFallback ? AnchoredInsertionLearningEligibility::automaticCorrection
                                   : AnchoredInsertionLearningEligibility::explicitOnly);
}

AnchoredTextInjectionOutcome AnchoredTextInjectionController::paste(
    const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
    const std::optional<TargetFingerprint>& target, const std::optional<TextInsertionAnchorDescriptor>& descriptor,
    Date now, TextDeliveryTransactionContext& transaction) {
  // The baseline must be read before the paste: afterwards the range could already hold the text,
  // and nothing would show that it had changed.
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
  // The paste gets the transaction's own deadline and the transaction itself, so it works within
  // the same limits as the steps around it.
  arguments.deadlineUptimeNanoseconds = transaction.deadlineNanoseconds();
  arguments.transaction = &transaction;
  arguments.restoreDelay = dependencies_.clipboardRestoreDelay;
  arguments.clock = dependencies_.clock;
  arguments.timerExecutor = dependencies_.timerExecutor;
  // The wait for the text to show and the check after the paste ask the same question: the wait's reading that
  // saw the text answers the check as well, instead of the check polling and capturing the target again.
  bool shownDuringWait = false;
  if (descriptor && baseline && dependencies_.deliveryVerifier != nullptr) {
    // The lambda holds locals by reference, so it may run only while this call lasts. It stores
    // each answer it gives, so the flag keeps the latest one.
    arguments.textLanded = [&] {
      return shownDuringWait = dependencies_.deliveryVerifier->showsInsertion(text, *descriptor, *baseline);
    };
  }
  const TextInjectorResult pasted = TextInjector::paste(text, arguments);
  if (pasted != TextInjectorResult::sent) {
    auto outcome = injectionOutcomeFrom(kPasteOutcomes, pasted);
    if (pasted == TextInjectorResult::deliveryUnverified) {
      outcome.unverifiedCheck = "paste: the clipboard's restore or the delivery's permit after the paste";
    }
    return outcome;
  }

  // From here on the paste has been sent, so each failed check ends as unverified and not as a
  // refusal that would suggest an untouched field.
  if (!dependencies_.postPasteTargetValidator(*target)) {
    return unverified("paste: the target after the paste", Status::targetChangedAfterSend);
  }
  // The text may well have arrived, but without an anchor at this same target no receipt can say
  // where.
  if (!descriptor || !(descriptor->target == *target)) {
    return unverified("paste: no anchor at the target", Status::anchorUnavailable);
  }
  if (!baseline) return unverified("paste: no reading of the field before the paste");
  // The after-mutation refusal is used directly, as a sent paste leaves no doubt that a mutation
  // was attempted.
  if (!transaction.permitsProgress()) return refusedAfterMutation(transaction);
  // If the wait already saw the text, the polling is skipped; otherwise the verifier gets its own
  // timeout to see it.
  if (!shownDuringWait && !dependencies_.deliveryVerifier->confirmsInsertion(text, *descriptor, *baseline)) {
    return unverified("paste: the text did not show in the field");
  }
  return issue(text, sourceTurnID, *descriptor, now, AnchoredInsertionLearningEligibility::automaticCorrection);
}

// Both routes end here, and only after their checks, since the receipt is reported as issued
// without further proof.
AnchoredTextInjectionOutcome AnchoredTextInjectionController::issue(
    const std::string& text, const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
    TextInsertionAnchorDescriptor anchoredAt, Date now, AnchoredInsertionLearningEligibility eligibility) {
  // The receipt carries a digest of the text and a private form of the anchor, never the text
  // itself.
  AnchoredInsertionReceipt receipt{
      .receiptID = Uuid::random().lowercaseString(),
      .sourceTurnID = sourceTurnID,
      .anchor = anchoredAt.privacyAnchor(),
      .injectedTextHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, text}),
      .injectedAt = now,
  };
  // Missing bounds do not undo the delivery: the receipt is recorded without them and still counts
  // as issued.
  std::optional<InsertedTextBounds> bounds;
  if (dependencies_.deliveryVerifier != nullptr) bounds = dependencies_.deliveryVerifier->insertedBounds(text, anchoredAt);
  // Recorded before the receipt is moved into the outcome, so the ledger already owns it when the
  // caller receives it.
  dependencies_.ledger->record(receipt, eligibility, now, std::move(bounds));
  return AnchoredTextInjectionOutcome{TextInjectorResult::sent, std::move(receipt), Status::issued, {}};
}

}  // namespace roridud
