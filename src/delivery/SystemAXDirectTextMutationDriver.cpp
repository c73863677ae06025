#include "delivery/SystemAXDirectTextMutationDriver.hpp"

#include <algorithm>
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "delivery/GeneratedTextTargetTrust.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"
#include "platform/CodeIdentityInspector.hpp"

namespace roridud {

namespace {

bool directInsertionDescriptorValid(const TextInsertionAnchorDescriptor& descriptor) {
  const TargetFingerprint& target = descriptor.target;
  if (target.pid < 1 || !target.elementHash || !target.role || target.role->empty()) return false;
  if (descriptor.selectionLocation < 0 || descriptor.selectionLength < 0) return false;
  if (target.selectionLocation && *target.selectionLocation != descriptor.selectionLocation) return false;
  return !target.selectionLength || *target.selectionLength == descriptor.selectionLength;
}

std::int64_t directInsertionUtf16Length(std::string_view text) {
  return static_cast<std::int64_t>(text::utf16Length(text));
}

}  // namespace

SystemAXDirectTextMutationDriver::SystemAXDirectTextMutationDriver(
    AccessibilityBackend& backend, const CodeIdentityInspector& inspector, Clock& clock,
    std::function<void(std::chrono::nanoseconds)> sleep)
    : backend_(backend), inspector_(inspector), clock_(clock), sleep_(std::move(sleep)) {}

bool SystemAXDirectTextMutationDriver::generatedTextEligible(const TextInsertionAnchorDescriptor& descriptor) {
  // Computed fresh every time, so that a process that replaced the original under its pid is never trusted.
  const auto digest = inspector_.identityDigest(descriptor.target.pid);
  return GeneratedTextTargetTrust::permits(descriptor.target, digest, inspector_);
}

bool SystemAXDirectTextMutationDriver::mutationContextHolds(const TextInsertionAnchorDescriptor& descriptor) {
  const auto current = TargetFingerprint::capture(backend_, inspector_);
  return current && descriptor.target.matchesGeneratedMutationContext(*current);
}

// As the fingerprint's capture does, an unanswered read is asked once more before the target counts as changed.
AccessibilityElementRef SystemAXDirectTextMutationDriver::focusedElement(
    const TextInsertionAnchorDescriptor& descriptor, bool requireOriginalSelection) {
  if (auto element = focusedElementOnce(descriptor, requireOriginalSelection)) return element;
  return focusedElementOnce(descriptor, requireOriginalSelection);
}

AccessibilityElementRef SystemAXDirectTextMutationDriver::focusedElementOnce(
    const TextInsertionAnchorDescriptor& descriptor, bool requireOriginalSelection) {
  const TargetFingerprint& target = descriptor.target;
  const auto frontmost = backend_.frontmostApplication();
  if (!frontmost || frontmost->pid != target.pid) return nullptr;
  if (target.bundleID && frontmost->bundleID != target.bundleID) return nullptr;
  AccessibilityElementRef element = backend_.focusedElement(target.pid);
  if (!element || !target.elementHash || element->identityHash() != *target.elementHash) return nullptr;
  if (backend_.role(*element) != target.role) return nullptr;
  if (requireOriginalSelection) {
    const auto range = selectedRange(*element);
    if (!range || range->location != descriptor.selectionLocation || range->length != descriptor.selectionLength) {
      return nullptr;
    }
  }
  return element;
}

std::optional<AccessibilityTextRange> SystemAXDirectTextMutationDriver::selectedRange(
    const AccessibilityElement& element) {
  const auto range = backend_.selectedTextRange(element);
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  return range;
}

std::optional<SystemAXDirectTextMutationDriver::FocusedMutationTarget>
SystemAXDirectTextMutationDriver::focusedMutationTarget(const TextInsertionAnchorDescriptor& descriptor) {
  if (auto target = focusedMutationTargetOnce(descriptor)) return target;
  return focusedMutationTargetOnce(descriptor);
}

std::optional<SystemAXDirectTextMutationDriver::FocusedMutationTarget>
SystemAXDirectTextMutationDriver::focusedMutationTargetOnce(const TextInsertionAnchorDescriptor& descriptor) {
  AccessibilityElementRef element = focusedElement(descriptor, true);
  if (!element) return std::nullopt;
  const auto range = selectedRange(*element);
  if (!range || range->location != descriptor.selectionLocation || range->length != descriptor.selectionLength) {
    return std::nullopt;
  }
  AXDirectTextMutationAnchor anchor{descriptor.target, element->identityHash(), range->location, range->length};
  if (!anchor.matches(descriptor)) return std::nullopt;
  return FocusedMutationTarget{std::move(element), std::move(anchor)};
}

std::optional<std::string> SystemAXDirectTextMutationDriver::futureSpan(std::int64_t location,
                                                                        std::int64_t maximumLength,
                                                                        const AccessibilityElement& element) {
  const auto count = backend_.characterCount(element);
  if (!count || *count < location) return std::nullopt;
  const std::int64_t length = std::min(maximumLength, *count - location);
  if (length <= 0) return std::string();
  return backend_.stringForRange(element, AccessibilityTextRange{location, length});
}

AXDirectTextPreflight SystemAXDirectTextMutationDriver::preflight(std::string_view text,
                                                                  const TextInsertionAnchorDescriptor& descriptor) {
  if (!generatedTextEligible(descriptor) || !mutationContextHolds(descriptor)) return AXDirectTextPreflight::unavailable;
  if (!directInsertionDescriptorValid(descriptor)) return AXDirectTextPreflight::targetChanged;
  const AccessibilityElementRef element = focusedElement(descriptor, true);
  if (!element) return AXDirectTextPreflight::targetChanged;
  if (!backend_.isSelectedTextSettable(*element)) return AXDirectTextPreflight::unavailable;
  const auto span = futureSpan(descriptor.selectionLocation, directInsertionUtf16Length(text), *element);
  // Text that already follows the caret would read back as verified without the write ever landing.
  if (!span || *span == text) return AXDirectTextPreflight::unavailable;
  return AXDirectTextPreflight::ready;
}

AXDirectTextMutationAttempt SystemAXDirectTextMutationDriver::replaceSelectedText(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  if (!generatedTextEligible(descriptor) || !mutationContextHolds(descriptor)) {
    return AXDirectTextMutationRefusal::unavailable;
  }
  if (!directInsertionDescriptorValid(descriptor)) return AXDirectTextMutationRefusal::targetChanged;
  auto target = focusedMutationTarget(descriptor);
  if (!target) return AXDirectTextMutationRefusal::targetChanged;
  if (!backend_.isSelectedTextSettable(*target->element)) return AXDirectTextMutationRefusal::unavailable;
  const bool reported = backend_.replaceSelectedText(*target->element, text);
  return AXDirectTextMutationAttempted{reported, std::move(target->anchor)};
}

std::optional<AXDirectTextMutationAttempt> SystemAXDirectTextMutationDriver::replaceSelectedText(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor, TextDeliveryTransactionContext& transaction,
    const std::function<bool()>& accessibilityTrusted, const std::function<bool()>& secureInputActive) {
  return transaction.withPreparedMutationLease(
      [&](const std::function<bool()>& prepare, const std::function<bool()>& commit) -> AXDirectTextMutationAttempt {
        using Refusal = AXDirectTextMutationRefusal;
        if (!generatedTextEligible(descriptor) || !mutationContextHolds(descriptor)) return Refusal::unavailable;
        if (!accessibilityTrusted()) return Refusal::accessibilityPermissionMissing;
        if (!directInsertionDescriptorValid(descriptor)) return Refusal::targetChanged;
        auto first = focusedMutationTarget(descriptor);
        if (!first) return Refusal::targetChanged;
        if (!backend_.isSelectedTextSettable(*first->element)) return Refusal::unavailable;
        if (secureInputActive()) return Refusal::secureInputActive;
        if (!prepare()) return Refusal::unavailable;
        // Everything is asked again right before the write: the first answers may be stale by now.
        if (!generatedTextEligible(descriptor) || !mutationContextHolds(descriptor) || !accessibilityTrusted()) {
          return Refusal::targetChanged;
        }
        if (secureInputActive()) return Refusal::secureInputActive;
        if (!backend_.isSelectedTextSettable(*first->element)) return Refusal::unavailable;
        const auto again = focusedMutationTarget(descriptor);
        if (!again || !(again->anchor == first->anchor) || !again->element->isSameElement(*first->element)) {
          return Refusal::targetChanged;
        }
        if (!commit()) return Refusal::unavailable;
        const bool reported = backend_.replaceSelectedText(*first->element, text);
        return AXDirectTextMutationAttempted{reported, std::move(first->anchor)};
      });
}

AXDirectTextReadback SystemAXDirectTextMutationDriver::readBack(std::string_view text,
                                                                const TextInsertionAnchorDescriptor& descriptor,
                                                                const AXDirectTextMutationAnchor& mutationAnchor) {
  const auto readbackContextHolds = [&] {
    const auto current = TargetFingerprint::capture(backend_, inspector_);
    return generatedTextEligible(descriptor) && current &&
           descriptor.target.matchesGeneratedReadbackContext(*current);
  };
  if (!readbackContextHolds()) return AXDirectTextReadback::unavailable;
  if (!directInsertionDescriptorValid(descriptor) || !mutationAnchor.matches(descriptor)) {
    return AXDirectTextReadback::targetChanged;
  }
  const auto deadline = clock_.uptime() + kReadbackDeadline;
  AccessibilityElementRef element = focusedElement(descriptor, false);
  if (!element) return AXDirectTextReadback::targetChanged;
  const std::int64_t length = directInsertionUtf16Length(text);
  const std::int64_t caretAfter = mutationAnchor.selectionLocation + length;
  while (true) {
    const auto written = backend_.stringForRange(*element, AccessibilityTextRange{mutationAnchor.selectionLocation, length});
    const auto range = selectedRange(*element);
    if (written && *written == text && range && range->location == caretAfter && range->length == 0) break;
    if (clock_.uptime() >= deadline) {
      return written ? AXDirectTextReadback::mismatch : AXDirectTextReadback::unavailable;
    }
    sleep_(kReadbackPollInterval);
    element = focusedElement(descriptor, false);
    if (!element) return AXDirectTextReadback::targetChanged;
  }
  return readbackContextHolds() ? AXDirectTextReadback::verified : AXDirectTextReadback::targetChanged;
}

}  // namespace roridud
