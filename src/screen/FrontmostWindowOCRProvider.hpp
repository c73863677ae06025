#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "screen/ScreenCapturing.hpp"

namespace roridud {

class BrowserPageVerifying;
class Clock;
class WindowPixelCapture;
class WindowServerSnapshot;
struct CapturableWindow;
struct WindowListEntry;

// The pixel size of one side of a capture: points × scale rounded down, at least 1, at most `maximum`; none for
// a size or scale that is not a positive finite number, or a maximum below 1.
struct ScreenCaptureDimensionPolicy {
  ScreenCaptureDimensionPolicy() = delete;
  static constexpr double kScale = 2;
  static constexpr std::int64_t kMaximumWidth = 2'560;
  static constexpr std::int64_t kMaximumHeight = 1'600;
  [[nodiscard]] static std::optional<std::int64_t> pixels(double points, double scale, std::int64_t maximum);
};

// The capture layer: the frontmost application's front window of at least 64 × 64 points, described as a
// candidate (with its browser page verified), and one screenshot of exactly that window recognized into text.
// The candidate is derived again before and after the screenshot and must be the admitted one field for field;
// secure keyboard input is looked at after every step. The image goes to the recognizer and nowhere else.
// Threading: the tasks may be awaited from any executor (the service's main one); they run on `desktop`, the
// capture's own executor, which alone reads the two ports: looking at the windows, the screenshot and its
// resampling never hold the awaiting thread. `secureInputActive` may be called from any thread.
class FrontmostWindowOCRProvider final : public SparseScreenCapturing {
 public:
  struct Dependencies {
    // Where every look at the desktop runs; the ports are read there alone.
    Executor& desktop;
    WindowServerSnapshot& windowServer;
    WindowPixelCapture& pixels;
    BrowserPageVerifying& browserPageVerifier;
    ScreenTextRecognizing& textRecognizer;
    Clock& clock;
    std::function<bool()> secureInputActive;
  };

  explicit FrontmostWindowOCRProvider(Dependencies dependencies) : deps_(std::move(dependencies)) {}

  Task<ScreenWindowCandidate> frontmostCandidate() override;
  Task<ScreenOCRResult> captureOCR(ScreenWindowCandidate candidate) override;

  // The first layer-0 window of the process in the front-to-back list that is among the eligible ones.
  [[nodiscard]] static std::optional<std::uint32_t> frontmostWindowID(
      const std::optional<std::vector<WindowListEntry>>& frontToBack, std::int32_t processIdentifier,
      const std::set<std::uint32_t>& eligibleWindowIDs);

 private:
  Task<ScreenWindowCandidate> candidateOnDesktop();
  Task<ScreenOCRResult> captureOnDesktop(ScreenWindowCandidate admitted);
  Task<ScreenWindowCandidate> currentCandidate();
  Task<ScreenWindowCandidate> candidate(CapturableWindow window);
  void refuseDuringSecureInput() const;

  Dependencies deps_;
};

}  // namespace roridud
