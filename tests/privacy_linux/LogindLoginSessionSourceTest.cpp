#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/Executor.hpp"
#include "platform/linux/session/LogindLoginSessionSource.hpp"
#include "privacy/LocalLoginSessionPrivacyProbe.hpp"
#include "support/Eventually.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using State = LocalLoginSessionPrivacyState;

// Jobs posted from the adapter's thread, run one at a time by the test with a bound.
class WaitingExecutor final : public Executor {
 public:
  void post(Job job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    posted_.notify_one();
  }
  bool runNext(std::chrono::milliseconds bound) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_for(lock, bound, [this] { return !jobs_.empty(); })) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Job> jobs_;
};

std::uint32_t myUID() { return static_cast<std::uint32_t>(::getuid()); }

// A session manager of the test's own on a private bus: session "c1" is the user's and on its seat, locked or not,
// and the `withheldRead`th read of the property `withheld` is never answered, as by a logind too busy to answer
// within the bound.
class BusyLogind {
 public:
  BusyLogind(std::string withheld, bool locked, int withheldRead = 1)
      : withheld_(std::move(withheld)), withheldRead_(withheldRead), locked_(locked) {
    daemon_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2",
                                 "--address=unix:dir=" + folder_.path().string()},
        std::map<std::string, std::optional<std::string>>{});
    if (!daemon_->waitForLine("unix:", testing::processBudget)) {
      error_ = "dbus-daemon did not start";
      return;
    }
    address_ = daemon_->errorOutput();
    address_ = address_.substr(0, address_.find('\n'));
    if (sd_bus_new(&service_) < 0 || sd_bus_set_address(service_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(service_, 1) < 0 || sd_bus_start(service_) < 0 ||
        sd_bus_add_fallback(service_, nullptr, "/org/freedesktop/login1", &BusyLogind::answer, this) < 0 ||
        sd_bus_request_name(service_, "org.freedesktop.login1", 0) < 0) {
      error_ = "cannot serve on the private bus";
      return;
    }
    serving_ = std::thread([this] {
      while (!stopping_.load()) {
        if (lockChanged_.exchange(false)) {
          (void)sd_bus_emit_signal(service_, "/org/freedesktop/login1/session/c1", "org.freedesktop.DBus.Properties",
                                   "PropertiesChanged", "sa{sv}as", "org.freedesktop.login1.Session", 0, 1,
                                   "LockedHint");
        }
        const int processed = sd_bus_process(service_, nullptr);
        if (processed < 0) return;
        // Woken by the bus, or within a tenth of a second to see the destructor's stop.
        if (processed == 0) (void)sd_bus_wait(service_, 100'000);
      }
    });
  }
  ~BusyLogind() {
    stopping_ = true;
    if (serving_.joinable()) serving_.join();
    if (service_ != nullptr) sd_bus_flush_close_unref(service_);
  }
  BusyLogind(const BusyLogind&) = delete;
  BusyLogind& operator=(const BusyLogind&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  // How many reads it has left unanswered so far.
  [[nodiscard]] int withheldReads() const { return withheldReads_.load(); }
  // Locks or unlocks the session and says so, as logind does, with the session's PropertiesChanged.
  void setLocked(bool locked) {
    locked_ = locked;
    lockChanged_ = true;
  }

 private:
  static int answer(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusyLogind*>(userdata);
    if (sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "GetSession") > 0) {
      return sd_bus_reply_method_return(call, "o", "/org/freedesktop/login1/session/c1");
    }
    if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get") <= 0) return 0;
    const char* interface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(call, "ss", &interface, &name) < 0) return 0;
    const std::string property(name);
    if (property == self->withheld_ && ++self->reads_ == self->withheldRead_) {
      self->withheldReads_.fetch_add(1);
      return 1;  // left unanswered
    }
    if (property == "LockedHint") return sd_bus_reply_method_return(call, "v", "b", self->locked_.load() ? 1 : 0);
    if (property == "Active") return sd_bus_reply_method_return(call, "v", "b", 1);
    if (property == "State") return sd_bus_reply_method_return(call, "v", "s", "active");
    if (property == "User") return sd_bus_reply_method_return(call, "v", "(uo)", myUID(), "/org/freedesktop/login1/user/self");
    return 0;
  }

  std::string withheld_;
  int withheldRead_;
  int reads_ = 0;  // of `withheld_`, on the serving thread only
  std::atomic<int> withheldReads_{0};
  std::atomic<bool> locked_;
  std::atomic<bool> lockChanged_{false};
  testing::TemporaryDirectory folder_;
  std::unique_ptr<testing::ChildProgram> daemon_;
  sd_bus* service_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread serving_;
  std::string address_;
  std::string error_;
};

