/*
 * Names the ways a delivery can be cut short, by cause and by whether a mutation had been
 * attempted, with a text form and a deadline test.
 */
#pragma once

namespace roridud {

// Why a delivery stopped going on; the first one recorded in a transaction wins.
enum class TextDeliveryInterruption {
  authorizationRevokedBeforeMutation,
  deadlineExceededBeforeMutation,
  authorizationRevokedAfterMutation,
  deadlineExceededAfterMutation,
};

// These strings go into the log line and the outcome's check notes.
[[nodiscard]] constexpr const char* rawValue(TextDeliveryInterruption interruption) {
  switch (interruption) {
    case TextDeliveryInterruption::authorizationRevokedBeforeMutation:
      return "authorization_revoked_before_mutation";
    case TextDeliveryInterruption::deadlineExceededBeforeMutation:
      return "deadline_exceeded_before_mutation";
    case TextDeliveryInterruption::authorizationRevokedAfterMutation:
      return "authorization_revoked_after_mutation";
    case TextDeliveryInterruption::deadlineExceededAfterMutation:
      return "deadline_exceeded_after_mutation";
  }
  // Reached only by a value outside the enumerators, for instance from a cast.
  return "unknown";
}

// Decides what counts toward the circuit breaker; revocations don't.
[[nodiscard]] constexpr bool isDeadlineInterruption(TextDeliveryInterruption interruption) {
  return interruption == TextDeliveryInterruption::deadlineExceededBeforeMutation ||
         interruption == TextDeliveryInterruption::deadlineExceededAfterMutation;
}

}  // namespace roridud
