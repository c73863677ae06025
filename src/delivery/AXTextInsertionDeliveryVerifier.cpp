#include "delivery/AXTextInsertionDeliveryVerifier.hpp"

#include <algorithm>
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"

namespace roridud {

AXTextInsertionDeliveryVerifier::AXTextInsertionDeliveryVerifier(AccessibilityBackend& backend,
                                                                 const CodeIdentityInspector& inspector, Clock& clock,
                                                                 std::function<void(std::chrono::nanoseconds)> sleep,
                                                                 std::chrono::nanoseconds timeout)
    : backend_(backend), inspector_(inspector), clock_(clock), sleep_(std::move(sleep)), timeout_(timeout) {}

AccessibilityElementRef AXTextInsertionDeliveryVerifier::focusedElementOf(const TargetFingerprint& target) {
  AccessibilityElementRef element = backend_.focusedElement(target.pid);
  if (!element || (target.elementHash && element->identityHash() != *target.elementHash)) return nullptr;
  return element;
}

std::optional<std::string> AXTextInsertionDeliveryVerifier::captureBaseline(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  if (descriptor.selectionLocation < 0 || text.empty()) return std::nullopt;
  const auto current = TargetFingerprint::capture(backend_, inspector_);
  if (!descriptor.target.matches(current)) return std::nullopt;
  const AccessibilityElementRef element = focusedElementOf(descriptor.target);
  if (!element) return std::nullopt;
  const auto length = static_cast<std::int64_t>(text::utf16Length(text));
  if (auto whole = backend_.stringForRange(*element, {descriptor.selectionLocation, length})) return whole;
  // Near the end of the text only what is there can be read.
  const auto count = backend_.characterCount(*element);
  if (!count || *count < descriptor.selectionLocation) return std::nullopt;
  const std::int64_t available = std::min(length, *count - descriptor.selectionLocation);
  if (available <= 0) return std::string();
  return backend_.stringForRange(*element, {descriptor.selectionLocation, available});
}

bool AXTextInsertionDeliveryVerifier::confirmsInsertion(std::string_view text,
                                                        const TextInsertionAnchorDescriptor& descriptor,
                                                        const std::string& baseline) {
  if (descriptor.selectionLocation < 0 || text.empty()) return false;
  if (!descriptor.target.matchesElement(TargetFingerprint::capture(backend_, inspector_))) return false;
  // The bound is the read-back's own: counted from before the capture, a loaded machine spent it on the capture's
  // round trips, and a paste that landed was read once, too early, and called unverified.
  const auto deadline = clock_.uptime() + timeout_;
  const auto length = static_cast<std::int64_t>(text::utf16Length(text));
  while (const AccessibilityElementRef element = focusedElementOf(descriptor.target)) {
    const auto read = backend_.stringForRange(*element, {descriptor.selectionLocation, length});
    if (read && *read == text && *read != baseline) return true;
    if (clock_.uptime() >= deadline) return false;
    sleep_(kPollInterval);
    if (!descriptor.target.matchesElement(TargetFingerprint::capture(backend_, inspector_))) return false;
  }
  return false;
}

std::optional<InsertedTextBounds> AXTextInsertionDeliveryVerifier::insertedBounds(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  if (descriptor.selectionLocation < 0 || text.empty()) return std::nullopt;
  const AccessibilityElementRef element = focusedElementOf(descriptor.target);
  if (!element) return std::nullopt;
  const auto count = backend_.characterCount(*element);
  const std::int64_t begin = descriptor.selectionLocation;
  const std::int64_t end = begin + static_cast<std::int64_t>(text::utf16Length(text));
  if (!count || *count < end) return std::nullopt;
  // The text must still stand where it was proven, or its neighbours would be someone else's.
  if (backend_.stringForRange(*element, {begin, end - begin}) != text) return std::nullopt;
  const std::int64_t beforeFrom = std::max<std::int64_t>(0, begin - InsertedTextBounds::kNeighbourUnits);
  const std::int64_t afterLength = std::min(InsertedTextBounds::kNeighbourUnits, *count - end);
  const auto before = begin > beforeFrom ? backend_.stringForRange(*element, {beforeFrom, begin - beforeFrom})
                                         : std::optional<std::string>(std::string());
  const auto after = afterLength > 0 ? backend_.stringForRange(*element, {end, afterLength})
                                     : std::optional<std::string>(std::string());
  if (!before || !after || before->empty() != (begin == 0) || after->empty() != (afterLength == 0)) {
    return std::nullopt;
  }
  return InsertedTextBounds::of(*before, *after, begin, *count - end);
}

}  // namespace roridud
