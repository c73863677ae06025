/*
 * Judges connection records against observations of their servers, then follows a stdio launch
 * from its measurement on disk to a spent admission. Records come from the oracle fixture or from
 * a server tree on disk, and an observation starts out as an exact match of its record, so a test
 * changes one thing and expects the reason that belongs to it. The tests that use the disk depend
 * on order: the review fixes what the files are, and a change made after it is what the evaluation
 * has to notice. An admission issued by a manager ends in one attempt to consume it, whether that
 * attempt is granted or refused.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/policy/MCPConnectionManager.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"
#include "MCPEvaluationFixtures.hpp"

namespace roridud {
namespace {

using testing::digestOf;
using testing::searchRefused;

using Disposition = MCPConnectionDisposition;
using testing::managerOf;
using testing::observationOf;
using testing::oracleRecord;

// The record as a loaded file holds it, against its own perfect observation changed by `drift`.
MCPConnectionEvaluation evaluated(const MCPConnectionRecord& record,
                                  const std::function<void(MCPConnectionObservation&)>& drift = {}) {
  // Because the observation begins as a match, whatever the evaluation finds wrong was put there
  // by `drift` or by the record itself. Without a drift this is the ready case.
  MCPConnectionObservation observation = observationOf(record);
  if (drift) drift(observation);
  return managerOf({record})->evaluate(record.connectionID, &observation);
}

// Takes the record by value, so a change lands on a copy and the `http` and `stdio` records that
// the cases share stay as they were loaded.
MCPConnectionRecord with(MCPConnectionRecord record, const std::function<void(MCPConnectionRecord&)>& change) {
  change(record);
  return record;
}

// Every reason code a connection can be judged by, each from its own fixture; every one but the two ready ones
// is a refusal that withholds all of the connection's grants.
TEST(MCPConnectionEvaluation, EveryReasonCodeFromItsFixture) {
  const MCPConnectionRecord http = oracleRecord("http");
  const MCPConnectionRecord stdio = oracleRecord("stdio");
  // Both trees must outlive the table below: its closures hold references to them and read their
  // files when the loop runs them.
  testing::StdioServerTree tree;
  const MCPConnectionRecord local = tree.reviewedRecord();
  // A native server whose folder others may write after its review: the files are still the reviewed ones, but
  // the program could be replaced under the launch, so no runtime can be bound to it.
  testing::StdioServerTree unprovable("", {"--stdio"});
  // The copy has to come before the review, or the record would describe the file that stood here
  // earlier.
  std::filesystem::copy_file("/usr/bin/cat", unprovable.program(), std::filesystem::copy_options::overwrite_existing);
  // Reviewed between the copy and the chmod. The record therefore matches the files, and the
  // group's write permission on the folder is the one thing that changes afterwards.
  const MCPConnectionRecord unprovableRecord = unprovable.reviewedRecord();
  ::chmod(unprovable.cwd().c_str(), 0775);

  // A row holds a closure rather than a finished evaluation, so the work is done inside the loop,
  // where reason, disposition and grants are checked together.
  struct Case {
    std::string_view reason;
    Disposition disposition;
    std::function<MCPConnectionEvaluation()> evaluate;
  };
  const Case cases[] = {
      {"connection_not_configured", Disposition::quarantined,
       [&] {
         const auto observation = observationOf(http);
         return managerOf({http})->evaluate("memory-elsewhere", &observation);
       }},
      {"connection_disabled", Disposition::revoked,
       [&] { return evaluated(with(http, [](auto& r) { r.enabled = false; })); }},
      {"live_observation_required", Disposition::needsObservation,
       [&] { return managerOf({http})->evaluate(http.connectionID, nullptr); }},
      {"protocol_adapter_drift", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.transport = PersonalContextTransport::stdio; }); }},
      {"server_identity_drift", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.serverIdentity = "Memory Service 2"; }); }},
      {"transport_sink_drift", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.authReference = "other-token"; }); }},
      {"http_sink_identity_drift", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.sinkIdentityDigest = digestOf('e'); }); }},
      {"user_executable_digest_drift", Disposition::needsReview,
       [&] { return evaluated(stdio, [](auto& o) { o.executableDigest = digestOf('e'); }); }},
      {"managed_executable_digest_drift", Disposition::quarantined,
       [&] {
         // The drift is in the digest of the working directory, not of the program, yet it falls
         // under the same reason. An organization's server is quarantined for it, while the user's
         // own server in the row above just needs a new review.
         return evaluated(with(stdio, [](auto& r) { r.trustBasis = MCPConnectionTrustBasis::organizationManaged; }),
                          [](auto& o) { o.launchCWDIdentityDigest = digestOf('e'); });
       }},
      {"grant_revocation_generation_mismatch", Disposition::revoked,
       [&] {
         // No file can hold this record: the load refuses it. A record built in memory is judged all the same.
         const auto record = with(stdio, [](auto& r) { r.grants[0].revocationGeneration = 8; });
         // The observation is derived from the changed record, so the two agree and the mismatch
         // lies within the record. The static evaluate takes the record directly, without a
         // manager.
         const auto observation = observationOf(record);
         return MCPConnectionManager::evaluate(record, &observation);
       }},
      {"server_generation_drift", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.serverGeneration = 2; }); }},
      {"capability_missing", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.capabilities.erase("forget_memory"); }); }},
      {"schema_digest_drift", Disposition::quarantined,
       [&] {
         // Changing the digest of the output schema alone is enough, so a tool that takes the same
         // input but answers in another shape counts as drifted.
         return evaluated(http, [](auto& o) { o.capabilities["upsert_memory"].outputSchemaDigest = digestOf('e'); });
       }},
      {"effect_class_drift", Disposition::quarantined,
       [&] {
         return evaluated(http, [](auto& o) { o.capabilities["forget_memory"].effectClass = MCPEffectClass::write; });
       }},
      {"egress_drift", Disposition::quarantined,
       [&] { return evaluated(http, [](auto& o) { o.capabilities["reconcile_memory"].permitsRemoteEgress = true; }); }},
      {"exact_binding_verified", Disposition::ready, [&] { return evaluated(http); }},
      {"stdio_launch_identity_ready", Disposition::ready,
       [&] { return managerOf({local})->evaluateStdioLaunchPreflight(local.sourceID, tree.coordinates()); }},
      {"stdio_launch_runtime_identity_unproven", Disposition::needsReview,
       [&] {
         // A refused issue does not throw: it returns a null admission together with the
         // evaluation that says why.
         const auto issue = managerOf({unprovableRecord})
                                ->issueStdioLaunchAdmission(unprovableRecord.sourceID, unprovable.coordinates());
         EXPECT_EQ(issue.admission, nullptr);
         return issue.evaluation;
       }},
  };
  std::set<std::string_view> reasons;
  for (const Case& testCase : cases) {
    const MCPConnectionEvaluation evaluation = testCase.evaluate();
    EXPECT_EQ(evaluation.reason, testCase.reason);
    EXPECT_EQ(evaluation.disposition, testCase.disposition) << testCase.reason;
    // A stdio launch can be ready and still carry no grants, so that row is checked here as well.
    // The one exempt row has its grants checked after the loop.
    if (testCase.reason != "exact_binding_verified") {
      EXPECT_TRUE(evaluation.readyGrantIDs.empty()) << testCase.reason;
    }
    reasons.insert(testCase.reason);
  }
  // The set drops duplicates, so a row that repeats another's reason would leave fewer than 18
  // entries.
  EXPECT_EQ(reasons.size(), 18u);
  EXPECT_EQ(evaluated(http).readyGrantIDs, (std::set<std::string>{"write-1"}));
  EXPECT_EQ(rawValue(Disposition::needsObservation), "needs_observation");
}

// The launch about to start is measured on disk: order, content, metadata and trust each decide.
TEST(MCPConnectionEvaluation, AStdioPreflightComparesTheLaunchOnDiskWithItsReview) {
  testing::StdioServerTree tree;
  const MCPConnectionRecord local = tree.reviewedRecord();
  // The HTTP record is here so that "mcp.memory" is a configured source. Its preflight below then
  // fails on the transport and not because the source is unknown.
  const auto manager = managerOf({local, oracleRecord("http")});
  const auto preflight = [&](const std::string& sourceID, const MCPStdioLaunchCoordinates& coordinates) {
    const auto evaluation = manager->evaluateStdioLaunchPreflight(sourceID, coordinates);
    return std::pair(evaluation.disposition, evaluation.reason);
  };
  // Must run before the files are rewritten further down; it shows that the later refusals come
  // from those changes.
  EXPECT_EQ(preflight(local.sourceID, tree.coordinates()), std::pair(Disposition::ready, std::string("stdio_launch_identity_ready")));

  // The same two arguments in another order are another launch, because a program reads its
  // arguments by position.
  auto reordered = tree.coordinates();
  std::swap(reordered.arguments[0], reordered.arguments[1]);
  EXPECT_EQ(preflight(local.sourceID, reordered).second, "transport_sink_drift");
  EXPECT_EQ(preflight("mcp.memory", tree.coordinates()).second, "transport_sink_drift");  // an HTTP record
  // With no record to take a connection ID from, the evaluation carries the requested source ID in
  // its place.
  const auto unknown = manager->evaluateStdioLaunchPreflight("mcp.unknown", tree.coordinates());
  EXPECT_EQ(unknown.reason, "connection_not_configured");
  EXPECT_EQ(unknown.connectionID, "mcp.unknown");

  // The configuration file rewritten with the same bytes: the argument's bound identity (content, inode, owner,
  // mode) still holds, but its durable identity (times) does not.
  testing::writeFile(tree.cwd() + "/config.json", "{\"root\":\"/srv/notes\"}\n");
  EXPECT_EQ(preflight(local.sourceID, tree.coordinates()),
            std::pair(Disposition::needsReview, std::string("user_executable_digest_drift")));
  // The same for an organization's server quarantines it.
  auto managed = tree.reviewedRecord();
  // This record was reviewed after the configuration was rewritten, so it matches the disk again
  // until the program's content changes on the next line.
  managed.trustBasis = MCPConnectionTrustBasis::organizationManaged;
  testing::writeFile(tree.program(), "#!/bin/sh\nexec cat -u\n", 0755);
  // Needs a manager of its own, since the one above still holds the earlier review.
  EXPECT_EQ(managerOf({managed})->evaluateStdioLaunchPreflight(managed.sourceID, tree.coordinates()).reason,
            "managed_executable_digest_drift");
}

TEST(MCPConnectionEvaluation, ReadyGrantsAndBindingsComeOnlyFromReadyConnections) {
  const MCPConnectionRecord http = oracleRecord("http");
  const MCPConnectionRecord stdio = oracleRecord("stdio");
  // The copy gets its own connection and source IDs to keep it apart from `http`, because
  // observations and results are looked up by them.
  MCPConnectionRecord bare = with(http, [](auto& r) {
    r.connectionID = "bare";
    r.sourceID = "mcp.bare";
    r.grants.clear();
  });
  const auto manager = managerOf({http, stdio, bare});
  // Observations are keyed by connection ID, but the results below are keyed by source ID:
  // "notes-stdio" goes in and "mcp.notes" comes out.
  std::map<std::string, MCPConnectionObservation> observations{
      {"memory-http", observationOf(http)}, {"notes-stdio", observationOf(stdio)}, {"bare", observationOf(bare)}};

  // Three connections are ready but one grant is expected: `http` holds a write grant, which is no
  // search grant, and `bare` holds none.
  const auto searches = manager->readyContextSearchGrants(observations);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches.at("mcp.notes"),
            (MCPContextSearchGrant{"search-1", "mcp.notes", "search_notes", {"notes"}, {MemoryScope::personal}, true, 7, 3}));
  EXPECT_EQ(manager->evaluate("bare", &observations.at("bare")).disposition, Disposition::ready);  // no grants at all

  const auto bindings = manager->readyMemoryWriteBindings(observations);
  ASSERT_EQ(bindings.size(), 1u);
  // One grant supplies several tools. Its own capability does the upsert and its first companion
  // the forget, and the tool for reconciling is kept apart from the mutations.
  const MCPMemoryWriteBinding& binding = bindings.at("mcp.memory");
  EXPECT_EQ(binding.mutationCapabilities.at(ContextMutationKind::upsert).capabilityName, "upsert_memory");
  EXPECT_EQ(binding.mutationCapabilities.at(ContextMutationKind::forget).capabilityName, "forget_memory");
  EXPECT_EQ(binding.reconcileCapability->capabilityName, "reconcile_memory");
  EXPECT_EQ(binding.grant.remoteWriteEffects,
            (std::set<ContextMutationKind>{ContextMutationKind::upsert, ContextMutationKind::forget}));
  EXPECT_EQ(binding.grant.effects, binding.grant.remoteWriteEffects);
  EXPECT_TRUE(binding.grant.permitsRemoteWrite && binding.grant.enabled);
  // The largest 64-bit value must arrive exactly. Held as a double on the way, it would round up
  // to 2^64.
  EXPECT_EQ(binding.grant.revocationGeneration, UINT64_MAX);
  EXPECT_EQ(binding.serverGeneration, 1u);
  // The binding is returned with its issuer unset.
  EXPECT_FALSE(binding.grant.effectAuthorizationIssuer);

  // One drifting observation drops only its connection.
  observations.at("notes-stdio").serverGeneration = 4;
  // The observed generation no longer equals the record's, so the search grant disappears while
  // the write binding of the other connection stays.
  EXPECT_TRUE(manager->readyContextSearchGrants(observations).empty());
  EXPECT_EQ(manager->readyMemoryWriteBindings(observations).size(), 1u);

  // A write and a delete tool that may receive nothing personal: ready, but no binding.
  const auto sealed = with(http, [](auto& r) {
    // Both tools have to be closed, since either one left open would still produce a binding. The
    // observation is built from the changed record, so this is not egress drift.
    r.grants[0].permitsRemoteEgress = false;
    (*r.grants[0].companionCapabilities)[0].permitsRemoteEgress = false;
  });
  EXPECT_TRUE(managerOf({sealed})->readyMemoryWriteBindings({{"memory-http", observationOf(sealed)}}).empty());
  // Only the delete tool may: a binding for forget alone, with the write tool still listed.
  const auto forgetOnly = with(http, [](auto& r) { r.grants[0].permitsRemoteEgress = false; });
  const auto only = managerOf({forgetOnly})->readyMemoryWriteBindings({{"memory-http", observationOf(forgetOnly)}});
  ASSERT_EQ(only.size(), 1u);
  // The grant's effects say what may be sent, and the capability map merely lists the tools. Here
  // the map has two entries although forget is the one permitted effect, so finding a tool in the
  // map is no permission to call it.
  EXPECT_EQ(only.at("mcp.memory").grant.remoteWriteEffects, std::set{ContextMutationKind::forget});
  EXPECT_EQ(only.at("mcp.memory").mutationCapabilities.size(), 2u);
}

// Turns a refusal into its code so that it can be compared. If the admission is consumed after
// all, the failure is recorded and the code returned is one that no caller here expects.
MCPStdioLaunchIdentityError consumeRefusal(MCPStdioLaunchAdmission& admission,
                                           const MCPStdioConfiguration& configuration, std::uint64_t now) {
  try {
    (void)admission.consume(configuration, now);
  } catch (const MCPStdioLaunchIdentityFailure& failure) {
    return failure.code();
  }
  ADD_FAILURE() << "consumed";
  return MCPStdioLaunchIdentityError::admissionUnavailable;
}

TEST(MCPStdioLaunchAdmission, IsConsumedOnceForExactlyItsLaunchWithinFiveSeconds) {
  testing::StdioServerTree tree;
  auto manager = managerOf({tree.reviewedRecord()});
  const auto coordinates = tree.coordinates();
  const auto configuration = *MCPStdioConfiguration::make(coordinates.executable, coordinates.arguments, coordinates.cwd);
  // Gives a fresh admission per call, which is needed because an attempt to consume one spends it.
  // It uses `manager` by reference, so it must not be called after the reset at the end.
  const auto issue = [&] {
    auto issued = manager->issueStdioLaunchAdmission("mcp.notes-local", coordinates);
    EXPECT_EQ(issued.evaluation.reason, "stdio_launch_identity_ready");
    return issued.admission;
  };
  const auto admission = issue();
  ASSERT_NE(admission, nullptr);
  auto consumed = admission->consume(configuration, MCPStdioLaunchAdmission::uptimeNanoseconds());
  EXPECT_TRUE(consumed.revocationLease->held());
  // The lease has to be given back here. `consumed` lives until the end of the test, and the next
  // issue for this connection would wait on this same thread for a lease that is never released.
  consumed.revocationLease->release();
  // The copy is kept to check what was bound and to build further admissions with the same issue
  // time.
  const MCPStdioLaunchAdmissionMaterial material = consumed.material;
  EXPECT_EQ(material.connectionID, "notes-local");
  EXPECT_EQ(material.launchAuthorityEpoch, 1u);
  // The script's interpreter is what runs; the configuration beside it is bound as a file, the flag as a literal.
  const auto* script = std::get_if<MCPScriptExecutable>(&material.executableKind);
  ASSERT_NE(script, nullptr);
  // Compared with the resolved path, because /bin/sh is a symbolic link on many systems.
  EXPECT_EQ(script->interpreter.canonicalPath, MCPExactLaunchPath::canonicalRealPath("/bin/sh"));
  EXPECT_EQ(script->interpreterArgument, std::nullopt);
  ASSERT_EQ(material.arguments.size(), 2u);
  EXPECT_EQ(std::get<MCPBoundLaunchLiteralArgument>(material.arguments[0]).value, "--stdio");
  EXPECT_EQ(std::get<MCPBoundLaunchFileArgument>(material.arguments[1]).identity.path, tree.cwd() + "/config.json");
  EXPECT_EQ(consumeRefusal(*admission, configuration, MCPStdioLaunchAdmission::uptimeNanoseconds()),
            MCPStdioLaunchIdentityError::admissionConsumed);

  // Another argument spends it all the same.
  const auto changed = issue();
  auto other = configuration;
  other.arguments[0] = "--stdio=1";
  // The changed argument is reported as such on the first attempt. The second attempt brings the
  // right configuration and is refused as already consumed.
  EXPECT_EQ(consumeRefusal(*changed, other, MCPStdioLaunchAdmission::uptimeNanoseconds()),
            MCPStdioLaunchIdentityError::launchBindingChanged);
  EXPECT_EQ(consumeRefusal(*changed, configuration, MCPStdioLaunchAdmission::uptimeNanoseconds()),
            MCPStdioLaunchIdentityError::admissionConsumed);

  // Exactly five seconds is still in time; a nanosecond later, or earlier than the issue, is not.
  const std::uint64_t issued = material.issuedAtUptimeNanoseconds;
  // Whether an admission is spent belongs to the admission and not to its material, so new ones
  // built from the same material start unspent. Passing chosen times to consume then tests the
  // window without sleeping.
  const auto armedCopy = [&] { return MCPStdioLaunchAdmission(material); };
  auto inTime = armedCopy();
  // The lease is released at once, so that it cannot hold up the admissions that follow.
  inTime.consume(configuration, issued + 5'000'000'000).revocationLease->release();
  auto late = armedCopy();
  EXPECT_EQ(consumeRefusal(late, configuration, issued + 5'000'000'001), MCPStdioLaunchIdentityError::admissionExpired);
  // An earlier time must be refused by its own rule or by wrapping: in unsigned arithmetic, issued
  // - 1 minus issued is 2^64 - 1, far beyond five seconds.
  auto early = armedCopy();
  EXPECT_EQ(consumeRefusal(early, configuration, issued - 1), MCPStdioLaunchIdentityError::admissionExpired);
  // The time passed is the moment of issue, well inside the window, so the refusal can come from
  // nothing but the invalidation. It carries the same code as a second use.
  auto dropped = armedCopy();
  dropped.invalidate();
  EXPECT_EQ(consumeRefusal(dropped, configuration, issued), MCPStdioLaunchIdentityError::admissionConsumed);

  // The issuing manager's end ends every admission it issued.
  const auto orphan = issue();
  manager.reset();
  EXPECT_EQ(consumeRefusal(*orphan, configuration, MCPStdioLaunchAdmission::uptimeNanoseconds()),
            MCPStdioLaunchIdentityError::admissionExpired);
  // The refused attempt has disarmed the admission too.
  EXPECT_FALSE(orphan->armed());
}

}  // namespace
}  // namespace roridud
