/*
 * Maps a synthetic capture error to a fixed message and a numeric code.
 */
#include "audio/SyntheticCapture.hpp"

namespace roridud {

std::string_view describe(SyntheticCaptureError error) {
  switch (error) {
    case SyntheticCaptureError::planInvalid:
      return "Synthetic capture plan is invalid";
    case SyntheticCaptureError::stagedQueueNotAuthorized:
      return "Staged synthetic capture queue is not authorized";
    case SyntheticCaptureError::stagedPlanInvalid:
      return "Staged synthetic capture plan is invalid";
  }
  // Reached just for a value outside the enumerators; it reads as planInvalid, although errorCode
  // gives such a value 4.
  return "Synthetic capture plan is invalid";
}

int errorCode(SyntheticCaptureError error) { return error == SyntheticCaptureError::planInvalid ? 3 : 4; }

}  // namespace roridud
