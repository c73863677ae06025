#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

std::string_view describe(ScreenContextError error) {
  switch (error) {
    case ScreenContextError::notEnabled: return "Screen context is not enabled.";
    case ScreenContextError::noEligibleWindow: return "No eligible frontmost window is available.";
    case ScreenContextError::deniedByPolicy: return "The frontmost window is excluded by screen-context policy.";
    case ScreenContextError::captureUnavailable: return "Sparse ScreenCaptureKit capture is unavailable.";
    case ScreenContextError::emptyRecognition: return "No useful text was recognized in the selected window.";
    case ScreenContextError::windowChanged: return "The selected window changed before context could be accepted.";
    case ScreenContextError::browserIdentityUnavailable: return "The active browser tab URL could not be verified.";
    case ScreenContextError::privateBrowserWindow: return "Private browser windows are excluded from screen context.";
    case ScreenContextError::browserIdentityTimedOut: return "The active browser tab identity check timed out.";
    case ScreenContextError::captureInvalidated:
      return "Screen context was disabled or paused while capture was in flight.";
    case ScreenContextError::secureInputActive: return "Secure Event Input is active; screen context is unavailable.";
    case ScreenContextError::ocrWorkerBusy: return "The bounded screen OCR worker is already processing a frame.";
    case ScreenContextError::ocrTimedOut: return "Screen text recognition exceeded its hard deadline.";
  }
  return "Screen context failed.";
}

const std::set<std::string>& defaultDeniedTitleTerms() {
  static const std::set<std::string> terms{"private browsing", "private window", "incognito", "inprivate",
                                           "guest mode", "password", "passkey", "keychain", "bank account",
                                           "wallet", "authentication code", "one-time code"};
  return terms;
}

}  // namespace roridud
