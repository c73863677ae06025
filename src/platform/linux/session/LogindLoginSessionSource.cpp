#include "platform/linux/session/LogindLoginSessionSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/async/Executor.hpp"
#include "platform/linux/session/SdBusPollTimeout.hpp"

namespace roridud {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";

// Closed without a flush: only calls are ever sent, and a flush waits on a bus that may never answer.
struct LogindBusDeleter {
  void operator()(sd_bus* bus) const { sdBusCloseWithoutFlush(bus); }
};
using LogindBus = std::unique_ptr<sd_bus, LogindBusDeleter>;

struct LogindMessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using LogindMessage = std::unique_ptr<sd_bus_message, LogindMessageDeleter>;

// Frees the error's texts on every path.
struct LogindError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  LogindError() = default;
  LogindError(const LogindError&) = delete;
  LogindError& operator=(const LogindError&) = delete;
  ~LogindError() { sd_bus_error_free(&error); }
};

LogindBus logindOpenBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) {
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return LogindBus(bus);
  }
  if (sd_bus_new(&bus) < 0) return nullptr;
  LogindBus owned(bus);
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

// Set by a read that the session manager did not answer within the call's bound, or that a stop cut short: that
// says nothing about the session, unlike an answer that the session or a property does not exist.
struct LogindReads {
  bool unanswered = false;
  bool failed(int result) {
    if (result == -ETIMEDOUT || result == -ECANCELED) unanswered = true;
    return result < 0;
  }
};

// One connection's calls, each ended at once by `wake`, so that a stop never waits on a session manager that holds
// a call.
struct LogindCalls {
  sd_bus* bus;
  int wake;
  std::chrono::milliseconds bound;
  LogindReads& reads;

  // The reply to `member` with one or two string arguments; nothing when it failed.
  LogindMessage call(const char* path, const char* interface, const char* member, const char* first,
                     const char* second = nullptr) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, kLogindService, path, interface, member) < 0) return nullptr;
    const LogindMessage message(raw);
    if ((second == nullptr ? sd_bus_message_append(raw, "s", first) : sd_bus_message_append(raw, "ss", first, second)) <
        0) {
      return nullptr;
    }
    LogindError error;
    sd_bus_message* reply = nullptr;
    if (reads.failed(sdBusCallUnlessWoken(bus, raw, wake, std::chrono::microseconds(bound).count(), &error.error, &reply))) {
      return nullptr;
    }
    return LogindMessage(reply);
  }

  // The session's property `name`, its reply entered at the value of type `contents`.
  LogindMessage property(const std::string& path, const char* name, const char* contents) {
    LogindMessage reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get", kLogindSession, name);
    if (!reply || sd_bus_message_enter_container(reply.get(), 'v', contents) < 0) return nullptr;
    return reply;
  }
};

std::optional<std::string> logindSessionPath(LogindCalls& calls, const std::string& sessionID) {
  const LogindMessage reply = calls.call(kLogindPath, kLogindManager, "GetSession", sessionID.c_str());
  const char* path = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr) return std::nullopt;
  return std::string(path);
}

std::optional<bool> logindBooleanProperty(LogindCalls& calls, const std::string& path, const char* name) {
  const LogindMessage reply = calls.property(path, name, "b");
  int value = 0;
  if (!reply || sd_bus_message_read(reply.get(), "b", &value) < 0) return std::nullopt;
  return value != 0;
}

std::optional<std::string> logindStringProperty(LogindCalls& calls, const std::string& path, const char* name) {
  const LogindMessage reply = calls.property(path, name, "s");
  const char* value = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "s", &value) < 0) return std::nullopt;
  return std::string(value != nullptr ? value : "");
}

std::optional<std::uint32_t> logindUserProperty(LogindCalls& calls, const std::string& path) {
  const LogindMessage reply = calls.property(path, "User", "(uo)");
  std::uint32_t uid = 0;
  const char* userPath = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "(uo)", &uid, &userPath) < 0) return std::nullopt;
  return uid;
}

