#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "delivery/AXDirectTextMutationDriving.hpp"
#include "delivery/TargetFingerprint.hpp"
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

  // The focused element read with the fingerprint that shows the generated text's context holding now.
  struct FocusedReading {
    TargetFingerprint fingerprint;
    AccessibilityElementRef element;
  };

  bool generatedTextEligible(const TextInsertionAnchorDescriptor& descriptor);
  std::optional<FocusedReading> mutationContext(const TextInsertionAnchorDescriptor& descriptor);
  // The write's target and anchor in that reading, when its selection is still the anchored one.
  static std::optional<FocusedMutationTarget> anchoredAt(const TextInsertionAnchorDescriptor& descriptor,
                                                         const FocusedReading& reading);
  AccessibilityElementRef focusedElement(const TextInsertionAnchorDescriptor& descriptor);
  AccessibilityElementRef focusedElementOnce(const TextInsertionAnchorDescriptor& descriptor);
  std::optional<AccessibilityTextRange> selectedRange(const AccessibilityElement& element);
  std::optional<std::string> futureSpan(std::int64_t location, std::int64_t maximumLength,
                                        const AccessibilityElement& element);

  AccessibilityBackend& backend_;
  const CodeIdentityInspector& inspector_;
  Clock& clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
};

}  // namespace roridud
