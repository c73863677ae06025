// The memory review's application side as the program composes it: MemoryReviewSurfaces over the real memory
// write coordinator, the real local encrypted source and the encrypted store in a temporary home, with its
// background work on a serial queue of its own and its main thread a loop on the benchmark's thread.
//
// BM_ConfirmUntilCardSettled: a spoken remember is put on the card (outside the timing), then the Save press on
// main until the card shows the verified receipt ("terminal"): the durable commit (committing, the memory,
// committed, each fsynced) and the read-back on main that settles the card. "main_busy_ms" is what main ran of it.
//
// BM_RecoveryScanAtStart: the next start over 1,000 proposals (992 still open for review, 8 left committing by a
// kill between confirm and save, half of whose memories had landed), from configuring the card's controller until
// the recovery scan has finished. "main_busy_ms" is the main thread's share (its own jobs: the configure, each
// page taken on main, the recovered card's read-back); "background_busy_ms" is the queue's time for all the start
// set off (drained once the scan has finished), which also holds the maintenance pages run beside the scan, and "background_cpu_ms" the queue thread's CPU time of
// those jobs (their work apart from the machine's load). BM_RecoveryScanPagesAlone is the scan's pages only,
// one after another on one thread: the scan's own background cost.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "../tests/support/ScopedEnvironment.hpp"
#include "LatencyDistribution.hpp"
#include "base/Bytes.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "memoryreview/app/MemoryReviewSurfaces.hpp"

namespace {

using namespace roridud;
using Clock_ = std::chrono::steady_clock;

const OwnerID kOwner{"bench-owner"};

double millisecondsSince(Clock_::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock_::now() - began).count();
}

// The calling thread's CPU time: the queue's work apart from the machine's load.
double threadCPUMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class FixedKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

// The main thread: jobs posted from anywhere, run on the benchmark's thread as it waits, each one timed.
class MainLoop final : public Executor {
 public:
  void post(Job job) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  // Runs `body` as a job of main, timed with the others.
  void runHere(const std::function<void()>& body) {
    const RunScope scope(*this);
    const auto began = Clock_::now();
    body();
    const double took = millisecondsSince(began);
    busy += took;
    longestJob = std::max(longestJob, took);
  }
  // Runs jobs as they come until `done`; false when 30 s passed first.
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = Clock_::now() + std::chrono::seconds(30);
    while (!done()) {
      if (Clock_::now() > deadline) return false;
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !jobs_.empty(); });
        if (jobs_.empty()) continue;
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      runHere([&] { (*job)(); });
    }
    return true;
  }
  double busy = 0;
  double longestJob = 0;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
};

// The review's background queue, each job timed on the queue's thread.
class TimedQueue final : public Executor {
 public:
  void post(Job job) override {
    queue_.post([this, job = std::move(job)]() mutable {
      const auto began = Clock_::now();
      const double cpuBegan = threadCPUMilliseconds();
      job();
      const double took = millisecondsSince(began);
      const double cpu = threadCPUMilliseconds() - cpuBegan;
      std::lock_guard lock(mutex_);
      busy_ += took;
      cpu_ += cpu;
    });
  }
  [[nodiscard]] bool isCurrent() const override { return queue_.isCurrent(); }
  struct Taken {
    double wall = 0;
    double cpu = 0;
  };
  // Waits for what was posted so far, then hands back and resets the time its jobs took.
  Taken drainAndTake() {
    queue_.sync([] {});
    std::lock_guard lock(mutex_);
    const Taken taken{busy_, cpu_};
    busy_ = cpu_ = 0;
    return taken;
  }

 private:
  SerialQueue queue_{"memory-review"};
  std::mutex mutex_;
  double busy_ = 0;
  double cpu_ = 0;
};

// The program's side, with no voice interaction competing for the screen and the turn always accepted.
class QuietHost final : public MemoryReviewHost {
 public:
  std::optional<TurnReference> turn;
  std::optional<TurnReference> activeSessionTurn() const override { return turn; }
  bool captureRunning() const override { return false; }
  bool voiceInteractionCompetes() const override { return false; }
  bool acceptsPrivacyEffect(PrivacyEffectPermit, const std::optional<TurnReference>&) const override { return true; }
  std::uint64_t acceptedPhysicalFnBoundaryGeneration() const override { return 1; }
  bool settleDeliveredTurn(const TurnReference& expected) override {
    if (turn != expected) return false;
    turn.reset();
    return true;
  }
  void showResultSlip(const std::string&, const TurnFinalResult&, const TurnReference&, const std::string&) override {
    turn.reset();
  }
  void setState(AppState, const std::string&) override {}
  bool boundedConversationOwns(const TurnReference&) const override { return false; }
  void stopBoundedConversationForVoiceTurn() override {}
  void updateDeferredMemoryReviewMenu(int) override {}
  void refreshHealthLines() override {}
  void recordObserverEvent(const MemoryReviewObserverEvent&) override {}
  void log(std::string_view) override {}
};

