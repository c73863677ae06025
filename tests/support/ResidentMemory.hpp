#pragma once

// The resident memory of this process, and its peak over a stretch of a test: a sampler thread reads it every
// millisecond, because a buffer that grew and was freed again (large blocks go back to the system at once) is
// gone by the time the test looks.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <thread>

namespace roridud::testing {

[[nodiscard]] inline std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class PeakResidentSampler {
 public:
  PeakResidentSampler() : baseline_(residentBytes()), peak_(baseline_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const std::size_t now = residentBytes();
        std::size_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  PeakResidentSampler(const PeakResidentSampler&) = delete;
  PeakResidentSampler& operator=(const PeakResidentSampler&) = delete;
  ~PeakResidentSampler() { stopSampling(); }

  // How far resident memory rose above where it was when sampling began.
  [[nodiscard]] std::size_t growth() {
    stopSampling();
    return std::max(peak_.load(), residentBytes()) - baseline_;
  }

 private:
  void stopSampling() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::size_t baseline_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace roridud::testing
