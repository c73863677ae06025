#pragma once

#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/async/Task.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// One whole-utterance upload of a checkpoint segment.
struct DictationRecoveryUpload {
  Bytes wav;
  std::string filename;
  std::string appName;
  TurnReference turn;
  std::optional<std::string> dictionary;
  std::string contextTail;
};

// Where recovery uploads go: the gateway's dictation endpoint in the application.
// Threading: `configured` on the main executor; the task may be awaited from the main executor and runs its
// network part wherever its transport does.
class DictationRecoveryUploading {
 public:
  virtual ~DictationRecoveryUploading() = default;
  // A gateway configuration is loaded.
  [[nodiscard]] virtual bool configured() const = 0;
  [[nodiscard]] virtual Task<TurnFinalResult> dictate(DictationRecoveryUpload upload) = 0;
};

}  // namespace roridud
