#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/Clock.hpp"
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
    {
      std::lock_guard lock(mutex);
      queries.push_back(query);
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

  std::mutex mutex;
  std::vector<ContextQuery> queries;
  std::atomic<int> finished{0};

 private:
  OwnerID owner_;
  PersonalContextSourceManifest manifest_;
  Clock& clock_;
};

}  // namespace roridud::context_test
