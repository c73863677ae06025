#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// What a browser says about one of its windows: the exact URL of the document its showing tab holds, as the
// browser reports it (query and fragment included), and the window's mode, "normal" for an ordinary window and
// anything else for a private or guest one.
struct BrowserPageAnswer {
  std::string rawURL;
  std::string windowMode;
  friend bool operator==(const BrowserPageAnswer&, const BrowserPageAnswer&) = default;
};

// Asks a Chromium-family browser about its window in front: the active window of the process, which must be the
// one titled `windowTitle`. Nothing when the browser gives no usable answer (it is not on the desktop's
// accessibility bus, shows no document there, or its window in front is another one).
// Threading: one thread at a time; blocks at most about `timeout`.
class BrowserPageQuery {
 public:
  virtual ~BrowserPageQuery() = default;
  [[nodiscard]] virtual std::optional<BrowserPageAnswer> query(std::int32_t processIdentifier,
                                                               std::string_view windowTitle,
                                                               std::chrono::milliseconds timeout) = 0;
};

}  // namespace roridud
