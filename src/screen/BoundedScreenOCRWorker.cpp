#include "screen/BoundedScreenOCRWorker.hpp"

#include <chrono>
#include <cmath>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Promise.hpp"
#include "platform/TextRecognitionEngine.hpp"
#include "platform/WindowPixelCapture.hpp"

namespace roridud {

namespace {

double clampedDeadline(double seconds) {
  if (std::isnan(seconds) || seconds < 0.05) return 0.05;
  return seconds > 5 ? 5 : seconds;
}

}  // namespace

BoundedScreenOCRWorker::BoundedScreenOCRWorker(double deadlineSeconds, Clock& clock, Operation operation)
    : deadlineSeconds_(clampedDeadline(deadlineSeconds)),
      clock_(clock),
      operation_(std::move(operation)),
      worker_("screen-vision-ocr", clock) {}

BoundedScreenOCRWorker::~BoundedScreenOCRWorker() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) state_->cancelled->store(true);
}

BoundedScreenOCRWorker::Operation BoundedScreenOCRWorker::recognitionWith(TextRecognitionEngine& engine) {
  return [&engine](const GrayImage& image, const std::atomic<bool>& cancelled) {
    std::string text;
    for (const std::string& line : engine.recognizeLines(image, cancelled)) {
      const std::string_view kept = text::trimmed(line);
      if (kept.empty()) continue;
      if (!text.empty()) text += '\n';
      text.append(kept);
    }
    if (text.empty()) throw ScreenContextFailure(ScreenContextError::emptyRecognition);
    return text;
  };
}

void BoundedScreenOCRWorker::warmUp(std::function<void()> work) {
  worker_.post([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception&) {
    }
  });
}

bool BoundedScreenOCRWorker::isBusy() const {
  std::lock_guard lock(state_->mutex);
  return state_->inFlight;
}

Task<std::string> BoundedScreenOCRWorker::recognizeText(std::shared_ptr<const GrayImage> image) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->inFlight) throw ScreenContextFailure(ScreenContextError::ocrWorkerBusy);
    state_->inFlight = true;
    state_->cancelled = cancelled;
  }
  Executor& executor = co_await detail::currentExecutor();
  Promise<std::string> gate;
  Future<std::string> answer = gate.future();
  const auto deadline = std::chrono::nanoseconds(static_cast<std::int64_t>(deadlineSeconds_ * 1e9));
  TimerHandle timer = clock_.scheduleAfter(deadline, executor, [gate, cancelled]() mutable {
    const auto late = std::make_exception_ptr(ScreenContextFailure(ScreenContextError::ocrTimedOut));
    if (gate.trySettle(Outcome<std::string>::failure(late))) cancelled->store(true);
  });
  std::weak_ptr<State> weakState = state_;
  worker_.post([weakState, operation = operation_, image = std::move(image), gate, cancelled]() mutable {
    std::optional<Outcome<std::string>> outcome;
    try {
      outcome.emplace(Outcome<std::string>::success(operation(*image, *cancelled)));
    } catch (...) {
      outcome.emplace(Outcome<std::string>::failure(std::current_exception()));
    }
    image.reset();
    if (const std::shared_ptr<State> state = weakState.lock()) {
      std::lock_guard lock(state->mutex);
      state->inFlight = false;
      if (state->cancelled == cancelled) state->cancelled.reset();
    }
    (void)gate.trySettle(std::move(*outcome));
  });
  // The timer holds a copy of the gate: cancel it whichever way the wait ends.
  struct CancelOnExit {
    TimerHandle& timer;
    ~CancelOnExit() { timer.cancel(); }
  } cancelOnExit{timer};
  co_return co_await std::move(answer);
}

}  // namespace roridud
