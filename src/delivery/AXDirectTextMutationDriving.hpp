#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "delivery/AXDirectTextMutationAnchor.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "platform/AccessibilityBackend.hpp"

namespace roridud {

class TextDeliveryTransactionContext;

enum class AXDirectTextPreflight { ready, unavailable, targetChanged };
enum class AXDirectTextReadback { verified, mismatch, targetChanged, unavailable };

// A read-back's verdict and, when it is not verified, which check did not confirm: what was read against what
// was expected, as lengths and private digests only (never the text), for the log.
struct AXDirectTextReadbackReport {
  AXDirectTextReadback verdict = AXDirectTextReadback::unavailable;
  std::string check;
};

// Nothing was written, and why.
enum class AXDirectTextMutationRefusal { unavailable, targetChanged, accessibilityPermissionMissing, secureInputActive };

// Where one check found the anchored target: the focused element, read with the fingerprint the check compared,
// and the anchor found in it. The check that follows with nothing in between (the lease's first side after the
// preflight, the read-back after the write) starts from it instead of reading the target again.
struct AXDirectTextTargetReading {
  AccessibilityElementRef element;
  AXDirectTextMutationAnchor anchor;
};

// The write was issued; `reportedSuccess` is what the element answered, `element` the element written to.
struct AXDirectTextMutationAttempted {
  bool reportedSuccess = false;
  AXDirectTextMutationAnchor mutationAnchor;
  AccessibilityElementRef element;
  friend bool operator==(const AXDirectTextMutationAttempted&, const AXDirectTextMutationAttempted&) = default;
};

using AXDirectTextMutationAttempt = std::variant<AXDirectTextMutationAttempted, AXDirectTextMutationRefusal>;

// The accessibility work of a direct insertion: check, write, read back.
// Threading: called on the delivery lane's queue; implementations keep no state between calls.
class AXDirectTextMutationDriving {
 public:
  virtual ~AXDirectTextMutationDriving() = default;
  // A ready preflight hands out, when asked, the reading it was answered from.
  [[nodiscard]] virtual AXDirectTextPreflight preflight(std::string_view text,
                                                        const TextInsertionAnchorDescriptor& descriptor,
                                                        std::optional<AXDirectTextTargetReading>* reading) = 0;
  [[nodiscard]] AXDirectTextPreflight preflight(std::string_view text, const TextInsertionAnchorDescriptor& descriptor) {
    return preflight(text, descriptor, nullptr);
  }
  [[nodiscard]] virtual AXDirectTextMutationAttempt replaceSelectedText(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor) = 0;
  // Under the transaction's prepared-mutation lease; nullopt when the lease refused to start. The lease's first
  // side starts from `preflighted` when it is given (the preflight's reading, nothing having happened since);
  // its second side, after the lease's prepare, reads the target again in any case.
  [[nodiscard]] virtual std::optional<AXDirectTextMutationAttempt> replaceSelectedText(
      std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
      TextDeliveryTransactionContext& transaction, const std::function<bool()>& accessibilityTrusted,
      const std::function<bool()>& secureInputActive, const AXDirectTextTargetReading* preflighted) = 0;
  // Reads the text back from `writtenTo` (the element the write went to, found by the check right before it)
  // or, when none is given, from the focused element of a fresh reading; the target is read again at the end.
  // Reads that go unanswered are asked again until the uptime `until` (when not given, the driver's own short
  // bound): a starved editor shows the text late; a target that answers as another one fails at once.
  [[nodiscard]] virtual AXDirectTextReadbackReport readBack(std::string_view text,
                                                            const TextInsertionAnchorDescriptor& descriptor,
                                                            const AXDirectTextMutationAnchor& mutationAnchor,
                                                            const AccessibilityElementRef& writtenTo,
                                                            std::optional<std::chrono::nanoseconds> until) = 0;
  [[nodiscard]] AXDirectTextReadbackReport readBack(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                                                    const AXDirectTextMutationAnchor& mutationAnchor) {
    return readBack(text, descriptor, mutationAnchor, nullptr, std::nullopt);
  }
};

}  // namespace roridud
