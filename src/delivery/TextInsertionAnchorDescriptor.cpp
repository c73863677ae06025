#include "delivery/TextInsertionAnchorDescriptor.hpp"

#include "delivery/CorrectionDigest.hpp"
#include "platform/AccessibilityBackend.hpp"

namespace roridud {

namespace {
std::string anchorWindowHashText(const AccessibilityElement& window) {
  return std::to_string(static_cast<std::uint64_t>(window.identityHash()));
}
}  // namespace

std::string TextInsertionAnchorDescriptor::makeSelectionDescriptor(std::int64_t location, std::int64_t length,
                                                                   std::int64_t elementHash) {
  return "location:" + std::to_string(location) + ";length:" + std::to_string(length) +
         ";element:" + std::to_string(elementHash);
}

AnchoredInsertionAnchor TextInsertionAnchorDescriptor::privacyAnchor() const {
  return privacyAnchor(CorrectionDigest::receiptKey());
}

AnchoredInsertionAnchor TextInsertionAnchorDescriptor::privacyAnchor(const crypto::SymmetricKey& key) const {
  const auto digest = [&](std::string_view kind, const std::string& value) {
    return CorrectionDigest::privateParts(key, {CorrectionDigest::kAnchorLabel, kind, value});
  };
  return AnchoredInsertionAnchor{
      .appFingerprint = digest("app", appIdentity),
      .windowFingerprint = digest("window", windowIdentity),
      .documentFingerprint = digest("document", documentIdentity),
      .selectionFingerprint = digest("selection", selectionDescriptor),
  };
}

std::optional<TextInsertionAnchorDescriptor> AXTextInsertionAnchorInspector::captureAnchor(
    const TargetFingerprint& target) const {
  // The element and its selection are the capture's own reads: looked up again right after it, they cost a
  // target a busy machine starves another round of questions before its text is written.
  AccessibilityElementRef element;
  const auto current = TargetFingerprint::capture(backend_, inspector_, element);
  if (!element || !target.matches(current)) return std::nullopt;
  const std::int64_t elementHash = element->identityHash();
  if (target.elementHash && *target.elementHash != elementHash) return std::nullopt;
  const AccessibilityTextRange range{current->selectionLocation.value_or(-1), current->selectionLength.value_or(-1)};
  if (range.location < 0 || range.length < 0) return std::nullopt;
  const AccessibilityElementRef window = backend_.window(*element);
  if (!window) return std::nullopt;

  TextInsertionAnchorDescriptor descriptor;
  descriptor.target = target;
  descriptor.appIdentity = target.bundleID ? *target.bundleID : "pid-" + std::to_string(target.pid);
  const auto title = backend_.title(*window);
  descriptor.windowIdentity = title ? *title : "window-" + anchorWindowHashText(*window);
  if (auto document = backend_.document(*element)) {
    descriptor.documentIdentity = std::move(*document);
  } else if (auto windowDocument = backend_.document(*window)) {
    descriptor.documentIdentity = std::move(*windowDocument);
  } else {
    descriptor.documentIdentity = "window-document-" + anchorWindowHashText(*window);
  }
  descriptor.selectionDescriptor =
      TextInsertionAnchorDescriptor::makeSelectionDescriptor(range.location, range.length,
                                                             target.elementHash.value_or(elementHash));
  descriptor.selectionLocation = range.location;
  descriptor.selectionLength = range.length;
  return descriptor;
}

}  // namespace roridud
