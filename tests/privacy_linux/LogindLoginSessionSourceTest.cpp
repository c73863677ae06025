#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/Executor.hpp"
#include "platform/linux/LogindLoginSessionSource.hpp"
#include "privacy/LocalLoginSessionPrivacyProbe.hpp"
#include "support/ProcessBudget.hpp"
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

// A private bus with python3-dbusmock's logind template on it, driven through the mock's own interface. Given a
// socket path, the bus listens there, so that a bus started again on the same path is the same address.
class MockLogind {
 public:
  explicit MockLogind(const std::string& socketPath = {}) {
    std::vector<std::string> daemon{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2"};
    if (!socketPath.empty()) {
      std::error_code ignored;
      std::filesystem::remove(socketPath, ignored);  // a killed bus leaves its socket behind
      daemon.push_back("--address=unix:path=" + socketPath);
    }
    bus_ = std::make_unique<testing::ChildProgram>(daemon, std::map<std::string, std::optional<std::string>>{});
    if (!bus_->waitForLine("unix:", testing::processBudget)) {
      error_ = "dbus-daemon did not start";
      return;
    }
    address_ = bus_->errorOutput();
    address_ = address_.substr(0, address_.find('\n'));
    mock_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        std::map<std::string, std::optional<std::string>>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    if (sd_bus_new(&client_) < 0 || sd_bus_set_address(client_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(client_, 1) < 0 || sd_bus_start(client_) < 0) {
      error_ = "cannot connect to the private bus";
      return;
    }
    if (!waitForLogind(testing::processBudget)) error_ = "the mock logind did not appear: " + mock_->errorOutput();
  }
  ~MockLogind() {
    if (client_ != nullptr) sd_bus_flush_close_unref(client_);
  }
  MockLogind(const MockLogind&) = delete;
  MockLogind& operator=(const MockLogind&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& address() const { return address_; }

  void addSession(const std::string& id, std::uint32_t uid, bool active) {
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", id.c_str(), "seat0", uid,
         "someone", active ? 1 : 0);
  }
  void setLockedHint(const std::string& id, bool locked) {
    call(sessionPath(id).c_str(), "org.freedesktop.login1.Session", "SetLockedHint", "b", locked ? 1 : 0);
  }
  void setActive(const std::string& id, bool active) {
    call(sessionPath(id).c_str(), "org.freedesktop.DBus.Mock", "UpdateProperties", "sa{sv}",
         "org.freedesktop.login1.Session", 1, "Active", "b", active ? 1 : 0);
  }
  void prepareForSleep(bool starting) {
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal", "sssav", "org.freedesktop.login1.Manager",
         "PrepareForSleep", "b", 1, "b", starting ? 1 : 0);
  }

 private:
  static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

  template <class... Arguments>
  void call(const char* path, const char* interface, const char* member, const char* types, Arguments... arguments) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(client_, "org.freedesktop.login1", path, interface, member, &error, nullptr,
                                          types, arguments...);
    EXPECT_GE(result, 0) << member << ": " << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
  }

  bool logindOwned() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1") >= 0) {
      (void)sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }

  // Woken by the bus's NameOwnerChanged signal rather than by a clock.
  bool waitForLogind(std::chrono::milliseconds bound) {
    if (sd_bus_match_signal(client_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", nullptr, nullptr) < 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!logindOwned()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !mock_->running()) return false;
      // A signal that came in while ownership was being asked is handled, then ownership asked again: draining
      // the queue and then waiting would sleep through it, for the whole bound.
      if (sd_bus_process(client_, nullptr) > 0) continue;
      (void)sd_bus_wait(client_, static_cast<std::uint64_t>(left.count()));
    }
    return true;
  }

  std::unique_ptr<testing::ChildProgram> bus_;
  std::unique_ptr<testing::ChildProgram> mock_;
  sd_bus* client_ = nullptr;
  std::string address_;
  std::string error_;
};

