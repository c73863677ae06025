#include "screen/DefaultScreenCapture.hpp"

namespace roridud {

DefaultScreenCapture::DefaultScreenCapture(WindowServerSnapshot& windowServer, WindowPixelCapture& pixels,
                                           TextRecognitionEngine& engine, Clock& clock,
                                           std::function<bool()> secureInputActive)
    : worker_(kRecognitionDeadlineSeconds, clock, BoundedScreenOCRWorker::recognitionWith(engine)),
      provider_({windowServer, pixels, verifier_, worker_, clock, std::move(secureInputActive)}) {
  worker_.warmUp([&engine] { return engine.prepareSome(); });
}

}  // namespace roridud
