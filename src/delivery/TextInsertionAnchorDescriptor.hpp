#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/SymmetricKey.hpp"
#include "delivery/AnchoredInsertionReceipt.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextInsertionAnchorInspecting.hpp"

namespace roridud {

class AccessibilityBackend;
class CodeIdentityInspector;

// Exactly where a text is about to be inserted: which document of which window of which application, and
// which selection of which element. Only its digest form (privacyAnchor) outlives the delivery.
// Threading: an immutable value.
struct TextInsertionAnchorDescriptor {
  TargetFingerprint target;
  std::string appIdentity;
  std::string windowIdentity;
  std::string documentIdentity;
  std::string selectionDescriptor;
  std::int64_t selectionLocation = 0;
  std::int64_t selectionLength = 0;

  friend bool operator==(const TextInsertionAnchorDescriptor&, const TextInsertionAnchorDescriptor&) = default;

  // "location:" L ";length:" N ";element:" H.
  [[nodiscard]] static std::string makeSelectionDescriptor(std::int64_t location, std::int64_t length,
                                                           std::int64_t elementHash);

  // Under the process's receipt key; the overload takes a key so that tests can pin the bytes.
  [[nodiscard]] AnchoredInsertionAnchor privacyAnchor() const;
  [[nodiscard]] AnchoredInsertionAnchor privacyAnchor(const crypto::SymmetricKey& key) const;
};

// Captures an anchor through the accessibility backend; fails closed on any missing or mistyped attribute,
// moved focus or selection, or an element without a window.
// Threading: stateless; the backend and inspector it holds are safe from any thread.
class AXTextInsertionAnchorInspector final : public TextInsertionAnchorInspecting {
 public:
  AXTextInsertionAnchorInspector(AccessibilityBackend& backend, const CodeIdentityInspector& inspector)
      : backend_(backend), inspector_(inspector) {}

  [[nodiscard]] std::optional<TextInsertionAnchorDescriptor> captureAnchor(
      const TargetFingerprint& target) const override;

 private:
  AccessibilityBackend& backend_;
  const CodeIdentityInspector& inspector_;
};

}  // namespace roridud