// The Memory Card's window as far as the review sees it.
class KeepingSurface final : public MemoryCardSurface {
 public:
  std::optional<MemoryCardRect> targetVisibleFrame() override { return MemoryCardRect{0, 0, 1920, 1053}; }
  void show(const MemoryCardReviewLayout&, std::optional<MemoryCardRect>) override { visible = true; }
  void showDestinationSelection(const MemoryDestinationSelectionLayout&, std::optional<MemoryCardRect>) override {
    visible = true;
  }
  void disableDestinationSelection() override {}
  void conceal() override { visible = false; }
  [[nodiscard]] bool isVisible() const override { return visible; }
  bool visible = false;
};

// One start of the program's memory review over the store in `folder`: the local source, the coordinator with
// the built-in local grant, and the review over the loop and queue.
struct Start {
  FixedKey keys;
  SecureLocalStore store;
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  MainLoop main;
  // The card's queue, and the passes' (whose time the benchmarks report).
  TimedQueue card;
  TimedQueue background;
  QuietHost host;
  KeepingSurface surface;
  std::shared_ptr<MemoryWriteCoordinator> writer;
  std::unique_ptr<MemoryReviewSurfaces> reviews;

  // The local source the hub searches and the review writes through.
  std::shared_ptr<LocalEncryptedContextSource> local;

  // `secondsAgo`: the writer's clock that far behind the wall's (a previous run long ago).
  explicit Start(const std::filesystem::path& folder, double secondsAgo = 0) : store(folder / "runtime.sqlite3", keys) {
    local = std::make_shared<LocalEncryptedContextSource>(
        kOwner, LocalEncryptedContextSource::localPersonalManifest(SystemClock::shared().wallNow()), store,
        SystemClock::shared());
    const std::string localID = local->manifest().sourceID;
    writer = std::make_shared<MemoryWriteCoordinator>(
        kOwner, store, std::vector<std::shared_ptr<PersonalContextSource>>{local},
        std::make_shared<ContextTombstoneIndex>(),
        [localID] {
          MemoryWriteGrant grant = builtinLocalPersonalMemoryWriteGrant();
          grant.sourceID = localID;
          return std::map<std::string, MemoryWriteGrant>{{localID, grant}};
        },
        [secondsAgo] { return SystemClock::shared().wallNow().adding(-secondsAgo); });
  }
  // Where the card's own store work (its save and status check) runs.
  Executor& cardQueue() { return card; }
  // The launch's opening of the review; the passes begin once the launch is ready.
  void open() {
    reviews = std::make_unique<MemoryReviewSurfaces>(
        MemoryReviewSurfaces::Dependencies{host, fence, surface, main, card, background, SystemClock::shared()});
    reviews->configureMemoryCardController(writer);
  }
  void ready() { reviews->beginEffectUnknownMemoryRecovery(writer, reviews->controller()); }
  ~Start() {
    if (reviews) main.runHere([&] { reviews->revokePendingMemoryReviewForTermination(); });
    background.drainAndTake();
    card.drainAndTake();
    reviews.reset();
  }

  // "remember that my build server is ci-7" as the agent loop's verified tool call, for a fresh turn, projected.
  void projectRemember(int n) {
    const TurnReference turn{Uuid::random(), 4, TurnMode::dictate};
    host.turn = turn;
    const std::string content = "my build server is ci-" + std::to_string(n);
    AgentLoopToolCallProposal call;
    call.requestID = "tool_" + std::string(64, 'a');
    call.capabilityID = "memory.write.v1";
    call.name = "propose_memory_mutation";
    call.arguments = JSONValue::object({{"content", JSONValue::string(content)},
                                        {"destination_source_id", JSONValue()},
                                        {"intent", JSONValue::string("remember")},
                                        {"namespace", JSONValue::string("infrastructure")},
                                        {"record_id", JSONValue()},
                                        {"retention", JSONValue::string("Until I delete it")},
                                        {"scope", JSONValue::string("personal")},
                                        {"sensitivity", JSONValue::string("personal")}});
    call.actionClass = AgentLoopActionClass::proposal;
    const PrivacyEffectPermit permit = *fence->currentPermit();
    const AgentToolReviewProposal proposal{
        call,
        AgentLoopIdentity(Uuid::random().lowercaseString(), turn.idString(), turn.generation, 1,
                          Uuid::random().lowercaseString()),
        permit.epoch, "explicit memory request"};
    const auto review = MemoryVoiceTurnReview::make(proposal, "remember that " + content);
    if (!review) throw std::runtime_error("the review was refused");
    TurnFinalResult source;
    source.finalText = "remember that " + content;
    main.runHere([&] { reviews->projectUnifiedMemoryReview(*review, source, turn, permit, permit.epoch); });
  }
};

