#include "delivery/SystemAXDirectTextMutationDriver.hpp"

#include <algorithm>
#include <utility>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "delivery/CorrectionDigest.hpp"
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

// A text as the log may show it: its length in UTF-16 units and the start of its private digest (keyed per
// process: equal texts in one log compare alike, and nothing of the text can be recovered).
std::string redactedText(std::string_view text) {
  const std::string digest = CorrectionDigest::privateParts({"readback", text});
  return std::to_string(directInsertionUtf16Length(text)) + " units #" + digest.substr(digest.size() - 8);
}

// Which parts of a reading differ from the target it was compared with (names only), and whether each of them
// only went unread: a window, document or code identity that could not be read in time is a starved editor,
// one read as another is a changed target.
struct DifferingParts {
  std::string names;
  bool onlyUnread = true;
};

DifferingParts differingParts(const TargetFingerprint& expected, const TargetFingerprint& read, bool compareSelection) {
  DifferingParts parts;
  const auto note = [&](bool differs, const char* name, bool unread = false) {
    if (!differs) return;
    if (!parts.names.empty()) parts.names += ",";
    parts.names += name;
    parts.onlyUnread = parts.onlyUnread && unread;
  };
  note(read.pid != expected.pid, "pid");
  note(read.bundleID != expected.bundleID, "application");
  note(read.role != expected.role, "role");
  note(read.elementHash != expected.elementHash, "element");
  note(compareSelection && (read.selectionLocation != expected.selectionLocation ||
                            read.selectionLength != expected.selectionLength),
       "selection");
  note(read.codeIdentityDigest != expected.codeIdentityDigest,
       read.codeIdentityDigest ? "code_identity" : "code_identity_unproven", !read.codeIdentityDigest);
  note(read.windowIdentityHash != expected.windowIdentityHash, read.windowIdentityHash ? "window" : "window_unread",
       !read.windowIdentityHash);
  note(read.documentIdentityHash != expected.documentIdentityHash,
       read.documentIdentityHash ? "document" : "document_unread", !read.documentIdentityHash);
  if (parts.names.empty()) parts.names = "none";
  return parts;
}

}  // namespace

SystemAXDirectTextMutationDriver::SystemAXDirectTextMutationDriver(
    AccessibilityBackend& backend, const CodeIdentityInspector& inspector, Clock& clock,
    std::function<void(std::chrono::nanoseconds)> sleep)
    : backend_(backend), inspector_(inspector), clock_(clock), sleep_(std::move(sleep)) {}

std::optional<SystemAXDirectTextMutationDriver::FocusedReading> SystemAXDirectTextMutationDriver::readTarget() {
  FocusedReading reading;
  auto current = TargetFingerprint::capture(backend_, inspector_, reading.element);
  if (!current || !reading.element) return std::nullopt;
  reading.fingerprint = std::move(*current);
  return reading;
}

bool SystemAXDirectTextMutationDriver::generatedTextEligible(const TextInsertionAnchorDescriptor& descriptor,
                                                             const FocusedReading& reading) const {
  // The reading's digest is computed fresh, twice around its reads of the focus, and present only when the two
  // agree: a process that replaced the original under its pid is never trusted.
  return GeneratedTextTargetTrust::permits(descriptor.target, reading.fingerprint.codeIdentityDigest, inspector_);
}

bool SystemAXDirectTextMutationDriver::couldBeEligible(const TextInsertionAnchorDescriptor& descriptor) const {
  // Everything but the fresh digest is the descriptor's own: a target that is no trusted editor's text area (a
  // browser, any other application) is refused without a question to it.
  return GeneratedTextTargetTrust::permits(descriptor.target, descriptor.target.codeIdentityDigest, inspector_);
}

std::optional<SystemAXDirectTextMutationDriver::FocusedReading> SystemAXDirectTextMutationDriver::eligibleReading(
    const TextInsertionAnchorDescriptor& descriptor, ContextMatch matches, ReadingRefusal* refusal) {
  const auto refuse = [&](std::string why, bool unanswered) -> std::optional<FocusedReading> {
    if (refusal != nullptr) *refusal = ReadingRefusal{std::move(why), unanswered};
    return std::nullopt;
  };
  if (!couldBeEligible(descriptor)) return refuse("target not eligible", false);
  auto reading = readTarget();
  if (!reading) return refuse("no reading of the focus", true);
  if (!generatedTextEligible(descriptor, *reading) || !(descriptor.target.*matches)(reading->fingerprint)) {
    const auto parts = differingParts(descriptor.target, reading->fingerprint,
                                      matches == &TargetFingerprint::matchesGeneratedMutationContext);
    return refuse("reading differs: " + parts.names, parts.onlyUnread);
  }
  return reading;
}

std::optional<SystemAXDirectTextMutationDriver::FocusedReading> SystemAXDirectTextMutationDriver::mutationContext(
    const TextInsertionAnchorDescriptor& descriptor) {
  return eligibleReading(descriptor, &TargetFingerprint::matchesGeneratedMutationContext);
}

