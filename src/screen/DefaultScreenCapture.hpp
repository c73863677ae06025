#pragma once

#include <functional>

#include "screen/BoundedScreenOCRWorker.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"

namespace roridud {

class Clock;
class TextRecognitionEngine;
class WindowPixelCapture;
class WindowServerSnapshot;

// The capture the service uses by default: the fail-closed browser verifier, a recognition worker with a
// 1.5-second deadline over the engine (whose models start loading on the worker at once), and the frontmost-window provider over the desktop's ports, all reading
// the one secure-input probe the service reads.
// Threading: as the provider (main executor); the ports, the engine and the clock must outlive it.
class DefaultScreenCapture {
 public:
  static constexpr double kRecognitionDeadlineSeconds = 1.5;

  DefaultScreenCapture(WindowServerSnapshot& windowServer, WindowPixelCapture& pixels, TextRecognitionEngine& engine,
                       Clock& clock, std::function<bool()> secureInputActive);

  [[nodiscard]] SparseScreenCapturing& provider() { return provider_; }
  [[nodiscard]] BoundedScreenOCRWorker& worker() { return worker_; }

 private:
  FailClosedBrowserPageVerifier verifier_;
  BoundedScreenOCRWorker worker_;
  FrontmostWindowOCRProvider provider_;
};

}  // namespace roridud
