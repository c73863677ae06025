#include "speech/model/VoiceProfileError.hpp"

namespace roridud {

std::string_view describe(VoiceProfileError error) {
  switch (error) {
    case VoiceProfileError::unavailable:
      return "The selected voice is not certified on this computer.";
    case VoiceProfileError::invalidCatalog:
      return "The local voice catalog is invalid.";
    case VoiceProfileError::invalidProfile:
      return "The selected voice profile is invalid.";
    case VoiceProfileError::invalidPreference:
      return "The voice preference is invalid.";
    case VoiceProfileError::persistenceFailed:
      return "The voice preference could not be saved.";
  }
  return "The selected voice profile is invalid.";
}

}  // namespace roridud
