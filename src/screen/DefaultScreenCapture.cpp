/*
 * Wires the browser verifier, the desktop queue and the recognition worker into one provider, and
 * has the models start loading on construction.
 */
#include "screen/DefaultScreenCapture.hpp"

namespace roridud {

DefaultScreenCapture::DefaultScreenCapture(WindowServerSnapshot& windowServer, WindowPixelCapture& pixels,
                                           BrowserPageQuery* browserPages, TextRecognitionEngine& engine, Clock& clock,
                                           std::function<bool()> secureInputActive)
    // The provider keeps references to the queue and the worker made after it.
    : verifier_(browserPages, HardDeadlineBrowserPageVerifier::kDefaultDeadlineSeconds, clock),
      provider_({desktop_, windowServer, pixels, verifier_, worker_, clock, std::move(secureInputActive)}),
      desktop_("screen-capture", clock),
      worker_(kRecognitionDeadlineSeconds, clock, BoundedScreenOCRWorker::recognitionWith(engine)) {
  // Queued in the body, once all members exist. The lambda holds the engine by reference, as
  // loading may outlast this constructor.
  worker_.warmUp([&engine] { return engine.prepareSome(); });
}

}  // namespace roridud
