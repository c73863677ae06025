#include "delivery/TargetFingerprint.hpp"

#include <functional>
#include <iostream>
#include <string>

#include "base/Json.hpp"
#include "base/async/Clock.hpp"
#include "platform/AccessibilityBackend.hpp"
#include "platform/CodeIdentityInspector.hpp"

namespace roridud {

namespace {

std::int64_t fingerprintStringHash(const std::string& text) {
  return static_cast<std::int64_t>(std::hash<std::string>{}(text));
}

// Drift lines go to the system log only (standard error stands in for it), never to the process's log file.
void writeFingerprintSystemLogLine(std::string_view text) {
  std::string line = "Roridud: ";
  line += text;
  line += '\n';
  std::cerr << line << std::flush;
}

template <class T>
void putFingerprintMember(json::Value& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// The focused element with its role and selection, or nullopt when any of the three cannot be read.
struct FocusedTargetReads {
  AccessibilityElementRef element;
  std::optional<std::string> role;
  AccessibilityTextRange range;
};

std::optional<FocusedTargetReads> readFocusedTarget(AccessibilityBackend& backend, std::int32_t pid) {
  AccessibilityElementRef element = backend.focusedElement(pid);
  if (!element) return std::nullopt;
  auto role = backend.role(*element);
  if (!role || role->empty()) return std::nullopt;
  const auto range = backend.selectedTextRange(*element);
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  return FocusedTargetReads{std::move(element), std::move(role), *range};
}

}  // namespace

std::string_view rawValue(TargetContextObservationDrift drift) {
  switch (drift) {
    case TargetContextObservationDrift::windowChanged: return "window_identity_changed";
    case TargetContextObservationDrift::windowUnavailable: return "window_identity_unavailable";
    case TargetContextObservationDrift::documentChanged: return "document_identity_changed";
    case TargetContextObservationDrift::documentUnavailable: return "document_identity_unavailable";
  }
  return "";
}

std::optional<TargetFingerprint> TargetFingerprint::capture(AccessibilityBackend& backend,
                                                            const CodeIdentityInspector& inspector) {
  AccessibilityElementRef focused;
  return capture(backend, inspector, focused);
}

std::optional<TargetFingerprint> TargetFingerprint::capture(AccessibilityBackend& backend,
                                                            const CodeIdentityInspector& inspector,
                                                            AccessibilityElementRef& focused) {
  focused.reset();
  if (!backend.isTrusted()) return std::nullopt;
  const auto application = backend.frontmostApplication();
  if (!application) return std::nullopt;
  const std::int32_t pid = application->pid;
  const bool trustedApplication = inspector.isTrustedApplication(application->bundleID);
  std::optional<std::string> firstDigest;
  if (trustedApplication) firstDigest = inspector.identityDigest(pid);

  // An application starved of processor time misses a read's bound now and then; its focus did not move for
  // that, so an unanswered read is asked once more before the target counts as gone. A focus that really moved
  // to an element without text answers the same again.
  auto reads = readFocusedTarget(backend, pid);
  if (!reads) reads = readFocusedTarget(backend, pid);
  if (!reads) return std::nullopt;
  const AccessibilityElementRef& element = reads->element;
  const std::optional<std::string> role = std::move(reads->role);
  const AccessibilityTextRange range = reads->range;
  const AccessibilityElementRef window = backend.window(*element);
  const auto document = backend.document(*element);

  TargetFingerprint fingerprint;
  fingerprint.pid = pid;
  if (document) {
    if (window) fingerprint.windowIdentityHash = window->identityHash();
    fingerprint.documentIdentityHash = fingerprintStringHash(*document);
  } else if (window) {
    fingerprint.windowIdentityHash = window->identityHash();
    if (const auto windowDocument = backend.document(*window)) {
      fingerprint.documentIdentityHash = fingerprintStringHash(*windowDocument);
    } else if (trustedApplication) {
      // An untitled document of the trusted editor has no path; its window stands for it.
      fingerprint.documentIdentityHash = fingerprint.windowIdentityHash;
    }
  }
  std::optional<std::string> secondDigest;
  if (trustedApplication && *role == kTrustedRole) secondDigest = inspector.identityDigest(pid);
  if (firstDigest && secondDigest && *firstDigest == *secondDigest) fingerprint.codeIdentityDigest = firstDigest;

  fingerprint.bundleID = application->bundleID;
  fingerprint.role = role;
  fingerprint.elementHash = element->identityHash();
  fingerprint.selectionLocation = range.location;
  fingerprint.selectionLength = range.length;
  focused = element;
  return fingerprint;
}

TargetReading TargetReading::capture(AccessibilityBackend& backend, const CodeIdentityInspector& inspector,
                                     const Clock& clock) {
  const auto started = clock.uptime();
  TargetReading reading;
  reading.fingerprint = TargetFingerprint::capture(backend, inspector);
  // An application that answers says at once that it has no text target: a reading that found nothing only after
  // a read's whole bound was not answered (the library does not say which of its calls ran out).
  reading.unanswered = !reading.fingerprint && clock.uptime() - started >= AccessibilityBackend::kMessagingTimeout;
  return reading;
}

bool TargetFingerprint::matches(const std::optional<TargetFingerprint>& other) const {
  return matchesTarget(other, true);
}

bool TargetFingerprint::matchesElement(const std::optional<TargetFingerprint>& other) const {
  return matchesTarget(other, false);
}

bool TargetFingerprint::matchesTarget(const std::optional<TargetFingerprint>& other, bool compareSelection) const {
  logObservationDrift(other);
  if (!other || !role || !elementHash || pid != other->pid) return false;
  if (bundleID != other->bundleID) return false;
  if (!other->role || *other->role != *role) return false;
  if (!other->elementHash || *other->elementHash != *elementHash) return false;
  if (compareSelection) {
    if (selectionLocation && other->selectionLocation != selectionLocation) return false;
    if (selectionLength && other->selectionLength != selectionLength) return false;
  }
  if (codeIdentityDigest && other->codeIdentityDigest != codeIdentityDigest) return false;
  return true;
}

bool TargetFingerprint::sharesGeneratedContext(const TargetFingerprint& other) const {
  return windowIdentityHash && other.windowIdentityHash == windowIdentityHash && documentIdentityHash &&
         other.documentIdentityHash == documentIdentityHash && codeIdentityDigest &&
         other.codeIdentityDigest == codeIdentityDigest;
}

bool TargetFingerprint::matchesGeneratedMutationContext(const TargetFingerprint& other) const {
  return matches(other) && sharesGeneratedContext(other);
}

bool TargetFingerprint::matchesGeneratedReadbackContext(const TargetFingerprint& other) const {
  return matchesElement(other) && sharesGeneratedContext(other);
}

std::vector<TargetContextObservationDrift> TargetFingerprint::observationDrift(
    const std::optional<TargetFingerprint>& comparedTo) const {
  std::vector<TargetContextObservationDrift> drift;
  if (windowIdentityHash) {
    if (!comparedTo || !comparedTo->windowIdentityHash) {
      drift.push_back(TargetContextObservationDrift::windowUnavailable);
    } else if (*comparedTo->windowIdentityHash != *windowIdentityHash) {
      drift.push_back(TargetContextObservationDrift::windowChanged);
    }
  }
  if (documentIdentityHash) {
    if (!comparedTo || !comparedTo->documentIdentityHash) {
      drift.push_back(TargetContextObservationDrift::documentUnavailable);
    } else if (*comparedTo->documentIdentityHash != *documentIdentityHash) {
      drift.push_back(TargetContextObservationDrift::documentChanged);
    }
  }
  return drift;
}

void TargetFingerprint::logObservationDrift(const std::optional<TargetFingerprint>& comparedTo) const {
  for (const TargetContextObservationDrift drift : observationDrift(comparedTo)) {
    writeFingerprintSystemLogLine("text_target_observation category=" + std::string(rawValue(drift)));
  }
}

json::Value TargetFingerprint::toJson() const {
  json::Value object = json::Value::object();
  object["pid"] = pid;
  putFingerprintMember(object, "bundleID", bundleID);
  putFingerprintMember(object, "role", role);
  putFingerprintMember(object, "elementHash", elementHash);
  putFingerprintMember(object, "selectionLocation", selectionLocation);
  putFingerprintMember(object, "selectionLength", selectionLength);
  putFingerprintMember(object, "codeIdentityDigest", codeIdentityDigest);
  putFingerprintMember(object, "windowIdentityHash", windowIdentityHash);
  putFingerprintMember(object, "documentIdentityHash", documentIdentityHash);
  return object;
}

TargetFingerprint TargetFingerprint::fromJson(const json::Value& value) {
  TargetFingerprint fingerprint;
  fingerprint.pid = json::get<std::int32_t>(value, "pid");
  fingerprint.bundleID = json::getOptional<std::string>(value, "bundleID");
  fingerprint.role = json::getOptional<std::string>(value, "role");
  fingerprint.elementHash = json::getOptional<std::int64_t>(value, "elementHash");
  fingerprint.selectionLocation = json::getOptional<std::int64_t>(value, "selectionLocation");
  fingerprint.selectionLength = json::getOptional<std::int64_t>(value, "selectionLength");
  fingerprint.codeIdentityDigest = json::getOptional<std::string>(value, "codeIdentityDigest");
  fingerprint.windowIdentityHash = json::getOptional<std::int64_t>(value, "windowIdentityHash");
  fingerprint.documentIdentityHash = json::getOptional<std::int64_t>(value, "documentIdentityHash");
  return fingerprint;
}

std::string TargetFingerprint::canonicalJson() const {
  return json::write(toJson(), json::WriteOptions{.escapeSlashes = false});
}

}  // namespace roridud
