#pragma once

#include <string_view>

namespace roridud {

// The one interface state the user sees at a time: the status item's activity line and the speaking indicator
// follow it.
enum class AppState {
  idle,
  preparing,
  recording,
  conversing,
  processing,
  speaking,
  error,
};

// The activity line shown when a state is set without a detail.
[[nodiscard]] std::string_view defaultTitle(AppState state);

}  // namespace roridud
