#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/SerialQueue.hpp"
#include "screen/ScreenCapturing.hpp"

namespace roridud {

class Clock;
class TextRecognitionEngine;

// One recognition at a time on a serial worker thread, under a hard deadline that counts from the recognition's
// start on the worker (a warm-up step it waited behind, models loading, is not its time). A request while one
// runs fails at once with ocrWorkerBusy. The operation is told to finish reading by nine tenths of the deadline,
// and tells the worker what it has read so far as it goes: a recognition that outlives the deadline is answered at
// the deadline with that text, said to be part of the image (ocrTimedOut when nothing was read yet), is told to
// stop (the engine's own cancel hook ends it) and keeps the worker busy until it has ended. The awaiting task never
// blocks: it waits on a one-shot gate that the deadline timer and the worker race to settle.
// Threading: `recognizeText` from any executor; `state_->mutex` guards `inFlight`; the operation runs on the
// worker's own thread only.
class BoundedScreenOCRWorker final : public ScreenTextRecognizing {
 public:
  // Told the text read so far, from the operation's threads, one call at a time.
  using TextSoFar = std::function<void(std::string text)>;
  // Text from an image, stopping (by throwing) soon after the flag is set, and read by `finishBy` (what is not
  // read by then is left, and the answer says so), telling `soFar` what it has read as it goes; may throw.
  using Operation = std::function<ScreenRecognizedText(const GrayImage&, const std::atomic<bool>& cancelled,
                                                       std::chrono::steady_clock::time_point finishBy,
                                                       const TextSoFar& soFar)>;
  // The share of the deadline the operation is given to read in; the rest is for stopping and answering.
  static constexpr double kReadingShare = 0.9;

  // `deadlineSeconds` is held to 0.05...5 (not a number: 0.05). `clock` must outlive the worker.
  BoundedScreenOCRWorker(double deadlineSeconds, Clock& clock, Operation operation);
  ~BoundedScreenOCRWorker() override;

  // The engine's lines, trimmed, without empty ones, joined by line feeds (so too what it read so far);
  // emptyRecognition when nothing remains of a whole image, ocrTimedOut when the time ran out before anything was
  // read.
  [[nodiscard]] static Operation recognitionWith(TextRecognitionEngine& engine);

  Task<ScreenRecognizedText> recognizeText(std::shared_ptr<const GrayImage> image) override;
  // Runs `step` (a part of the engine's model loading) on the worker's thread ahead of any recognition, so that
  // the first recognition's deadline is not spent on it, and again while it answers true: a recognition asked for
  // meanwhile runs between two steps. A failure ends it: the recognition that needs it fails itself.
  void warmUp(std::function<bool()> step);

  [[nodiscard]] double deadlineSeconds() const { return deadlineSeconds_; }
  [[nodiscard]] bool isBusy() const;

 private:
  struct State {
    std::mutex mutex;
    bool inFlight = false;
    // The running recognition's stop flag, so that the destructor can end it.
    std::shared_ptr<std::atomic<bool>> cancelled;
    // Set by the destructor: the warm-up takes no further step.
    bool stopping = false;
  };

  const double deadlineSeconds_;
  Clock& clock_;
  const Operation operation_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  // Last: drained (after the running recognition is told to stop) before the other members go.
  SerialQueue worker_;
};

}  // namespace roridud
