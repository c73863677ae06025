#pragma once

#include <optional>
#include <string>

#include "base/async/Task.hpp"
#include "base/async/UniqueFunction.hpp"
#include "durability/PendingAudio.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// One whole-utterance upload of a checkpoint segment. The audio is the queue's own, shared: the WAV around it is
// made with the request.
struct DictationRecoveryUpload {
  PendingAudio pcm16;
  std::string filename;
  std::string appName;
  TurnReference turn;
  std::optional<std::string> dictionary;
  std::string contextTail;
};

// Where recovery uploads go: the gateway's dictation endpoint in the application.
// Threading: `configured` and `dictate` on the main executor; the start `dictate` returns may run on any thread
// (the coordinator runs it on the "upload-bodies" sequence, since it writes twice the audio's size of fresh memory),
// and the task it returns is awaited from the main executor and runs its network part wherever its transport does.
class DictationRecoveryUploading {
 public:
  virtual ~DictationRecoveryUploading() = default;
  // A gateway configuration is loaded.
  [[nodiscard]] virtual bool configured() const = 0;
  // Builds the request (the WAV and the multipart body around the audio) and returns the upload's task.
  using UploadStart = UniqueFunction<Task<TurnFinalResult>()>;
  // Reads what the upload needs on the calling thread and returns its start.
  [[nodiscard]] virtual UploadStart dictate(DictationRecoveryUpload upload) = 0;
};

}  // namespace roridud
