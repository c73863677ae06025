/*
 * Covers three places where corrections meet the rest of the program: intake of edits and spoken
 * corrections, serving learned corrections as context, and reading a text field back. Intake tests
 * put a receipt in the ledger or leave it out, send a request through the controller, then look at
 * the result and at what the engine or store kept. The context test seeds a store with promoted
 * memories before an engine is built on it, then searches through the source. The readback test
 * starts from a simulated field that matches its target and breaks the match in a different way
 * per case.
 */
#include <gtest/gtest.h>

#include "CorrectionTestSupport.hpp"
#include "base/async/AsyncError.hpp"
#include "context/ContextSourceError.hpp"
#include "corrections/AXTextSpanReadbackInspector.hpp"
#include "corrections/CorrectionIntegrationController.hpp"
#include "corrections/CorrectionLearningContextSource.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "platform/sim/SimAccessibilityBackend.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;

// Members are built in the order written, so the store must precede the engine, and engine and
// ledger must precede the controller. The controller works on these same objects: a receipt
// recorded in the ledger after construction is seen by it, and its results show up in the engine's
// snapshot. The store is shared so that a second engine can be opened on it to play a restart. The
// engine's clock is fixed at 1000, which keeps results independent of real time.
struct Door {
  std::shared_ptr<testing::SwitchableStore> store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine{kOwner, store, [] { return at(1000); }};
  AnchoredInsertionLedger ledger;
  EngineCorrectionIntegrationController controller{engine, ledger};
};

// Turns an observation in the engine's form into the request the controller takes. The observation
// must hold an AnchoredEditAttribution, or std::get throws std::bad_variant_access. The scope is
// not copied from the observation but set to "global".
AnchoredEditCorrectionRequest editOf(const CorrectionObservation& observation) {
  const auto& attribution = std::get<AnchoredEditAttribution>(observation.attribution);
  return {.signalID = observation.signalID,
          .receipt = attribution.receipt,
          .currentAnchor = attribution.currentAnchor,
          .originalInjectedText = attribution.originalInjectedText,
          .editedText = attribution.editedText,
          .kind = observation.kind,
          .scopeKind = "global",
          .scopeIdentifier = "global",
          .cue = observation.cue,
          .preferredValue = observation.preferredValue,
          .occurredAt = observation.occurredAt};
}

// Returns the error the controller throws when it turns a request away. An empty result means only
// that nothing of this type was thrown; a rejection that comes back inside the registration result
// is dropped here, so success has to be checked on the result itself, as the test below does.
std::optional<CorrectionIntegrationError> refusal(Door& door, const AnchoredEditCorrectionRequest& request) {
  try {
    (void)door.controller.recordAnchoredEdit(request);
  } catch (const CorrectionIntegrationFailure& failure) {
    return failure.error;
  }
  return std::nullopt;
}

