/*
 * Connects the memory review to the rest of the application: it builds the write coordinator over
 * the owner's store, hands it to the card's controller, and answers the review's questions as its
 * host. Construction only wires the surfaces to their queues; the writer and the controller come
 * with open, and beginBackgroundPasses has an effect only after that. Control then comes back
 * through the host methods, which read the live state of dictation, the bounded sessions and
 * privacy, or forward to the owners of the turn and the result slip.
 */
#include "app/AppMemoryReviews.hpp"

#include <cstdlib>
#include <future>

#include "app/AppBoundedConversation.hpp"
#include "app/AppBoundedRecording.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "base/RawValueEnum.hpp"
#include "foundation/Log.hpp"
#include "memoryreview/view/MemoryCardPanel.hpp"

namespace roridud {

// The surface is dereferenced here, so it must not be null. The surfaces get this object as their
// host while it is still being constructed, and they get the two queues, which are declared before
// reviews_ so that they exist first and are destroyed after it.
AppMemoryReviews::AppMemoryReviews(Dependencies dependencies)
    : d_(std::move(dependencies)),
      reviews_(MemoryReviewSurfaces::Dependencies{*this, d_.fence, *d_.surface, d_.main, background_, passes_,
                                                  d_.clock}) {}

AppMemoryReviews::~AppMemoryReviews() {
  // What is queued ends before the coordinator goes; its results then find nobody on main.
  passes_.sync([] {});
  // An empty job run with sync returns once the work queued ahead of it has ended. Both waits
  // stand in the destructor's body because the members go right after it, writer_ and reviews_
  // before the queues.
  background_.sync([] {});
}

// Before open there is no writer, and the call then does nothing and is not remembered, so it has
// to follow open for the scan to start.
void AppMemoryReviews::beginBackgroundPasses() {
  if (writer_ && reviews_.controller()) reviews_.beginEffectUnknownMemoryRecovery(writer_, reviews_.controller());
}

void AppMemoryReviews::open(const OwnerID& owner, SecureLocalStore& store, std::shared_ptr<PersonalContextSource> local,
                            std::shared_ptr<ContextTombstoneIndex> tombstones,
                            std::vector<std::shared_ptr<PersonalContextSource>> remote,
                            MemoryWriteCoordinator::GrantProvider remoteGrants) {
  // Read before local is moved into the source list, since the pointer is null afterwards. The
  // grant provider below keeps its own copy of the identifier.
  const std::string localID = local->manifest().sourceID;
  std::vector<std::shared_ptr<PersonalContextSource>> sources{std::move(local)};
  sources.insert(sources.end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
  // The local source stands first in the list, the remote ones follow in their given order. The
  // coordinator keeps both lambdas: the first builds a fresh map at each call, so a grant missing
  // from the servers' current answer is missing here too, and the second holds a reference to the
  // clock, which must outlive the writer.
  writer_ = std::make_shared<MemoryWriteCoordinator>(
      owner, store, std::move(sources), std::move(tombstones),
      [localID, remoteGrants = std::move(remoteGrants)] {
        // The servers' grants as the live registry has them now, and the local store's built-in one last.
        std::map<std::string, MemoryWriteGrant> grants = remoteGrants ? remoteGrants() : decltype(grants){};
        // The built-in grant's identifier is replaced by the one in the local manifest. Because
        // insert_or_assign overwrites, the local grant also wins if the servers' map already holds
        // an entry under that identifier.
        MemoryWriteGrant grant = builtinLocalPersonalMemoryWriteGrant();
        grant.sourceID = localID;
        grants.insert_or_assign(localID, std::move(grant));
        return grants;
      },
      [&clock = d_.clock] { return clock.wallNow(); });
  // The stage observer goes in before the card gets the writer, so a save made through the card
  // cannot slip past it.
  holdSavesWhereTheRoadAsks();
  reviews_.configureMemoryCardController(writer_);
  // The desktop's panel sends its presses and chords back to the card.
  if (auto* panel = dynamic_cast<MemoryCardPanel*>(d_.surface.get())) panel->routeTo(*reviews_.controller());
}

// RORIDUD_TEST_HOLD_MEMORY_SAVE=committing (or =written): every save stops for good at that stage, said in the log,
// so that the memory road can end the process inside the window a crash can leave. Nothing else reads it.
void AppMemoryReviews::holdSavesWhereTheRoadAsks() {
  // An empty value counts as unset; the observer is installed only for a named stage.
  const char* stage = std::getenv("RORIDUD_TEST_HOLD_MEMORY_SAVE");
  if (stage == nullptr || *stage == '\0') return;
  // Blocks the thread that reports the stage: the promise is local and never fulfilled, so the
  // wait does not return. With the variable set to "written", a report of "committing" returns at
  // once and the save goes on until "written" is reached.
  writer_->setSaveStageObserver([this, held = std::string(stage)](std::string_view reached) {
    if (reached != held) return;
    log("memory save held at " + held);
    std::promise<void> never;
    never.get_future().wait();
  });
}

void AppMemoryReviews::fill(StatusMenuHealthInputs& inputs) const {
  const MemoryReviewSurfaces::HealthNotes& notes = reviews_.healthNotes();
  inputs.memoryRecoveryScanHealthNote = notes.recoveryScan;
  inputs.memoryReviewReadbackHealthNote = notes.readback;
  inputs.memoryMaintenanceHealthNote = notes.maintenance;
  inputs.memoryIntegrityHealthNote = notes.integrity;
}

std::optional<TurnReference> AppMemoryReviews::activeSessionTurn() const { return d_.turns.activeSessionTurn(); }

bool AppMemoryReviews::captureRunning() const { return d_.dictation.captureMode() != VoiceCaptureMode::none; }

// One true condition is enough. The parts of a session are asked separately, so a recording whose
// phase is idle still competes while its start is in flight. The secure input probe comes last and
// is asked only when everything before it was false.
bool AppMemoryReviews::voiceInteractionCompetes() const {
  const BoundedConversationAppController& conversation = d_.conversation.controller();
  const BoundedRecordingAppController& recording = d_.recording.controller();
  return d_.dictation.pendingManualCapture().has_value() || conversation.turn().has_value() ||
         conversation.phase() != BoundedConversationBridgePhase::idle || recording.sessionID().has_value() ||
         recording.phase() != BoundedRecordingBridgePhase::idle || recording.startInFlight() ||
         recording.binding().has_value() || recording.continuation().has_value() ||
         d_.privacy.systemSleepCaptureBlocked() || d_.privacy.screenLockCaptureBlocked() ||
         d_.privacy.secureInputCaptureBlocked() || d_.secureInput.isSecureEventInputEnabled();
}

// False when the conversation has no turn. The handle is turned into a turn reference first, so
// that both sides compare as the same type.
bool AppMemoryReviews::boundedConversationOwns(const TurnReference& expected) const {
  const std::optional<BoundedConversationTurnHandle>& turn = d_.conversation.controller().turn();
  return turn && BoundedConversationAppController::turnReference(*turn) == expected;
}

// Asked from inside the card's projection: the stop is its own job on main, and reaches a conversation that is
// still there.
void AppMemoryReviews::stopBoundedConversationForVoiceTurn() {
  d_.main.post([conversation = std::weak_ptr(d_.conversation.controllerShared())] {
    if (auto controller = conversation.lock()) {
      controller->stopFailSafe(BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
    }
  });
}

bool AppMemoryReviews::acceptsPrivacyEffect(PrivacyEffectPermit permit, const std::optional<TurnReference>& turn) const {
  return d_.turns.acceptsPrivacyEffect(permit, turn);
}

std::uint64_t AppMemoryReviews::acceptedPhysicalFnBoundaryGeneration() const {
  return d_.dictation.acceptedPhysicalFnBoundaryGeneration();
}

// The ledger is cancelled before the settlement and whatever that answers; the returned value is
// the settlement's alone.
bool AppMemoryReviews::settleDeliveredTurn(const TurnReference& expected) {
  d_.turns.turnLedger().cancel();
  return d_.turns.settleSessionTurn(expected, OutcomeProjectionHost::SettlementOutcome::delivered);
}

void AppMemoryReviews::showResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                      const TurnReference& expected, const std::string& detail) {
  d_.resultSlip.projectUnifiedResultSlip(text, sourceResult, expected, detail);
}

void AppMemoryReviews::setState(AppState state, const std::string& detail) { d_.turns.setState(state, detail); }

// The callback is unset without a menu, and the count is then dropped.
void AppMemoryReviews::updateDeferredMemoryReviewMenu(int count) {
  if (d_.deferredCount) d_.deferredCount(count);
}

void AppMemoryReviews::refreshHealthLines() {
  if (d_.refreshHealth) d_.refreshHealth();
}

void AppMemoryReviews::recordObserverEvent(const MemoryReviewObserverEvent& event) {
  // The card's steps are also the log's, in every mode: the event's name and the effect's identity digest only.
  log("memory review event " + std::string(rawValue(event.name)) +
      (event.digest ? " " + *event.digest : std::string()));
  // The log line is already written here, so with no product events loaded an event leaves just
  // that line.
  if (!d_.productEvents.loaded()) return;
  SignedAppObserverV2Attributes attributes;
  attributes.action = event.action;
  attributes.digest = event.digest;
  attributes.effectKind = event.effectKind;
  attributes.success = event.success;
  attributes.visible = event.visible;
  d_.productEvents.record(event.name, std::nullopt, attributes);
}

// A line goes to the given sink when there is one and otherwise to the application log, never to
// both.
void AppMemoryReviews::log(std::string_view line) {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(std::string(line));
  }
}

}  // namespace roridud
