#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

#include "delivery/AXDirectTextMutationDriving.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "platform/AccessibilityBackend.hpp"

namespace roridud {

class Clock;
class CodeIdentityInspector;

// Writes into the focused element through the accessibility backend, only into a target whose code identity is
// proven now, only at the anchored element and selection, and proves the write by reading the text back with
// the caret right behind it. Each check reads the target once (its fingerprint, whose own two computations of the
// code identity are the proof, and the focused element it was read from).
// Threading: keeps no state between calls; runs on the calling thread (the delivery lane's queue). `sleep`
// pauses that thread between read-back polls (tests advance a manual clock instead).
class SystemAXDirectTextMutationDriver final : public AXDirectTextMutationDriving {
 public:
  static constexpr std::chrono::milliseconds kReadbackDeadline{350};
  static constexpr std::chrono::milliseconds kReadbackPollInterval{20};

  SystemAXDirectTextMutationDriver(AccessibilityBackend& backend, const CodeIdentityInspector& inspector,
                                   Clock& clock, std::function<void(std::chrono::nanoseconds)> sleep);

  using AXDirectTextMutationDriving::preflight;
  using AXDirectTextMutationDriving::readBack;
  AXDirectTextPreflight preflight(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                  std::optional<AXDirectTextTargetReading>* reading) override;
  AXDirectTextMutationAttempt replaceSelectedText(std::string_view text,
                                                  const TextInsertionAnchorDescriptor& descriptor) override;
  std::optional<AXDirectTextMutationAttempt> replaceSelectedText(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
      TextDeliveryTransactionContext& transaction, const std::function<bool()>& accessibilityTrusted,
      const std::function<bool()>& secureInputActive, const AXDirectTextTargetReading* preflighted) override;
  AXDirectTextReadbackReport readBack(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                      const AXDirectTextMutationAnchor& mutationAnchor,
                                      const AccessibilityElementRef& writtenTo,
                                      std::optional<std::chrono::nanoseconds> until) override;

 private:
  // One reading of the focused target: the fingerprint and the element it was read from.
  struct FocusedReading {
    TargetFingerprint fingerprint;
    AccessibilityElementRef element;
  };

  std::optional<FocusedReading> readTarget();
  // The descriptor's target is a trusted editor's text area with a proven code identity: what eligibility needs
  // besides the fresh digest.
  bool couldBeEligible(const TextInsertionAnchorDescriptor& descriptor) const;
  // The descriptor's target may take generated text now: its code identity as the reading proved it.
  bool generatedTextEligible(const TextInsertionAnchorDescriptor& descriptor, const FocusedReading& reading) const;
  // A fresh reading of the focus that may take generated text and whose context matches the descriptor's target
  // by `matches` (the write's or the read-back's comparison). When there is none and `refusal` is given, it
  // says which part of the reading failed (names of what differed, no values) and whether the reading only went
  // unanswered (no reading, or parts of it unread) rather than answered as another target.
  using ContextMatch = bool (TargetFingerprint::*)(const TargetFingerprint&) const;
  struct ReadingRefusal {
    std::string why;
    bool unanswered = false;
  };
  std::optional<FocusedReading> eligibleReading(const TextInsertionAnchorDescriptor& descriptor, ContextMatch matches,
                                                ReadingRefusal* refusal = nullptr);
  // The generated text's mutation context holds in a fresh reading, which is returned.
  std::optional<FocusedReading> mutationContext(const TextInsertionAnchorDescriptor& descriptor);
  // The first steps of each of the three write entries, each with its own refusal: the target eligible and the
  // mutation context holding in one reading (unavailable), the process trusted when `trusted` is given
  // (accessibilityPermissionMissing), the descriptor valid with the anchored element and selection found in that
  // reading (targetChanged), its selected text settable (unavailable).
  std::variant<AXDirectTextTargetReading, AXDirectTextMutationRefusal> anchoredTarget(
      const TextInsertionAnchorDescriptor& descriptor, const std::function<bool()>* trusted);
  // The write's target and anchor in that reading, when its selection is still the anchored one.
  static std::optional<AXDirectTextTargetReading> anchoredAt(const TextInsertionAnchorDescriptor& descriptor,
                                                             const FocusedReading& reading);
  // The anchored element when the focus is still on it; nothing and `moved` when the editor answered with
  // another application, element or role; nothing alone when it did not answer.
  struct FocusLookup {
    AccessibilityElementRef element;
    bool moved = false;
  };
  FocusLookup focusedElement(const TextInsertionAnchorDescriptor& descriptor);
  std::optional<std::string> futureSpan(std::int64_t location, std::int64_t maximumLength,
                                        const AccessibilityElement& element);

  AccessibilityBackend& backend_;
  const CodeIdentityInspector& inspector_;
  Clock& clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
};

}  // namespace roridud
