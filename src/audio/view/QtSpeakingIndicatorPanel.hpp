#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "audio/SpeakingIndicatorPanel.hpp"

class QWidget;

namespace roridud {

class SpeakingWaveView;

// The speaking indicator's window in Qt: a frameless, translucent, always-on-top tool window of 232 x 48 that
// takes no focus and lets clicks through, placed bottom-centre of the primary screen's available area, 28 pixels
// above its bottom edge, and faded through its window opacity.
//
// On X11 it bypasses the window manager (override-redirect): a managed window gets a frame of the manager's,
// which keeps its own input shape and takes the clicks meant for the window below, and it stays on the desktop
// where it was first mapped. Without a compositing manager nothing blends its alpha channel, so the caller asks
// for the opaque form: a dark capsule (a window shape, not alpha) under the same drawing.
// Threading: the Qt main thread.
class QtSpeakingIndicatorPanel final : public SpeakingIndicatorPanel {
 public:
  struct Options {
    // Draw on an opaque dark capsule instead of a translucent window.
    bool opaque = false;
    // Called with the native window after every show, to say what the toolkit cannot (on X11: every desktop).
    std::function<void(std::uintptr_t nativeWindow)> afterShow;
  };
  static constexpr std::uint32_t kOpaqueBackground = 0x181C28;  // RGB

  QtSpeakingIndicatorPanel() : QtSpeakingIndicatorPanel(Options{}) {}
  explicit QtSpeakingIndicatorPanel(Options options);
  ~QtSpeakingIndicatorPanel() override;

  void applyPalette(const IndicatorPalette& palette) override;
  [[nodiscard]] bool needsFadeIn() const override;
  void placeAndFadeIn(std::chrono::milliseconds duration) override;
  void fadeOut(std::chrono::milliseconds duration, std::function<void()> completion) override;
  void orderOut() override;
  void removeImmediately() override;
  void setFrameState(const SpeakingWaveFrameState& state) override;

  [[nodiscard]] QWidget& window() const;
  [[nodiscard]] SpeakingWaveView& waveView() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
