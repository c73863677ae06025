#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ProcessBudget.hpp"

namespace roridud::testing {

// Puts a FIFO at `path` and runs `operation`, which must return (by value or by throwing) instead of waiting
// for the FIFO's other end. If it is still blocked after the process budget, the test opens the other end so the
// operation can finish, and fails. Writers that are let through meet no reader: SIGPIPE is ignored meanwhile.
inline void expectNoWaitOnFifo(const std::filesystem::path& path, const std::function<void()>& operation) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::packaged_task<void()> task([&] {
    try {
      operation();
    } catch (...) {
      // Refusing the FIFO with an error is one of the ways of not waiting for it.
    }
  });
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  const bool returned = done.wait_for(processBudget) == std::future_status::ready;
  if (!returned) {
    const int other = ::open(path.c_str(), O_RDWR | O_NONBLOCK);  // wakes an opener blocked on either side
    if (other >= 0) ::close(other);
  }
  runner.join();
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(returned) << "blocked on the FIFO at " << path;
}

}  // namespace roridud::testing
