#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "base/async/UniqueFunction.hpp"
#include "base/async/WeakPtr.hpp"
#include "island/AgentIslandAction.hpp"
#include "island/runtime/AgentIslandRuntime.hpp"
#include "island/view/AgentIslandController.hpp"

namespace roridud {

// The glue between the conversation runtime and the island controller: every runtime output goes, unchanged,
// to the controller on the main thread; the controller asks whether an interaction may still be acted on, which
// the runtime answers once and again only after it reported a change or the interaction's expiry came, so the
// island's dwell clock showing a question reaches no further than this coordinator; and the island's answers, approvals and stops become runtime calls, at most one in flight per
// interaction and per run, each answer or approval re-checked against its durable record when it is sent and
// carried by a fresh one-shot effect authorization. A refused action only disables that interaction's controls:
// the runtime's own outputs say what really happened.
//
// Threading: constructed, used, stopped and destroyed on the main executor `main`, which also runs the
// controller. The output observer touches nothing but `main`. Posted jobs and action tasks hold the coordinator
// weakly. The controller must outlive the coordinator; call stop() before releasing it.
class AgentIslandRuntimeCoordinator {
 public:
  struct Dependencies {
    // The wall clock an interaction's expiry is compared with; the system clock when empty.
    std::function<Date()> now;
    // Log::write when empty.
    std::function<void(std::string_view)> log;
  };

  static constexpr std::string_view refusedInteractionLine = "Agent Island 拒绝了不再精确可执行的 interaction";
  static constexpr std::string_view unconfirmedStopLine = "Agent Island 的精确 run 停止请求未被 provider 确认";

  // Installs the controller's two callbacks and registers the output observer.
  AgentIslandRuntimeCoordinator(std::shared_ptr<AgentIslandRuntime> runtime, AgentIslandController& controller,
                                Executor& main, Dependencies dependencies = {});
  AgentIslandRuntimeCoordinator(const AgentIslandRuntimeCoordinator&) = delete;
  AgentIslandRuntimeCoordinator& operator=(const AgentIslandRuntimeCoordinator&) = delete;

  ~AgentIslandRuntimeCoordinator();

  // Removes the observer, the controller's callbacks and the controller itself, and cancels every action task
  // that has not begun. Once only. The runtime may still call an observer it had already taken; from here on
  // that call no longer reaches `main`.
  void stop();

  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] std::size_t actionTaskCount() const { return actionTasks_.size(); }

 private:
  enum class InteractionEffect { answer, approve };

  void perform(const AgentIslandAction& action);
  void performInteraction(const PendingInteractionAuthority& authority, InteractionEffect effect,
                          std::string response);
  void launch(UniqueFunction<Task<void>()> operation);
  void forward(const RuntimeOutput& output);
  void interactionsChanged();

  static Task<void> runLaunched(WeakPtr<AgentIslandRuntimeCoordinator> weak, Uuid id, CancellationToken cancelled,
                                UniqueFunction<Task<void>()> operation);
  static Task<void> carryOutInteraction(WeakPtr<AgentIslandRuntimeCoordinator> weak,
                                        std::shared_ptr<AgentIslandRuntime> runtime,
                                        PendingInteractionAuthority authority, InteractionEffect effect,
                                        std::string response, std::function<Date()> now,
                                        std::function<void(std::string_view)> log);
  static Task<void> requestStop(WeakPtr<AgentIslandRuntimeCoordinator> weak,
                                std::shared_ptr<AgentIslandRuntime> runtime, AgentRunID runID,
                                std::function<void(std::string_view)> log);

  // Where the output observer posts, until stop() empties it. Shared with the observer, which the runtime may
  // call on its output queue after the observer was removed and `main` is gone.
  struct OutputRoute {
    std::mutex mutex;
    Executor* main = nullptr;
  };

  // The runtime's last answer for one authority, kept until the runtime reports a change or the answer's expiry
  // comes on the coordinator's clock. Main thread only; shared with the controller's callback, which may be
  // called after the coordinator is gone.
  struct ActionabilityAnswer {
    PendingInteractionAuthority authority;
    std::optional<Date> until;
  };
  using AnsweredActionability = std::optional<ActionabilityAnswer>;

  const std::shared_ptr<AgentIslandRuntime> runtime_;
  const std::shared_ptr<OutputRoute> outputRoute_ = std::make_shared<OutputRoute>();
  const std::shared_ptr<AnsweredActionability> answered_ = std::make_shared<AnsweredActionability>();
  AgentIslandController& controller_;
  Executor& main_;
  Dependencies dependencies_;
  std::optional<Uuid> observerID_;
  std::optional<Uuid> changeObserverID_;
  std::unordered_set<PendingInteractionAuthority> inFlightInteractions_;
  std::unordered_set<AgentRunID> inFlightCancels_;
  std::map<Uuid, CancellationSource> actionTasks_;
  bool stopped_ = false;
  WeakPtrFactory<AgentIslandRuntimeCoordinator> weakFactory_{this};
};

}  // namespace roridud
