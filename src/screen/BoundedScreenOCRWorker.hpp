#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/SerialQueue.hpp"
#include "screen/ScreenCapturing.hpp"

namespace roridud {

class Clock;
class TextRecognitionEngine;

// One recognition at a time on a serial worker thread, under a hard deadline. A request while one runs fails at
// once with ocrWorkerBusy; a recognition that outlives the deadline answers ocrTimedOut at the deadline, is told
// to stop (the engine's own cancel hook ends it) and keeps the worker busy until it has ended. The awaiting task
// never blocks: it waits on a one-shot gate that the deadline timer and the worker race to settle.
// Threading: `recognizeText` from any executor; `state_->mutex` guards `inFlight`; the operation runs on the
// worker's own thread only.
class BoundedScreenOCRWorker final : public ScreenTextRecognizing {
 public:
  // Text from an image, stopping (by throwing) soon after the flag is set; may throw.
  using Operation = std::function<std::string(const GrayImage&, const std::atomic<bool>& cancelled)>;

  // `deadlineSeconds` is held to 0.05...5 (not a number: 0.05). `clock` must outlive the worker.
  BoundedScreenOCRWorker(double deadlineSeconds, Clock& clock, Operation operation);
  ~BoundedScreenOCRWorker() override;

  // The engine's lines, trimmed, without empty ones, joined by line feeds; emptyRecognition when nothing remains.
  [[nodiscard]] static Operation recognitionWith(TextRecognitionEngine& engine);

  Task<std::string> recognizeText(std::shared_ptr<const GrayImage> image) override;
  // Runs `work` (the engine's model loading) on the worker's thread ahead of any recognition, so that the first
  // recognition's deadline is not spent on it. A failure is dropped: the recognition that needs it fails itself.
  void warmUp(std::function<void()> work);

  [[nodiscard]] double deadlineSeconds() const { return deadlineSeconds_; }
  [[nodiscard]] bool isBusy() const;

 private:
  struct State {
    std::mutex mutex;
    bool inFlight = false;
    // The running recognition's stop flag, so that the destructor can end it.
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  const double deadlineSeconds_;
  Clock& clock_;
  const Operation operation_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  // Last: drained (after the running recognition is told to stop) before the other members go.
  SerialQueue worker_;
};

}  // namespace roridud
