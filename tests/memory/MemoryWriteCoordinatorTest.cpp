/*
 * Checks how MemoryWriteCoordinator turns explicit remember and forget requests into proposals:
 * which requests it accepts, which source receives them, what is stored, and which later changes
 * make verification fail. Most tests build a request with the fixture's helpers, bend one part of
 * it, a grant or a source manifest, and compare the thrown error with an expected one as text. The
 * accepted path runs from proposeWrite or proposeForget to a MemoryCard, then through loadProposal
 * to a snapshot whose record and metadata go to validateDigest. The tests share the fixture's
 * store, its grants map and its scripted sources, so a test that changes a grant midway has to put
 * it back before its next case. The later tests tamper with snapshots, move a manifest between
 * reads, search the store's files for clear text and propose from several threads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Uuid.hpp"
#include "context/ContextSourceError.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "MemoryTestSupport.hpp"

namespace roridud::memory_test {
namespace {

// The error a call throws, as its code and sentence; "accepted" when it throws nothing.
std::string outcome(const std::function<void()>& call) {
  // Only ContextSourceError is turned into text. Any other exception passes through and fails the
  // running test, so an unexpected error type cannot be mistaken for a refusal.
  try {
    call();
    return "accepted";
  } catch (const ContextSourceError& error) {
    return std::to_string(static_cast<int>(error.code())) + ":" + error.message();
  }
}

// Gets the expected text by throwing a bare code through outcome itself, so both sides of a
// comparison are formatted alike and the sentence belonging to the code is compared too. Errors
// that carry details, such as a source ID, are built with the context_source_error helpers
// instead.
std::string refusal(ContextSourceErrorCode code) { return outcome([code] { throw ContextSourceError(code); }); }

// GoogleTest builds a new fixture object for each TEST_F, so changes to members such as grants or
// the scripted sources end with the test that made them.
class MemoryWriteCoordinatorTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // Used as a difference before and after a call, to show that a refused proposal left no row
  // behind.
  std::size_t storedContextRows() { return store.list<ContextRecord>(kOwner, 10'000, 0).size(); }
};

// Sources count as duplicates by their ID, not by object or transport: the twin is a separate
// ScriptedSource but also calls itself local-personal. The error names the repeated ID.
TEST_F(MemoryWriteCoordinatorTest, ConstructionRefusesDuplicateSourcesAndOtherOwners) {
  // Both constructions are refused before a grant could matter, so an empty map is enough.
  const auto grants = [] { return std::map<std::string, MemoryWriteGrant>{}; };
  const auto twin = std::make_shared<ScriptedSource>(manifestOf("local-personal", PersonalContextTransport::stdio));
  EXPECT_EQ(outcome([&] { MemoryWriteCoordinator(kOwner, store, {local, twin}, tombstones, grants); }),
            outcome([] { throw context_source_error::duplicateSource("local-personal"); }));
  // The ID x is not used by another source here, so the differing owner is the only reason left
  // for a refusal.
  const auto stranger = std::make_shared<ScriptedSource>(manifestOf("x", PersonalContextTransport::stdio), OwnerID("other"));
  EXPECT_EQ(outcome([&] { MemoryWriteCoordinator(kOwner, store, {local, remote, stranger}, tombstones, grants); }),
            refusal(ContextSourceErrorCode::ownerMismatch));
}

// The limits are tested on both sides and count bytes: a namespace of 128 passes and 129 fails,
// content of 16384 passes and 16385 fails, retention text of 256 passes and 257 fails.
TEST_F(MemoryWriteCoordinatorTest, WriteRequestsFollowTheTextRules) {
  struct Row {
    const char* what;
    std::function<void(MemoryWriteRequest&)> change;
    std::string expected;
  };
  const std::string invalid = refusal(ContextSourceErrorCode::invalidQuery);
  // The NUL row gives std::string an explicit length of 3, because a plain literal would end at
  // the NUL and become the valid namespace "a". The white space row ends in U+3000, the
  // ideographic space, so blank content is not judged by ASCII white space alone.
  const std::vector<Row> rows = {
      {"valid", [](MemoryWriteRequest&) {}, "accepted"},
      {"namespace of 128 bytes", [](MemoryWriteRequest& r) { r.namespaceName = std::string(128, 'n'); }, "accepted"},
      {"content of 16384 bytes", [](MemoryWriteRequest& r) { r.exactContent = std::string(16384, 'c'); }, "accepted"},
      {"retention of 256 bytes", [](MemoryWriteRequest& r) { r.retention.humanReadable = std::string(256, 'r'); }, "accepted"},
      {"namespace with a leading blank", [](MemoryWriteRequest& r) { r.namespaceName = " preferences"; }, invalid},
      {"namespace with a trailing newline", [](MemoryWriteRequest& r) { r.namespaceName = "preferences\n"; }, invalid},
      {"empty namespace", [](MemoryWriteRequest& r) { r.namespaceName.clear(); }, invalid},
      {"namespace of 129 bytes", [](MemoryWriteRequest& r) { r.namespaceName = std::string(129, 'n'); }, invalid},
      {"namespace with NUL", [](MemoryWriteRequest& r) { r.namespaceName = std::string("a\0b", 3); }, invalid},
      {"content of white space", [](MemoryWriteRequest& r) { r.exactContent = " \n\t\u3000"; }, invalid},
      {"content of 16385 bytes", [](MemoryWriteRequest& r) { r.exactContent = std::string(16385, 'c'); }, invalid},
      {"retention of 257 bytes", [](MemoryWriteRequest& r) { r.retention.humanReadable = std::string(257, 'r'); }, invalid},
      {"empty retention", [](MemoryWriteRequest& r) { r.retention.humanReadable.clear(); }, invalid},
      {"empty conversation", [](MemoryWriteRequest& r) { r.originTurn.conversationID = ""; }, invalid},
      {"turn of 129 bytes", [](MemoryWriteRequest& r) { r.originTurn.turnID = std::string(129, 't'); }, invalid},
      {"forget intent before any other check",
       [](MemoryWriteRequest& r) {
         // The cleared content would earn invalidQuery by itself. Expecting
         // automaticWriteForbidden therefore pins the order: the intent is checked before the text
         // rules.
         r.intent = ExplicitMemoryIntent::forget;
         r.exactContent.clear();
       },
       refusal(ContextSourceErrorCode::automaticWriteForbidden)},
  };
  for (const Row& row : rows) {
    MemoryWriteRequest request = writeRequest();
    // Naming the destination keeps the choice between several eligible sources out of this test;
    // without it even the valid rows would end in the ambiguity error.
    request.destinationSourceID = "local-personal";
    row.change(request);
    const std::size_t before = storedContextRows();
    EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(request, 60); }), row.expected) << row.what;
    // An accepted request adds exactly one row and a refused one adds none, so validation has to
    // finish before anything is saved.
    EXPECT_EQ(storedContextRows(), before + (row.expected == "accepted" ? 1 : 0)) << row.what;
  }
}

// Each row changes the grant or the destination of an explicit write to one source.
TEST_F(MemoryWriteCoordinatorTest, AWriteNeedsTheExactGrantOfItsDestination) {
  struct Row {
    const char* what;
    std::string source;
    MemoryScope scope;
    std::function<void(MemoryWriteGrant&)> change;
    std::string expected;
  };
  // Every refusal in the table gives this one code, whichever part of the grant fails. A grant
  // that is absent altogether gives a different code, checked after the loop.
  const std::string forbidden = refusal(ContextSourceErrorCode::memoryScopeForbidden);
  const auto same = [](MemoryWriteGrant&) {};
  // For the remote source the decision rests on remoteWriteEffects. With only forget listed there,
  // an upsert is refused although permitsRemoteWrite is true; with the helper's effects kept and
  // the flag false, it is accepted. The local source is accepted even when remoteWriteEffects is
  // empty.
  const std::vector<Row> rows = {
      {"wildcard namespace", "local-personal", MemoryScope::personal, same, "accepted"},
      {"named namespace", "local-personal", MemoryScope::project,
       [](MemoryWriteGrant& g) { g.namespaces = {"preferences"}; }, "accepted"},
      {"other namespace", "local-personal", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.namespaces = {"work"}; }, forbidden},
      {"disabled", "local-personal", MemoryScope::personal, [](MemoryWriteGrant& g) { g.enabled = false; }, forbidden},
      {"empty grant id", "local-personal", MemoryScope::personal, [](MemoryWriteGrant& g) { g.grantID.clear(); }, forbidden},
      {"grant id of 129 bytes", "local-personal", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.grantID = std::string(129, 'g'); }, forbidden},
      {"grant of another source", "local-personal", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.sourceID = "mcp.notes"; }, forbidden},
      {"scope not granted", "local-personal", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.scopes = {MemoryScope::project}; }, forbidden},
      {"upsert not granted", "local-personal", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.effects = {ContextMutationKind::forget}; }, forbidden},
      {"company scope outside an organization", "local-personal", MemoryScope::company, same, forbidden},
      {"local source needs no remote effects", "local-personal", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.remoteWriteEffects.clear(); }, "accepted"},
      {"remote source without the remote effect", "mcp.notes", MemoryScope::personal,
       [](MemoryWriteGrant& g) {
         g.remoteWriteEffects = {ContextMutationKind::forget};
         g.permitsRemoteWrite = true;
       },
       forbidden},
      {"remote source with the remote effect but no permission flag", "mcp.notes", MemoryScope::personal,
       [](MemoryWriteGrant& g) { g.permitsRemoteWrite = false; }, "accepted"},
  };
  for (const Row& row : rows) {
    // The grant is rebuilt from the helper for each row, so a row's change is applied to a full
    // grant and not on top of the row before. The second argument is true for every source except
    // local-personal.
    MemoryWriteGrant changed = grantFor(row.source, row.source != "local-personal");
    row.change(changed);
    // The map is keyed by the source being written to, even in the row where the grant's own
    // sourceID says mcp.notes. That row shows that finding a grant under the right key is not
    // enough: the ID inside it must match as well.
    grants[row.source] = changed;
    MemoryWriteRequest request = writeRequest();
    request.destinationSourceID = row.source;
    request.scope = row.scope;
    EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(request, 60); }), row.expected) << row.what;
    // Puts the full grant back, so a row for one source never runs beside a damaged grant of the
    // other.
    grants[row.source] = grantFor(row.source, row.source != "local-personal");
  }
  // A known source without a grant reports memoryGrantRevoked, while a source ID the coordinator
  // does not know is reported as read-only under that ID. Callers can tell these two apart from a
  // grant that is merely too narrow.
  grants.erase("mcp.notes");
  MemoryWriteRequest request = writeRequest();
  request.destinationSourceID = "mcp.notes";
  EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(request, 60); }), refusal(ContextSourceErrorCode::memoryGrantRevoked));
  request.destinationSourceID = "nowhere";
  EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(request, 60); }),
            outcome([] { throw context_source_error::readOnly("nowhere"); }));
}

TEST_F(MemoryWriteCoordinatorTest, CompanyMemoriesGoOnlyToOrganizationSources) {
  // The organization trust zone is what makes this source a target for company scope. Its
  // transport and grant alone would not do, since the earlier table refuses company scope for a
  // fully granted local source.
  const auto company = std::make_shared<ScriptedSource>(
      manifestOf("mcp.company", PersonalContextTransport::streamableHTTP, ContextTrustZone::organization));
  grants["mcp.company"] = grantFor("mcp.company", true);
  // A second coordinator over the same store and tombstones. The lambda returns the fixture's map
  // as it is at the time of the call, so grants edited after construction still count.
  MemoryWriteCoordinator withCompany(kOwner, store, {local, company}, tombstones, [this] { return grants; },
                                     [this] { return clock.wallNow(); });
  const auto ids = [&](MemoryScope scope) {
    std::vector<std::string> found;
    for (const auto& candidate : withCompany.eligibleWriteDestinations("preferences", scope)) {
      found.push_back(candidate.destination.sourceID);
    }
    return found;
  };
  // The separation works both ways: company scope leaves out the local source, and personal scope
  // leaves out the organization source although that one holds a grant.
  EXPECT_EQ(ids(MemoryScope::company), std::vector<std::string>{"mcp.company"});
  EXPECT_EQ(ids(MemoryScope::personal), std::vector<std::string>{"local-personal"});
  MemoryWriteRequest request = writeRequest();
  request.scope = MemoryScope::company;
  // The request names no destination. It succeeds because exactly one source is eligible for
  // company scope, and that one is taken.
  const MemoryCard card = withCompany.proposeWrite(request, 60);
  EXPECT_EQ(card.destination.sourceID, "mcp.company");
  EXPECT_EQ(card.remoteEgress, MemoryRemoteEgress::remoteWrite);
}

TEST_F(MemoryWriteCoordinatorTest, EligibleDestinationsAreSortedAndLeaveOutWhatCannotTakeTheWrite) {
  // This source holds a full grant but can only delete records, so only its capabilities can keep
  // it off the list. The source b.ungranted is the opposite case: able to write, but without a
  // grant.
  auto readOnlyManifest = manifestOf("a.read-only", PersonalContextTransport::stdio);
  readOnlyManifest.writeCapabilities = {ContextWriteCapability::deleteRecords};
  const auto readOnly = std::make_shared<ScriptedSource>(readOnlyManifest);
  const auto ungranted = std::make_shared<ScriptedSource>(manifestOf("b.ungranted", PersonalContextTransport::stdio));
  grants["a.read-only"] = grantFor("a.read-only", true);
  // The sources are passed out of order on purpose, with mcp.notes first. The result below must
  // come out by source ID, with local-personal ahead of mcp.notes.
  MemoryWriteCoordinator wide(kOwner, store, {remote, readOnly, local, ungranted}, tombstones,
                              [this] { return grants; }, [this] { return clock.wallNow(); });
  const auto candidates = wide.eligibleWriteDestinations("preferences", MemoryScope::personal);
  // ASSERT rather than EXPECT, because the lines below index the vector and would read past its
  // end if it were shorter.
  ASSERT_EQ(candidates.size(), 2U);
  // A candidate carries the requested namespace, not the wildcard of the grant, together with the
  // grant's ID and revocation generation. Those last two let a later proposal notice that the
  // grant has changed since the list was made.
  EXPECT_EQ(candidates[0], (MemoryDestinationCandidate{{"local-personal", "Display local-personal", "preferences"},
                                                        MemoryScope::personal, MemoryRemoteEgress::none,
                                                        "grant.local-personal", 7}));
  EXPECT_EQ(candidates[1].destination.sourceID, "mcp.notes");
  EXPECT_EQ(candidates[1].remoteEgress, MemoryRemoteEgress::remoteWrite);
  EXPECT_EQ(outcome([&] { (void)wide.eligibleWriteDestinations(" preferences", MemoryScope::personal); }),
            refusal(ContextSourceErrorCode::invalidQuery));

  // Without a named destination the write goes ahead only if exactly one source is eligible. Two
  // give an ambiguity error listing both in sorted order, none gives the same error with an empty
  // list, and one is chosen silently.
  EXPECT_EQ(outcome([&] { (void)wide.proposeWrite(writeRequest(), 60); }),
            outcome([] { throw context_source_error::destinationAmbiguous({"local-personal", "mcp.notes"}); }));
  grants.clear();
  EXPECT_EQ(outcome([&] { (void)wide.proposeWrite(writeRequest(), 60); }),
            outcome([] { throw context_source_error::destinationAmbiguous({}); }));
  grants["local-personal"] = grantFor("local-personal", false);
  EXPECT_EQ(wide.proposeWrite(writeRequest(), 60).destination.sourceID, "local-personal");
}

TEST_F(MemoryWriteCoordinatorTest, ASelectedDestinationMustStillMatchItsManifestAndGrant) {
  const auto candidates = coordinator.eligibleWriteDestinations("preferences", MemoryScope::personal);
  ASSERT_EQ(candidates.size(), 2U);
  // The list is sorted by source ID, so index 1 is mcp.notes. The copy stands for a choice made
  // earlier, which is then held against grants and manifests that move on.
  const MemoryDestinationCandidate chosen = candidates[1];
  EXPECT_EQ(coordinator.proposeWrite(writeRequest(), chosen, 60).destination, chosen.destination);

  // The candidate was made at generation 7. Raising the grant to 8 makes it stale even though the
  // grant still allows the write.
  grants["mcp.notes"].revocationGeneration = 8;
  EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(writeRequest(), chosen, 60); }),
            refusal(ContextSourceErrorCode::memoryGrantRevoked));
  // Restored so that the cases below fail for their own reason and not because of the raised
  // generation.
  grants["mcp.notes"] = grantFor("mcp.notes", true);

  const std::string mismatch = refusal(ContextSourceErrorCode::confirmationMismatch);
  MemoryWriteRequest elsewhere = writeRequest();
  elsewhere.destinationSourceID = "local-personal";
  EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(elsewhere, chosen, 60); }), mismatch);
  MemoryWriteRequest otherNamespace = writeRequest();
  // The grant itself covers this namespace through its wildcard, so the refusal comes from
  // comparing the request with the candidate, which was made for "preferences".
  otherNamespace.namespaceName = "work";
  EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(otherNamespace, chosen, 60); }), mismatch);
  auto renamed = manifestOf("mcp.notes", PersonalContextTransport::stdio);
  renamed.displayName = "Renamed";
  // With a count of 0 the new manifest is in force from the next read. Source ID and grant still
  // match; the changed display name alone is enough to refuse, because it is part of the chosen
  // destination.
  remote->changeAfter(0, renamed);
  EXPECT_EQ(outcome([&] { (void)coordinator.proposeWrite(writeRequest(), chosen, 60); }), mismatch);
}

TEST_F(MemoryWriteCoordinatorTest, AForgetNeedsOneExactDeletableSourceAndRecord) {
  // All malformed forgets share this one error, so a caller cannot tell an unknown source from one
  // that does not support deletion or from a bad record ID.
  const std::string refused =
      outcome([] { throw context_source_error::unsupportedMutation(std::string(MemoryWriteCoordinator::forgetShapeRefused)); });
  auto undeletable = manifestOf("mcp.undeletable", PersonalContextTransport::stdio);
  undeletable.supportsDelete = false;
  const auto source = std::make_shared<ScriptedSource>(undeletable);
  // Grants the source in full, so that its row fails because of supportsDelete and not for want of
  // a grant.
  grants["mcp.undeletable"] = grantFor("mcp.undeletable", true);
  MemoryWriteCoordinator wide(kOwner, store, {local, source}, tombstones, [this] { return grants; },
                              [this] { return clock.wallNow(); });
  struct Row {
    const char* what;
    MemoryForgetRequest request;
    std::string expected;
  };
  MemoryForgetRequest wrongIntent = forgetRequest("local-personal", "rec-1");
  wrongIntent.intent = ExplicitMemoryIntent::remember;
  MemoryForgetRequest badNamespace = forgetRequest("local-personal", "rec-1");
  // The explicit length of 2 keeps the NUL inside the string; without it the namespace would be a
  // plain "a".
  badNamespace.namespaceName = std::string("a\0", 2);
  grants["local-personal"].effects = {ContextMutationKind::upsert, ContextMutationKind::forget};
  const std::vector<Row> rows = {
      {"valid", forgetRequest("local-personal", "rec-1"), "accepted"},
      {"record id of 256 bytes", forgetRequest("local-personal", std::string(256, 'r')), "accepted"},
      {"record id of 257 bytes", forgetRequest("local-personal", std::string(257, 'r')), refused},
      {"empty record id", forgetRequest("local-personal", ""), refused},
      {"source without delete", forgetRequest("mcp.undeletable", "rec-1"), refused},
      {"unknown source", forgetRequest("nowhere", "rec-1"), refused},
      {"remember intent", wrongIntent, refused},
      {"namespace with NUL", badNamespace, refused},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome([&] { (void)wide.proposeForget(row.request, 60); }), row.expected) << row.what;
  // The same request that was accepted as "valid" above now meets a grant without the forget
  // effect. Its shape is still right, so the error is memoryScopeForbidden and not the shape
  // error.
  grants["local-personal"].effects = {ContextMutationKind::upsert};
  EXPECT_EQ(outcome([&] { (void)wide.proposeForget(forgetRequest("local-personal", "rec-1"), 60); }),
            refusal(ContextSourceErrorCode::memoryScopeForbidden));
}

TEST_F(MemoryWriteCoordinatorTest, AProposalIsStoredAsOneSealedRecordBoundByItsDigest) {
  // The slash in the record ID must come through unchanged, in the card and later in the source
  // mutation.
  MemoryForgetRequest request = forgetRequest("mcp.notes", "rec/42");
  const MemoryCard card = coordinator.proposeForget(request, 45.5);
  EXPECT_EQ(card.state, MemoryCardState::pendingReview);
  EXPECT_EQ(card.exactRecordID, "rec/42");
  EXPECT_EQ(card.expiresAt, kNow.adding(45.5));
  // The proposal ID is a UUID in its 36-character form. Parsing it and printing it in lower case
  // must give the same text, so the ID can be compared as a plain string.
  EXPECT_EQ(card.proposalID.rawValue().size(), 36U);
  EXPECT_EQ(card.proposalID.rawValue(), Uuid::parse(card.proposalID.rawValue())->lowercaseString());

  // The record and its metadata overlap on purpose: the provenance field holds the encoded
  // metadata, and the expiry is kept in both places. Both copies must agree here, and the tamper
  // test below shows that moving only the record's expiry is refused.
  const MemoryProposalSnapshot snapshot = coordinator.loadProposal(card.proposalID);
  EXPECT_EQ(snapshot.revision, 1);
  EXPECT_EQ(snapshot.record.sourceID, "__memory_write_v1_proposal__");
  EXPECT_EQ(snapshot.record.content, request.exactContent);
  EXPECT_EQ(snapshot.record.expiresAt, snapshot.metadata.expiresAt);
  EXPECT_EQ(snapshot.record.provenance, snapshot.metadata.encode());
  EXPECT_EQ(snapshot.record.dataClass, std::nullopt);
  const MemoryProposalMetadata& metadata = snapshot.metadata;
  EXPECT_EQ(metadata.schemaVersion, 3);
  EXPECT_EQ(metadata.targetSourceID, "mcp.notes");
  EXPECT_EQ(metadata.destinationDisplayName, "Display mcp.notes");
  EXPECT_EQ(metadata.grantID, "grant.mcp.notes");
  EXPECT_EQ(metadata.grantGeneration, 7U);
  EXPECT_EQ(metadata.remoteEgress, MemoryRemoteEgress::remoteWrite);
  EXPECT_EQ(metadata.contentDisposition, MemoryProposalContentDisposition::retainedExact);
  // Recomputes the digest from owner, proposal ID, loaded metadata and content. A match shows that
  // these loaded values are the ones the proposal was sealed with.
  EXPECT_EQ(metadata.exactDigest, memory_digest::proposalBindingDigest(kOwner.rawValue(), card.proposalID.rawValue(),
                                                                       metadata, request.exactContent));
  EXPECT_NO_THROW(coordinator.validateDigest(snapshot.record, metadata));
  EXPECT_NO_THROW(coordinator.validateSameProposalBinding(snapshot, snapshot));

  // The mutation for the source is derived from the stored record and metadata alone. It reuses
  // the proposal ID and carries the exact digest, so what reaches the source can be traced to one
  // proposal.
  const ContextSourceMutation mutation = MemoryWriteCoordinator::sourceMutation(snapshot.record, metadata);
  EXPECT_EQ(mutation, (ContextSourceMutation{card.proposalID.rawValue(), ContextMutationKind::forget, "rec/42",
                                             std::nullopt, metadata.exactDigest, "preferences", "personal",
                                             "Kept until you forget it.", "remote_write", "turn-2"}));
  // Index 0 is the local source. A write proposal has no target record, in contrast to the forget
  // above.
  EXPECT_EQ(coordinator.loadProposal(coordinator.proposeWrite(writeRequest(), coordinator.eligibleWriteDestinations(
                                                                                  "preferences", MemoryScope::personal)[0],
                                                              60)
                                         .proposalID)
                .metadata.targetRecordID,
            std::nullopt);
}

TEST_F(MemoryWriteCoordinatorTest, TimeToLiveIsHeldToTheWindow) {
  // Lifetimes are held between 30 and 3600 seconds, ends included: 10 becomes 30, 7200 becomes
  // 3600, and 45.5 stays as it is. Infinity goes to the upper end. NaN must give 30, which needs
  // care, because comparisons with NaN are false and std::clamp would hand the NaN back.
  const std::vector<std::pair<double, double>> rows = {{10, 30},     {7200, 3600}, {45.5, 45.5},
                                                       {30, 30},     {3600, 3600}, {std::nan(""), 30},
                                                       {-1e300, 30}, {std::numeric_limits<double>::infinity(), 3600}};
  for (const auto& [ttl, expected] : rows) {
    MemoryWriteRequest request = writeRequest();
    request.destinationSourceID = "local-personal";
    EXPECT_EQ(coordinator.proposeWrite(request, ttl).expiresAt, kNow.adding(expected)) << ttl;
  }
}

// Any one bound component changed after proposing fails the proposal's digest.
TEST_F(MemoryWriteCoordinatorTest, ChangingAnyBoundComponentFailsVerification) {
  MemoryWriteRequest request = writeRequest();
  request.destinationSourceID = "local-personal";
  // The untouched snapshot is the base of every row. Because it is only ever copied, each failure
  // belongs to a single change.
  const MemoryProposalSnapshot stored = coordinator.loadProposal(coordinator.proposeWrite(request, 60).proposalID);
  using Change = std::function<void(MemoryProposalSnapshot&)>;
  // Changes are kept as small as possible: one flipped bit of content, one added space, one letter
  // in another case. The mutation row also sets a target record, so the altered metadata has the
  // shape of a forget.
  const std::vector<std::pair<const char*, Change>> rows = {
      {"content", [](auto& s) { s.record.content.back() ^= 1; }},
      {"mutation", [](auto& s) { s.metadata.mutation = MemoryCardMutation::forget; s.metadata.targetRecordID = "r"; }},
      {"source", [](auto& s) { s.metadata.targetSourceID = "mcp.notes"; }},
      {"display name", [](auto& s) { s.metadata.destinationDisplayName += " "; }},
      {"namespace", [](auto& s) { s.metadata.namespaceName = "preferenceS"; }},
      {"scope", [](auto& s) { s.metadata.scope = MemoryScope::project; }},
      {"sensitivity", [](auto& s) { s.metadata.sensitivity = MemorySensitivity::ordinary; }},
      {"retention", [](auto& s) { s.metadata.retention.humanReadable += "."; }},
      {"egress", [](auto& s) { s.metadata.remoteEgress = MemoryRemoteEgress::remoteWrite; }},
      {"turn", [](auto& s) { s.metadata.originTurn.turnID = "turn-2"; }},
      {"turn generation", [](auto& s) { ++s.metadata.originTurn.generation; }},
      {"conversation", [](auto& s) { s.metadata.originTurn.conversationID.reset(); }},
      {"grant", [](auto& s) { s.metadata.grantID = "grant.other"; }},
      {"grant generation", [](auto& s) { ++s.metadata.grantGeneration; }},
      {"expiry by one unit in the last place",
       [](auto& s) {
         // Moves the expiry to the next representable double and copies it to the record. With
         // both copies still equal, only the digest can notice the change, which shows that the
         // expiry is bound at full precision and not rounded.
         s.metadata.expiresAt.sinceReference = std::nextafter(s.metadata.expiresAt.sinceReference, 1e300);
         s.record.expiresAt = s.metadata.expiresAt;
       }},
      {"record expiry alone", [](auto& s) { s.record.expiresAt = s.record.expiresAt->adding(1); }},
      {"owner", [](auto& s) { s.record.ownerID = OwnerID("owner-2"); }},
      {"digest", [](auto& s) { s.metadata.exactDigest[0] = s.metadata.exactDigest[0] == 'a' ? 'b' : 'a'; }},
      {"terminal digest on a retained proposal", [](auto& s) { s.metadata.terminalBindingDigest = std::string(64, 'a'); }},
      {"receipt on a pending proposal",
       [](auto& s) {
         // A receipt belongs to a committed proposal, so its mere presence on a pending one must
         // be refused.
         s.metadata.receipt = MemoryCommitReceipt{s.record.id, {}, MemoryReceiptGrounding::citationlessSink};
       }},
      {"missing disposition", [](auto& s) { s.metadata.contentDisposition.reset(); }},
      {"empty conversation", [](auto& s) { s.metadata.originTurn.conversationID = ""; }},
  };
  for (const auto& [what, change] : rows) {
    MemoryProposalSnapshot changed = stored;
    change(changed);
    EXPECT_EQ(outcome([&] { coordinator.validateDigest(changed.record, changed.metadata); }),
              refusal(ContextSourceErrorCode::confirmationMismatch))
        << what;
    // The comparison of two snapshots must refuse each change as well, but which error it gives is
    // left open here, unlike for validateDigest above.
    EXPECT_NE(outcome([&] { coordinator.validateSameProposalBinding(changed, stored); }), "accepted") << what;
  }
}

// Finished proposals: the content is gone and the terminal digest binds the rest; legacy proposals bind with the
// joined digest and a committed one may have had its record's expiry moved on.
TEST_F(MemoryWriteCoordinatorTest, TerminalAndLegacyProposalsAreVerifiedByTheirOwnDigests) {
  MemoryWriteRequest request = writeRequest();
  request.destinationSourceID = "local-personal";
  const MemoryProposalSnapshot stored = coordinator.loadProposal(coordinator.proposeWrite(request, 60).proposalID);
  const std::string owner = kOwner.rawValue();
  const std::string id = stored.record.id.rawValue();
  // The record ID inside the receipt comes from localRecordID, so it is the one the coordinator
  // derives for this proposal and the committed case can pass.
  const ContextMutationReceipt sourceReceipt{"local-personal", id, coordinator.localRecordID(stored.metadata).rawValue(),
                                             "cite", "1", kNow};
  // Builds a finished proposal by hand. The digest has to be computed last, because it covers the
  // state, the receipt and the record's expiry; setting any of these afterwards would make it
  // stale.
  const auto terminal = [&](MemoryCardState state, bool withReceipt) {
    MemoryProposalSnapshot s = stored;
    s.record.content.clear();
    s.metadata.state = state;
    s.metadata.contentDisposition = MemoryProposalContentDisposition::scrubbedTerminal;
    if (withReceipt) s.metadata.receipt = MemoryCommitReceipt{s.record.id, sourceReceipt, MemoryReceiptGrounding::grounded};
    s.metadata.terminalBindingDigest = memory_digest::terminalBindingDigest(owner, id, s.metadata, s.record.expiresAt);
    return s;
  };
  const std::string mismatch = refusal(ContextSourceErrorCode::confirmationMismatch);
  const auto verdict = [&](const MemoryProposalSnapshot& s) {
    return outcome([&] { coordinator.validateDigest(s.record, s.metadata); });
  };
  // A receipt goes with committed and only with committed. All four digests are computed after the
  // state and receipt are set, so the two refusals come from that rule and not from a stale
  // digest.
  EXPECT_EQ(verdict(terminal(MemoryCardState::committed, true)), "accepted");
  EXPECT_EQ(verdict(terminal(MemoryCardState::cancelled, false)), "accepted");
  EXPECT_EQ(verdict(terminal(MemoryCardState::cancelled, true)), mismatch);
  EXPECT_EQ(verdict(terminal(MemoryCardState::committed, false)), mismatch);
  // A scrubbed proposal must have no content at all, so even one character is refused while the
  // digest is left as it was.
  auto withContent = terminal(MemoryCardState::cancelled, false);
  withContent.record.content = "x";
  EXPECT_EQ(verdict(withContent), mismatch);
  auto shortDigest = terminal(MemoryCardState::cancelled, false);
  shortDigest.metadata.terminalBindingDigest->pop_back();
  EXPECT_EQ(verdict(shortDigest), mismatch);
  auto upper = terminal(MemoryCardState::cancelled, false);
  // Upper case spells the same digest value but is refused: the stored text has to match exactly,
  // letter case included.
  for (char& c : *upper.metadata.terminalBindingDigest) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verdict(upper), mismatch);
  auto movedExpiry = terminal(MemoryCardState::cancelled, false);
  movedExpiry.record.expiresAt = std::nullopt;
  EXPECT_EQ(verdict(movedExpiry), mismatch);
  // The digest is recomputed after the grounding is changed, so it matches again. What remains is
  // the conflict between the grounding and the source receipt, which is reported with its own
  // error and not as a mismatch.
  auto wrongReceipt = terminal(MemoryCardState::committed, true);
  wrongReceipt.metadata.receipt->grounding = MemoryReceiptGrounding::citationlessSink;
  wrongReceipt.metadata.terminalBindingDigest =
      memory_digest::terminalBindingDigest(owner, id, wrongReceipt.metadata, wrongReceipt.record.expiresAt);
  EXPECT_EQ(verdict(wrongReceipt),
            outcome([] { throw context_source_error::invalidResponse("Persisted memory receipt grounding mismatch."); }));

  // A version 1 proposal has neither a disposition nor a conversation ID here, and its digest
  // comes from the legacy function. These fields must be cleared before the digest is computed, or
  // it would describe different metadata.
  MemoryProposalSnapshot legacy = stored;
  legacy.metadata.schemaVersion = 1;
  legacy.metadata.contentDisposition.reset();
  legacy.metadata.originTurn.conversationID.reset();
  legacy.metadata.exactDigest = memory_digest::legacyProposalBindingDigest(owner, id, legacy.metadata, legacy.record.content);
  EXPECT_EQ(verdict(legacy), "accepted");
  // Sealed with a lifetime of 60, the record now expires at kNow plus 70 while the metadata still
  // says plus 60. That is refused while the proposal is pending, and accepted below once it is
  // committed with a receipt.
  legacy.record.expiresAt = legacy.record.expiresAt->adding(10);
  EXPECT_EQ(verdict(legacy), mismatch);
  legacy.metadata.state = MemoryCardState::committed;
  legacy.metadata.receipt = MemoryCommitReceipt{legacy.record.id, sourceReceipt, MemoryReceiptGrounding::grounded};
  EXPECT_EQ(verdict(legacy), "accepted");
  // One second before the metadata's expiry, kNow plus 59, is refused even for a committed
  // proposal: its record may live longer than first agreed, but not shorter.
  legacy.record.expiresAt = legacy.metadata.expiresAt.adding(-1);
  EXPECT_EQ(verdict(legacy), mismatch);
}

TEST_F(MemoryWriteCoordinatorTest, LoadingRefusesRecordsThatAreNotProposals) {
  MemoryWriteRequest request = writeRequest();
  request.destinationSourceID = "local-personal";
  const MemoryProposalSnapshot stored = coordinator.loadProposal(coordinator.proposeWrite(request, 60).proposalID);
  // Each case starts from the stored record and saves over the same ID, so damage from one case
  // does not carry into the next.
  const auto saveAndLoad = [&](const std::function<void(ContextRecord&)>& change) {
    ContextRecord record = stored.record;
    change(record);
    store.save(record);
    return outcome([&] { (void)coordinator.loadProposal(stored.record.id); });
  };
  const auto withVersion = [&](std::int64_t version) {
    // The version is captured by value because the returned lambda outlives this call, and a
    // reference to the parameter would dangle. The reference to stored stays valid, as it belongs
    // to the test body.
    return [&, version](ContextRecord& record) {
      MemoryProposalMetadata metadata = stored.metadata;
      metadata.schemaVersion = version;
      record.provenance = metadata.encode();
    };
  };
  const std::string invalid =
      outcome([] { throw context_source_error::invalidResponse("Memory proposal metadata was invalid."); });
  // New proposals are written as version 3. Versions 0 and 4 fall just outside the accepted range,
  // while version 2 still loads further down.
  EXPECT_EQ(saveAndLoad(withVersion(4)), invalid);
  EXPECT_EQ(saveAndLoad(withVersion(0)), invalid);
  EXPECT_EQ(saveAndLoad([](ContextRecord& r) { r.provenance = "{}"; }), invalid);
  EXPECT_EQ(saveAndLoad([](ContextRecord& r) { r.sourceID = "local-personal"; }),
            outcome([] { throw context_source_error::invalidResponse("Memory proposal source identity mismatch."); }));
  EXPECT_EQ(saveAndLoad([&](ContextRecord& r) {
              MemoryProposalMetadata metadata = stored.metadata;
              // The metadata is well formed but names another proposal than the record that holds
              // it, so this counts as a mismatch and not as invalid metadata.
              metadata.proposalID = "another";
              r.provenance = metadata.encode();
            }),
            refusal(ContextSourceErrorCode::confirmationMismatch));
  EXPECT_EQ(saveAndLoad(withVersion(2)), "accepted");
  EXPECT_EQ(outcome([&] { (void)coordinator.loadProposal(MemoryProposalID("missing")); }),
            refusal(ContextSourceErrorCode::proposalNotFound));
}

// A manifest that moves while a proposal is made is either bound whole into the proposal or refused, with
// nothing stored; wherever the move falls among the reads.
TEST_F(MemoryWriteCoordinatorTest, AManifestThatMovesWhileProposingIsNeverStoredHalfBound) {
  auto renamed = manifestOf("local-personal", PersonalContextTransport::localEncrypted);
  renamed.displayName = "Renamed";
  int refused = 0;
  // Moves the rename one read later on each pass. At 0 the new name is in force from the start and
  // can be bound as a whole; at some later counts the rename falls between two reads of the same
  // proposal, and that is the case that has to be refused.
  for (int reads = 0; reads < 12; ++reads) {
    local->changeAfter(reads, renamed);
    MemoryWriteRequest request = writeRequest();
    request.destinationSourceID = "local-personal";
    const std::size_t before = storedContextRows();
    try {
      const MemoryCard card = coordinator.proposeWrite(request, 60);
      const MemoryProposalSnapshot stored = coordinator.loadProposal(card.proposalID);
      EXPECT_NO_THROW(coordinator.validateDigest(stored.record, stored.metadata)) << reads;
      EXPECT_EQ(card.destination.displayName, stored.metadata.destinationDisplayName) << reads;
    } catch (const ContextSourceError& error) {
      ++refused;
      // Only this code is acceptable for a manifest that moved, and the row count must be
      // unchanged, so the refusal comes before the save.
      EXPECT_EQ(error.code(), ContextSourceErrorCode::confirmationMismatch) << reads;
      EXPECT_EQ(storedContextRows(), before) << reads;
    }
    local->changeAfter(1'000'000, manifestOf("local-personal", PersonalContextTransport::localEncrypted));
  }
  // Without a single refusal the checks in the catch block would never have run, and the loop
  // would prove nothing about a move between reads.
  EXPECT_GT(refused, 0);
}

// The exact content is in the store only inside its sealed row: no file of the store holds its bytes.
TEST_F(MemoryWriteCoordinatorTest, TheExactContentIsNeverWrittenInTheClear) {
  const std::string secret = "my locker code is 7781-QUIRKY-PELICAN";
  MemoryWriteRequest request = writeRequest(secret);
  request.destinationSourceID = "local-personal";
  const MemoryCard card = coordinator.proposeWrite(request, 60);
  EXPECT_EQ(card.exactContent, secret);
  (void)coordinator.proposeForget(forgetRequest("local-personal", "rec-77"), 60);
  std::size_t files = 0;
  // Walks the whole directory around the store, so files that the storage layer keeps beside the
  // main one are searched too. Binary mode gives the bytes as they lie on disk.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(location.url.parent_path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A fragment of the secret is searched for besides the whole, in case the content is stored in
    // pieces. The proposal marker and the target record ID are included because the metadata must
    // be sealed as well as the content.
    for (const std::string& needle : {secret, std::string("QUIRKY-PELICAN"), std::string("what I said about tea"),
                                      std::string("__memory_write_v1_proposal__"), std::string("rec-77")}) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << entry.path() << " holds " << needle;
    }
  }
  // Guards against an empty walk: with no file found, the searches above would pass without having
  // looked at anything.
  EXPECT_GE(files, 1U);
}

// Proposing takes no lock of the coordinator: proposals from several threads at once each end as one whole,
// verifiable record with an identifier of its own.
TEST_F(MemoryWriteCoordinatorTest, ProposalsFromSeveralThreadsAreEachStoredWhole) {
  std::vector<std::thread> threads;
  std::mutex cardsMutex;
  std::vector<MemoryCard> cards;
  for (int thread = 0; thread < 4; ++thread) {
    // The thread number is captured by value, since the loop goes on changing its variable while
    // the threads run. An exception leaving this lambda would end the process, so a refused
    // proposal here cannot go unnoticed.
    threads.emplace_back([&, thread] {
      for (int n = 0; n < 5; ++n) {
        MemoryWriteRequest request = writeRequest("fact " + std::to_string(thread) + "-" + std::to_string(n));
        // Even threads write to the local source and odd ones to mcp.notes, so proposals overlap
        // both on one source and across the two.
        request.destinationSourceID = thread % 2 == 0 ? "local-personal" : "mcp.notes";
        MemoryCard card = coordinator.proposeWrite(request, 60);
        // Taken only after proposeWrite has returned. The lock protects the vector and nothing
        // else; holding it around the proposal would make the threads take turns and defeat the
        // test.
        std::lock_guard lock(cardsMutex);
        cards.push_back(std::move(card));
      }
    });
  }
  // After the joins no other thread touches the cards, so they are read below without the mutex.
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(cards.size(), 20U);
  std::set<std::string> ids;
  for (const MemoryCard& card : cards) {
    ids.insert(card.proposalID.rawValue());
    const MemoryProposalSnapshot stored = coordinator.loadProposal(card.proposalID);
    EXPECT_EQ(stored.record.content, card.exactContent);
    EXPECT_NO_THROW(coordinator.validateDigest(stored.record, stored.metadata));
  }
  // Four threads with five proposals each make 20 cards. A set drops repeats, so a size of 20
  // means that no two proposals share an ID.
  EXPECT_EQ(ids.size(), 20U);
}

}  // namespace
}  // namespace roridud::memory_test
