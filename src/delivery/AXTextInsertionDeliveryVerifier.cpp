/*
 * Proves that pasted text reached its field by reading one range of the focused element, from the
 * anchor and as long as the text, before and after the paste. The baseline has to be captured
 * first, because the later checks pass only when the range equals the text and differs from it.
 * Both checks share one reading step: one asks once, the other polls until a timeout. A separate
 * step reads what stands on either side of the inserted text. Positions and lengths are UTF-16
 * units.
 */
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
  // Without an element hash in the target, whatever element the process has focused is accepted;
  // with one, a different element gives null.
  if (!element || (target.elementHash && element->identityHash() != *target.elementHash)) return nullptr;
  return element;
}

std::optional<std::string> AXTextInsertionDeliveryVerifier::captureBaseline(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  if (descriptor.selectionLocation < 0 || text.empty()) return std::nullopt;
  AccessibilityElementRef element;
  const auto current = TargetFingerprint::capture(backend_, inspector_, element);
  if (!element || !descriptor.target.matches(current)) return std::nullopt;
  const auto length = static_cast<std::int64_t>(text::utf16Length(text));
  if (auto whole = backend_.stringForRange(*element, {descriptor.selectionLocation, length})) return whole;
  // Near the end of the text only what is there can be read.
  const auto count = backend_.characterCount(*element);
  if (!count || *count < descriptor.selectionLocation) return std::nullopt;
  // With the anchor at 10, a text of 5 units and 12 units in the field, min(5, 2) leaves 2 units
  // to read.
  const std::int64_t available = std::min(length, *count - descriptor.selectionLocation);
  // At the very end the baseline is an empty string, not nullopt: the field was read and nothing
  // stood there, so a text shown later differs from it.
  if (available <= 0) return std::string();
  return backend_.stringForRange(*element, {descriptor.selectionLocation, available});
}

AXTextInsertionDeliveryVerifier::Reading AXTextInsertionDeliveryVerifier::readInsertion(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor, const std::string& baseline) {
  AccessibilityElementRef element;
  const auto current = TargetFingerprint::capture(backend_, inspector_, element);
  // A lost target is kept apart from text that is not there yet, so that polling stops at once
  // instead of waiting out the timeout.
  if (!element || !descriptor.target.matchesElement(current)) return Reading::targetLost;
  const auto length = static_cast<std::int64_t>(text::utf16Length(text));
  const auto read = backend_.stringForRange(*element, {descriptor.selectionLocation, length});
  return read && *read == text && *read != baseline ? Reading::shown : Reading::notYet;
}

bool AXTextInsertionDeliveryVerifier::showsInsertion(std::string_view text,
                                                     const TextInsertionAnchorDescriptor& descriptor,
                                                     const std::string& baseline) {
  if (descriptor.selectionLocation < 0 || text.empty()) return false;
  return readInsertion(text, descriptor, baseline) == Reading::shown;
}

bool AXTextInsertionDeliveryVerifier::confirmsInsertion(std::string_view text,
                                                        const TextInsertionAnchorDescriptor& descriptor,
                                                        const std::string& baseline) {
  if (descriptor.selectionLocation < 0 || text.empty()) return false;
  Reading reading = readInsertion(text, descriptor, baseline);
  // The bound is the read-back's own: counted from before the first reading, a loaded machine spent it on the
  // capture's round trips, and a paste that landed was read once, too early, and called unverified.
  const auto deadline = clock_.uptime() + timeout_;
  // With the default 350 ms and sleeps of 20 ms, at most 18 more readings follow the first. The
  // deadline is tested before the sleep, so the last reading may begin slightly after it.
  while (reading == Reading::notYet && clock_.uptime() < deadline) {
    sleep_(kPollInterval);
    reading = readInsertion(text, descriptor, baseline);
  }
  return reading == Reading::shown;
}

std::optional<InsertedTextBounds> AXTextInsertionDeliveryVerifier::insertedBounds(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  if (descriptor.selectionLocation < 0 || text.empty()) return std::nullopt;
  const AccessibilityElementRef element = focusedElementOf(descriptor.target);
  if (!element) return std::nullopt;
  const auto count = backend_.characterCount(*element);
  const std::int64_t begin = descriptor.selectionLocation;
  const std::int64_t end = begin + static_cast<std::int64_t>(text::utf16Length(text));
  // A smaller count means the text cannot stand there in full: 5 units from 10 need a count of at
  // least 15.
  if (!count || *count < end) return std::nullopt;
  // The text must still stand where it was proven, or its neighbours would be someone else's.
  if (backend_.stringForRange(*element, {begin, end - begin}) != text) return std::nullopt;
  // Both neighbour windows are cut at the field's edges, so neither asks for a range outside the
  // text.
  const std::int64_t beforeFrom = std::max<std::int64_t>(0, begin - InsertedTextBounds::kNeighbourUnits);
  const std::int64_t afterLength = std::min(InsertedTextBounds::kNeighbourUnits, *count - end);
  const auto before = begin > beforeFrom ? backend_.stringForRange(*element, {beforeFrom, begin - beforeFrom})
                                         : std::optional<std::string>(std::string());
  const auto after = afterLength > 0 ? backend_.stringForRange(*element, {end, afterLength})
                                     : std::optional<std::string>(std::string());
  // A side may be empty only at the edge of the field; an empty answer elsewhere contradicts the
  // count, so no bounds are given.
  if (!before || !after || before->empty() != (begin == 0) || after->empty() != (afterLength == 0)) {
    return std::nullopt;
  }
  // For a text from 10 to 15 in a field of 20, the distances passed are 10 before and 5 after.
  return InsertedTextBounds::of(*before, *after, begin, *count - end);
}

}  // namespace roridud
