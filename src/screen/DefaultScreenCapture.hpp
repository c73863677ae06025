#pragma once

#include <functional>

#include "base/async/SerialQueue.hpp"
#include "screen/BoundedScreenOCRWorker.hpp"
#include "screen/BrowserScreenScope.hpp"
#include "screen/FrontmostWindowOCRProvider.hpp"

namespace roridud {

class BrowserPageQuery;
class Clock;
class TextRecognitionEngine;
class WindowPixelCapture;
class WindowServerSnapshot;

// The capture the service uses by default: the browser verifier with a 0.35-second deadline over the desktop's
// browser query (none: no browser window is verified), a recognition worker with a 1.5-second deadline over the engine (whose models start loading on the worker at once), and the frontmost-window
// provider over the desktop's ports, all reading the one secure-input probe the service reads. The provider looks
// at the desktop on a thread of its own ("screen-capture"): a capture leaves the awaiting main thread free.
// Threading: the provider's tasks may be awaited from any executor; the two ports are read on the capture's thread
// alone, so the window server port must be one that nothing else reads meanwhile; the ports, the query, the engine
// and the clock must outlive it.
class DefaultScreenCapture {
 public:
  static constexpr double kRecognitionDeadlineSeconds = 1.5;

  DefaultScreenCapture(WindowServerSnapshot& windowServer, WindowPixelCapture& pixels, BrowserPageQuery* browserPages,
                       TextRecognitionEngine& engine, Clock& clock, std::function<bool()> secureInputActive);

  [[nodiscard]] SparseScreenCapturing& provider() { return provider_; }
  [[nodiscard]] BoundedScreenOCRWorker& worker() { return worker_; }

 private:
  // In this order so that they go in the reverse one: the worker first (it ends a running recognition, whose
  // answer resumes a capture on the desktop's queue), then that queue (whose draining finishes the capture while
  // the provider is still there), then the provider, then the verifier (whose worker ends its question).
  HardDeadlineBrowserPageVerifier verifier_;
  FrontmostWindowOCRProvider provider_;
  SerialQueue desktop_;
  BoundedScreenOCRWorker worker_;
};

}  // namespace roridud
