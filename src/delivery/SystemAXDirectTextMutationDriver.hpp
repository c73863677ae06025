#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "delivery/AXDirectTextMutationDriving.hpp"
#include "platform/AccessibilityBackend.hpp"

namespace roridud {

class Clock;
class CodeIdentityInspector;

// Writes into the focused element through the accessibility backend, only into a target whose code identity is
// proven now, only at the anchored element and selection, and proves the write by reading the text back with
// the caret right behind it.
// Threading: keeps no state between calls; runs on the calling thread (the delivery lane's queue). `sleep`
// pauses that thread between read-back polls (tests advance a manual clock instead).
class SystemAXDirectTextMutationDriver final : public AXDirectTextMutationDriving {
 public:
  static constexpr std::chrono::milliseconds kReadbackDeadline{350};
  static constexpr std::chrono::milliseconds kReadbackPollInterval{20};

  SystemAXDirectTextMutationDriver(AccessibilityBackend& backend, const CodeIdentityInspector& inspector,
                                   Clock& clock, std::function<void(std::chrono::nanoseconds)> sleep);

  AXDirectTextPreflight preflight(std::string_view text, const TextInsertionAnchorDescriptor& descriptor) override;
  AXDirectTextMutationAttempt replaceSelectedText(std::string_view text,
                                                  const TextInsertionAnchorDescriptor& descriptor) override;
  std::optional<AXDirectTextMutationAttempt> replaceSelectedText(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
      TextDeliveryTransactionContext& transaction, const std::function<bool()>& accessibilityTrusted,
      const std::function<bool()>& secureInputActive) override;
  AXDirectTextReadback readBack(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                const AXDirectTextMutationAnchor& mutationAnchor) override;

 private:
  struct FocusedMutationTarget {
    AccessibilityElementRef element;
    AXDirectTextMutationAnchor anchor;
  };

  bool generatedTextEligible(const TextInsertionAnchorDescriptor& descriptor);
  bool mutationContextHolds(const TextInsertionAnchorDescriptor& descriptor);
  AccessibilityElementRef focusedElement(const TextInsertionAnchorDescriptor& descriptor,
                                         bool requireOriginalSelection);
  AccessibilityElementRef focusedElementOnce(const TextInsertionAnchorDescriptor& descriptor,
                                             bool requireOriginalSelection);
  std::optional<AccessibilityTextRange> selectedRange(const AccessibilityElement& element);
  std::optional<FocusedMutationTarget> focusedMutationTarget(const TextInsertionAnchorDescriptor& descriptor);
  std::optional<FocusedMutationTarget> focusedMutationTargetOnce(const TextInsertionAnchorDescriptor& descriptor);
  std::optional<std::string> futureSpan(std::int64_t location, std::int64_t maximumLength,
                                        const AccessibilityElement& element);

  AccessibilityBackend& backend_;
  const CodeIdentityInspector& inspector_;
  Clock& clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
};

}  // namespace roridud
