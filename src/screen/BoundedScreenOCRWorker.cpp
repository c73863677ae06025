/*
 * Reads text from an image on one worker thread while the asking task waits on a gate that two
 * sides try to settle: the worker's job with the operation's result, and a timer with whatever was
 * read by the deadline. The shared state holds the single busy slot and the stop flag of the
 * current recognition; a separate record per recognition carries the partial text and the timer
 * between the job, the timer callback and the awaiting coroutine.
 */
#include "screen/BoundedScreenOCRWorker.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Promise.hpp"
#include "platform/TextRecognitionEngine.hpp"
#include "platform/WindowPixelCapture.hpp"

namespace roridud {

namespace {

// The lines as the text of a capture: trimmed, without empty ones, joined by line feeds.
std::string textOf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const std::string_view kept = text::trimmed(line);
    // Skipped before the separator is added, so the lines "a", " " and "b" give "a", one line feed
    // and "b", with no blank line between.
    if (kept.empty()) continue;
    if (!text.empty()) text += '\n';
    text.append(kept);
  }
  return text;
}

// One recognition under way: what it has read so far, for the deadline to answer with, and the deadline's timer
// once the recognition has started (none after the awaiting side has ended).
struct RunningRecognition {
  std::mutex mutex;
  std::string soFar;
  TimerHandle timer;
  bool ended = false;
};

double clampedDeadline(double seconds) {
  // NaN needs its own test because it compares false with everything and would otherwise be
  // returned unchanged. 0.01 becomes 0.05, and 12 becomes 5.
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
  // A warm-up step that ends after this block reads stopping under the same mutex and posts no
  // successor. The flag pointer is null when no recognition is under way.
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  if (state_->cancelled) state_->cancelled->store(true);
}

BoundedScreenOCRWorker::Operation BoundedScreenOCRWorker::recognitionWith(TextRecognitionEngine& engine) {
  // The engine is captured by reference, so it must outlive the returned operation and its copies.
  return [&engine](const GrayImage& image, const std::atomic<bool>& cancelled,
                   std::chrono::steady_clock::time_point finishBy, const TextSoFar& soFar) {
    ReadSoFar linesSoFar;
    if (soFar) linesSoFar = [&soFar](const std::vector<std::string>& lines) { soFar(textOf(lines)); };
    const RecognizedLines read = engine.recognizeLines(image, cancelled, finishBy, linesSoFar);
    ScreenRecognizedText recognized{textOf(read.lines), read.complete};
    // Text that was only partly read is still returned, with complete false; just an empty result
    // becomes an error.
    if (recognized.text.empty()) {
      throw ScreenContextFailure(read.complete ? ScreenContextError::emptyRecognition : ScreenContextError::ocrTimedOut);
    }
    return recognized;
  };
}

void BoundedScreenOCRWorker::warmUp(std::function<bool()> step) {
  worker_.post([this, step = std::move(step)]() mutable {
    bool more = false;
    try {
      more = step();
    } catch (const std::exception&) {
    }
    bool stopping = false;
    {
      std::lock_guard lock(state_->mutex);
      stopping = state_->stopping;
    }
    if (more && !stopping) warmUp(std::move(step));
  });
}

bool BoundedScreenOCRWorker::isBusy() const {
  std::lock_guard lock(state_->mutex);
  return state_->inFlight;
}

Task<ScreenRecognizedText> BoundedScreenOCRWorker::recognizeText(std::shared_ptr<const GrayImage> image) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state_->mutex);
    // Test and claim share one lock, so of two simultaneous callers one gets the slot and the
    // other throws.
    if (state_->inFlight) throw ScreenContextFailure(ScreenContextError::ocrWorkerBusy);
    state_->inFlight = true;
    state_->cancelled = cancelled;
  }
  // The timer callback runs on the awaiting task's executor, since the worker thread is occupied
  // by the operation when the deadline passes.
  Executor& executor = co_await detail::currentExecutor();
  Promise<ScreenRecognizedText> gate;
  Future<ScreenRecognizedText> answer = gate.future();
  auto running = std::make_shared<RunningRecognition>();
  std::weak_ptr<State> weakState = state_;
  worker_.post([weakState, operation = operation_, image = std::move(image), gate, cancelled, running,
                seconds = deadlineSeconds_, &clock = clock_, &executor]() mutable {
    // The deadline counts from here: a warm-up step ahead of the recognition (models loading) is not its time.
    const auto finishBy = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::chrono::duration<double>(seconds * kReadingShare));
    {
      std::lock_guard lock(running->mutex);
      if (!running->ended) {
        // For a deadline of 2 s, finishBy lies 1.8 s after the start and this timer is due at
        // about 2 s, leaving 0.2 s to stop and answer.
        const auto deadline = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
        running->timer = clock.scheduleAfter(deadline, executor, [gate, cancelled, running]() mutable {
          std::string read;
          {
            std::lock_guard held(running->mutex);
            read = std::move(running->soFar);
          }
          Outcome<ScreenRecognizedText> late =
              read.empty() ? Outcome<ScreenRecognizedText>::failure(
                                 std::make_exception_ptr(ScreenContextFailure(ScreenContextError::ocrTimedOut)))
                           : Outcome<ScreenRecognizedText>::success(ScreenRecognizedText{std::move(read), false});
          // The stop flag is raised only if the deadline won; the slot stays taken until the
          // operation returns.
          if (gate.trySettle(std::move(late))) cancelled->store(true);
        });
      }
    }
    const TextSoFar keep = [&running](std::string text) {
      std::lock_guard lock(running->mutex);
      // Replaces the earlier text, so each call must pass everything read so far, not just the new
      // part.
      running->soFar = std::move(text);
    };
    std::optional<Outcome<ScreenRecognizedText>> outcome;
    try {
      outcome.emplace(Outcome<ScreenRecognizedText>::success(operation(*image, *cancelled, finishBy, keep)));
    } catch (...) {
      outcome.emplace(Outcome<ScreenRecognizedText>::failure(std::current_exception()));
    }
    image.reset();
    // The slot is freed before the gate is settled: a caller that resumes and at once asks again
    // would otherwise find the worker still busy.
    if (const std::shared_ptr<State> state = weakState.lock()) {
      std::lock_guard lock(state->mutex);
      state->inFlight = false;
      if (state->cancelled == cancelled) state->cancelled.reset();
    }
    (void)gate.trySettle(std::move(*outcome));
  });
  // The timer holds a copy of the gate: whichever way the wait ends, it is cancelled, or never started.
  struct CancelOnExit {
    std::shared_ptr<RunningRecognition> running;
    ~CancelOnExit() {
      TimerHandle timer;
      {
        std::lock_guard lock(running->mutex);
        // Set under the mutex the job holds while scheduling: either the job sees it and starts no
        // timer, or the timer is already stored for the copy below.
        running->ended = true;
        timer = running->timer;
      }
      // Called after the mutex is released, because the timer's callback locks the same one.
      timer.cancel();
    }
  } cancelOnExit{running};
  co_return co_await std::move(answer);
}

}  // namespace roridud
