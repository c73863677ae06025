#include "corrections/AXTextSpanReadbackInspector.hpp"

#include "base/Text.hpp"
#include "platform/AccessibilityBackend.hpp"

namespace roridud {

namespace {

// What must not change between the two captures of one read-back.
struct ReadbackElementIdentity {
  std::int32_t pid = 0;
  std::int64_t elementHash = 0;
  std::string appIdentity;
  std::string windowIdentity;
  std::string documentIdentity;
  friend bool operator==(const ReadbackElementIdentity&, const ReadbackElementIdentity&) = default;
};

ReadbackElementIdentity identityOf(const TextInsertionAnchorDescriptor& descriptor, std::int64_t elementHash) {
  return {descriptor.target.pid, elementHash, descriptor.appIdentity, descriptor.windowIdentity,
          descriptor.documentIdentity};
}

std::string windowHashText(const AccessibilityElement& window) {
  return std::to_string(static_cast<std::uint64_t>(window.identityHash()));
}

}  // namespace

bool AXTextSpanReadbackInspector::frontmostApplicationMatches(const TargetFingerprint& target) const {
  const std::optional<AccessibilityApplication> front = backend_.frontmostApplication();
  if (!front || front->pid != target.pid) return false;
  return !target.bundleID || front->bundleID == target.bundleID;
}

bool AXTextSpanReadbackInspector::isTargetElement(const AccessibilityElement& element,
                                                  const TargetFingerprint& target) const {
  if (element.identityHash() != target.elementHash) return false;
  return !target.role || backend_.role(element) == target.role;
}

std::optional<TextInsertionAnchorDescriptor> AXTextSpanReadbackInspector::captureDescriptor(
    const AccessibilityElement& element, const TargetFingerprint& target) const {
  const std::optional<AccessibilityTextRange> range = backend_.selectedTextRange(element);
  if (!range) return std::nullopt;
  const AccessibilityElementRef window = backend_.window(element);
  if (!window) return std::nullopt;
  TextInsertionAnchorDescriptor descriptor;
  descriptor.target = target;
  descriptor.appIdentity = target.bundleID ? *target.bundleID : "pid-" + std::to_string(target.pid);
  const std::optional<std::string> title = backend_.title(*window);
  descriptor.windowIdentity = title ? *title : "window-" + windowHashText(*window);
  if (auto document = backend_.document(element)) {
    descriptor.documentIdentity = std::move(*document);
  } else if (auto windowDocument = backend_.document(*window)) {
    descriptor.documentIdentity = std::move(*windowDocument);
  } else {
    descriptor.documentIdentity = "window-document-" + windowHashText(*window);
  }
  descriptor.selectionDescriptor =
      TextInsertionAnchorDescriptor::makeSelectionDescriptor(range->location, range->length, element.identityHash());
  descriptor.selectionLocation = range->location;
  descriptor.selectionLength = range->length;
  return descriptor;
}

std::optional<AXTextSpanReadbackInspector::Readback> AXTextSpanReadbackInspector::readback(
    const TargetFingerprint& target) const {
  if (!target.elementHash || !frontmostApplicationMatches(target)) return std::nullopt;
  const AccessibilityElementRef element = backend_.focusedElement(target.pid);
  if (!element || !isTargetElement(*element, target)) return std::nullopt;
  std::optional<TextInsertionAnchorDescriptor> first = captureDescriptor(*element, target);
  if (!first) return std::nullopt;
  const ReadbackElementIdentity before = identityOf(*first, element->identityHash());

  const std::optional<std::int64_t> length = backend_.characterCount(*element);
  if (!length || *length <= 0) return std::nullopt;
  std::optional<std::string> value = backend_.stringForRange(*element, AccessibilityTextRange{0, *length});
  if (!value || value->empty()) return std::nullopt;
  // A character takes at least one UTF-16 unit: only a longer value needs counting.
  if (*length > maximumValueCharacters &&
      static_cast<std::int64_t>(text::graphemeCount(*value)) > maximumValueCharacters) {
    return std::nullopt;
  }
  if (!frontmostApplicationMatches(target)) return std::nullopt;

  // The same element must still have the focus, in the same window and document: else the value read may be
  // another field's.
  const AccessibilityElementRef again = backend_.focusedElement(target.pid);
  if (!again || !again->isSameElement(*element) || !isTargetElement(*again, target)) return std::nullopt;
  const std::optional<TextInsertionAnchorDescriptor> second = captureDescriptor(*again, target);
  if (!second || !(identityOf(*second, again->identityHash()) == before)) return std::nullopt;
  return Readback{std::move(*first), std::move(*value)};
}

}  // namespace roridud
