#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bounded/bridge/BoundedBridgeExecutor.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"

namespace roridud::testing {

// An executor that lets a test run a second call at a chosen suspension point of the operations started on the
// driving thread. Every suspension of the driving thread is recorded in order (ports call `suspend` too, so their
// waits count); at the suspension numbered `intrudeAt` the intruder runs on a thread of its own, which is joined
// before the awaited work goes on. Suspensions on other threads (the intruder's own reads) run straight through.
class InterleavingExecutor final : public BoundedBridgeExecutor {
 public:
  void suspend(std::string_view point, const std::function<void()>& awaited) override {
    if (std::this_thread::get_id() == driver_) {
      std::function<void()> intruder;
      {
        const std::lock_guard lock(mutex_);
        if (intrudeAt_ && *intrudeAt_ == points_.size() && intruder_) intruder = intruder_;
        points_.emplace_back(point);
      }
      if (intruder) std::thread(intruder).join();
    }
    awaited();
  }

  // Starts counting anew on the calling thread; the intruder runs at suspension `index` (none: only record).
  void drive(std::optional<std::size_t> index, std::function<void()> intruder) {
    const std::lock_guard lock(mutex_);
    driver_ = std::this_thread::get_id();
    intrudeAt_ = index;
    intruder_ = std::move(intruder);
    points_.clear();
  }

  std::vector<std::string> points() {
    const std::lock_guard lock(mutex_);
    return points_;
  }

 private:
  std::mutex mutex_;
  std::thread::id driver_;
  std::optional<std::size_t> intrudeAt_;
  std::function<void()> intruder_;
  std::vector<std::string> points_;
};

// UUIDs 00000000-0000-4000-8000-<n>, counting up; a test may make it repeat one value.
struct CountingIdentities {
  std::shared_ptr<std::atomic<std::uint64_t>> next = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<bool>> stuck = std::make_shared<std::atomic<bool>>(false);

  static Uuid uuid(std::uint64_t n) {
    Uuid::ByteArray bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    for (int i = 0; i < 6; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
  }
  BoundedConversationIdentitySource source() const {
    return {[next = next, stuck = stuck] { return uuid(stuck->load() ? 1 : next->fetch_add(1)); }};
  }
};

// The application's ports: they echo every request (with "app-<n>" receipts) and remember it, unless a test
// changes the answer. `editApply`/`editMute` may change the receipt (or drop it) for a request.
struct AppDouble {
  std::mutex mutex;
  std::vector<BoundedConversationAppEffectRequest> applied;
  std::vector<BoundedConversationPlaybackMuteRequest> mutes;
  std::function<void(const BoundedConversationAppEffectRequest&, std::optional<BoundedConversationAppEffectReceipt>&)>
      editApply;
  std::function<void(const BoundedConversationPlaybackMuteRequest&, std::optional<BoundedConversationPlaybackMuteReceipt>&)>
      editMute;
  std::uint64_t muteAt = 0;  // 0: the correlation's first sample time
  BoundedBridgeExecutor* executor = nullptr;  // the port's own wait counts as a suspension point

  BoundedConversationAppPorts ports() {
    return {[this](const BoundedConversationAppEffectRequest& request) {
              std::optional<BoundedConversationAppEffectReceipt> receipt;
              const auto answer = [&] {
                const std::lock_guard lock(mutex);
                applied.push_back(request);
                receipt = BoundedConversationAppEffectReceipt{request.applicationID, request.authorityGeneration,
                                                              request.effect, "app-" + std::to_string(applied.size())};
                if (editApply) editApply(request, receipt);
              };
              if (executor) executor->suspend("port.apply", answer); else answer();
              return receipt;
            },
            [this](const BoundedConversationPlaybackMuteRequest& request) {
              std::optional<BoundedConversationPlaybackMuteReceipt> receipt;
              const auto answer = [&] {
                const std::lock_guard lock(mutex);
                mutes.push_back(request);
                receipt = BoundedConversationPlaybackMuteReceipt{
                    request.applicationID, request.authorityGeneration, request.playback.leaseID,
                    request.playback.playbackGeneration,
                    muteAt != 0 ? muteAt : request.playback.firstSampleAtMonotonicNanoseconds, "mute-1"};
                if (editMute) editMute(request, receipt);
              };
              if (executor) executor->suspend("port.mute", answer); else answer();
              return receipt;
            }};
  }

