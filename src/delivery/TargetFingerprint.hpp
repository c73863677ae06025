#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonFwd.hpp"

namespace roridud {

class AccessibilityBackend;
class AccessibilityElement;
class Clock;
class CodeIdentityInspector;

enum class TargetContextObservationDrift { windowChanged, windowUnavailable, documentChanged, documentUnavailable };

[[nodiscard]] std::string_view rawValue(TargetContextObservationDrift drift);

// The identity of the focused text target at one moment: process, application, element, role, selection and,
// where known, window, document and proven code identity. Compared with a fresh capture before and after a
// mutation; a mismatch means the text must not be written there.
// Threading: an immutable value; capture may run on any thread.
struct TargetFingerprint {
  static constexpr std::string_view kTrustedRole = "AXTextArea";

  std::int32_t pid = 0;
  std::optional<std::string> bundleID;
  std::optional<std::string> role;
  std::optional<std::int64_t> elementHash;
  std::optional<std::int64_t> selectionLocation;
  std::optional<std::int64_t> selectionLength;
  std::optional<std::string> codeIdentityDigest;
  std::optional<std::int64_t> windowIdentityHash;
  std::optional<std::int64_t> documentIdentityHash;

  friend bool operator==(const TargetFingerprint&, const TargetFingerprint&) = default;

  // nullopt when this process is not trusted, there is no frontmost application, or the focused element, a
  // non-empty role or a valid selected range cannot be read.
  [[nodiscard]] static std::optional<TargetFingerprint> capture(AccessibilityBackend& backend,
                                                                const CodeIdentityInspector& inspector);
  // The same capture, handing out the focused element it was read from: a caller that goes on to use the
  // element asks for it once, with the reads it is compared by, instead of looking the focus up again.
  [[nodiscard]] static std::optional<TargetFingerprint> capture(AccessibilityBackend& backend,
                                                                const CodeIdentityInspector& inspector,
                                                                std::shared_ptr<const AccessibilityElement>& focused);

  // Same target and selection; logs window and document drift first.
  [[nodiscard]] bool matches(const std::optional<TargetFingerprint>& other) const;
  // Same target, selection not compared.
  [[nodiscard]] bool matchesElement(const std::optional<TargetFingerprint>& other) const;
  [[nodiscard]] bool matchesGeneratedMutationContext(const TargetFingerprint& other) const;
  [[nodiscard]] bool matchesGeneratedReadbackContext(const TargetFingerprint& other) const;
  [[nodiscard]] std::vector<TargetContextObservationDrift> observationDrift(
      const std::optional<TargetFingerprint>& comparedTo) const;

  [[nodiscard]] json::Value toJson() const;
  // Throws json errors when "pid" is missing or any key has the wrong type.
  [[nodiscard]] static TargetFingerprint fromJson(const json::Value& value);
  // Sorted keys, slashes unescaped: equal fingerprints give equal bytes, which other records hash.
  [[nodiscard]] std::string canonicalJson() const;

 private:
  bool matchesTarget(const std::optional<TargetFingerprint>& other, bool compareSelection) const;
  bool sharesGeneratedContext(const TargetFingerprint& other) const;
  void logObservationDrift(const std::optional<TargetFingerprint>& comparedTo) const;
};

// One reading of the focused target: its fingerprint, or none; and when none, whether that is because the
// application with the focus did not answer within the reads' bounds (stopped, or starved of processor time)
// rather than because it has no text target.
struct TargetReading {
  std::optional<TargetFingerprint> fingerprint;
  bool unanswered = false;

  [[nodiscard]] static TargetReading capture(AccessibilityBackend& backend, const CodeIdentityInspector& inspector,
                                             const Clock& clock);
};

}  // namespace roridud
