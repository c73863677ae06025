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

std::optional<SystemAXDirectTextMutationDriver::FocusedReading> SystemAXDirectTextMutationDriver::mutationContext(
    const TextInsertionAnchorDescriptor& descriptor) {
  FocusedReading reading;
  auto current = TargetFingerprint::capture(backend_, inspector_, reading.element);
  if (!current || !reading.element || !descriptor.target.matchesGeneratedMutationContext(*current)) return std::nullopt;
  reading.fingerprint = std::move(*current);
  return reading;
}

std::optional<SystemAXDirectTextMutationDriver::FocusedMutationTarget> SystemAXDirectTextMutationDriver::anchoredAt(
    const TextInsertionAnchorDescriptor& descriptor, const FocusedReading& reading) {
  const TargetFingerprint& read = reading.fingerprint;
  if (read.selectionLocation != descriptor.selectionLocation || read.selectionLength != descriptor.selectionLength) {
    return std::nullopt;
  }
  AXDirectTextMutationAnchor anchor{descriptor.target, reading.element->identityHash(), descriptor.selectionLocation,
                                    descriptor.selectionLength};
  if (!anchor.matches(descriptor)) return std::nullopt;
  return FocusedMutationTarget{reading.element, std::move(anchor)};
}

// As the fingerprint's capture does, an unanswered read is asked once more before the target counts as changed.
AccessibilityElementRef SystemAXDirectTextMutationDriver::focusedElement(const TextInsertionAnchorDescriptor& descriptor) {
  if (auto element = focusedElementOnce(descriptor)) return element;
  return focusedElementOnce(descriptor);
}

AccessibilityElementRef SystemAXDirectTextMutationDriver::focusedElementOnce(
    const TextInsertionAnchorDescriptor& descriptor) {
  const TargetFingerprint& target = descriptor.target;
  const auto frontmost = backend_.frontmostApplication();
  if (!frontmost || frontmost->pid != target.pid) return nullptr;
  if (target.bundleID && frontmost->bundleID != target.bundleID) return nullptr;
  AccessibilityElementRef element = backend_.focusedElement(target.pid);
  if (!element || !target.elementHash || element->identityHash() != *target.elementHash) return nullptr;
  if (backend_.role(*element) != target.role) return nullptr;
  return element;
}

std::optional<AccessibilityTextRange> SystemAXDirectTextMutationDriver::selectedRange(
    const AccessibilityElement& element) {
  const auto range = backend_.selectedTextRange(element);
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  return range;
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
  if (!generatedTextEligible(descriptor)) return AXDirectTextPreflight::unavailable;
  const auto context = mutationContext(descriptor);
  if (!context) return AXDirectTextPreflight::unavailable;
  if (!directInsertionDescriptorValid(descriptor)) return AXDirectTextPreflight::targetChanged;
  const auto target = anchoredAt(descriptor, *context);
  if (!target) return AXDirectTextPreflight::targetChanged;
  if (!backend_.isSelectedTextSettable(*target->element)) return AXDirectTextPreflight::unavailable;
  const auto span = futureSpan(descriptor.selectionLocation, directInsertionUtf16Length(text), *target->element);
  // Text that already follows the caret would read back as verified without the write ever landing.
  if (!span || *span == text) return AXDirectTextPreflight::unavailable;
  return AXDirectTextPreflight::ready;
}

AXDirectTextMutationAttempt SystemAXDirectTextMutationDriver::replaceSelectedText(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  if (!generatedTextEligible(descriptor)) return AXDirectTextMutationRefusal::unavailable;
  const auto context = mutationContext(descriptor);
  if (!context) return AXDirectTextMutationRefusal::unavailable;
  if (!directInsertionDescriptorValid(descriptor)) return AXDirectTextMutationRefusal::targetChanged;
  auto target = anchoredAt(descriptor, *context);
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
        if (!generatedTextEligible(descriptor)) return Refusal::unavailable;
        const auto context = mutationContext(descriptor);
        if (!context) return Refusal::unavailable;
        if (!accessibilityTrusted()) return Refusal::accessibilityPermissionMissing;
        if (!directInsertionDescriptorValid(descriptor)) return Refusal::targetChanged;
        auto first = anchoredAt(descriptor, *context);
        if (!first) return Refusal::targetChanged;
        if (!backend_.isSelectedTextSettable(*first->element)) return Refusal::unavailable;
        if (secureInputActive()) return Refusal::secureInputActive;
        if (!prepare()) return Refusal::unavailable;
        // Everything is asked again right before the write: the first answers may be stale by now.
        if (!generatedTextEligible(descriptor)) return Refusal::targetChanged;
        const auto contextAgain = mutationContext(descriptor);
        if (!contextAgain || !accessibilityTrusted()) return Refusal::targetChanged;
        if (secureInputActive()) return Refusal::secureInputActive;
        if (!backend_.isSelectedTextSettable(*first->element)) return Refusal::unavailable;
        const auto again = anchoredAt(descriptor, *contextAgain);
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
  // The element is the one the context was read from: its process, identity and role are those compared.
  AccessibilityElementRef element;
  const auto readbackContextHolds = [&] {
    const auto current = TargetFingerprint::capture(backend_, inspector_, element);
    return generatedTextEligible(descriptor) && current && element &&
           descriptor.target.matchesGeneratedReadbackContext(*current);
  };
  if (!readbackContextHolds()) return AXDirectTextReadback::unavailable;
  if (!directInsertionDescriptorValid(descriptor) || !mutationAnchor.matches(descriptor)) {
    return AXDirectTextReadback::targetChanged;
  }
  const auto deadline = clock_.uptime() + kReadbackDeadline;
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
    element = focusedElement(descriptor);
    if (!element) return AXDirectTextReadback::targetChanged;
  }
  return readbackContextHolds() ? AXDirectTextReadback::verified : AXDirectTextReadback::targetChanged;
}

}  // namespace roridud
