#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SleepFor.hpp"
#include "context/ContextSourceError.hpp"
#include "context/PersonalContextSource.hpp"

namespace roridud::context_test {

inline const OwnerID kOwner{"owner-1"};
inline constexpr Date kNow{800'000'000};

inline PersonalContextSourceManifest manifestOf(std::string sourceID, std::set<std::string> classes = {"fact"}) {
  PersonalContextSourceManifest manifest;
  manifest.sourceID = std::move(sourceID);
  manifest.displayName = manifest.sourceID;
  manifest.readCapabilities = {ContextReadCapability::keywordSearch};
  manifest.dataClasses = std::move(classes);
  manifest.supportsCitations = true;
  return manifest;
}

inline ContextHit hitOf(const std::string& sourceID, const std::string& recordID, Date retrievedAt,
                        std::string dataClass = "fact") {
  return ContextHit{sourceID, recordID, std::move(dataClass), "text of " + recordID, 1.0,
                    ContextCitation{sourceID, recordID, "loc:" + sourceID + ":" + recordID, "label"}, "user",
                    retrievedAt, std::nullopt, UntrustedContextPolicy::canonical()};
}

// A source that answers its scripted hits, or fails, or answers only after `delay` (stopping early when the hub
// cancels it, unless it is told to ignore that), and records every query it was asked.
// Threading: the counters and the queries are guarded by `mutex`; the script is set before the first search.
class ScriptedSource final : public PersonalContextSource {
 public:
  enum class Failure { none, disconnected, other };

  ScriptedSource(PersonalContextSourceManifest manifest, Clock& clock, OwnerID owner = kOwner)
      : owner_(std::move(owner)), manifest_(std::move(manifest)), clock_(clock) {}

  [[nodiscard]] const OwnerID& ownerID() const override { return owner_; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override { return manifest_; }
  Task<ContextSourceHealth> probeHealth() override { co_return manifest_.health; }
  Task<std::vector<ContextHit>> retrieve(ContextQuery query, std::shared_ptr<ContextRetrievalAuthorization>,
                                         CancellationToken cancellation) override {
    Executor& executor = co_await detail::currentExecutor();
    {
      std::lock_guard lock(mutex);
      queries.push_back(query);
      executor_ = &executor;
    }
    struct Finish {
      std::atomic<int>& finished;
      ~Finish() { ++finished; }
    } finish{finished};
    // Chosen outside the await: GCC destroys a conditional's temporary twice inside one.
    CancellationToken stop;
    if (!ignoresCancellation) stop = cancellation;
    if (delay.count() > 0) co_await sleepFor(clock_, delay, stop);
    if (failure == Failure::disconnected) throw context_source_error::disconnected("Server went away.");
    if (failure == Failure::other) throw std::runtime_error("boom");
    co_return hits;
  }
  Task<ContextMutationReceipt> commit(ContextSourceMutation) override {
    throw context_source_error::readOnly(manifest_.sourceID);
    co_return ContextMutationReceipt{};
  }
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation) override { co_return std::nullopt; }

  std::vector<ContextHit> hits;
  Failure failure = Failure::none;
  std::chrono::milliseconds delay{0};
  bool ignoresCancellation = false;

  [[nodiscard]] std::size_t asked() {
    std::lock_guard lock(mutex);
    return queries.size();
  }

  // Whether the hub took the answer of a search that has `finished` without waiting, within `bound`. `finished`
  // counts up as the search's body ends, just before the hub takes its answer; the hub takes it in that same job
  // on the source's own sequence, so a job posted there afterwards runs once the hub holds the answer.
  [[nodiscard]] bool answerTaken(std::chrono::nanoseconds bound) {
    Executor* executor = nullptr;
    {
      std::lock_guard lock(mutex);
      executor = executor_;
    }
    if (executor == nullptr) return false;
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> future = taken->get_future();
    executor->post([taken] { taken->set_value(); });
    return future.wait_for(bound) == std::future_status::ready;
  }

  std::mutex mutex;
  std::vector<ContextQuery> queries;
  std::atomic<int> finished{0};

 private:
  Executor* executor_ = nullptr;  // the sequence of the last search; guarded by `mutex`
  OwnerID owner_;
  PersonalContextSourceManifest manifest_;
  Clock& clock_;
};

}  // namespace roridud::context_test
