// What the application lets speech do: the response mode and the output route read as one policy, and a new
// default output device stopping all speech. The device is scripted; the route monitor and the response-mode
// store are the real ones, on a main queue of their own.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/AppAudioPolicy.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/sim/ScriptedOutputRoute.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using Receipt = AudioPolicyTransitionReceipt;

TEST(AppAudioPolicyTest, ThePolicyAllowsByModeAndOnlyOnAResolvedIdentifiedRoute) {
  const auto identified = AudioOutputRouteIdentity::deterministicFixture();
  struct Case {
    const char* name;
    ResponseMode mode;
    AudioOutputRouteSnapshot route;
    bool semantic, earcon, route_acceptable;
  };
  const Case cases[] = {
      {"auto on a route", ResponseMode::automatic, {4, true, identified}, true, true, true},
      {"silent", ResponseMode::silent, {4, true, identified}, false, true, true},
      {"fully silent", ResponseMode::fullySilent, {4, true, identified}, false, false, true},
      {"not resolved yet", ResponseMode::automatic, {0, true, identified}, true, true, false},
      {"no identity", ResponseMode::automatic, {4, true, std::nullopt}, true, true, false},
      {"not acceptable", ResponseMode::automatic, {4, false, identified}, true, true, false},
  };
  for (const Case& c : cases) {
    const auto policy = AppAudioPolicy::snapshotOf({c.mode, 7}, c.route);
    EXPECT_EQ(policy.generation, 7u) << c.name;
    EXPECT_EQ(policy.semanticAllowed, c.semantic) << c.name;
    EXPECT_EQ(policy.earconAllowed, c.earcon) << c.name;
    EXPECT_EQ(policy.audioRouteGeneration, c.route.generation) << c.name;
    EXPECT_EQ(policy.audioRouteAcceptable, c.route_acceptable) << c.name;
  }
}