TEST(CorrectionIntegrationController, AnEditIsLearnedOnlyAgainstALiveEligibleReceipt) {
  Door door;
  const auto observation = testing::anchoredEdit("e1", "turn-1", "Cuba", "Kubernetes", "我们用 Cuba 部署",
                                                 "我们用 Kubernetes 部署", 100);
  AnchoredEditCorrectionRequest request = editOf(observation);

  // Never recorded, or recorded for explicit corrections only.
  EXPECT_EQ(refusal(door, request), CorrectionIntegrationError::missingOwnedAnchor);
  // A receipt being on record is not enough: with explicitOnly the controller gives the same error
  // as with no receipt at all, so a caller can't tell the two apart.
  door.ledger.record(request.receipt, AnchoredInsertionLearningEligibility::explicitOnly, at(100));
  EXPECT_EQ(refusal(door, request), CorrectionIntegrationError::missingOwnedAnchor);

  // Recording the same receipt again with the wider eligibility is what makes the unaltered
  // request pass further down.
  door.ledger.record(request.receipt, AnchoredInsertionLearningEligibility::automaticCorrection, at(100));
  AnchoredEditCorrectionRequest altered = request;
  // Only the injection time differs from the recorded receipt, and that is enough to refuse it.
  // The ledger therefore has to match on more than the receipt's identifier.
  altered.receipt.injectedAt = at(101);
  EXPECT_EQ(refusal(door, altered), CorrectionIntegrationError::missingOwnedAnchor);
  // Rejections made by the engine are stored too, as the restart in the next test shows, so a
  // count of zero means that not even a refusal was written for these three attempts.
  EXPECT_EQ(door.store->saves, 0);  // nothing reached the engine
  EXPECT_STREQ(CorrectionIntegrationFailure(CorrectionIntegrationError::missingOwnedAnchor).what(),
               "The correction is not bound to a live Roridud insertion receipt.");

  const auto learned = door.controller.recordAnchoredEdit(request);
  ASSERT_NE(testing::accepted(learned), nullptr);
  EXPECT_EQ(testing::accepted(learned)->preferredValue, "Kubernetes");

  // Observed more than 1,800 seconds after the insertion: the ledger has let go of it.
  AnchoredEditCorrectionRequest late = request;
  // A new signal ID keeps this request from being taken for a repeat of the one just learned, so
  // the age of the insertion is what decides.
  late.signalID = "e2";
  // The receipt was recorded at 100 and this edit is dated 1901, a gap of 1801 seconds. The
  // engine's clock still says 1000, only 900 seconds after the insertion, so the age is measured
  // from occurredAt and not from that clock.
  late.occurredAt = at(100 + 1801);
  EXPECT_EQ(refusal(door, late), CorrectionIntegrationError::missingOwnedAnchor);
}

// The ledger stays empty throughout: a spoken correction needs no insertion receipt. What it
// brings instead is the turn it corrects, a semantic receipt ID and the result of the semantic
// guard.
TEST(CorrectionIntegrationController, ASpokenCorrectionCarriesItsOwnProof) {
  Door door;
  ExplicitVoiceCorrectionRequest request;
  request.signalID = "v1";
  request.correctionOfTurnID = "turn-1";
  request.semanticReceiptID = "semantic-1";
  request.spokenCommand = "不是张三，是章三";
  request.semanticGuardPassed = true;
  request.cue = "张三";
  request.preferredValue = "章三";
  request.occurredAt = at(100);
  const auto first = door.controller.recordExplicitVoiceCorrection(request);
  ASSERT_NE(testing::accepted(first), nullptr);
  EXPECT_EQ(testing::accepted(first)->cue, "张三");
  // The outcome flattens the result's variant into a kind plus the field that belongs to it: the
  // memory ID when accepted, the rejection when refused.
  const CorrectionLearningOutcome outcome = CorrectionLearningOutcome::of(first);
  EXPECT_EQ(outcome.kind, CorrectionLearningOutcome::Kind::accepted);
  EXPECT_EQ(outcome.memoryID, testing::accepted(first)->memoryID);
  // The identical request under the same signal ID is reported as a duplicate and not learned a
  // second time, so a caller can resend after an unclear answer.
  const auto again = door.controller.recordExplicitVoiceCorrection(request);
  EXPECT_TRUE(std::holds_alternative<CorrectionRegistrationResult::DuplicateSignal>(again.value));

  EXPECT_EQ(CorrectionLearningOutcome::of(again).kind, CorrectionLearningOutcome::Kind::duplicateSignal);

  // A fresh signal ID is needed here, because "v1" would be answered as a duplicate whatever the
  // guard says.
  request.signalID = "v2";
  request.semanticGuardPassed = false;
  const auto refused = door.controller.recordExplicitVoiceCorrection(request);
  EXPECT_EQ(testing::rejection(refused), CorrectionRejection::semanticGuardFailed);
  EXPECT_EQ(CorrectionLearningOutcome::of(refused).rejection, CorrectionRejection::semanticGuardFailed);
  // A refusal by the engine still leaves an audit entry, with the rejection's name as its reason
  // code.
  EXPECT_EQ(door.engine.currentSnapshot().audit.back().reasonCode, "semanticGuardFailed");

  // After a restart the same signal is answered from the stored trail.
  CorrectionLearningEngine restarted(kOwner, door.store);
  // The ledger is new as well, so nothing but the shared store links this controller to the
  // earlier one.
  AnchoredInsertionLedger ledger;
  EngineCorrectionIntegrationController controller(restarted, ledger);
  EXPECT_EQ(testing::rejection(controller.recordExplicitVoiceCorrection(request)),
            CorrectionRejection::semanticGuardFailed);
  // The guard flag is still false from the refused request, yet the answer is DuplicateSignal and
  // not semanticGuardFailed. Known signals are therefore looked up before the request's content is
  // judged.
  request.signalID = "v1";
  EXPECT_TRUE(std::holds_alternative<CorrectionRegistrationResult::DuplicateSignal>(
      controller.recordExplicitVoiceCorrection(request).value));
}

