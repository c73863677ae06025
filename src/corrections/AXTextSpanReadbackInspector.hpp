#pragma once

#include <optional>
#include <string>

#include "delivery/TextInsertionAnchorDescriptor.hpp"

namespace roridud {

class AccessibilityBackend;
class AccessibilityElement;

// Reads back the whole value of the text field we inserted into, but only while the same application, element,
// role, window and document are in front, before and after the value is read. Every accessibility call is
// bounded by the backend's messaging timeout (400 ms), so one read-back is bounded too.
// Threading: stateless; the backend is safe from any thread. Meant for a worker, never the main thread.
class AXTextSpanReadbackInspector {
 public:
  static constexpr std::int64_t maximumValueCharacters = 200000;

  struct Readback {
    TextInsertionAnchorDescriptor descriptor;
    std::string value;
  };

  explicit AXTextSpanReadbackInspector(AccessibilityBackend& backend) : backend_(backend) {}

  // Nothing when the field cannot be read back safely now.
  [[nodiscard]] std::optional<Readback> readback(const TargetFingerprint& target) const;

 private:
  [[nodiscard]] std::optional<TextInsertionAnchorDescriptor> captureDescriptor(const AccessibilityElement& element,
                                                                              const TargetFingerprint& target) const;
  [[nodiscard]] bool frontmostApplicationMatches(const TargetFingerprint& target) const;
  [[nodiscard]] bool isTargetElement(const AccessibilityElement& element, const TargetFingerprint& target) const;

  AccessibilityBackend& backend_;
};

}  // namespace roridud
