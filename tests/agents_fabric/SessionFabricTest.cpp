/*
 * Drives a session fabric through scripted providers and checks which error comes out when a
 * binding, provider, directory or authorization does not hold. Most tests register a provider,
 * ingest a session descriptor to get a binding, and then prepare that binding through a selector.
 * The order matters, because ingest throws for a provider that is not registered. Create is the
 * other way to a binding: the fabric asks the provider and records the answer if it fits the
 * request. Time comes from a clock the tests set by hand, so ages are exact and nothing sleeps to
 * grow old.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/fabric/SessionFabric.hpp"
#include "agents/provider/SessionProviderLifecycleClosable.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/CancellationToken.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::failureOf;
using testing::runTask;

// The ten lowest bits set. It is the default for a scripted provider, so a test about a missing
// capability has to pass a narrower set.
constexpr std::uint16_t kAll = 0x3FF;

// A provider whose answers the test scripts. `duringHealth` runs while the fabric waits for the health answer,
// with the fabric's lock released: the window in which a register or ingest may slip in.
class ScriptedProvider : public SessionProvider {
 public:
  explicit ScriptedProvider(std::string id, std::uint16_t capabilities = kAll)
      : id_(std::move(id)), capabilities_{capabilities} {}

  std::string providerID() const override { return id_; }
  SessionProviderCapabilities capabilities() const override { return capabilities_; }
  Task<ProviderSessionDescriptor> create(SessionProjectReference project, SessionProfile profile,
                                         std::shared_ptr<ProviderEffectAuthorization> authorization) override {
    // Counted before the authorization is consulted, so a count of zero proves that the fabric
    // never reached the provider.
    ++createCalls;
    // Records the create effect on the authorization. The create test relies on this when it
    // afterwards asks whether dispatch may come next.
    authorization->enterProviderEffect(ProviderEffectKind::create);
    // The provider, device, title and path are echoed from the request, so the answer fits it
    // unless createdCwd is set. The session id is fixed, which lets tests name the resulting
    // binding in advance.
    co_return ProviderSessionDescriptor{.providerID = profile.providerID,
                                        .providerSessionID = "thread-new",
                                        .deviceID = profile.deviceID,
                                        .cwd = createdCwd.value_or(project.devicePath),
                                        .projectTitle = project.projectTitle,
                                        .lastActivity = Date{5},
                                        .providerStatus = "idle"};
  }
  Task<ProviderDispatchAcknowledgement> dispatch(ProviderDispatchRequest, EventSink) override {
    co_return ProviderDispatchAcknowledgement{};
  }
  Task<void> interrupt(AgentRunID, std::string, AgentOperationID) override { co_return; }
  Task<SessionProviderHealth> health() override {
    // The hook runs before healthState is read, so a change it makes to the state would show in
    // the same answer. An empty std::function throws when called, hence the check.
    if (duringHealth) duringHealth();
    co_return SessionProviderHealth{.state = healthState, .checkedAt = Date{}, .detail = ""};
  }

  SessionProviderHealthState healthState = SessionProviderHealthState::healthy;
  std::function<void()> duringHealth;
  // While empty, create answers with the project's own path. A value here makes the provider claim
  // another directory than the one asked for.
  std::optional<std::string> createdCwd;
  int createCalls = 0;

 private:
  std::string id_;
  SessionProviderCapabilities capabilities_;
};

// A provider that owns a long-lived resource; its close calls back into the fabric, which deadlocks (or trips
// ThreadSanitizer) if the fabric still held its lock.
class ClosableProvider : public ScriptedProvider, public SessionProviderLifecycleClosable {
 public:
  ClosableProvider(std::string id, std::function<void()> onClose)
      : ScriptedProvider(std::move(id)), onClose_(std::move(onClose)) {}
  void close() override {
    ++closeCalls;
    // A null callback is allowed, for a provider whose close should just be counted.
    if (onClose_) onClose_();
  }
  int closeCalls = 0;

 private:
  std::function<void()> onClose_;
};

class SessionFabricTest : public ::testing::Test {
 protected:
  SessionFabricTest() {
    // Process id and test name together keep test programs running side by side out of each
    // other's directories.
    root_ = std::filesystem::temp_directory_path() / ("fabric-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "project");
    projectDir = (root_ / "project").string();
  }
  // The body runs before the members are destroyed, so the directory goes while the fabric still
  // exists. A test may have removed the project directory already; remove_all accepts that.
  ~SessionFabricTest() override { std::filesystem::remove_all(root_); }

  // The working directory is the fixture's real project directory, so a prepare passes the
  // directory check until a test removes it.
  ProviderSessionDescriptor descriptor(std::string provider, std::string session, std::string device,
                                       std::string title = "Roridud", std::string status = "idle") {
    return {.providerID = std::move(provider),
            .providerSessionID = std::move(session),
            .deviceID = std::move(device),
            .cwd = projectDir,
            .projectTitle = std::move(title),
            .lastActivity = Date{1},
            .providerStatus = std::move(status)};
  }

  std::optional<SessionFabricError> prepareFailure(const SessionBindingSelector& selector) {
    return failureOf<SessionFabricError>(runTask(fabric.prepare(selector)));
  }

  std::filesystem::path root_;
  std::string projectDir;
  // Declared before the fabric, whose clock callback reads it through this. Assigning a new value
  // moves the fabric's time at once, without another call.
  Date clock{1000};
  SessionFabric fabric{SessionFabric::defaultMaximumBindingAge, [this] { return clock; },
                       SessionFabric::isExistingDirectory};
};

TEST_F(SessionFabricTest, SelectorsResolveToExactlyOneBindingOrSayWhyNot) {
  const auto codex = std::make_shared<ScriptedProvider>("codex");
  fabric.registerProvider(codex);
  fabric.registerProvider(std::make_shared<ScriptedProvider>("claude"));
  // The same provider session on two devices gives two bindings, so provider and session id alone
  // cannot pick one.
  const auto laptop = fabric.ingest(descriptor("codex", "t1", "laptop", "Roridud"));
  const auto desktop = fabric.ingest(descriptor("codex", "t1", "desktop", "Roridud"));
  const auto claude = fabric.ingest(descriptor("claude", "s9", "laptop", "Notes"));
  const auto other = fabric.ingest(descriptor("codex", "t2", "laptop", "notes"));
  std::vector<SessionBindingID> bothDevices{laptop.id, desktop.id};
  // The ambiguity error is compared as a whole, list order included, and its candidates are
  // expected sorted by raw id. The ids are not known in order here, so the expected lists are
  // sorted the same way.
  std::ranges::sort(bothDevices, {}, &SessionBindingID::rawValue);
  std::vector<SessionBindingID> bothNotes{claude.id, other.id};
  std::ranges::sort(bothNotes, {}, &SessionBindingID::rawValue);

  struct Case {
    const char* name;
    SessionBindingSelector selector;
    // Each case fills exactly one of picks and refusal; the loop branches on picks.
    std::optional<SessionBindingID> picks;
    std::optional<SessionFabricError> refusal;
  };
  const Case cases[] = {
      {"unknown id", SessionBindingSelector::binding(SessionBindingID("binding_missing")), std::nullopt,
       SessionFabricError::bindingNotFound()},
      {"by id", SessionBindingSelector::binding(desktop.id), desktop.id, std::nullopt},
      {"session on two devices", SessionBindingSelector::providerSession("codex", "t1"), std::nullopt,
       SessionFabricError::ambiguous(bothDevices)},
      {"session on one device", SessionBindingSelector::providerSessionOnDevice("codex", "t1", "desktop"), desktop.id,
       std::nullopt},
      {"title in other case, one provider", SessionBindingSelector::project("claude", "NOTES"), claude.id,
       std::nullopt},
      {"title across providers", SessionBindingSelector::project(std::nullopt, "Notes"), std::nullopt,
       SessionFabricError::ambiguous(bothNotes)},
      {"no such title", SessionBindingSelector::project("codex", "Other"), std::nullopt,
       SessionFabricError::bindingNotFound()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = runTask(fabric.prepare(c.selector));
    if (c.picks) {
      // An assert rather than an expect, because the next line takes the value out of the outcome
      // and needs one to be there.
      ASSERT_FALSE(outcome.hasError());
      const auto prepared = std::move(outcome).value();
      EXPECT_EQ(prepared.binding.id, *c.picks);
    } else {
      EXPECT_EQ(failureOf<SessionFabricError>(outcome), c.refusal);
    }
  }
  EXPECT_EQ(SessionFabricError::ambiguous(bothDevices).description(), "More than one exact session binding matched.");
}

TEST_F(SessionFabricTest, ABindingIsUsableOnlyWhileFreshHealthyAndInItsDirectory) {
  const auto codex = std::make_shared<ScriptedProvider>("codex");
  fabric.registerProvider(codex);
  const auto binding = fabric.ingest(descriptor("codex", "t1", "laptop"));
  const auto selector = SessionBindingSelector::binding(binding.id);

  // The observation carries the clock's time, 1000, and the maximum age is 30 seconds: a prepare
  // at 1030 passes and one at 1030.001 is stale.
  clock = binding.observedAt.adding(30.0);
  EXPECT_FALSE(runTask(fabric.prepare(selector)).hasError()) << "an age of exactly the maximum passes";
  clock = binding.observedAt.adding(30.001);
  EXPECT_EQ(prepareFailure(selector), SessionFabricError::staleBinding(binding.id));
  // The clock stays at this earlier time for the rest of the test. No binding below is too old, so
  // the refusals that follow come from health, status or directory and not from age.
  clock = binding.observedAt.adding(-5);
  EXPECT_FALSE(runTask(fabric.prepare(selector)).hasError()) << "an observation in the future passes";

  codex->healthState = SessionProviderHealthState::degraded;
  EXPECT_EQ(prepareFailure(selector), SessionFabricError::unhealthyBinding(binding.id));
  // Healthy again, so that the next refusal can come from the session's own status alone.
  codex->healthState = SessionProviderHealthState::healthy;

  // An exited session counts as unhealthy even under a healthy provider, and the odd capitals show
  // that the status is matched without regard to case. Ingest accepts it; the refusal comes at
  // prepare.
  const auto exited = fabric.ingest(descriptor("codex", "t2", "laptop", "Roridud", "ExItEd"));
  EXPECT_EQ(prepareFailure(SessionBindingSelector::binding(exited.id)),
            SessionFabricError::unhealthyBinding(exited.id));

  // The directory existed when the binding was ingested and is gone now, so this shows that
  // prepare looks at the disk itself. It comes last because the other checks need the directory.
  std::filesystem::remove_all(projectDir);
  EXPECT_EQ(prepareFailure(selector), SessionFabricError::invalidWorkingDirectory(binding.id));
}

TEST_F(SessionFabricTest, DispatchNeedsARegisteredProviderThatCanDispatch) {
  try {
    (void)fabric.ingest(descriptor("codex", "t1", "laptop"));
    // Reached if ingest returned without throwing, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "ingest of an unregistered provider's session";
  } catch (const SessionFabricError& error) {
    EXPECT_EQ(error, SessionFabricError::providerNotRegistered("codex"));
    EXPECT_EQ(error.description(), "Provider codex is not registered.");
  }
  // This provider can create but not dispatch. Its session is still ingested without complaint;
  // the missing capability is reported when the binding is prepared for use.
  fabric.registerProvider(std::make_shared<ScriptedProvider>("codex", SessionProviderCapabilities::create));
  const auto binding = fabric.ingest(descriptor("codex", "t1", "laptop"));
  const auto refusal = prepareFailure(SessionBindingSelector::binding(binding.id));
  EXPECT_EQ(refusal, SessionFabricError::providerCapabilityMissing("codex", "dispatch"));
  EXPECT_EQ(refusal->description(), "Provider codex does not support dispatch.");
}

TEST_F(SessionFabricTest, AChangeWhileTheHealthIsAskedFailsThePrepare) {
  const auto codex = std::make_shared<ScriptedProvider>("codex");
  fabric.registerProvider(codex);
  const auto first = fabric.ingest(descriptor("codex", "t1", "laptop"));
  const auto selector = SessionBindingSelector::binding(first.id);

  // Moves the time from 1000 to 1003, so the ingest inside the hook leaves a different observation
  // from the one prepare began with. An age of 3 seconds is far below 30, so the stale refusal
  // must come from the change itself.
  clock = clock.adding(3);
  codex->duringHealth = [&] { (void)fabric.ingest(descriptor("codex", "t1", "laptop")); };
  EXPECT_EQ(prepareFailure(selector), SessionFabricError::staleBinding(first.id));
  codex->duringHealth = nullptr;
  // The id from the first ingest still finds the binding, so ingesting the same provider, session
  // and device again updates it in place.
  const auto prepared = std::move(runTask(fabric.prepare(selector))).value();
  EXPECT_EQ(prepared.binding.observedAt, clock) << "ingesting again keeps one binding with a fresh observation";
  EXPECT_EQ(prepared.provider, codex);

  // Same id, different object. The refusal shows that prepare compares the provider object it
  // asked with the one now registered, and does not settle for an equal id.
  const auto replacement = std::make_shared<ScriptedProvider>("codex");
  codex->duringHealth = [&] { fabric.registerProvider(replacement); };
  EXPECT_EQ(prepareFailure(selector), SessionFabricError::providerIdentityMismatch());
  // No ingest happens in between: the binding outlives the replacement and now prepares with the
  // new provider. The old provider's hook no longer runs, since it is not the one asked.
  EXPECT_EQ(std::move(runTask(fabric.prepare(selector))).value().provider, replacement);
}

TEST_F(SessionFabricTest, AReplacedOrLeftProviderIsClosedOutsideTheLock) {
  // Held by pointer so that the test can destroy this fabric at a chosen moment and count the
  // closes afterwards. The fixture's own fabric lives until the test is over.
  auto fabricOwned = std::make_unique<SessionFabric>(
      30.0, [this] { return clock; }, SessionFabric::isExistingDirectory);
  // Each close reaches into the fabric: it would deadlock if the lock were still held.
  const auto first =
      std::make_shared<ClosableProvider>("codex", [&] { (void)fabricOwned->ingest(descriptor("codex", "x", "d")); });
  fabricOwned->registerProvider(first);
  fabricOwned->registerProvider(first);
  EXPECT_EQ(first->closeCalls, 0) << "registering the same object again closes nothing";
  // No callback here, because this provider is closed while the fabric is being destroyed. By then
  // reset has already cleared the pointer, and a callback like the first one's would go through
  // null.
  const auto second = std::make_shared<ClosableProvider>("codex", nullptr);
  fabricOwned->registerProvider(second);
  EXPECT_EQ(first->closeCalls, 1);
  // A provider without the closable interface is registered beside the other, so destroying the
  // fabric has to cope with both kinds.
  fabricOwned->registerProvider(std::make_shared<ScriptedProvider>("claude"));
  fabricOwned.reset();
  EXPECT_EQ(second->closeCalls, 1);
  // Still one: the provider was closed when it was replaced, and the end of the fabric does not
  // close it a second time.
  EXPECT_EQ(first->closeCalls, 1);
}

TEST_F(SessionFabricTest, CreateChecksTheProjectAndProviderBeforeAskingAndTheAnswerAfter) {
  const auto codex = std::make_shared<ScriptedProvider>("codex");
  fabric.registerProvider(codex);
  fabric.registerProvider(std::make_shared<ScriptedProvider>("claude", SessionProviderCapabilities::dispatch));
  // A path that exists but is a plain file, to show that existence alone does not make a project
  // directory.
  const std::string file = (root_ / "file").string();
  std::ofstream(file) << "x";
  // A new authorization for each call, since create binds the one it is given and an earlier case
  // must not influence a later one.
  const auto authorization = [] { return std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1); };
  const auto createIn = [&](std::string path, std::string provider, CancellationToken token = {}) {
    return runTask(fabric.create(
        {.projectID = "p", .projectTitle = "Roridud", .devicePath = std::move(path)},
        {.profileID = "default", .providerID = std::move(provider), .deviceID = "laptop", .environment = {}},
        authorization(), token));
  };

  EXPECT_EQ(failureOf<SessionFabricError>(createIn("relative/dir", "codex")),
            SessionFabricError::invalidProjectDirectory());
  EXPECT_EQ(failureOf<SessionFabricError>(createIn(file, "codex")), SessionFabricError::invalidProjectDirectory());
  EXPECT_EQ(failureOf<SessionFabricError>(createIn(projectDir, "claude")),
            SessionFabricError::providerCapabilityMissing("claude", "create"));
  EXPECT_EQ(failureOf<SessionFabricError>(createIn(projectDir, "gemini")),
            SessionFabricError::providerNotRegistered("gemini"));
  // Cancelled before create starts, so the request is otherwise valid and yet ends as a
  // cancellation instead of a fabric error.
  CancellationSource cancelled;
  cancelled.cancel();
  EXPECT_TRUE(isAsyncCancellation(createIn(projectDir, "codex", cancelled.token()).error()));
  EXPECT_EQ(codex->createCalls, 0);

  // The trailing slash names the same directory on disk but is different text. The answer is
  // refused all the same, so the path must come back exactly as it was sent.
  codex->createdCwd = projectDir + "/";
  EXPECT_EQ(failureOf<SessionFabricError>(createIn(projectDir, "codex")),
            SessionFabricError::providerIdentityMismatch());
  // Unlike the cases above, this one did reach the provider: the refusal is a judgement on its
  // answer.
  EXPECT_EQ(codex->createCalls, 1);
  EXPECT_EQ(prepareFailure(SessionBindingSelector::providerSession("codex", "thread-new")),
            SessionFabricError::bindingNotFound())
      << "a refused answer records no binding";

  codex->createdCwd.reset();
  // Kept by the test, so that its state can be checked after create has used it.
  const auto granted = authorization();
  const auto binding =
      std::move(runTask(fabric.create(
                    {.projectID = "p", .projectTitle = "Roridud", .devicePath = projectDir},
                    {.profileID = "default", .providerID = "codex", .deviceID = "laptop", .environment = {}}, granted)))
          .value();
  // The id follows from provider, session and device, here codex, thread-new and laptop, so the
  // caller can work it out without a lookup.
  EXPECT_EQ(binding.id, SessionBindingID("codex", "thread-new", "laptop"));
  EXPECT_EQ(binding.capabilities, SessionProviderCapabilities{kAll});
  EXPECT_NO_THROW(granted->requireNextEffect(ProviderEffectKind::dispatch)) << "bound to create then dispatch";
  // What create recorded can be prepared right away, with no ingest in between.
  EXPECT_EQ(std::move(runTask(fabric.prepare(SessionBindingSelector::binding(binding.id)))).value().binding, binding);
}

TEST_F(SessionFabricTest, CreateRefusesAnAuthorizationThatIsSupersededOrBoundElsewhere) {
  const auto codex = std::make_shared<ScriptedProvider>("codex");
  fabric.registerProvider(codex);
  const auto cancelled = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  cancelled->cancel();
  const auto answering = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  answering->bind(ProviderEffectScope::answer);
  // A cancelled authorization and one already bound to answering each fail with their own code,
  // though project and provider are in order.
  const std::pair<std::shared_ptr<ProviderEffectAuthorization>, ProviderEffectAuthorizationError> cases[] = {
      {cancelled, ProviderEffectAuthorizationError::superseded},
      {answering, ProviderEffectAuthorizationError::scopeMismatch},
  };
  for (const auto& [authorization, expected] : cases) {
    const auto outcome = runTask(fabric.create(
        {.projectID = "p", .projectTitle = "R", .devicePath = projectDir},
        {.profileID = "d", .providerID = "codex", .deviceID = "laptop", .environment = {}}, authorization));
    // These failures carry the authorization's own error type, not SessionFabricError, so a caller
    // of create has to handle both.
    const auto error = failureOf<Error<ProviderEffectAuthorizationError>>(outcome);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), expected);
  }
  EXPECT_EQ(codex->createCalls, 0);
}

// Registers, ingests and prepares from several threads at once: under ThreadSanitizer this proves the one lock
// covers every field, and every prepare that loses a race fails with one of the two refusals made for it.
TEST_F(SessionFabricTest, ConcurrentRegistersIngestsAndPreparesOnlyEverRefuseAsStaleOrMismatched) {
  fabric.registerProvider(std::make_shared<ScriptedProvider>("codex"));
  // The clock is never moved here, so no thread races on it and the binding cannot age out. A
  // stale refusal below can come only from an ingest slipping into a running prepare.
  const auto binding = fabric.ingest(descriptor("codex", "t1", "laptop"));
  std::atomic<int> refusedOtherwise = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable moves on while the threads run.
    // Everything else is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 0 replaces the provider ten times, at rounds 0, 20 and so on up to 180. Thread 1
        // ingests in all 200 rounds, and threads 2 and 3 only prepare.
        if (t == 0 && i % 20 == 0) fabric.registerProvider(std::make_shared<ScriptedProvider>("codex"));
        if (t == 1) (void)fabric.ingest(descriptor("codex", "t1", "laptop"));
        auto outcome = runTask(fabric.prepare(SessionBindingSelector::binding(binding.id)));
        if (!outcome.hasError()) continue;
        const auto refusal = failureOf<SessionFabricError>(outcome);
        // An empty refusal means the error was of some other type, which counts as wrong too.
        if (!refusal || (refusal->kind() != SessionFabricError::Case::staleBinding &&
                         refusal->kind() != SessionFabricError::Case::providerIdentityMismatch)) {
          ++refusedOtherwise;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refusedOtherwise, 0);
  EXPECT_FALSE(runTask(fabric.prepare(SessionBindingSelector::binding(binding.id))).hasError())
      << "once nothing changes any more, the binding prepares";
}

TEST(SessionFabricRevisionTest, RevisionsWrapPastTheLargestToOneNeverZero) {
  EXPECT_EQ(SessionFabric::revisionAfter(0), 1u);
  EXPECT_EQ(SessionFabric::revisionAfter(41), 42u);
  // Adding one to the largest value gives 0 in unsigned arithmetic, and 0 is skipped, so a
  // revision handed out is never 0.
  EXPECT_EQ(SessionFabric::revisionAfter(std::numeric_limits<std::uint64_t>::max()), 1u);
}

}  // namespace
}  // namespace roridud