std::variant<AXDirectTextTargetReading, AXDirectTextMutationRefusal> SystemAXDirectTextMutationDriver::anchoredTarget(
    const TextInsertionAnchorDescriptor& descriptor, const std::function<bool()>* trusted) {
  using Refusal = AXDirectTextMutationRefusal;
  const auto context = mutationContext(descriptor);
  if (!context) return Refusal::unavailable;
  if (trusted != nullptr && !(*trusted)()) return Refusal::accessibilityPermissionMissing;
  if (!directInsertionDescriptorValid(descriptor)) return Refusal::targetChanged;
  auto target = anchoredAt(descriptor, *context);
  if (!target) return Refusal::targetChanged;
  if (!backend_.isSelectedTextSettable(*target->element)) return Refusal::unavailable;
  return std::move(*target);
}

std::optional<AXDirectTextTargetReading> SystemAXDirectTextMutationDriver::anchoredAt(
    const TextInsertionAnchorDescriptor& descriptor, const FocusedReading& reading) {
  const TargetFingerprint& read = reading.fingerprint;
  if (read.selectionLocation != descriptor.selectionLocation || read.selectionLength != descriptor.selectionLength) {
    return std::nullopt;
  }
  AXDirectTextMutationAnchor anchor{descriptor.target, reading.element->identityHash(), descriptor.selectionLocation,
                                    descriptor.selectionLength};
  if (!anchor.matches(descriptor)) return std::nullopt;
  return AXDirectTextTargetReading{reading.element, std::move(anchor)};
}

SystemAXDirectTextMutationDriver::FocusLookup SystemAXDirectTextMutationDriver::focusedElement(
    const TextInsertionAnchorDescriptor& descriptor) {
  const TargetFingerprint& target = descriptor.target;
  const FocusLookup unanswered;
  const FocusLookup moved{nullptr, true};
  const auto frontmost = backend_.frontmostApplication();
  if (!frontmost) return unanswered;
  if (frontmost->pid != target.pid || (target.bundleID && frontmost->bundleID != target.bundleID)) return moved;
  AccessibilityElementRef element = backend_.focusedElement(target.pid);
  if (!element) return unanswered;
  if (!target.elementHash || element->identityHash() != *target.elementHash) return moved;
  const auto role = backend_.role(*element);
  if (!role) return unanswered;
  if (role != target.role) return moved;
  return FocusLookup{std::move(element), false};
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
                                                                  const TextInsertionAnchorDescriptor& descriptor,
                                                                  std::optional<AXDirectTextTargetReading>* reading) {
  auto found = anchoredTarget(descriptor, nullptr);
  if (const auto* refusal = std::get_if<AXDirectTextMutationRefusal>(&found)) {
    return *refusal == AXDirectTextMutationRefusal::targetChanged ? AXDirectTextPreflight::targetChanged
                                                                  : AXDirectTextPreflight::unavailable;
  }
  auto& target = std::get<AXDirectTextTargetReading>(found);
  const auto span = futureSpan(descriptor.selectionLocation, directInsertionUtf16Length(text), *target.element);
  // Text that already follows the caret would read back as verified without the write ever landing.
  if (!span || *span == text) return AXDirectTextPreflight::unavailable;
  if (reading != nullptr) *reading = std::move(target);
  return AXDirectTextPreflight::ready;
}

AXDirectTextMutationAttempt SystemAXDirectTextMutationDriver::replaceSelectedText(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
  auto found = anchoredTarget(descriptor, nullptr);
  if (const auto* refusal = std::get_if<AXDirectTextMutationRefusal>(&found)) return *refusal;
  auto& target = std::get<AXDirectTextTargetReading>(found);
  const bool reported = backend_.replaceSelectedText(*target.element, text);
  return AXDirectTextMutationAttempted{reported, std::move(target.anchor), target.element};
}

std::optional<AXDirectTextMutationAttempt> SystemAXDirectTextMutationDriver::replaceSelectedText(
    std::string_view text, const TextInsertionAnchorDescriptor& descriptor, TextDeliveryTransactionContext& transaction,
    const std::function<bool()>& accessibilityTrusted, const std::function<bool()>& secureInputActive,
    const AXDirectTextTargetReading* preflighted) {
  return transaction.withPreparedMutationLease(
      [&](const std::function<bool()>& prepare, const std::function<bool()>& commit) -> AXDirectTextMutationAttempt {
        using Refusal = AXDirectTextMutationRefusal;
        std::optional<AXDirectTextTargetReading> first;
        if (preflighted != nullptr) {
          // The preflight's reading answered these steps a moment ago, with nothing but the probes since.
          if (!accessibilityTrusted()) return Refusal::accessibilityPermissionMissing;
          first = *preflighted;
        } else {
          auto found = anchoredTarget(descriptor, &accessibilityTrusted);
          if (const auto* refusal = std::get_if<Refusal>(&found)) return *refusal;
          first = std::move(std::get<AXDirectTextTargetReading>(found));
        }
        if (secureInputActive()) return Refusal::secureInputActive;
        if (!prepare()) return Refusal::unavailable;
        // Everything is asked again right before the write, in a reading of its own: the first answers may be
        // stale by now, and the lease's prepare has just asked whether the delivery may go on.
        const auto context = mutationContext(descriptor);
        if (!context || !accessibilityTrusted()) return Refusal::targetChanged;
        if (secureInputActive()) return Refusal::secureInputActive;
        if (!backend_.isSelectedTextSettable(*first->element)) return Refusal::unavailable;
        const auto again = anchoredAt(descriptor, *context);
        if (!again || !(again->anchor == first->anchor) || !again->element->isSameElement(*first->element)) {
          return Refusal::targetChanged;
        }
        if (!commit()) return Refusal::unavailable;
        const bool reported = backend_.replaceSelectedText(*first->element, text);
        return AXDirectTextMutationAttempted{reported, std::move(first->anchor), again->element};
      });
}

