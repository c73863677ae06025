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

// The lines shown while a press waits for the microphone: the interface state puts them in place of a recording
// state, and dictation shows them itself; both must say the same.
// A gesture that ends before the microphone runs is committed once it does, with what it heard from then on: the
// microphone hears nothing before it opens (a start tried again on a busy machine opens seconds after the press), so
// no line promises the sound from the press on.
inline constexpr std::string_view kPreparingCaptureTitle = "正在准备麦克风…就绪后开始收音，轻点可持续录音";
inline constexpr std::string_view kPreparingLatchedCaptureTitle = "持续录音已锁定 · 正在准备麦克风…就绪后开始收音";

// The activity line shown when a state is set without a detail.
[[nodiscard]] std::string_view defaultTitle(AppState state);

}  // namespace roridud
