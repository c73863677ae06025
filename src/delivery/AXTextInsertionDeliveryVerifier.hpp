#pragma once

#include <chrono>
#include <functional>

#include "delivery/TextInsertionDeliveryVerifying.hpp"
#include "platform/AccessibilityBackend.hpp"

namespace roridud {

class Clock;
class CodeIdentityInspector;
struct TargetFingerprint;

// Reads the anchored range of the focused element before and after a paste. A range that already held the
// text can never be confirmed, since the read must differ from the baseline.
// Threading: keeps no state between calls; runs on the calling thread, which `sleep` pauses between polls.
class AXTextInsertionDeliveryVerifier final : public TextInsertionDeliveryVerifying {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{20};
  static constexpr std::chrono::milliseconds kDefaultTimeout{350};

  AXTextInsertionDeliveryVerifier(AccessibilityBackend& backend, const CodeIdentityInspector& inspector, Clock& clock,
                                  std::function<void(std::chrono::nanoseconds)> sleep,
                                  std::chrono::nanoseconds timeout = kDefaultTimeout);

  std::optional<std::string> captureBaseline(std::string_view text,
                                             const TextInsertionAnchorDescriptor& descriptor) override;
  bool confirmsInsertion(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                         const std::string& baseline) override;
  bool showsInsertion(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                      const std::string& baseline) override;
  std::optional<InsertedTextBounds> insertedBounds(std::string_view text,
                                                   const TextInsertionAnchorDescriptor& descriptor) override;

 private:
  enum class Reading { shown, notYet, targetLost };

  AccessibilityElementRef focusedElementOf(const TargetFingerprint& target);
  // The target's capture, with the element it was read from, and the anchored range read from that element.
  Reading readInsertion(std::string_view text, const TextInsertionAnchorDescriptor& descriptor,
                        const std::string& baseline);

  AccessibilityBackend& backend_;
  const CodeIdentityInspector& inspector_;
  Clock& clock_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace roridud