// Observing begins with the session's record, read on the adapter's own thread and posted before any event; it
// classifies as the probe expects, and there is none when the session or the session manager cannot be reached.
TEST(LogindLoginSessionSourceTest, ObservingBeginsWithTheInitialRecord) {
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", myUID(), true);
  logind.addSession("c2", myUID() + 1, true);
  logind.addSession("c3", myUID(), true);
  logind.setLockedHint("c3", true);
  struct Case {
    const char* name;
    std::string address;
    std::string session;
    std::optional<State> expected;
  };
  const Case cases[] = {{"in front", logind.address(), "c1", State::available},
                        {"another user's session", logind.address(), "c2", State::boundary},
                        {"locked", logind.address(), "c3", State::boundary},
                        {"no such session", logind.address(), "c9", std::nullopt},
                        {"no session manager", "unix:path=/nonexistent/roridud-bus", "c1", std::nullopt}};
  for (const Case& c : cases) {
    WaitingExecutor main;
    std::vector<std::optional<LoginSessionRecord>> records;
    LogindLoginSessionSource source(main, {c.address, c.session});
    LoginSessionSource::Handlers handlers;
    handlers.initialRecord = [&](const std::optional<LoginSessionRecord>& record) { records.push_back(record); };
    source.observe(std::move(handlers));
    ASSERT_TRUE(main.runNext(testing::processBudget)) << c.name;
    ASSERT_EQ(records.size(), 1u) << c.name;
    ASSERT_EQ(records[0].has_value(), c.expected.has_value()) << c.name;
    if (!c.expected) continue;
    EXPECT_EQ(LocalLoginSessionPrivacyProbe::classify(records[0], myUID()), *c.expected) << c.name;
    EXPECT_EQ(records[0]->size(), 4u) << c.name;
  }
}

TEST(LogindLoginSessionSourceTest, SleepLockAndSwitchEventsArePostedInOrder) {
  testing::MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", myUID(), true);
  WaitingExecutor main;
  std::vector<std::string> events;
  LogindLoginSessionSource source(main, {logind.address(), "c1"});
  LoginSessionSource::Handlers handlers;
  handlers.willSleep = [&] { events.push_back("sleep"); };
  handlers.didWake = [&] { events.push_back("wake"); };
  handlers.sessionDidResignActive = [&] { events.push_back("resign"); };
  handlers.sessionDidBecomeActive = [&] { events.push_back("become"); };
  handlers.initialRecord = [&](const std::optional<LoginSessionRecord>&) { events.push_back("record"); };
  source.observe(std::move(handlers));

  const auto next = [&] { return main.runNext(testing::processBudget) ? events.back() : std::string("nothing within the budget"); };
  ASSERT_EQ(next(), "record") << "listening before the record is read";
  logind.setLockedHint("c1", true);
  EXPECT_EQ(next(), "resign");
  logind.setLockedHint("c1", false);
  EXPECT_EQ(next(), "become");
  logind.prepareForSleep(true);
  EXPECT_EQ(next(), "sleep");
  logind.prepareForSleep(false);
  EXPECT_EQ(next(), "wake");
  logind.setActive("c1", false);
  EXPECT_EQ(next(), "resign");
  logind.setActive("c1", true);
  EXPECT_EQ(next(), "become");
  EXPECT_EQ(events.size(), 7u);
}

