#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/BrowserPageQuery.hpp"

typedef struct sd_bus sd_bus;

namespace roridud {

// A Chromium-family browser asked over the accessibility bus. With its accessibility on, Chromium names the
// document of each window's showing tab through the window's "embeds" relation, and that document tells its URL
// as its document attribute "URI". The captured window is the browser's frame whose accessible name is the window's
// title, or, of several so named, the one in the active state. To that name Chromium adds a mark of its own for a
// private or guest window (" (Incognito)", " (Guest)", in the browser's language), which the window's title does not
// carry: such a name is told as the mode "private".
//
// Its own connection to the accessibility bus, kept between queries, and never libatspi: the library's one
// process-wide lock, which a look at the focus holds through its round trips, would stand between a query and its
// deadline. Every call on it is bounded by what is left of the query's timeout.
// Threading: one thread at a time (the verifier's worker).
class AtspiBrowserPageQuery final : public BrowserPageQuery {
 public:
  AtspiBrowserPageQuery() = default;
  ~AtspiBrowserPageQuery() override;
  AtspiBrowserPageQuery(const AtspiBrowserPageQuery&) = delete;
  AtspiBrowserPageQuery& operator=(const AtspiBrowserPageQuery&) = delete;

  [[nodiscard]] std::optional<BrowserPageAnswer> query(std::int32_t processIdentifier, std::string_view windowTitle,
                                                       std::chrono::milliseconds timeout) override;

 private:
  // The connection, made again when there is none or the last one broke; null when none could be made in time.
  sd_bus* connection(std::chrono::steady_clock::time_point deadline);
  void disconnect();

  sd_bus* bus_ = nullptr;
  std::string address_;
};

}  // namespace roridud