struct WatchedRoute {
  explicit WatchedRoute(bool withRoute = true) {
    route->setDevice("speakers-1");
    main.sync([&] {
      policy = std::make_unique<AppAudioPolicy>(AppAudioPolicy::Dependencies{
          main, withRoute ? route : nullptr, withRoute ? route : nullptr, home.path() / "response-mode.json",
          [this](std::string_view line) {
            std::lock_guard guard(mutex);
            logs.emplace_back(line);
          }});
      policy->stopAllSpeech = [this](std::function<void(Receipt)> completion) {
        ++stops;
        completion(Receipt{answer, {}});
      };
    });
  }
  ~WatchedRoute() {
    main.sync([&] { policy.reset(); });
  }
  bool waitOnMain(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!main.sync(condition)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool logged(const std::string& line) {
    std::lock_guard guard(mutex);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  testing::TemporaryDirectory home;
  std::shared_ptr<ScriptedOutputRoute> route = std::make_shared<ScriptedOutputRoute>();
  SerialQueue main{"policy-main"};
  std::unique_ptr<AppAudioPolicy> policy;
  std::mutex mutex;
  std::vector<std::string> logs;
  int stops = 0;  // main
  Receipt::Kind answer = Receipt::Kind::muted;
};

TEST(AppAudioPolicyTest, ANewDefaultDeviceStopsAllSpeechOnceAndAVanishedOneStopsNothing) {
  WatchedRoute app;
  app.main.sync([&] { app.policy->start(); });
  ASSERT_TRUE(app.waitOnMain([&] {
    return app.policy->snapshot().audioRouteAcceptable &&
           app.policy->lastObservedRouteGeneration() == app.policy->snapshot().audioRouteGeneration;
  }));
  app.main.sync([&] { EXPECT_EQ(app.stops, 0) << "the first resolution begins the watch; it is no change"; });

  // The change is published twice: the old route invalidated, without an identity, then the new one.
  app.route->setDevice("headphones-2");
  app.answer = Receipt::Kind::unproven;
  ASSERT_TRUE(app.route->notifyDefaultOutputChanged());
  ASSERT_TRUE(app.waitOnMain([&] { return app.policy->snapshot().audioRouteAcceptable && app.stops > 0; }));
  app.main.sync([&] { EXPECT_EQ(app.stops, 1); });
  EXPECT_TRUE(app.logged("输出路由变化后的物理停音未获证明；保持语音关闭"));

  app.route->setDevice(std::nullopt);
  ASSERT_TRUE(app.route->notifyDefaultOutputChanged());
  ASSERT_TRUE(app.waitOnMain([&] { return app.route->resolveCount() >= 3; }));
  app.main.sync([&] {
    EXPECT_FALSE(app.policy->snapshot().audioRouteAcceptable);
    EXPECT_EQ(app.stops, 1) << "a device that is gone has nothing new to stop for";
    app.policy->stop();
    EXPECT_FALSE(app.route->listening());
  });
}

TEST(AppAudioPolicyTest, ARouteThatCannotBeWatchedKeepsSpeechOff) {
  for (const bool withRoute : {true, false}) {
    WatchedRoute app(withRoute);
    app.route->failNextStart(AudioOutputRouteListenerError{AudioOutputRouteListenerError::Kind::system, -6});
    app.main.sync([&] { app.policy->start(); });
    ASSERT_TRUE(app.waitOnMain([&] { return app.logged("输出路由监控不可用；语音保持关闭"); })) << withRoute;
    app.main.sync([&] {
      const auto policy = app.policy->snapshot();
      EXPECT_TRUE(policy.semanticAllowed) << "the mode still says auto";
      EXPECT_FALSE(policy.audioRouteAcceptable);
    });
  }
}

// No output when the watch starts (no sound server yet, or no device): the log and the tray say so, and a device
// that appears later is taken for speech, which the log says too.
TEST(AppAudioPolicyTest, AnOutputThatAppearsAfterTheStartIsTakenAndToldOf) {
  std::vector<bool> told;  // main
  WatchedRoute app;
  app.route->setDevice(std::nullopt);
  app.main.sync([&] {
    app.policy->onSpeechOutputAvailability = [&told](bool available) { told.push_back(available); };
    app.policy->start();
  });
  ASSERT_TRUE(app.waitOnMain([&] { return !told.empty(); }));
  EXPECT_TRUE(app.logged(AppAudioPolicy::kNoOutputLine));
  EXPECT_FALSE(app.logged(AppAudioPolicy::kOutputBackLine));

  app.route->setDevice("speakers-1");
  ASSERT_TRUE(app.route->notifyDefaultOutputChanged());
  ASSERT_TRUE(app.waitOnMain([&] { return app.policy->snapshot().audioRouteAcceptable && told.size() > 1; }));
  EXPECT_TRUE(app.logged(AppAudioPolicy::kOutputBackLine));
  app.main.sync([&] { EXPECT_EQ(told, (std::vector<bool>{false, true})); });
}

// A sound server that is slow to answer: the listener's start waits until the test lets it go.
class HeldListener final : public AudioOutputRouteChangeListening {
 public:
  explicit HeldListener(std::shared_ptr<ScriptedOutputRoute> route) : route_(std::move(route)) {}
  std::optional<AudioOutputRouteListenerError> start(std::function<void()> onChange) override {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return route_->start(std::move(onChange));
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stoppedWhileHeld_ = stoppedWhileHeld_ || !released_;
      changed_.notify_all();
    }
    route_->stop();
  }
  // Whether a stop reached the listener while its start was still held, waiting at most `bound` for one.
  bool stopsWhileHeld(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return stoppedWhileHeld_; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::processBudget, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<ScriptedOutputRoute> route_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool stoppedWhileHeld_ = false;
};

TEST(AppAudioPolicyTest, ASlowSoundServerHoldsNeitherTheLaunchNorTheStop) {
  for (const bool stopWhileHeld : {false, true}) {
    SCOPED_TRACE(stopWhileHeld ? "stopped while the start is held" : "started, then stopped");
    testing::TemporaryDirectory home;
    auto route = std::make_shared<ScriptedOutputRoute>();
    route->setDevice("speakers-1");
    auto listener = std::make_shared<HeldListener>(route);
    SerialQueue main{"policy-main"};
    std::unique_ptr<AppAudioPolicy> policy;
    main.sync([&] {
      policy = std::make_unique<AppAudioPolicy>(
          AppAudioPolicy::Dependencies{main, route, listener, home.path() / "response-mode.json", {}});
      // Returns with the listener's start still waiting on the server.
      policy->start();
    });
    ASSERT_TRUE(listener->waitEntered());
    main.sync([&] { EXPECT_FALSE(policy->snapshot().audioRouteAcceptable) << "nothing resolved yet"; });
    // What waits for the route is let go once it is known, with the route acceptable by then; a wait left at the
    // stop is dropped.
    int routeKnown = 0;
    main.sync([&] {
      policy->whenRouteResolved([&] {
        EXPECT_TRUE(policy->snapshot().audioRouteAcceptable);
        ++routeKnown;
      });
    });

    if (stopWhileHeld) {
      // The stop waits for the start it follows and undoes it, rather than stopping first and being undone.
      std::thread stopping([&] { main.sync([&] { policy->stop(); }); });
      // A stop that went to the listener first would be undone by the start: give it the time to show.
      EXPECT_FALSE(listener->stopsWhileHeld(std::chrono::milliseconds(300)));
      listener->release();
      stopping.join();
      EXPECT_FALSE(route->listening());
      main.sync([&] { EXPECT_EQ(routeKnown, 0); });
    } else {
      listener->release();
      const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
      while (!main.sync([&] { return policy->snapshot().audioRouteAcceptable; }) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      main.sync([&] { EXPECT_TRUE(policy->snapshot().audioRouteAcceptable); });
      while (main.sync([&] { return routeKnown == 0; }) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      main.sync([&] { EXPECT_EQ(routeKnown, 1); });
      main.sync([&] { policy->whenRouteResolved([&] { ++routeKnown; }); });
      main.sync([&] { EXPECT_EQ(routeKnown, 2) << "once known, at once"; });
      main.sync([&] { policy->stop(); });
      EXPECT_FALSE(route->listening());
    }
    main.sync([&] { policy.reset(); });
  }
}

}  // namespace
}  // namespace roridud
