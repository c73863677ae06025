#include "base/async/SystemClock.hpp"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/TimerQueue.hpp"

namespace roridud {

namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

struct SystemClock::Impl final : detail::TimerDisarm {
  void disarm(const detail::TimerState& timer) override {
    std::shared_ptr<detail::TimerState> removed;
    std::lock_guard lock(mutex);
    removed = timers.remove(timer);
  }

  std::mutex mutex;
  std::condition_variable wake;
  detail::TimerQueue timers;
  bool stopping = false;
  std::thread thread;

  void loop(const SystemClock& clock) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto next = timers.nextDeadline();
      if (!next) {
        wake.wait(lock);
        continue;
      }
      const auto now = clock.uptime();
      if (*next > now) {
        // steady_clock is CLOCK_MONOTONIC in libstdc++, the same reading as uptime(), and the wait uses it.
        wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next)));
        continue;
      }
      std::vector<std::shared_ptr<detail::TimerState>> due;
      while (auto timer = timers.popDue(now)) due.push_back(std::move(timer));
      lock.unlock();
      std::vector<std::shared_ptr<detail::TimerState>> again;
      for (auto& timer : due) {
        if (timer->fire(now)) again.push_back(std::move(timer));
      }
      due.clear();
      lock.lock();
      // One cancelled while it fired is not queued again: its disarm, under this mutex, found nothing to take.
      for (auto& timer : again) {
        if (timer->isActive()) timers.push(std::move(timer));
      }
    }
  }
};

SystemClock::SystemClock() : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "roridud-timers");
    impl_->loop(*this);
  });
}

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

Date SystemClock::wallNow() const {
  const auto now = readClock(CLOCK_REALTIME);
  return Date::fromUnixSeconds(std::chrono::duration<double>(now).count());
}

std::chrono::nanoseconds SystemClock::uptime() const { return readClock(CLOCK_MONOTONIC); }

std::chrono::nanoseconds SystemClock::continuous() const { return readClock(CLOCK_BOOTTIME); }

void SystemClock::arm(std::shared_ptr<detail::TimerState> timer) {
  timer->disarmWith(impl_);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->timers.push(std::move(timer));
  }
  impl_->wake.notify_one();
}

}  // namespace roridud
