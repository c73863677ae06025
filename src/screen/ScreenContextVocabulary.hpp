#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// The one window screen context may read. On Linux the application identifier is the window's desktop-file id
// where the window names one, else the class part of its WM_CLASS, else "pid-N" (X11ApplicationIdentity); the
// window number is the X window of the client. `declaredBrowser`: the desktop's entry of its application says it
// is a web browser (CapturableWindow), which makes it one whatever its name.
struct ScreenWindowCandidate {
  std::uint32_t windowID = 0;
  std::string bundleIdentifier;
  std::string applicationName;
  std::string windowTitle;
  std::optional<std::string> browserDomain;
  std::optional<std::string> browserPageDigest;
  bool declaredBrowser = false;
  friend bool operator==(const ScreenWindowCandidate&, const ScreenWindowCandidate&) = default;
};

enum class ScreenContextState { off, ready, capturing, paused, unavailable };

enum class ScreenContextError {
  notEnabled,
  noEligibleWindow,
  deniedByPolicy,
  captureUnavailable,
  emptyRecognition,
  windowChanged,
  browserIdentityUnavailable,
  privateBrowserWindow,
  browserIdentityTimedOut,
  captureInvalidated,
  secureInputActive,
  ocrWorkerBusy,
  ocrTimedOut,
};

// The fixed English sentence of each case.
[[nodiscard]] std::string_view describe(ScreenContextError error);

using ScreenContextFailure = Error<ScreenContextError>;

// Window titles that are never read, lower case, in the product's languages (English, and Chinese in its simplified
// and traditional forms); a title is lower-cased before it is searched for them.
[[nodiscard]] const std::set<std::string>& defaultDeniedTitleTerms();

}  // namespace roridud
