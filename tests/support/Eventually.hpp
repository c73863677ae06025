#pragma once

#include <chrono>
#include <thread>

#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// How `eventually` polls: how often, and for how long at most. A passing test never waits out `within`, so it is
// the process budget unless a test about something that must not happen sets a short one.
struct Polling {
  std::chrono::milliseconds every{10};
  std::chrono::milliseconds within = processBudget;
};

// Until `done` holds, polled, for what no notification announces (another process, the X server, a queue's
// state); answers whether it held. The condition is asked once more at the end, so a slow last poll still counts.
template <class Condition>
bool eventually(Condition&& done, Polling polling = {}) {
  const auto deadline = std::chrono::steady_clock::now() + polling.within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(polling.every);
  }
  return done();
}

}  // namespace roridud::testing
