#pragma once

#include <string>
#include <string_view>

namespace roridud {

// What of a failure's detail may stay in the log, in the order it occurs and each once, joined by ", ": only
// words of a closed list, never one taken from the message for its shape: the case names of this program's own
// error enumerations (alone or as "Kind.case"), errno names, the microphone start's step codes
// (`kCaptureStartFailureCodes`) and registered HTTP status codes standing alone.
// A name not on the list is dropped with the rest of the detail; that loses a fact, never a secret.
[[nodiscard]] std::string logFailureFacts(std::string_view detail);

}  // namespace roridud