AXDirectTextReadbackReport SystemAXDirectTextMutationDriver::readBack(std::string_view text,
                                                                      const TextInsertionAnchorDescriptor& descriptor,
                                                                      const AXDirectTextMutationAnchor& mutationAnchor,
                                                                      const AccessibilityElementRef& writtenTo,
                                                                      std::optional<std::chrono::nanoseconds> until) {
  const auto started = clock_.uptime();
  const auto deadline = until.value_or(started + kReadbackDeadline);
  const auto report = [&](AXDirectTextReadback verdict, std::string check) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.uptime() - started);
    return AXDirectTextReadbackReport{verdict, check + " after " + std::to_string(elapsed.count()) + " ms"};
  };
  ReadingRefusal refusal;
  const auto readbackContext = [&] {
    return eligibleReading(descriptor, &TargetFingerprint::matchesGeneratedReadbackContext, &refusal);
  };
  // The element is the one written to, as the check right before the write found it, or the one a fresh
  // reading of the context was read from: its process, identity and role are those compared.
  AccessibilityElementRef element = writtenTo;
  if (!element) {
    auto context = readbackContext();
    if (!context) return report(AXDirectTextReadback::unavailable, "context before the read-back: " + refusal.why);
    element = std::move(context->element);
  }
  if (!directInsertionDescriptorValid(descriptor) || !mutationAnchor.matches(descriptor)) {
    return report(AXDirectTextReadback::targetChanged, "anchor not the descriptor's");
  }
  const std::int64_t length = directInsertionUtf16Length(text);
  const std::int64_t caretAfter = mutationAnchor.selectionLocation + length;
  int reads = 0;
  bool caretPlaced = false;
  while (true) {
    ++reads;
    const auto written = backend_.stringForRange(*element, AccessibilityTextRange{mutationAnchor.selectionLocation, length});
    std::optional<AccessibilityTextRange> caret;
    bool contextUnanswered = false;
    if (written && *written == text) {
      // The text stands: the reading that proves the target unchanged holds the caret too, so the caret costs
      // no round trips of its own on a starved editor.
      if (auto context = readbackContext()) {
        caret = AccessibilityTextRange{context->fingerprint.selectionLocation.value_or(-1),
                                       context->fingerprint.selectionLength.value_or(-1)};
        if (caret->location == caretAfter && caret->length == 0) break;
        // The editor's insert left the caret elsewhere (the write does not place it): placed once here, then
        // read again like the text.
        if (!caretPlaced) {
          caretPlaced = true;
          (void)backend_.setSelectedTextRange(*context->element, AccessibilityTextRange{caretAfter, 0});
        }
      } else if (!refusal.unanswered) {
        return report(AXDirectTextReadback::targetChanged, "context after the read-back: " + refusal.why);
      } else {
        contextUnanswered = true;
      }
    }
    if (clock_.uptime() >= deadline) {
      if (contextUnanswered) {
        return report(AXDirectTextReadback::unavailable, "context after the read-back unanswered: " + refusal.why);
      }
      // Read for the log alone, once, when the text did not stand.
      if (!caret) caret = backend_.selectedTextRange(*element);
      const std::string caretRead =
          caret ? std::to_string(caret->location) + "+" + std::to_string(caret->length) : std::string("unread");
      return report(written ? AXDirectTextReadback::mismatch : AXDirectTextReadback::unavailable,
                    "text at " + std::to_string(mutationAnchor.selectionLocation) + " read " +
                        (written ? redactedText(*written) : std::string("unread")) + ", expected " +
                        redactedText(text) + "; caret " + caretRead + ", expected " + std::to_string(caretAfter) +
                        "+0; " + std::to_string(reads) + " reads");
    }
    sleep_(kReadbackPollInterval);
    // A focus that moved ends the read-back; one the editor did not answer for leaves the element written to
    // read again (the reading at the end proves the focus on it).
    auto focus = focusedElement(descriptor);
    if (focus.moved) {
      return report(AXDirectTextReadback::targetChanged, "focus moved after " + std::to_string(reads) + " reads");
    }
    if (focus.element) element = std::move(focus.element);
  }
  return {AXDirectTextReadback::verified, {}};
}

}  // namespace roridud