// The bus connection drops (the bus itself goes): the session is reported unknown, once, and when a bus is back on
// the same address with the session in front, the adapter reaches it by itself and reports it.
TEST(LogindLoginSessionSourceTest, ADroppedBusIsReportedUnknownAndReconnected) {
  testing::TemporaryDirectory directory;
  const std::string socket = (directory.path() / "system_bus_socket").string();
  auto logind = std::make_unique<testing::MockLogind>(socket);
  if (!logind->error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind->error());
  logind->addSession("c1", myUID(), true);
  WaitingExecutor main;
  std::vector<std::string> events;
  // The path alone, as the system bus is named: the printed address carries the first bus's guid.
  LogindLoginSessionSource source(main, {"unix:path=" + socket, "c1"});
  LoginSessionSource::Handlers handlers;
  handlers.sessionDidResignActive = [&] { events.push_back("resign"); };
  handlers.sessionDidBecomeActive = [&] { events.push_back("become"); };
  handlers.sessionUnknown = [&] { events.push_back("unknown"); };
  handlers.initialRecord = [&](const std::optional<LoginSessionRecord>& record) {
    events.push_back(record ? "record" : "no record");
  };
  source.observe(std::move(handlers));
  const auto next = [&] { return main.runNext(testing::processBudget) ? events.back() : std::string("nothing within the budget"); };
  ASSERT_EQ(next(), "record");

  logind.reset();
  EXPECT_EQ(next(), "unknown");
  logind = std::make_unique<testing::MockLogind>(socket);
  ASSERT_TRUE(logind->error().empty()) << logind->error();
  logind->addSession("c1", myUID(), true);
  EXPECT_EQ(next(), "become");
  // Listening again: a lock on the new bus is heard.
  logind->setLockedHint("c1", true);
  EXPECT_EQ(next(), "resign");
  EXPECT_EQ(events, (std::vector<std::string>{"record", "unknown", "become", "resign"})) << "one report per change";
}

// Unreachable when observed: no record, and the session is reported once the session manager appears.
TEST(LogindLoginSessionSourceTest, ASessionManagerThatAppearsLaterIsReached) {
  testing::TemporaryDirectory directory;
  const std::string socket = (directory.path() / "system_bus_socket").string();
  WaitingExecutor main;
  std::vector<std::string> events;
  LogindLoginSessionSource source(main, {"unix:path=" + socket, "c1"});
  LoginSessionSource::Handlers handlers;
  handlers.sessionDidBecomeActive = [&] { events.push_back("become"); };
  handlers.initialRecord = [&](const std::optional<LoginSessionRecord>& record) {
    events.push_back(record ? "record" : "no record");
  };
  source.observe(std::move(handlers));
  ASSERT_TRUE(main.runNext(testing::processBudget));
  testing::MockLogind logind(socket);
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", myUID(), true);
  ASSERT_TRUE(main.runNext(testing::processBudget));
  EXPECT_EQ(events, (std::vector<std::string>{"no record", "become"}));
}

// Handlers that tell `told` what the adapter reported, the launch's record by how the probe classifies it.
LoginSessionSource::Handlers telling(std::vector<std::string>& told) {
  LoginSessionSource::Handlers handlers;
  handlers.initialRecord = [&told](const std::optional<LoginSessionRecord>& record) {
    told.push_back(!record ? "unreachable"
                           : State::available == LocalLoginSessionPrivacyProbe::classify(record, myUID())
                               ? "available"
                               : "not available, " + std::to_string(record->size()) + " keys");
  };
  handlers.sessionDidBecomeActive = [&told] { told.push_back("in front"); };
  handlers.sessionDidResignActive = [&told] { told.push_back("not in front"); };
  handlers.sessionUnknown = [&told] { told.push_back("unknown"); };
  return handlers;
}

