// Keeps every processor busy until it is ended, for tests that must hold under a loaded machine. It ends itself
// when the process that started it goes away, and after ten minutes in any case, so a crashed test leaves no
// spinning program behind.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned core = 0; core < cores; ++core) {
    spinners.emplace_back([&stop] {
      volatile std::uint64_t counter = 0;
      while (!stop.load(std::memory_order_relaxed)) counter = counter + 1;
    });
  }
  std::this_thread::sleep_for(std::chrono::minutes(10));
  stop = true;
  for (auto& spinner : spinners) spinner.join();
}
