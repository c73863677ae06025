#pragma once

#include <optional>
#include <string>

#include "base/Date.hpp"
#include "delivery/AnchoredInsertionReceipt.hpp"
#include "delivery/TargetFingerprint.hpp"

namespace roridud {

class TextDeliveryTransactionContext;

// The outcome of one paste, also the vocabulary in which a direct write reports (`sent`: delivered and proven).
enum class TextInjectorResult {
  sent,
  targetChanged,
  eventCreationFailed,
  snapshotUnavailable,
  clipboardWriteFailed,
  clipboardChanged,
  accessibilityPermissionMissing,
  deliveryUnverified,
  secureInputActive,
  secureInputAfterMutation,
};

enum class AnchoredInsertionReceiptStatus {
  issued,
  targetChangedBeforeSend,
  clipboardChangedBeforeSend,
  clipboardSnapshotUnavailable,
  clipboardWriteFailed,
  targetChangedAfterSend,
  anchorUnavailable,
  pasteEventFailed,
  deliveryUnverified,
  accessibilityPermissionMissing,
  secureInputAfterMutation,
};

struct AnchoredTextInjectionOutcome {
  TextInjectorResult pasteResult = TextInjectorResult::snapshotUnavailable;
  std::optional<AnchoredInsertionReceipt> receipt;  // present only when issued
  AnchoredInsertionReceiptStatus receiptStatus = AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable;

  friend bool operator==(const AnchoredTextInjectionOutcome&, const AnchoredTextInjectionOutcome&) = default;
};

// Inserts one text into the target through its anchor and proves it arrived; asks `transaction` between its
// steps and never retries. Threading: called on the delivery lane's queue.
class AnchoredTextInjecting {
 public:
  virtual ~AnchoredTextInjecting() = default;
  [[nodiscard]] virtual AnchoredTextInjectionOutcome inject(const std::string& text,
                                                            const StableRuntimeID<VoiceTurnIDScope>& sourceTurnID,
                                                            const std::optional<TargetFingerprint>& target, Date now,
                                                            TextDeliveryTransactionContext& transaction,
                                                            bool allowsPasteFallback) = 0;
};

// An injector whose direct writes are certified for generated text (no paste fallback is ever used).
class CertifiedDirectAnchoredTextInjecting : public AnchoredTextInjecting {};

}  // namespace roridud