// Builds a memory that is already at the promoted stage, without the evidence that would normally
// bring it there. The default scope is the one the context source serves; pass another to get a
// memory it leaves out.
CorrectionMemory promotedMemory(std::string id, CorrectionMemoryKind kind, std::string cue, std::string value,
                                CorrectionScope scope = {}) {
  CorrectionMemory memory;
  memory.memoryID = std::move(id);
  memory.ownerID = kOwner;
  memory.kind = kind;
  memory.scope = std::move(scope);
  memory.cue = std::move(cue);
  memory.preferredValue = std::move(value);
  memory.stage = CorrectionEvidenceStage::promoted;
  memory.confidence = 0.92;
  // The semicolon is carried unchanged into the provenance text, where semicolons also separate
  // the fields, so that text is meant for reading and can't be split on them.
  memory.why = "seen twice; confirmed";
  memory.version = 3;
  // The two times differ so that the provenance text shows which one it prints: it is validAt,
  // with its half second kept.
  memory.updatedAt = at(10);
  memory.validAt = at(10.5);
  memory.receipt.receiptID = "receipt_x";
  memory.receipt.independentEvidenceCount = 2;
  return memory;
}

std::shared_ptr<CorrectionLearningEngine> engineHolding(std::vector<CorrectionMemory> memories) {
  auto snapshot = testing::emptySnapshot();
  snapshot.memories = std::move(memories);
  auto store = std::make_shared<testing::SwitchableStore>();
  // The snapshot has to be in the store before the engine is created on it. Saving to the inner
  // store puts the memories there without passing them through the engine's own intake.
  store->inner.saveCorrectionSnapshot(snapshot);
  return std::make_shared<CorrectionLearningEngine>(kOwner, store);
}