// The four-key record; a property that cannot be read leaves its key out.
std::optional<LoginSessionRecord> logindReadRecord(LogindCalls& calls, const std::string& sessionID) {
  const auto path = logindSessionPath(calls, sessionID);
  if (!path) return std::nullopt;
  LoginSessionRecord record;
  if (const auto locked = logindBooleanProperty(calls, *path, "LockedHint")) {
    record["CGSSessionScreenIsLocked"] = *locked;
  }
  if (const auto active = logindBooleanProperty(calls, *path, "Active")) record["kCGSSessionOnConsoleKey"] = *active;
  if (const auto state = logindStringProperty(calls, *path, "State")) {
    if (*state == "online" || *state == "active") {
      record["kCGSessionLoginDoneKey"] = true;
    } else if (*state == "closing") {
      record["kCGSessionLoginDoneKey"] = false;
    } else {
      record["kCGSessionLoginDoneKey"] = *state;
    }
  }
  if (const auto user = logindUserProperty(calls, *path)) {
    record["kCGSSessionUserIDKey"] = static_cast<std::int64_t>(*user);
  }
  // Nothing readable at all: the session is not there.
  if (record.empty()) return std::nullopt;
  return record;
}

// In front, unlocked and logged in; anything unreadable counts as not.
bool logindInFront(const std::optional<LoginSessionRecord>& record) {
  if (!record) return false;
  const auto flag = [&record](const char* key) {
    const auto found = record->find(key);
    if (found == record->end()) return std::optional<bool>();
    const bool* value = std::get_if<bool>(&found->second);
    return value != nullptr ? std::optional<bool>(*value) : std::nullopt;
  };
  return flag("CGSSessionScreenIsLocked") == false && flag("kCGSSessionOnConsoleKey") == true &&
         flag("kCGSessionLoginDoneKey") == true;
}

}  // namespace

struct LogindLoginSessionSource::Impl {
  Impl(Executor& mainExecutor, Options givenOptions) : main(mainExecutor), options(std::move(givenOptions)) {
    if (options.sessionID.empty()) {
      const char* fromEnvironment = std::getenv("XDG_SESSION_ID");
      options.sessionID = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "auto";
    }
  }

  // A connection that listens to the manager's sleep signal and the session's property changes, and whether the
  // session was in front when it was made; nothing when the bus, logind or the session cannot be reached.
  struct Watch {
    LogindBus bus;
    std::optional<LoginSessionRecord> record;
    bool inFront = false;
  };

  std::optional<Watch> connectAndWatch() {
    LogindBus bus = logindOpenBus(options.busAddress);
    if (!bus) return std::nullopt;
    // A bus that accepts and never answers is unreachable, tried again later; the destructor ends the wait.
    if (!sdBusAwaitReady(bus.get(), wake, static_cast<int>(options.callBound.count()))) return std::nullopt;
    LogindReads reads;
    LogindCalls calls{bus.get(), wake, options.callBound, reads};
    const auto sessionPath = logindSessionPath(calls, options.sessionID);
    if (!sessionPath) return std::nullopt;
    // The slots live as long as the connection (floating), which the observing thread owns. The matches are asked
    // for without waiting (one that fails closes the connection, which is then made again); the bus takes them
    // before the record's reads that follow, so no change after those reads is missed.
    if (sd_bus_match_signal_async(bus.get(), nullptr, kLogindService, kLogindPath, kLogindManager, "PrepareForSleep",
                                  &Impl::onPrepareForSleep, nullptr, this) < 0 ||
        sd_bus_match_signal_async(bus.get(), nullptr, kLogindService, sessionPath->c_str(),
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  &Impl::onSessionPropertiesChanged, nullptr, this) < 0) {
      return std::nullopt;
    }
    auto record = logindReadRecord(calls, options.sessionID);
    // A busy session manager is tried again, as an unreachable one is: a record with a key missing for want of an
    // answer would hold the session for locked until its next change, which may never come.
    if (reads.unanswered) return std::nullopt;
    const bool inFront = logindInFront(record);
    return Watch{std::move(bus), std::move(record), inFront};
  }

  // Waits for `wake` (the destructor) at most `bound`.
  void sleepUnlessWoken(std::chrono::milliseconds bound) const {
    pollfd entry{wake, POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(bound.count()));
  }