  // The kinds of application effects asked for, in order ("present", "start", "commit", "cancel", "revoke", "end").
  std::vector<std::string> kinds() {
    static const char* const names[] = {"present", "start", "commit", "cancel", "revoke", "end"};
    const std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& request : applied) out.emplace_back(names[request.effect.value.index()]);
    return out;
  }
};

inline constexpr std::uint64_t kGeneration = 7;

inline BoundedSessionArbiter::State initialState(std::uint64_t generation = kGeneration) {
  BoundedSessionArbiter::State state;
  state.ownerID = BoundedSessionArbiter::OwnerID{"owner-a"};
  state.bootID = BoundedSessionArbiter::BootID{"boot-0"};
  state.authorityGeneration = generation;
  state.lastObservedAt = BoundedSessionArbiter::Instant{1'000};
  return state;
}

// A millisecond clock the test moves.
struct ManualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(1'000);
  BoundedSessionArbiterClock clock() const {
    return {[ms = ms] { return BoundedSessionArbiter::Instant{ms->load()}; }};
  }
};

inline BoundedConversationFnStartAuthority authority(std::uint64_t sourceGeneration = 1,
                                                     std::uint64_t authorityGeneration = kGeneration) {
  return {CountingIdentities::uuid(0xABCDEF), sourceGeneration, "result-1", authorityGeneration};
}

inline BoundedConversationPlaybackCorrelation correlation(const BoundedConversationTurnHandle& turn,
                                                          std::uint64_t firstSample = 5'000,
                                                          std::string lease = "response_r1") {
  return {turn, std::move(lease), 3, firstSample, "semantic-first-r1"};
}

inline BoundedConversationPlaybackDrainReceipt drainOf(const BoundedConversationPlaybackCorrelation& playback,
                                                       std::uint64_t at) {
  return *BoundedConversationPlaybackDrainReceipt::make(playback.leaseID, playback.playbackGeneration, at, "drain-1");
}

inline std::string failureName(const BoundedConversationBridgeResult& result) {
  using K = BoundedConversationBridgeFailure::Kind;
  if (!result.failure) return "none";
  static const char* const names[] = {"poisoned", "runtime", "operationInFlight", "invalidStartAuthority",
                                      "startAuthorityReplayed", "sessionAlreadyActive", "noActiveSession",
                                      "turnMismatch", "phaseMismatch", "playbackReceiptMismatch",
                                      "semanticResponseUnsealed", "identityExhausted", "schedulerInvariant",
                                      "invalidHistoryContext"};
  std::string name = names[static_cast<int>(result.failure->kind)];
  if (result.failure->kind == K::poisoned) name += ":" + result.failure->reasonCode;
  if (result.failure->kind == K::runtime) name += ":" + BoundedConversationAppBridge::runtimeFailureCode(*result.failure->runtime);
  return name;
}

// A bridge over the real runtime with the doubles above.
struct BridgeRig {
  AppDouble app;
  CountingIdentities identities;
  ManualClock clock;
  InterleavingExecutor executor;
  std::unique_ptr<BoundedConversationAppBridge> bridge;

  explicit BridgeRig(std::uint64_t generation = kGeneration, bool countPorts = true) {
    if (countPorts) app.executor = &executor;
    bridge = std::make_unique<BoundedConversationAppBridge>(initialState(generation), app.ports(),
                                                            identities.source(), clock.clock(), executor);
  }

  BoundedConversationTurnHandle start() {
    const auto result = bridge->startConversation(authority());
    EXPECT_EQ(failureName(result), "none");
    return *result.nextCapture;
  }
  BoundedConversationTurnHandle thinking() {
    const auto turn = start();
    EXPECT_EQ(failureName(bridge->commitCapture(turn, true)), "none");
    return turn;
  }
  // The turn speaking an unsealed semantic reply.
  BoundedConversationPlaybackCorrelation speaking(const BoundedConversationTurnHandle& turn) {
    const auto playback = correlation(turn);
    EXPECT_EQ(failureName(bridge->beginSemanticPlayback({turn, "what time is it", playback})), "none");
    return playback;
  }
};

}  // namespace roridud::testing