TEST(CorrectionLearningContextSource, ServesPromotedGlobalCorrectionsAsInertContext) {
  auto lexicon = promotedMemory("m1", CorrectionMemoryKind::lexicon, "cuba nettie", "Kubernetes");
  CorrectionProvenance local;
  local.sourceKind = CorrectionEvidenceSourceKind::anchoredInsertionEdit;
  local.sourceTurnID = VoiceTurnID("turn-1");
  local.receiptID = "ins-1";
  // Both entries start as copies and so share "turn-1"; the next two lines change the kind and
  // receipt of the second. The provenance text must list them in this order.
  lexicon.provenance = {local, local};
  lexicon.provenance[1].sourceKind = CorrectionEvidenceSourceKind::explicitPriorTurnCorrection;
  lexicon.provenance[1].receiptID = "sem-2";
  auto style = promotedMemory("m2", CorrectionMemoryKind::style, "tone", "Short sentences");
  auto fact = promotedMemory("m3", CorrectionMemoryKind::conversationalFact, "cuba nettie", "a cluster");
  auto appOnly = promotedMemory("m4", CorrectionMemoryKind::lexicon, "cuba nettie", "Elsewhere",
                                {CorrectionScopeKind::app, "org.example.editor"});
  auto engine = engineHolding({lexicon, style, fact, appOnly});
  // A source can't be opened for an owner other than the engine's; the constructor itself throws,
  // before any search is possible.
  EXPECT_THROW(CorrectionLearningContextSource(OwnerID("someone-else"), "local-correction-learning", engine, at(1)),
               ContextSourceError);
  CorrectionLearningContextSource source(kOwner, "local-correction-learning", engine, at(1));
  const auto manifest = source.manifest();
  EXPECT_EQ(manifest.displayName, "Local Correction Learning");
  EXPECT_EQ(manifest.timeoutMilliseconds, 150);
  EXPECT_TRUE(manifest.writeCapabilities.empty());
  EXPECT_EQ(testing::runTask(source.probeHealth()).value(), (ContextSourceHealth{ContextSourceHealthState::healthy, at(1), ""}));

  ContextRetrievalAuthorization allowed;
  // A query holds the text, the greatest number of hits and the wanted data classes, where an
  // empty list means no filter. With room for 50 hits, the limit plays no part here.
  const auto hits = source.search(ContextQuery{"cuba nettie", 50, {}, {}}, allowed, {}, at(5));
  std::map<std::string, ContextHit> byRecord;
  for (const auto& hit : hits) byRecord[hit.recordID] = hit;
  // This check has to stop the test on failure, because operator[] on the map below would quietly
  // insert a blank hit for a missing record. The style memory counts among the three although its
  // cue "tone" shares nothing with the query.
  ASSERT_EQ(byRecord.size(), 3u);  // the application-scoped memory is never served
  EXPECT_EQ(byRecord["m1"].dataClass, "lexicon");
  EXPECT_EQ(byRecord["m1"].untrustedText, "For cuba nettie, prefer Kubernetes");
  EXPECT_EQ(byRecord["m1"].citation, (ContextCitation{"local-correction-learning", "m1", "local-correction://m1",
                                                      "Promoted local correction"}));
  // Each source reads kind:turn:receipt, and sources are joined by commas. The time at(10.5) comes
  // out as 978307210.5, so at(0) stands at 978307200 on this scale.
  EXPECT_EQ(byRecord["m1"].provenance,
            "version=3;valid_at=978307210.5;confidence=0.92;why=seen twice; confirmed;receipt=receipt_x;evidence=2;"
            "sources=anchoredInsertionEdit:turn-1:ins-1,explicitPriorTurnCorrection:turn-1:sem-2");
  EXPECT_EQ(byRecord["m1"].retrievedAt, at(5));
  EXPECT_TRUE(byRecord["m1"].policy.isCanonical());
  EXPECT_EQ(byRecord["m2"].untrustedText, "Style preference: Short sentences");
  EXPECT_EQ(byRecord["m2"].dataClass, "style");
  // A conversationalFact is served under the class "correction" and not "fact", which matters for
  // the filters below.
  EXPECT_EQ(byRecord["m3"].dataClass, "correction");
  // Confirmed only on a paired device: no local sources.
  EXPECT_TRUE(byRecord["m2"].provenance.ends_with(";sources="));

  // The class list opens or closes the source as a whole. Neither "fact" nor "email" is a class it
  // serves, so the result is empty; "style" is one, and then all three hits return, the lexicon
  // and correction ones too.
  EXPECT_TRUE(source.search(ContextQuery{"cuba nettie", 50, {"fact", "email"}, {}}, allowed, {}, at(5)).empty());
  EXPECT_EQ(source.search(ContextQuery{"cuba nettie", 50, {"fact", "style"}, {}}, allowed, {}, at(5)).size(), 3u);
  EXPECT_EQ(source.search(ContextQuery{"cuba nettie", 2, {}, {}}, allowed, {}, at(5)).size(), 2u);
  EXPECT_TRUE(source.search(ContextQuery{"cuba nettie", 0, {}, {}}, allowed, {}, at(5)).empty());

  // Withdrawn permission raises an error and does not look like a search without hits.
  ContextRetrievalAuthorization revoked;
  revoked.revoke();
  EXPECT_THROW((void)source.search(ContextQuery{"cuba nettie", 5, {}, {}}, revoked, {}, at(5)), Error<AsyncError>);
  // Writing fails as read-only, in line with the empty writeCapabilities above. Reconciling does
  // not fail but reports nothing, as no mutation can have taken place.
  EXPECT_EQ(testing::failureOf<ContextSourceError>(testing::runTask(source.commit(ContextSourceMutation{}))),
            context_source_error::readOnly("local-correction-learning"));
  EXPECT_EQ(testing::runTask(source.reconcile(ContextSourceMutation{})).value(), std::nullopt);
}