  // The observing thread: one connection at a time, woken by the bus or by `wake` when it must stop. A dropped
  // connection makes the session unknown until a new one reads it again.
  void run() {
    std::optional<Watch> first = connectAndWatch();
    if (handlers.initialRecord) {
      main.post([handler = handlers.initialRecord, record = first ? first->record : std::nullopt] { handler(record); });
    }
    LogindBus bus;
    bool inFront = false;
    // Unreachable now: the loop keeps trying and reports the session once it can read it.
    if (first) {
      bus = std::move(first->bus);
      inFront = first->inFront;
    }
    std::chrono::milliseconds retry = kFirstReconnectDelay;
    while (!stopping.load()) {
      if (!bus) {
        sleepUnlessWoken(retry);
        if (stopping.load()) return;
        auto watch = connectAndWatch();
        if (!watch) {
          retry = std::min(retry * 2, kMaximumReconnectDelay);
          continue;
        }
        retry = kFirstReconnectDelay;
        bus = std::move(watch->bus);
        inFront = watch->inFront;
        sessionChanged = false;
        post(inFront ? handlers.sessionDidBecomeActive : handlers.sessionDidResignActive);
        continue;
      }
      const int processed = sd_bus_process(bus.get(), nullptr);
      if (processed < 0 || sd_bus_is_open(bus.get()) <= 0) {
        bus.reset();
        inFront = false;
        post(handlers.sessionUnknown);
        continue;
      }
      if (sessionChanged) {
        sessionChanged = false;
        LogindReads reads;
        LogindCalls calls{bus.get(), wake, options.callBound, reads};
        const auto record = logindReadRecord(calls, options.sessionID);
        if (stopping.load()) return;
        // Unanswered, the session is unknown until a new connection reads it.
        if (reads.unanswered) {
          bus.reset();
          inFront = false;
          post(handlers.sessionUnknown);
          continue;
        }
        const bool nowInFront = logindInFront(record);
        if (nowInFront != inFront) {
          inFront = nowInFront;
          post(nowInFront ? handlers.sessionDidBecomeActive : handlers.sessionDidResignActive);
        }
      }
      if (processed > 0) continue;
      pollfd entries[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                           {wake, POLLIN, 0}};
      (void)::poll(entries, 2, sdBusPollMilliseconds(bus.get(), 60'000));
    }
  }

  void post(const std::function<void()>& handler) {
    if (!handler) return;
    main.post([handler] { handler(); });
  }

  static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0) return 0;
    self->post(starting != 0 ? self->handlers.willSleep : self->handlers.didWake);
    return 0;
  }

  static int onSessionPropertiesChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    // Re-read after this dispatch returns rather than calling the bus from inside its own callback.
    static_cast<Impl*>(userdata)->sessionChanged = true;
    return 0;
  }

  Executor& main;
  Options options;
  Handlers handlers;
  std::atomic<bool> stopping{false};
  bool sessionChanged = false;  // the observing thread only
  int wake = -1;
  std::thread thread;
};

LogindLoginSessionSource::LogindLoginSessionSource(Executor& main) : LogindLoginSessionSource(main, Options{}) {}

LogindLoginSessionSource::LogindLoginSessionSource(Executor& main, Options options)
    : impl_(std::make_unique<Impl>(main, std::move(options))) {}

LogindLoginSessionSource::~LogindLoginSessionSource() {
  impl_->stopping.store(true);
  if (impl_->wake >= 0) {
    const std::uint64_t one = 1;
    (void)::write(impl_->wake, &one, sizeof one);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->wake >= 0) ::close(impl_->wake);
}

void LogindLoginSessionSource::observe(Handlers handlers) {
  if (impl_->thread.joinable()) return;
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->handlers = std::move(handlers);
  if (impl_->wake < 0) {
    // No thread can be woken to stop, so none starts: the session stays unconfirmed.
    if (impl_->handlers.initialRecord) {
      impl_->main.post([handler = impl_->handlers.initialRecord] { handler(std::nullopt); });
    }
    return;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

}  // namespace roridud