void BM_ConfirmUntilCardSettled(benchmark::State& state) {
  testing::TemporaryHome home;
  Start start(home.path() / "store");
  start.main.runHere([&] {
    start.open();
    start.ready();
  });
  if (!start.main.runUntil([&] { return start.reviews->recoveryScanFinished(); })) {
    state.SkipWithError("the start's recovery did not finish");
    return;
  }
  std::vector<double> settled;
  std::vector<double> mainShare;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (start.reviews->terminalPresentationID()) {
      start.main.runHere([&] {
        start.reviews->controller()->perform(MemoryCardUIAction::close,
                                             start.reviews->controller()->presentationID().value());
      });
      if (!start.main.runUntil([&] { return !start.reviews->terminalPresentationID(); })) {
        state.SkipWithError("the settled card did not close");
        return;
      }
    }
    start.projectRemember(++n);
    if (!start.reviews->activeBinding()) {
      state.SkipWithError("the card was not shown");
      return;
    }
    start.main.busy = 0;
    state.ResumeTiming();
    const auto began = Clock_::now();
    start.main.runHere([&] {
      start.reviews->controller()->perform(MemoryCardUIAction::save,
                                           start.reviews->controller()->presentationID().value());
    });
    if (!start.main.runUntil([&] { return start.reviews->terminalPresentationID().has_value(); })) {
      state.SkipWithError("the save did not settle the card");
      return;
    }
    settled.push_back(millisecondsSince(began));
    mainShare.push_back(start.main.busy);
  }
  bench::reportDistribution(state, settled);
  bench::reportDistribution(state, mainShare, "main_busy_");
}
BENCHMARK(BM_ConfirmUntilCardSettled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

constexpr int kProposals = 1'000;
constexpr int kEffectUnknown = 8;

// The spoken remember of the `n`th build server, as the review proposes it.
MemoryWriteRequest buildServerRemembered(int n) {
  MemoryWriteRequest request;
  request.namespaceName = "infrastructure";
  request.retention = MemoryRetentionDisclosure{"Until I delete it"};
  request.originTurn = MemoryOriginTurn{"turn-1", 1, "conversation-1"};
  request.exactContent = "my build server number " + std::to_string(n) + " is ci-" + std::to_string(n);
  return request;
}

// `proposals` proposals as a previous run left them, in `folder`: the effect-unknown ones spread among the rest.
void leaveProposals(const std::filesystem::path& folder, int proposals = kProposals) {
  Start previous(folder);
  for (int n = 0; n < proposals; ++n) {
    const MemoryProposalID id = previous.writer->proposeWrite(buildServerRemembered(n), 3600).proposalID;
    if (n % (proposals / kEffectUnknown) != proposals / kEffectUnknown / 2) continue;
    const MemoryProposalSnapshot underWay = previous.writer->transition(
        previous.writer->loadProposal(id), MemoryCardState::committing, std::nullopt, false, false);
    if (n % 2 == 0) {
      auto local = std::make_shared<LocalEncryptedContextSource>(
          kOwner, LocalEncryptedContextSource::localPersonalManifest(SystemClock::shared().wallNow()),
          previous.store, SystemClock::shared());
      (void)previous.writer->commitLocal(*local, underWay.record, underWay.metadata);
    }
  }
}

void BM_RecoveryScanAtStart(benchmark::State& state) {
  testing::TemporaryHome home;
  const std::filesystem::path left = home.path() / "left";
  leaveProposals(left);
  std::vector<double> scan;
  std::vector<double> mainShare;
  std::vector<double> backgroundShare;
  std::vector<double> backgroundCPU;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path folder = home.path() / ("start-" + std::to_string(++run));
    std::filesystem::copy(left, folder, std::filesystem::copy_options::recursive);
    auto start = std::make_unique<Start>(folder);
    state.ResumeTiming();
    const auto began = Clock_::now();
    start->main.runHere([&] {
      start->open();
      start->ready();
    });
    if (!start->main.runUntil([&] { return start->reviews->recoveryScanFinished(); })) {
      state.SkipWithError("the recovery scan did not finish");
      return;
    }
    scan.push_back(millisecondsSince(began));
    state.PauseTiming();
    mainShare.push_back(start->main.busy);
    const TimedQueue::Taken background = start->background.drainAndTake();
    backgroundShare.push_back(background.wall);
    backgroundCPU.push_back(background.cpu);
    start.reset();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  bench::reportDistribution(state, scan);
  bench::reportDistribution(state, mainShare, "main_busy_");
  bench::reportDistribution(state, backgroundShare, "background_busy_");
  bench::reportDistribution(state, backgroundCPU, "background_cpu_");
}
BENCHMARK(BM_RecoveryScanAtStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_RecoveryScanPagesAlone(benchmark::State& state) {
  testing::TemporaryHome home;
  leaveProposals(home.path() / "left");
  Start start(home.path() / "left");
  std::vector<double> scan;
  std::int64_t found = 0;
  for (auto _ : state) {
    const auto began = Clock_::now();
    std::optional<MemoryEffectUnknownRecoveryCursor> cursor;
    found = 0;
    do {
      const MemoryEffectUnknownRecoveryPage page = start.writer->recoverableEffectUnknownCards(32, cursor);
      found += static_cast<std::int64_t>(page.cards.size());
      cursor = page.nextCursor;
    } while (cursor);
    scan.push_back(millisecondsSince(began));
  }
  if (found != kEffectUnknown) state.SkipWithError("the scan did not find every effect-unknown proposal");
  bench::reportDistribution(state, scan);
}
BENCHMARK(BM_RecoveryScanPagesAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// A copy of what a previous run left in `left`, for one start of its own.
std::filesystem::path copyForAStart(const std::filesystem::path& left, int& run) {
  const std::filesystem::path folder = left.parent_path() / ("start-" + std::to_string(++run));
  std::filesystem::copy(left, folder, std::filesystem::copy_options::recursive);
  return folder;
}

// Whether both passes the start set off are done.
bool passesDone(const Start& start) {
  return start.reviews->recoveryScanFinished() && start.reviews->maintenanceWakeDeadline().has_value() &&
         !start.reviews->maintenancePageRunning();
}

// A start over a year of kept proposals (1,000, 5,000, 10,000; 8 of them left committing): "launch_main_ms" is
// what the launch's own path runs on main (the review's opening); then the recovery scan and a whole maintenance
// pass run, and meanwhile main asks the card's queue every 10 ms for a job that reads one record from the store, as
// a press on the card does with its save: "card_wait_max_ms" is the longest such a job took, "main_job_max_ms"
// main's longest job, and "passes_ms" the time until both passes were done (the launch's memory work, beside
// BM_StoreReadOfAYearOfProposals, the store's own read of every record of the same store).
void BM_StartOverAYearOfProposals(benchmark::State& state) {
  testing::TemporaryHome home;
  const std::filesystem::path left = home.path() / "left";
  leaveProposals(left, static_cast<int>(state.range(0)));
  int run = 0;
  std::vector<double> launch;
  std::vector<double> cardWait;
  std::vector<double> mainJob;
  std::vector<double> passes;
  for (auto _ : state) {
    const std::filesystem::path folder = copyForAStart(left, run);
    auto start = std::make_unique<Start>(folder);
    const auto began = Clock_::now();
    start->main.runHere([&] { start->open(); });
    launch.push_back(start->main.busy);
    start->main.runHere([&] { start->ready(); });
    double longestWait = 0;
    double longestJob = 0;
    auto lastProbe = Clock_::now();
    auto probeWaiting = std::make_shared<std::atomic<bool>>(false);
    const bool finished = start->main.runUntil([&] {
      longestJob = std::max(longestJob, start->main.longestJob);
      if (!*probeWaiting && Clock_::now() - lastProbe > std::chrono::milliseconds(10)) {
        lastProbe = Clock_::now();
        *probeWaiting = true;
        start->cardQueue().post([posted = lastProbe, probeWaiting, &longestWait, &store = start->store] {
          (void)store.list<ContextRecord>(kOwner, 1, 0);
          longestWait = std::max(longestWait, millisecondsSince(posted));
          *probeWaiting = false;
        });
      }
      return passesDone(*start);
    });
    if (!finished) {
      state.SkipWithError("the start's passes did not finish");
      return;
    }
    passes.push_back(millisecondsSince(began));
    start->background.drainAndTake();
    cardWait.push_back(longestWait);
    mainJob.push_back(longestJob);
    start.reset();
    std::filesystem::remove_all(folder);
  }
  bench::reportDistribution(state, launch, "launch_main_");
  bench::reportDistribution(state, cardWait, "card_wait_");
  bench::reportDistribution(state, mainJob, "main_job_");
  bench::reportDistribution(state, passes, "passes_");
}
BENCHMARK(BM_StartOverAYearOfProposals)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The baseline of the start's passes: the store's own read of every record of the same stores in one transaction.
void BM_StoreReadOfAYearOfProposals(benchmark::State& state) {
  testing::TemporaryHome home;
  const std::filesystem::path left = home.path() / "left";
  leaveProposals(left, static_cast<int>(state.range(0)));
  FixedKey keys;
  SecureLocalStore store(left / "runtime.sqlite3", keys);
  std::vector<double> read;
  for (auto _ : state) {
    const auto began = Clock_::now();
    const std::size_t count = store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      std::size_t visited = 0;
      transaction.visitAll<ContextRecord>(kOwner, [&](SecureStoreRowRecord<ContextRecord>&&) { ++visited; });
      return visited;
    });
    read.push_back(millisecondsSince(began));
    // The proposals, and the memories the killed saves had already made.
    if (count < static_cast<std::size_t>(state.range(0))) state.SkipWithError("a record was not read");
  }
  bench::reportDistribution(state, read);
}
BENCHMARK(BM_StoreReadOfAYearOfProposals)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A year of memories, as the next start meets them: `memories` facts in the local source, and as many proposals
// of earlier reviews whose windows ended while the program was not running, which the start's maintenance retires.
void leaveAYearOfMemories(const std::filesystem::path& folder, int memories) {
  {
    Start previous(folder, 2 * MemoryWriteCoordinator::maximumTTL);
    for (int n = 0; n < memories; ++n) (void)previous.writer->proposeWrite(buildServerRemembered(n), 3600);
  }
  FixedKey keys;
  SecureLocalStore store(folder / "runtime.sqlite3", keys);
  const Date now = SystemClock::shared().wallNow();
  std::vector<ContextRecord> facts;
  for (int n = 0; n < memories; ++n) {
    const Date saved = now.adding(-365.0 * 86'400 * (memories - n) / memories);
    facts.push_back(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-" + std::to_string(n)), kOwner,
                                  "local-personal", std::nullopt, "user",
                                  "the printer on floor " + std::to_string(n) + " is called lp-" + std::to_string(n),
                                  std::nullopt, saved, saved});
  }
  store.saveAtomically(facts);
}

// The first question after a start over a year of memories (1,000 and 10,000): the launch prepares the local
// source's index off main ("launch_index_ms"), the memory review's passes run as the launch starts them
// ("passes_ms": the launch's memory work), and then the first search, as the hub asks it ("first_search_ms",
// within the hub's 150 ms deadline with room to spare); "search_whole_builds" counts the times a search had to read
// the index whole again.
void BM_FirstSearchAfterAStart(benchmark::State& state) {
  testing::TemporaryHome home;
  const std::filesystem::path left = home.path() / "left";
  leaveAYearOfMemories(left, static_cast<int>(state.range(0)));
  struct {
    std::vector<double> prepared, passes, firstSearch;
    double wholeBuildsInSearches = 0;
  } taken;
  for (int run = 0; auto _ : state) {
    const std::filesystem::path folder = copyForAStart(left, run);
    auto start = std::make_unique<Start>(folder);
    start->main.runHere([&] { start->open(); });
    auto began = Clock_::now();
    std::thread([&] { start->local->prepareIndex(); }).join();
    taken.prepared.push_back(millisecondsSince(began));
    began = Clock_::now();
    start->main.runHere([&] { start->ready(); });
    const bool finished = start->main.runUntil([&] { return passesDone(*start); });
    if (!finished) {
      state.SkipWithError("the start's passes did not finish");
      return;
    }
    taken.passes.push_back(millisecondsSince(began));
    const std::uint64_t builds = start->local->wholeIndexBuilds();
    ContextRetrievalAuthorization authorization;
    began = Clock_::now();
    const auto hits = start->local->search(ContextQuery{"which printer is on floor 7", 5, {"fact"}, {}},
                                           authorization, {});
    taken.firstSearch.push_back(millisecondsSince(began));
    if (hits.empty()) state.SkipWithError("the first search found nothing");
    taken.wholeBuildsInSearches += static_cast<double>(start->local->wholeIndexBuilds() - builds);
    start.reset();
    std::filesystem::remove_all(folder);
  }
  bench::reportDistribution(state, taken.prepared, "launch_index_");
  bench::reportDistribution(state, taken.passes, "passes_");
  bench::reportDistribution(state, taken.firstSearch, "first_search_");
  state.counters["search_whole_builds"] = taken.wholeBuildsInSearches;
}
BENCHMARK(BM_FirstSearchAfterAStart)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
