#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Date.hpp"
#include "base/RawValueEnum.hpp"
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

template <>
struct RawValues<TextInjectorResult> {
  using R = TextInjectorResult;
  static constexpr std::string_view typeName = "TextInjector.Result";
  static constexpr std::pair<R, std::string_view> entries[] = {
      {R::sent, "sent"},
      {R::targetChanged, "targetChanged"},
      {R::eventCreationFailed, "eventCreationFailed"},
      {R::snapshotUnavailable, "snapshotUnavailable"},
      {R::clipboardWriteFailed, "clipboardWriteFailed"},
      {R::clipboardChanged, "clipboardChanged"},
      {R::accessibilityPermissionMissing, "accessibilityPermissionMissing"},
      {R::deliveryUnverified, "deliveryUnverified"},
      {R::secureInputActive, "secureInputActive"},
      {R::secureInputAfterMutation, "secureInputAfterMutation"},
  };
};

template <>
struct RawValues<AnchoredInsertionReceiptStatus> {
  using S = AnchoredInsertionReceiptStatus;
  static constexpr std::string_view typeName = "AnchoredInsertionReceiptStatus";
  static constexpr std::pair<S, std::string_view> entries[] = {
      {S::issued, "issued"},
      {S::targetChangedBeforeSend, "targetChangedBeforeSend"},
      {S::clipboardChangedBeforeSend, "clipboardChangedBeforeSend"},
      {S::clipboardSnapshotUnavailable, "clipboardSnapshotUnavailable"},
      {S::clipboardWriteFailed, "clipboardWriteFailed"},
      {S::targetChangedAfterSend, "targetChangedAfterSend"},
      {S::anchorUnavailable, "anchorUnavailable"},
      {S::pasteEventFailed, "pasteEventFailed"},
      {S::deliveryUnverified, "deliveryUnverified"},
      {S::accessibilityPermissionMissing, "accessibilityPermissionMissing"},
      {S::secureInputAfterMutation, "secureInputAfterMutation"},
  };
};

struct AnchoredTextInjectionOutcome {
  TextInjectorResult pasteResult = TextInjectorResult::snapshotUnavailable;
  std::optional<AnchoredInsertionReceipt> receipt;  // present only when issued
  AnchoredInsertionReceiptStatus receiptStatus = AnchoredInsertionReceiptStatus::clipboardSnapshotUnavailable;
  // For an unverified delivery, which check did not confirm it, for the log: lengths and private digests, never
  // the text. Two outcomes that differ only in it act alike.
  std::string unverifiedCheck;

  friend bool operator==(const AnchoredTextInjectionOutcome& a, const AnchoredTextInjectionOutcome& b) {
    return a.pasteResult == b.pasteResult && a.receipt == b.receipt && a.receiptStatus == b.receiptStatus;
  }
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
