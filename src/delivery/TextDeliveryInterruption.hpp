#pragma once

namespace roridud {

// Why a delivery stopped going on; the first one recorded in a transaction wins.
enum class TextDeliveryInterruption {
  authorizationRevokedBeforeMutation,
  deadlineExceededBeforeMutation,
  authorizationRevokedAfterMutation,
  deadlineExceededAfterMutation,
};

[[nodiscard]] constexpr bool isDeadlineInterruption(TextDeliveryInterruption interruption) {
  return interruption == TextDeliveryInterruption::deadlineExceededBeforeMutation ||
         interruption == TextDeliveryInterruption::deadlineExceededAfterMutation;
}

}  // namespace roridud