std::uint32_t myUID() { return static_cast<std::uint32_t>(::getuid()); }

TEST(LogindLoginSessionSourceTest, TheSessionRecordClassifiesAsTheProbeExpects) {
  MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", myUID(), true);
  logind.addSession("c2", myUID() + 1, true);
  WaitingExecutor main;
  const auto stateOf = [&](const std::string& session) {
    LogindLoginSessionSource source(main, {logind.address(), session});
    return LocalLoginSessionPrivacyProbe::classify(source.currentSessionRecord(), myUID());
  };
  EXPECT_EQ(stateOf("c1"), State::available);
  EXPECT_EQ(stateOf("c2"), State::boundary) << "another user's session";
  EXPECT_EQ(stateOf("c9"), State::indeterminate) << "no such session";
  logind.setLockedHint("c1", true);
  EXPECT_EQ(stateOf("c1"), State::boundary);

  LogindLoginSessionSource source(main, {logind.address(), "c1"});
  const auto record = source.currentSessionRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 4u);
  EXPECT_EQ(record->at(LocalLoginSessionPrivacyProbe::kUserIDKey), LoginSessionValue(std::int64_t{myUID()}));

  LogindLoginSessionSource unreachable(main, {"unix:path=/nonexistent/roridud-bus", "c1"});
  EXPECT_FALSE(unreachable.currentSessionRecord());
  EXPECT_FALSE(unreachable.observe({}));
}

TEST(LogindLoginSessionSourceTest, SleepLockAndSwitchEventsArePostedInOrder) {
  MockLogind logind;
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
  ASSERT_TRUE(source.observe(std::move(handlers)));

  const auto next = [&] { return main.runNext(testing::processBudget) ? events.back() : std::string("nothing within the budget"); };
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
  EXPECT_EQ(events.size(), 6u);
}

// The bus connection drops (the bus itself goes): the session is reported unknown, once, and when a bus is back on
// the same address with the session in front, the adapter reaches it by itself and reports it.
TEST(LogindLoginSessionSourceTest, ADroppedBusIsReportedUnknownAndReconnected) {
  testing::TemporaryDirectory directory;
  const std::string socket = (directory.path() / "system_bus_socket").string();
  auto logind = std::make_unique<MockLogind>(socket);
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
  ASSERT_TRUE(source.observe(std::move(handlers)));
  const auto next = [&] { return main.runNext(20s) ? events.back() : std::string("nothing within 20 s"); };

  logind.reset();
  EXPECT_EQ(next(), "unknown");
  logind = std::make_unique<MockLogind>(socket);
  ASSERT_TRUE(logind->error().empty()) << logind->error();
  logind->addSession("c1", myUID(), true);
  EXPECT_EQ(next(), "become");
  // Listening again: a lock on the new bus is heard.
  logind->setLockedHint("c1", true);
  EXPECT_EQ(next(), "resign");
  EXPECT_EQ(events, (std::vector<std::string>{"unknown", "become", "resign"})) << "one report per change";
}

// Unreachable when observed: false, and the session is reported once the session manager appears.
TEST(LogindLoginSessionSourceTest, ASessionManagerThatAppearsLaterIsReached) {
  testing::TemporaryDirectory directory;
  const std::string socket = (directory.path() / "system_bus_socket").string();
  WaitingExecutor main;
  std::vector<std::string> events;
  LogindLoginSessionSource source(main, {"unix:path=" + socket, "c1"});
  LoginSessionSource::Handlers handlers;
  handlers.sessionDidBecomeActive = [&] { events.push_back("become"); };
  EXPECT_FALSE(source.observe(std::move(handlers)));
  MockLogind logind(socket);
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED(logind.error());
  logind.addSession("c1", myUID(), true);
  ASSERT_TRUE(main.runNext(20s));
  EXPECT_EQ(events, (std::vector<std::string>{"become"}));
}

}  // namespace
}  // namespace roridud
