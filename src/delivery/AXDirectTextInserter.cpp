/*
 * Carries out one direct insertion as a chain of checks around a single write, with the driver
 * doing the work on the target. Before the write, the transaction, the permission and secure-input
 * probes and the driver's preflight can each end it with a refusal. Once a write was attempted,
 * failures get kinds of their own, because the text may already be in the field. Success is
 * reported only after the anchor, both probes and the read-back agree.
 */
#include "delivery/AXDirectTextInserter.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "delivery/TextDeliveryTransactionContext.hpp"

namespace roridud {

namespace {

using InsertionKind = AXDirectTextInsertionResult::Kind;

AXDirectTextInsertionResult directInsertionResult(InsertionKind kind) { return {kind, std::nullopt, {}}; }

// Used only after an attempted write, where a plain refusal would wrongly say that the target is
// untouched.
AXDirectTextInsertionResult unverifiedInsertion(std::string check) {
  return {InsertionKind::mutationUnverified, std::nullopt, std::move(check)};
}

}  // namespace

// The driver is held by reference and must outlive this object. Both functions must be callable,
// as insert calls them without testing for an empty one.
AXDirectTextInserter::AXDirectTextInserter(AXDirectTextMutationDriving& driver,
                                           std::function<bool()> accessibilityTrusted,
                                           std::function<bool()> secureInputActive)
    : driver_(driver),
      accessibilityTrusted_(std::move(accessibilityTrusted)),
      secureInputActive_(std::move(secureInputActive)) {}

AXDirectTextInsertionResult AXDirectTextInserter::insert(std::string_view text,
                                                         const TextInsertionAnchorDescriptor& descriptor,
                                                         TextDeliveryTransactionContext* transaction) {
  if (transaction != nullptr && !transaction->permitsProgress()) {
    return directInsertionResult(InsertionKind::unavailableBeforeMutation);
  }
  // Asked before the preflight and again after it, since either state can change while the target
  // is being read. Permission comes first, so it is the reason reported when both apply.
  const auto probes = [&]() -> std::optional<InsertionKind> {
    if (!accessibilityTrusted_()) return InsertionKind::accessibilityPermissionMissing;
    if (secureInputActive_()) return InsertionKind::secureInputActive;
    return std::nullopt;
  };
  if (auto refused = probes()) return directInsertionResult(*refused);
  if (text.empty()) return directInsertionResult(InsertionKind::unavailableBeforeMutation);
  // The preflight's reading is the lease's first: only the probes come between them.
  std::optional<AXDirectTextTargetReading> preflighted;
  switch (driver_.preflight(text, descriptor, &preflighted)) {
    case AXDirectTextPreflight::unavailable:
      return directInsertionResult(InsertionKind::unavailableBeforeMutation);
    case AXDirectTextPreflight::targetChanged:
      return directInsertionResult(InsertionKind::targetChanged);
    case AXDirectTextPreflight::ready:
      break;
  }
  if (auto refused = probes()) return directInsertionResult(*refused);

  AXDirectTextMutationAttempt attempt = AXDirectTextMutationRefusal::unavailable;
  if (transaction != nullptr) {
    // The probes go along so that the driver can ask them under the lease. The preflight's reading
    // is lent by pointer for this call, or null when it left none.
    auto leased = driver_.replaceSelectedText(text, descriptor, *transaction, accessibilityTrusted_, secureInputActive_,
                                              preflighted ? &*preflighted : nullptr);
    // No value means that no attempt took place, so this still counts as a refusal before the
    // write.
    if (!leased) return directInsertionResult(InsertionKind::unavailableBeforeMutation);
    attempt = std::move(*leased);
  } else {
    attempt = driver_.replaceSelectedText(text, descriptor);
  }

  // Each case returns, so std::get below is reached only with an attempt. A new refusal value
  // needs a case here: falling out of the switch with one would make std::get throw.
  if (const auto* refusal = std::get_if<AXDirectTextMutationRefusal>(&attempt)) {
    switch (*refusal) {
      case AXDirectTextMutationRefusal::unavailable:
        return directInsertionResult(InsertionKind::unavailableBeforeMutation);
      case AXDirectTextMutationRefusal::targetChanged:
        return directInsertionResult(InsertionKind::targetChanged);
      case AXDirectTextMutationRefusal::accessibilityPermissionMissing:
        return directInsertionResult(InsertionKind::accessibilityPermissionMissing);
      case AXDirectTextMutationRefusal::secureInputActive:
        return directInsertionResult(InsertionKind::secureInputActive);
    }
  }
  const auto& attempted = std::get<AXDirectTextMutationAttempted>(attempt);
  // A read-back at some other anchor would prove nothing about the place the caller asked for.
  if (!attempted.mutationAnchor.matches(descriptor)) return unverifiedInsertion("write anchor not the descriptor's");
  // Here secure input is asked first and has its own kind, while lost trust becomes an unverified
  // write.
  if (secureInputActive_()) return directInsertionResult(InsertionKind::secureInputBecameActiveAfterMutation);
  if (!accessibilityTrusted_()) return unverifiedInsertion("accessibility trust lost after the write");
  // A starved editor's reply to the write can run out of time while the write itself still lands: the text and
  // caret read back at the anchor are the proof either way (the preflight saw the text not there before), and a
  // read-back keeps asking until what the delivery's deadline leaves after the steps that follow it.
  std::optional<std::chrono::nanoseconds> until;
  if (transaction != nullptr) {
    // A deadline at 5,000 ms lets the read-back run until 4,750 ms. The arithmetic is signed, so a
    // deadline below the reserve goes negative instead of wrapping. Without a transaction, until
    // stays empty.
    until = std::chrono::nanoseconds(static_cast<std::int64_t>(transaction->deadlineNanoseconds())) - kAfterReadbackReserve;
  }
  const auto readback = driver_.readBack(text, descriptor, attempted.mutationAnchor, attempted.element, until);
  // The verdict alone decides: a write the element did not confirm still counts once it is
  // verified, and reportedSuccess only adds to the log's wording.
  if (readback.verdict != AXDirectTextReadback::verified) {
    return unverifiedInsertion(std::string(attempted.reportedSuccess ? "" : "the element did not confirm the write; ") +
                               "read-back: " + readback.check);
  }
  return {InsertionKind::inserted, attempted.mutationAnchor, {}};
}

}  // namespace roridud