// A read of the session that logind leaves unanswered within the call's bound says nothing about the session: it
// is reported unreachable and read again, and then as it is. Taken for an answer, a missing lock would have let a
// locked session record, and a missing seat would have held one in front for locked until its next change.
TEST(LogindLoginSessionSourceTest, AReadLeftUnansweredIsReadAgainRatherThanTakenForAnAnswer) {
  struct Case {
    const char* name;
    const char* withheld;
    bool locked;
    const char* then;
  };
  const Case cases[] = {{"the lock, of a locked session", "LockedHint", true, "not in front"},
                        {"the seat, of an unlocked session", "Active", false, "in front"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusyLogind logind(c.withheld, c.locked);
    if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
    WaitingExecutor main;
    std::vector<std::string> told;
    LogindLoginSessionSource source(main, {logind.address(), "c1"});
    source.observe(telling(told));
    ASSERT_TRUE(main.runNext(testing::processBudget));
    ASSERT_EQ(told, std::vector<std::string>{"unreachable"});
    ASSERT_TRUE(main.runNext(testing::processBudget)) << "the session was not read again";
    EXPECT_EQ(told, (std::vector<std::string>{"unreachable", c.then}));
  }
}

// The same on a change: the session unlocked, logind says so and then leaves the read of its seat unanswered. The
// session is unknown until a new connection reads it, and then in front; taken for an answer, the missing seat held
// the session for locked until a next change that may never come.
TEST(LogindLoginSessionSourceTest, AReadAfterAChangeLeftUnansweredIsReadAgainOnANewConnection) {
  BusyLogind logind("Active", true, 2);
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  WaitingExecutor main;
  std::vector<std::string> told;
  LogindLoginSessionSource source(main, {logind.address(), "c1"});
  source.observe(telling(told));
  ASSERT_TRUE(main.runNext(testing::processBudget));
  ASSERT_EQ(told, std::vector<std::string>{"not available, 4 keys"});
  logind.setLocked(false);
  ASSERT_TRUE(main.runNext(testing::processBudget)) << "the unanswered read was taken for an answer";
  ASSERT_TRUE(main.runNext(testing::processBudget)) << "the session was not read again";
  EXPECT_EQ(told, (std::vector<std::string>{"not available, 4 keys", "unknown", "in front"}));
}

// A stop while logind holds a read ends the source at once, however long the read itself may wait: the quit that
// destroys it must not wait on a session manager that stopped answering.
TEST(LogindLoginSessionSourceTest, AStopWhileLogindHoldsAReadEndsAtOnce) {
  BusyLogind logind("LockedHint", false);
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  WaitingExecutor main;
  // Longer than the test waits for the stop, so that a stop that waits out the read fails rather than passes late.
  auto source = std::make_unique<LogindLoginSessionSource>(
      main, LogindLoginSessionSource::Options{logind.address(), "c1", testing::processBudget + 60s});
  source->observe({});
  ASSERT_TRUE(testing::eventually([&logind] { return logind.withheldReads() > 0; })) << "the session was never read";
  auto ended = std::async(std::launch::async, [&source] { source.reset(); });
  EXPECT_EQ(ended.wait_for(testing::processBudget), std::future_status::ready) << "the stop waits on logind's read";
  ended.wait();
}

// A bus that accepts the connection and never answers (a wedged daemon): sd-bus would wait out its 90 s
// authentication timeout before any call's own, so the session is reported unreachable after the call's bound,
// and the source, destroyed while it waits, ends at once. Both bounds are far below those 90 s.
TEST(LogindLoginSessionSourceTest, ABusThatNeverAnswersIsUnreachableAndHoldsNothingUp) {
  testing::TemporaryDirectory folder;
  const std::string socketPath = (folder.path() / "silent-bus").string();
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::snprintf(name.sun_path, sizeof name.sun_path, "%s", socketPath.c_str());
  // Never accepted: the kernel completes each connection in the backlog, and nobody reads what it sends.
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&name), sizeof name), 0);
  ASSERT_EQ(::listen(listening, 16), 0);
  {
    WaitingExecutor main;
    std::vector<std::optional<LoginSessionRecord>> records;
    LogindLoginSessionSource source(main, {"unix:path=" + socketPath, "c1"});
    LoginSessionSource::Handlers handlers;
    handlers.initialRecord = [&](const std::optional<LoginSessionRecord>& record) { records.push_back(record); };
    source.observe(std::move(handlers));
    ASSERT_TRUE(main.runNext(10s)) << "the first record still waits on the bus";
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].has_value());
  }
  WaitingExecutor main;
  auto source = std::make_unique<LogindLoginSessionSource>(main, LogindLoginSessionSource::Options{"unix:path=" + socketPath, "c1"});
  source->observe({});
  auto ended = std::async(std::launch::async, [&source] { source.reset(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the source's thread still waits on the bus";
  ended.wait();
  ::close(listening);
}

}  // namespace
}  // namespace roridud