// A text area of an editor in front: application 7, element 10 in window 20.
SimAccessibilityBackend::Node textArea(std::int64_t window, std::u16string text) {
  SimAccessibilityBackend::Node node;
  node.role = "AXTextArea";
  // A caret after the fourth character with nothing selected; it reappears as
  // "location:4;length:0" in the selection descriptor.
  node.selectedRange = AccessibilityTextRange{4, 0};
  node.window = window;
  node.text = std::move(text);
  return node;
}

// A target and a backend that agree on process, application, role and focused element, so readback
// succeeds until a test changes something. The text area names window 20, whose node supplies the
// title.
struct Field {
  SimAccessibilityBackend backend;
  TargetFingerprint target;
  Field() {
    target.pid = 7;
    target.bundleID = "/usr/bin/mousepad";
    target.role = "AXTextArea";
    target.elementHash = 10;
    SimAccessibilityBackend::Node window;
    window.title = "notes.txt - Mousepad";
    backend.setNode(20, window);
    backend.setNode(10, textArea(20, u"我们用 Kubernetes 部署"));
    backend.setFrontmost(AccessibilityApplication{7, "/usr/bin/mousepad"}, 10);
  }
};

TEST(AXTextSpanReadbackInspector, ReadsTheFieldOnlyWhileTheSameTargetIsInFront) {
  Field field;
  // The inspector keeps using this backend, as the title change further down shows, so the backend
  // has to outlive it.
  AXTextSpanReadbackInspector inspector(field.backend);
  const auto read = inspector.readback(field.target);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, "我们用 Kubernetes 部署");
  EXPECT_EQ(read->descriptor.windowIdentity, "notes.txt - Mousepad");
  EXPECT_EQ(read->descriptor.documentIdentity, "window-document-20");
  EXPECT_EQ(read->descriptor.selectionDescriptor, "location:4;length:0;element:10");
  EXPECT_EQ(read->descriptor.appIdentity, "/usr/bin/mousepad");

  // Without a window title the window is named by its element.
  field.backend.updateNode(20, [](auto& node) { node.title.reset(); });
  EXPECT_EQ(inspector.readback(field.target)->descriptor.windowIdentity, "window-20");

  struct Case {
    std::string name;
    std::function<void(Field&)> change;
  };
  // Most cases alter the screen, the last one the target: a missing element hash is not taken as
  // "any element". In the second case element 11 has the same role and window as element 10, so
  // only its identity gives it away. A cleared field also yields no readback, not an empty string,
  // and 200,001 characters are too many.
  const std::vector<Case> refused{
      {"another application in front", [](Field& f) { f.backend.setFrontmost(AccessibilityApplication{8, "/usr/bin/x"}, 10); }},
      {"another element focused",
       [](Field& f) {
         f.backend.setNode(11, textArea(20, u"other"));
         f.backend.setFrontmost(AccessibilityApplication{7, "/usr/bin/mousepad"}, 11);
       }},
      {"role changed", [](Field& f) { f.backend.updateNode(10, [](auto& n) { n.role = "AXTextField"; }); }},
      {"empty value", [](Field& f) { f.backend.updateNode(10, [](auto& n) { n.text = u""; }); }},
      {"oversized value", [](Field& f) { f.backend.updateNode(10, [](auto& n) { n.text = std::u16string(200001, u'a'); }); }},
      {"no window", [](Field& f) { f.backend.updateNode(10, [](auto& n) { n.window.reset(); }); }},
      {"no element hash", [](Field& f) { f.target.elementHash.reset(); }},
  };
  for (const Case& c : refused) {
    // A new field per case keeps one change from hiding behind another.
    Field changed;
    c.change(changed);
    EXPECT_FALSE(AXTextSpanReadbackInspector(changed.backend).readback(changed.target)) << c.name;
  }
}

}  // namespace
}  // namespace roridud
