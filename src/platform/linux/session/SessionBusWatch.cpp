#include "platform/linux/session/SessionBusWatch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/linux/session/SdBusPollTimeout.hpp"

namespace roridud {

namespace {

std::atomic<SessionBusWatch::State> processState{SessionBusWatch::State::unwatched};
std::atomic<SessionBusWatch::State> accessibilityState{SessionBusWatch::State::unwatched};

std::atomic<SessionBusWatch::State>& stateOf(SessionBusWatch::Bus bus) {
  return bus == SessionBusWatch::Bus::session ? processState : accessibilityState;
}

// A path below a file: every library's connect fails with ENOTDIR at once, and none launches a bus instead.
constexpr const char* kRefusingAddress = "unix:path=/dev/null/no-session-bus";

}  // namespace

std::optional<std::string> SessionBusWatch::settleAddress() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = given != nullptr ? given : "";
  // An address libdbus would answer by starting a bus of its own counts as none.
  if (address.starts_with("autolaunch:") || address == kRefusingAddress) address.clear();
  if (address.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (runtime != nullptr && *runtime != '\0' &&
        std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error)) {
      address = "unix:path=" + (std::filesystem::path(runtime) / "bus").string();
    }
  }
  if (address.empty()) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kRefusingAddress, 1);
    processState.store(State::absent, std::memory_order_release);
    return std::nullopt;
  }
  if (given == nullptr || address != given) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  processState.store(State::waiting, std::memory_order_release);
  return address;
}

void SessionBusWatch::awaitAccessibilityBus() { accessibilityState.store(State::waiting, std::memory_order_release); }

SessionBusWatch::State SessionBusWatch::state(Bus bus) { return stateOf(bus).load(std::memory_order_acquire); }

bool SessionBusWatch::usable(Bus bus) {
  const State now = state(bus);
  return now == State::unwatched || now == State::answered;
}

struct SessionBusWatch::Impl {
  Impl(std::optional<std::string> address, int patienceMilliseconds, Callbacks callbacks, Bus bus)
      : address(std::move(address)), patience(patienceMilliseconds), callbacks(std::move(callbacks)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), watched(stateOf(bus)) {}

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  using Clock = std::chrono::steady_clock;

  // Milliseconds until the silence is to be told, none once it was.
  [[nodiscard]] int untilSilent(Clock::time_point started) const {
    if (toldSilent) return INT_MAX;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        started + std::chrono::milliseconds(patience) - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
  }

  void tellSilent() {
    if (toldSilent) return;
    toldSilent = true;
    if (callbacks.silent) callbacks.silent();
  }

  void tellSilentWhenDue(Clock::time_point started) {
    if (untilSilent(started) == 0) tellSilent();
  }

  // Waits for the wake-up or `milliseconds`, telling the silence when it comes due; false once the watch is ended.
  bool sleepUnlessWoken(int milliseconds, Clock::time_point started) {
    pollfd entry{wake, POLLIN, 0};
    if (::poll(&entry, 1, std::min(milliseconds, untilSilent(started))) < 0 && errno != EINTR) return false;
    if (entry.revents != 0) return false;
    tellSilentWhenDue(started);
    return true;
  }

  [[nodiscard]] bool woken() const {
    pollfd entry{wake, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

  // One connection until it answers (true), fails, or the watch ends (`ended`).
  bool connectOnce(Clock::time_point started, bool& ended) {
    sd_bus* bus = nullptr;
    bool answered = false;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address->c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
      while (true) {
        const int bound = untilSilent(started);
        if (sdBusAwaitReady(bus, wake, bound == INT_MAX ? -1 : bound)) {
          answered = true;
          break;
        }
        if (woken()) {
          ended = true;
          break;
        }
        // Not the silence coming due: the connection failed.
        if (toldSilent || untilSilent(started) > 0) break;
        tellSilentWhenDue(started);
      }
    }
    // Closed without a flush, which would wait on the very bus that does not answer.
    sdBusCloseWithoutFlush(bus);
    return answered;
  }

  enum class Answering { answered, refused, ended };

  // Runs `answering` on a thread of its own, which is left to itself should the watch end first: what it does
  // connects to the bus again, and a bus that answered the watch may still hold every later connection. Its silence
  // is told as the bus's.
  Answering answeringReturned(Clock::time_point started) {
    if (!callbacks.answering) return Answering::answered;
    const int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (done < 0) return callbacks.answering() ? Answering::answered : Answering::refused;
    // The descriptor is the thread's to close once the watch has stopped waiting on it, whichever is last.
    auto returned = std::make_shared<std::atomic<int>>(-1);  // -1 still running, else whether it answered
    auto lastOut = std::make_shared<std::atomic<int>>(2);
    const auto leave = [done, lastOut] {
      if (lastOut->fetch_sub(1) == 1) ::close(done);
    };
    std::thread([answering = callbacks.answering, done, returned, leave] {
      returned->store(answering() ? 1 : 0);
      const std::uint64_t one = 1;
      (void)!::write(done, &one, sizeof one);
      leave();
    }).detach();
    while (returned->load() < 0) {
      std::array<pollfd, 2> entries{pollfd{done, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
      if (::poll(entries.data(), entries.size(), untilSilent(started)) < 0 && errno != EINTR) break;
      if (entries[1].revents != 0) break;
      tellSilentWhenDue(started);
    }
    const int answered = returned->load();
    leave();
    if (answered < 0) return Answering::ended;
    return answered == 1 ? Answering::answered : Answering::refused;
  }

  void run() {
    if (!address) {
      watched.store(State::absent, std::memory_order_release);
      if (callbacks.absent) callbacks.absent();
      return;
    }
    const auto started = Clock::now();
    for (bool ended = false; !ended;) {
      if (connectOnce(started, ended)) {
        switch (answeringReturned(started)) {
          case Answering::ended:
            return;
          case Answering::refused:
            // Silent from now on, whatever the patience left.
            tellSilent();
            return;
          case Answering::answered:
            break;
        }
        watched.store(State::answered, std::memory_order_release);
        if (callbacks.answered) callbacks.answered();
        return;
      }
      // Refused or dropped: the bus may be starting; asked again in a second.
      const auto retry = Clock::now() + std::chrono::seconds(1);
      while (!ended && Clock::now() < retry) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry - Clock::now()).count();
        ended = !sleepUnlessWoken(static_cast<int>(std::max<long long>(left, 1)), started);
      }
    }
  }

  const std::optional<std::string> address;
  const int patience;
  const Callbacks callbacks;
  const int wake;
  std::atomic<State>& watched;
  bool toldSilent = false;  // the watch's thread only
  std::thread thread;
};

SessionBusWatch::SessionBusWatch(std::optional<std::string> address, int patienceMilliseconds, Callbacks callbacks,
                                 Bus bus)
    : impl_(std::make_unique<Impl>(std::move(address), patienceMilliseconds, std::move(callbacks), bus)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SessionBusWatch::~SessionBusWatch() {
  const std::uint64_t one = 1;
  if (impl_->wake >= 0) (void)!::write(impl_->wake, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace roridud
