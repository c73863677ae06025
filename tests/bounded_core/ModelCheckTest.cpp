// Seeded random event sequences against the reducer's invariants, stated once in `checkInvariants`.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BoundedSessionFixture.hpp"

namespace roridud::BoundedSessionArbiter {
namespace {

// Runs the reducer through random but repeatable event sequences, judges each transition, and
// finally demands that the sequences reached every case. At each step an event is drawn from the
// current state and an instant from the last accepted one; the reducer's transition is then
// checked, counted and moved into the state for the next step. The turns and tokens a conversation
// has used are carried from step to step, because no single transition shows a reuse. Counts are
// gathered over all runs, so coverage is a property of the whole set, not of one seed.
constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();

// Gives null when the variant holds another alternative, so callers test and read in one `if`. The
// pointer looks into the variant itself and must not outlive the state it came from.
template <class T, class Variant>
const T* as(const Variant& variant) {
  return std::get_if<T>(&variant);
}

// What a sequence leans towards beside the events that fit the state.
enum class Lean {
  // The plain mix of events; two of every three short runs use it.
  none,
  // A recording mostly checkpoints and persists, so sequences reach the segment cap.
  longRecordings,
  // A conversation mostly takes its next step, so a sequence reaches the turn budget.
  longConversations,
};

// Draws events that mostly fit the current state (so that sessions go deep) and sometimes do not. A running
// conversation is led through its phases by weights per phase: the next turn, a reply spoken and drained, a
// barge-in while it thinks or speaks and the mute that barge-in waits for; drawn uniformly among all events, the
// next turn was taken ten times in 60,000 steps and a barge-in during speech never.
class EventSource {
 public:
  // The seed and the lean settle all draws as long as the reducer answers the same way, so a
  // failure can be replayed from its seed.
  EventSource(std::uint64_t seed, Lean lean) : random_(seed), lean_(lean) {}

  // `last` is the last accepted instant. Fifteen draws in twenty move less than five seconds; the
  // others repeat the instant, step back, or jump 2, 15 or 30 minutes, which gives time limits a
  // chance to run out.
  std::uint64_t nextInstant(std::uint64_t last) {
    // A conversation of two thousand turns within its idle and hard limits.
    if (lean_ == Lean::longConversations) return last + pick(100);
    switch (pick(20)) {
      // Never goes below zero: from 500 it gives 0 to 499, from 5,000 it gives 4,000 to 4,999. At
      // 0 there is no earlier instant, so 0 is repeated.
      case 0: return last == 0 ? 0 : last - 1 - pick(last < 1'000 ? last : 1'000);  // backwards
      case 1: return last + 120'000;
      case 2: return last + 1'800'000;
      case 3: return last + 900'000;
      case 4: return last;
      default: return last + pick(5'000);
    }
  }

  Event next(const State& state) {
    // At most one of the two pointers is set, and both stay null without a session. The code below
    // relies on null to mean that no such session runs.
    const ConversationState* conversation = nullptr;
    const RecordingState* recording = nullptr;
    if (state.activeSession) {
      conversation = as<ConversationState>(*state.activeSession);
      recording = as<RecordingState>(*state.activeSession);
    }
    // The other 45 percent fall through to the general draw, which brings the stops, owner changes
    // and misfit events. A long conversation never gets there, so none of those can cut it short.
    if (conversation && (lean_ == Lean::longConversations || chance(55))) return advance(state, *conversation);
    // Reached in that lean only when no conversation runs, at the first step or after one has
    // ended.
    if (lean_ == Lean::longConversations) {
      return Event::startConversation({state.ownerID, SessionID{fresh("c")}, TurnID{fresh("t")}, 1,
                                       CaptureToken{fresh("k")}, state.authorityGeneration,
                                       AuthoritativeSessionStart::fnVoiceTurn});
    }
    // Each segment takes two accepted events, a due checkpoint and its persistence, so the
    // 64-segment cap needs well over a hundred of a run's 200 steps. Other recording phases fall
    // through to the general draw.
    if (lean_ == Lean::longRecordings && recording && chance(90)) {
      if (as<RecordingPhase::Recording>(recording->phase.value)) {
        return Event::recordingCheckpointDue({state.ownerID, recording->sessionID, currentSegment(recording),
                                              SegmentID{fresh("g")}, state.authorityGeneration});
      }
      if (as<RecordingPhase::Checkpointing>(recording->phase.value)) {
        return Event::recordingSegmentPersisted(
            {recording->sessionID, checkpointSegment(recording), recording->authorityGeneration, fresh("digest")});
      }
    }
    const auto owner = chance(90) ? state.ownerID : OwnerID{"owner-z"};
    // The altered value is one less, the same or one more: 7 becomes 6, 7 or 8. A third of the
    // altered draws therefore still match.
    const auto generation = chance(88) ? state.authorityGeneration : state.authorityGeneration + pick(3) - 1;
    // An unknown session comes up one time in ten, and always when no session runs.
    const auto session = !chance(90)   ? SessionID{fresh("s")}
                         : conversation ? conversation->sessionID
                         : recording    ? recording->sessionID
                                        : SessionID{fresh("s")};
    // Cases 0 to 20 are listed and 21 falls to the default. A new case needs a higher bound here,
    // or it takes over the default's draw.
    switch (pick(22)) {
      case 0:
        // One start in five puts the first turn generation at the top of the range or one below
        // it, where adding one wraps at once or a turn later.
        return Event::startConversation({owner, SessionID{fresh("c")}, TurnID{fresh("t")},
                                         chance(80) ? 1 : maxValue - pick(2), CaptureToken{fresh("k")}, generation,
                                         AuthoritativeSessionStart::fnVoiceTurn});
      case 1:
        return Event::startRecording(
            {owner, SessionID{fresh("r")}, SegmentID{fresh("g")}, generation, AuthoritativeSessionStart::fnVoiceTurn});
      case 2: {
        // Without a conversation, or in a phase not read below, the generation is a guess from 0
        // to 3. Otherwise it is the one the phase expects next, and one time in ten it is one too
        // high.
        std::uint64_t turnGeneration = pick(4);
        if (conversation) {
          const auto& phase = conversation->phase.value;
          if (const auto* thinking = as<ConversationPhase::Thinking>(phase)) turnGeneration = thinking->identity.generation + 1;
          if (const auto* speaking = as<ConversationPhase::Speaking>(phase)) turnGeneration = speaking->identity.generation + 1;
          if (const auto* waiting = as<ConversationPhase::AwaitingNextTurn>(phase)) turnGeneration = waiting->nextGeneration;
          if (chance(10)) turnGeneration += 1;
        }
        // The fixed names recur through a run, so the second accepted use within one conversation
        // would be a real repeat. Fresh names never repeat.
        const auto turnID = chance(90) ? TurnID{fresh("t")} : TurnID{"t-reused"};
        const auto token = chance(90) ? CaptureToken{fresh("k")} : CaptureToken{"k-reused"};
        return Event::continueConversation(
            {owner, session, turnID, turnGeneration, token, generation,
             chance(50) ? ConversationTurnActivation::fn : ConversationTurnActivation::automaticAfterResponse});
      }
      case 3: {
        // Starts as a lease nobody was given and is mostly replaced by the live one, so both
        // matching and foreign commits occur.
        TurnCaptureLease lease{{session, TurnID{fresh("t")}, 1}, CaptureToken{fresh("k")}, generation};
        if (conversation && chance(85)) {
          if (const auto* capturing = as<ConversationPhase::Capturing>(conversation->phase.value)) lease = capturing->lease;
        }
        return Event::captureCommitted({lease, chance(70)});
      }
      case 4: {
        // A thinking turn's identity is always used when there is one; mismatches then come from
        // `generation` or from events drawn in other phases.
        TurnIdentity identity{session, TurnID{fresh("t")}, 1};
        if (conversation) {
          if (const auto* thinking = as<ConversationPhase::Thinking>(conversation->phase.value)) identity = thinking->identity;
        }
        auto surface = chance(60) ? VoiceTurnSurface::semanticVoice({PlaybackLeaseID{fresh("p")}, pick(3)})
                                  : VoiceTurnSurface::textOrSilent();
        return Event::voiceTurnCompleted({identity, generation, surface});
      }
      case 5: return Event::playbackBegan({PlaybackLeaseID{fresh("p")}, pick(3)});
      case 6: {
        PlaybackLease lease{PlaybackLeaseID{fresh("p")}, 0};
        // With a mute pending, 15 percent of the receipts still name another lease. With none
        // pending, the receipt names a lease that never played.
        if (const auto* muting = as<PlaybackState::Muting>(state.playback.value); muting && chance(85)) lease = muting->lease;
        return Event::playbackMuteReceipt({lease.leaseID, lease.generation});
      }
      case 7: {
        PlaybackLease lease{PlaybackLeaseID{fresh("p")}, 0};
        if (const auto* rendering = as<PlaybackState::Rendering>(state.playback.value); rendering && chance(85)) {
          lease = rendering->lease;
        }
        return Event::playbackDrainReceipt({lease.leaseID, lease.generation});
      }
      case 8:
        return Event::stopSession({owner, session, generation, ExplicitSessionControl::privacyPillStop,
                                   chance(80) ? std::optional<ArchiveID>(ArchiveID{fresh("a")}) : std::nullopt});
      case 9: return Event::pauseRecording({owner, session, generation, ExplicitSessionControl::fnVoiceTurn});
      case 10:
        return Event::resumeRecording(
            {owner, session, SegmentID{fresh("g")}, generation, ExplicitSessionControl::fnVoiceTurn});
      case 11: return Event::recordingVoiceActivity({owner, session, currentSegment(recording), generation});
      case 12:
        return Event::recordingCheckpointDue(
            {owner, session, currentSegment(recording), SegmentID{fresh("g")}, generation});
      case 13: {
        // A persisted segment is matched to the recording's own generation, which is kept apart
        // from the state's, so the state's value serves only when no recording runs.
        const auto own = recording ? recording->authorityGeneration : generation;
        return Event::recordingSegmentPersisted({session, checkpointSegment(recording), chance(90) ? own : own + 1,
                                                 fresh("digest")});
      }
      case 14:
        if (chance(60)) return Event::tick();  // rare: a failed write ends the recording
        return Event::recordingSegmentPersistenceFailed(session, checkpointSegment(recording),
                                                        recording ? recording->authorityGeneration : generation,
                                                        ArchiveID{fresh("f")});
      case 15: {
        std::optional<SegmentSTTEgressGrant> grant;
        if (recording && chance(70)) {
          // A grant is left out in 30 percent of the draws and always without a recording, so
          // updates that carry no grant are tried as well. One grant in five carries a generation
          // that is one too high.
          grant = SegmentSTTEgressGrant{GrantID{fresh("gr")}, session,
                                        recording->authorityGeneration + (chance(20) ? 1 : 0)};
        }
        return Event::updateSegmentSTTEgress({owner, session, generation, grant});
      }
      case 16: {
        auto archive = ArchiveID{fresh("a")};
        if (!state.retainedRecordingArchives.empty() && chance(85)) {
          // The emptiness test has to come first: `pick(0)` returns 0, which would index into an
          // empty list.
          archive = state.retainedRecordingArchives[pick(state.retainedRecordingArchives.size())].archiveID;
        }
        return Event::requestRecordingAnalysis(
            {owner, archive, generation, {GrantID{fresh("ag")}, archive, chance(90) ? "scope" : "", generation}});
      }
      case 17: {
        const std::array reasons{PrivacyBoundaryReason::screenLocked, PrivacyBoundaryReason::systemSleep,
                                 PrivacyBoundaryReason::secureInput, PrivacyBoundaryReason::microphonePermissionRevoked};
        // `generation` is itself mostly right, so fewer than one boundary in a hundred carries a
        // wrong one. Boundaries under the current generation are the ones that must end capture.
        return Event::privacyBoundary({reasons[pick(4)], chance(90) ? state.authorityGeneration : generation});
      }
      case 18: {
        // Adding 0 gives a replacement that is no growth, and the maximum leaves no room for any
        // later one.
        const auto replacement = chance(3) ? maxValue : state.authorityGeneration + pick(3);
        return Event::revokeGeneration({generation, replacement});
      }
      // With just two names to choose from, a change can also name the owner already in place.
      case 19: return Event::ownerChanged(chance(50) ? OwnerID{"owner-a"} : OwnerID{"owner-b"}, state.authorityGeneration + pick(3));
      case 20: return Event::processRestarted(BootID{fresh("boot")}, state.authorityGeneration + pick(3));
      default: return Event::tick();
    }
  }

 private:
  // The event that takes the conversation's phase forward, or a barge-in where one may come.
  Event advance(const State& state, const ConversationState& conversation) {
    // Now and then a turn or token this conversation was given before, which it must refuse.
    const auto nextTurn = [&](std::uint64_t turnGeneration, ConversationTurnActivation activation) {
      // One draw in ten repeats a turn or a token, never both, so each kind of reuse has to be
      // caught by itself. The long conversation never repeats, which keeps its steps from being
      // refused for reuse.
      const bool reuse = lean_ != Lean::longConversations && chance(10);
      const bool turn = chance(50);
      return Event::continueConversation({state.ownerID, conversation.sessionID,
                                          reuse && turn ? TurnID{"t-again"} : TurnID{fresh("t")}, turnGeneration,
                                          reuse && !turn ? CaptureToken{"k-again"} : CaptureToken{fresh("k")},
                                          state.authorityGeneration, activation});
    };
    const auto& phase = conversation.phase.value;
    if (const auto* capturing = as<ConversationPhase::Capturing>(phase)) {
      TurnCaptureLease lease = capturing->lease;
      // Now and then the right turn under another capture token.
      if (lean_ != Lean::longConversations && chance(5)) lease.captureToken = CaptureToken{fresh("k")};
      return Event::captureCommitted({lease, chance(80)});
    }
    if (const auto* thinking = as<ConversationPhase::Thinking>(phase)) {
      // A barge-in while thinking: the new turn must take the generation right after the one it
      // replaces.
      if (chance(15)) return nextTurn(thinking->identity.generation + 1, ConversationTurnActivation::fn);
      auto surface = chance(60) ? VoiceTurnSurface::semanticVoice({PlaybackLeaseID{fresh("p")}, pick(3)})
                                : VoiceTurnSurface::textOrSilent();
      return Event::voiceTurnCompleted({thinking->identity, state.authorityGeneration, surface});
    }
    if (const auto* speaking = as<ConversationPhase::Speaking>(phase)) {
      // A barge-in during speech takes three draws in ten; the others report the exact playing
      // lease as drained.
      if (chance(30)) return nextTurn(speaking->identity.generation + 1, ConversationTurnActivation::fn);
      return Event::playbackDrainReceipt({speaking->playback.leaseID, speaking->playback.generation});
    }
    if (as<ConversationPhase::AwaitingPlaybackMute>(phase)) {
      // The receipt must name the lease being muted, and that is read from the playback state
      // rather than from the phase.
      if (const auto* muting = as<PlaybackState::Muting>(state.playback.value)) {
        return Event::playbackMuteReceipt({muting->lease.leaseID, muting->lease.generation});
      }
      return Event::tick();
    }
    // The four branches above handle the other phases. `std::get` throws on anything else, so a
    // newly added phase fails loudly here instead of being read as this one.
    const auto& awaiting = std::get<ConversationPhase::AwaitingNextTurn>(phase);
    return nextTurn(awaiting.nextGeneration,
                    chance(50) ? ConversationTurnActivation::fn : ConversationTurnActivation::automaticAfterResponse);
  }

  // Returns 0 to `bound - 1`. A bound of 0 gives 0 without a draw, which avoids a division by
  // zero.
  std::uint64_t pick(std::uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
  // One counter serves all prefixes and is never reset, so a source never gives the same name
  // twice: `t7` may be followed by `k8`.
  std::string fresh(const char* prefix) { return prefix + std::to_string(++counter_); }

  // `g-none` cannot equal a generated name, which is `g` and a number. Without a recording in its
  // capturing phase the event therefore names a segment that does not exist.
  static SegmentID currentSegment(const RecordingState* recording) {
    if (recording) {
      if (const auto* current = as<RecordingPhase::Recording>(recording->phase.value)) return current->segment.segmentID;
    }
    return SegmentID{"g-none"};
  }
  // The segment being written out, which is not the one `currentSegment` finds: each looks in its
  // own phase and falls back to the same unknown name in the other.
  static SegmentID checkpointSegment(const RecordingState* recording) {
    if (recording) {
      if (const auto* checkpointing = as<RecordingPhase::Checkpointing>(recording->phase.value)) {
        return checkpointing->checkpoint.segment.segmentID;
      }
    }
    return SegmentID{"g-none"};
  }

  std::mt19937_64 random_;
  Lean lean_;
  std::uint64_t counter_ = 0;
};

// What a conversation has authorized so far: no turn identifier or capture token is ever authorized twice, and
// each turn's generation is the one before plus one.
struct Authorized {
  std::set<std::string> turns;
  std::set<std::string> tokens;
  // Empty until the first capture of a session, so a conversation may begin at any generation,
  // even at the top of the range.
  std::optional<std::uint64_t> lastGeneration;
};

// Checks one direction only: a held microphone must fit the session's phase, while a free one
// passes in every phase, such as a recording between segments.
bool capturePhaseHoldsMicrophone(const State& state) {
  const auto& owner = state.microphoneOwner.value;
  if (std::holds_alternative<MicrophoneOwner::None>(owner)) return true;
  if (!state.activeSession) return false;  // a live capture without a session
  if (const auto* conversation = as<ConversationState>(*state.activeSession)) {
    const auto* capturing = as<ConversationPhase::Capturing>(conversation->phase.value);
    const auto* voice = as<MicrophoneOwner::VoiceTurn>(owner);
    // The whole lease is compared, so a capture left over from an earlier turn of the same
    // conversation fails too.
    return capturing && voice && voice->lease == capturing->lease;
  }
  const auto& recording = std::get<RecordingState>(*state.activeSession);
  const auto* segmentOwner = as<MicrophoneOwner::Recording>(owner);
  if (!segmentOwner) return false;
  if (const auto* current = as<RecordingPhase::Recording>(recording.phase.value)) {
    return segmentOwner->segment == current->segment;
  }
  if (const auto* checkpointing = as<RecordingPhase::Checkpointing>(recording.phase.value)) {
    const auto& checkpoint = checkpointing->checkpoint;
    // Capture runs on only through a continuing checkpoint or the one the segment cap ends.
    const auto* end = as<CheckpointDisposition::End>(checkpoint.disposition.value);
    // The archive's name prefix is the only sign here that the cap ended the recording. It must
    // match the name the reducer builds, or a rightful capture would be reported as one that
    // outlived its phase.
    const bool capEnd = end && end->archiveID.rawValue.starts_with("segment-cap-");
    return segmentOwner->segment == checkpoint.segment &&
           (as<CheckpointDisposition::ContinueRecording>(checkpoint.disposition.value) || capEnd);
  }
  // In the remaining recording phases, paused for one, nobody may hold the microphone.
  return false;
}

// Call once per step and in order, because `authorized` is updated in place. A failed `ASSERT`
// leaves only this function, so the caller has to ask whether one failed.
void checkInvariants(const State& before, const Event& event, std::uint64_t now, const Transition& transition,
                     Authorized& authorized) {
  const State& after = transition.state;
  // Pure: the same state, event and instant give the same transition.
  ASSERT_TRUE(reduce(before, event, Instant{now}) == transition);
  if (transition.rejection) {
    // The comparison covers `lastObservedAt` too, so a refused event may not even move the clock.
    ASSERT_TRUE(after == before) << "a rejection changed the state";
    ASSERT_TRUE(transition.effects.empty());
    // A boundary under the current generation always ends capture: it is never refused.
    if (const auto* crossed = as<Event::PrivacyBoundaryCrossed>(event.value)) {
      ASSERT_TRUE(*transition.rejection == Rejection::clockMovedBackwards ||
                  crossed->boundary.authorityGeneration != before.authorityGeneration);
    }
    return;
  }
  // An accepted event moves the observed instant even if it changes nothing else; later backward
  // readings are measured against it.
  ASSERT_EQ(after.lastObservedAt, Instant{now});
  // Generations only grow.
  ASSERT_GE(after.authorityGeneration, before.authorityGeneration);
  // One session at a time, and every live capture belongs to the active session's capturing phase.
  ASSERT_TRUE(capturePhaseHoldsMicrophone(after)) << "a capture outlives its phase or session";
  ASSERT_LE(after.retainedRecordingArchives.size(), retainedRecordingArchiveLimit);
  // An accepted owner change may not leave behind archives of the previous owner.
  for (const auto& archive : after.retainedRecordingArchives) ASSERT_EQ(archive.ownerID, after.ownerID);

  int starts = 0;
  for (const auto& effect : transition.effects) {
    if (as<Effect::SessionStarted>(effect.value)) {
      ++starts;
      // Reads the state before the event, so ending one session and starting another in a single
      // transition fails as well.
      ASSERT_FALSE(before.activeSession) << "a session started beside another";
      // Names need to be unique only within one session. The start effect must come before the
      // first capture's authorization, or that turn would be erased from the history just after it
      // was recorded.
      authorized = {};
    }
    if (const auto* capture = as<Effect::AuthorizeStandardVoiceTurnCapture>(effect.value)) {
      ASSERT_TRUE(authorized.turns.insert(capture->lease.identity.turnID.rawValue).second) << "turn reused";
      ASSERT_TRUE(authorized.tokens.insert(capture->lease.captureToken.rawValue).second) << "token reused";
      const std::uint64_t generation = capture->lease.identity.generation;
      // Comparing before subtracting keeps the difference from wrapping. After 4 only 5 passes,
      // and after the maximum nothing does, whereas testing for `last + 1` would wrap and accept
      // 0.
      ASSERT_TRUE(!authorized.lastGeneration ||
                  (generation > *authorized.lastGeneration && generation - *authorized.lastGeneration == 1))
          << "turn generations are not consecutive";
      authorized.lastGeneration = generation;
    }
    // Only the capture that holds the microphone commits, and only the reply that plays is muted.
    if (as<Effect::CommitStandardVoiceTurn>(effect.value)) {
      // `std::get` throws if the commit effect came from any other event, so this also ties the
      // effect to its cause.
      const auto& commit = std::get<Event::CaptureCommitted>(event.value).commit;
      ASSERT_TRUE(before.microphoneOwner == MicrophoneOwner::voiceTurn(commit.lease)) << "a commit of another capture";
    }
    if (const auto* mute = as<Effect::RequestExactPlaybackMute>(effect.value)) {
      // Read from the state before the event, because the reply has to be playing when the mute is
      // requested, not afterwards.
      const auto* rendering = as<PlaybackState::Rendering>(before.playback.value);
      ASSERT_TRUE(rendering && rendering->lease == mute->lease) << "a mute of a reply that does not play";
    }
    if (const auto* rotate = as<Effect::RotateRecordingCapture>(effect.value)) {
      // Segment 63 is the last a rotation may open: 62 to 63 passes, 63 to 64 does not.
      ASSERT_LE(rotate->to.ordinal, 63U) << "checkpoints went past the 64-segment cap";
      ASSERT_EQ(rotate->to.ordinal, rotate->from.ordinal + 1);
    }
    if (const auto* revoke = as<Effect::RevokeMicrophone>(effect.value)) {
      ASSERT_TRUE(revoke->owner == before.microphoneOwner) << "revoked a capture that did not hold the microphone";
    }
    // Every ending leaves no live capture.
    if (as<Effect::SessionEnded>(effect.value)) {
      ASSERT_TRUE(after.microphoneOwner.isNone());
    }
  }
  ASSERT_LE(starts, 1);
  // A turn the agent was thinking about that a new capture replaces is cancelled, never left waiting.
  if (before.activeSession && after.activeSession) {
    const auto* was = as<ConversationState>(*before.activeSession);
    const auto* is = as<ConversationState>(*after.activeSession);
    const auto* thinking = was ? as<ConversationPhase::Thinking>(was->phase.value) : nullptr;
    // Applies only when the same conversation went from thinking straight to a new capture. A turn
    // that completed needs no cancel.
    if (thinking && is && is->sessionID == was->sessionID && as<ConversationPhase::Capturing>(is->phase.value)) {
      ASSERT_TRUE(std::ranges::any_of(transition.effects, [&](const Effect& effect) {
        const auto* cancel = as<Effect::CancelStandardVoiceTurn>(effect.value);
        return cancel && cancel->identity == thinking->identity;
      })) << "a thinking turn was replaced without being cancelled";
    }
    if (is) {
      // Reaching the budget exactly is allowed; the test below relies on one run doing so.
      ASSERT_LE(is->issuedTurnIDs.size(), conversationTurnBudget) << "past the turn budget";
    }
  }
  if (after.activeSession) {
    if (const auto* recording = as<RecordingState>(*after.activeSession)) {
      if (const auto* checkpointing = as<RecordingPhase::Checkpointing>(recording->phase.value)) {
        if (as<CheckpointDisposition::ContinueRecording>(checkpointing->checkpoint.disposition.value)) {
          // Past this ordinal a checkpoint may still pause or end the recording, but may not
          // promise another segment.
          ASSERT_LE(checkpointing->checkpoint.segment.ordinal, lastContinuingSegmentOrdinal);
        }
      }
    }
  }
  // A privacy boundary always ends capture, whatever the generation.
  if (as<Event::PrivacyBoundaryCrossed>(event.value)) {
    ASSERT_TRUE(after.microphoneOwner.isNone());
    if (after.activeSession) {
      // A recording may outlast the boundary only to finish ending: the microphone is already free
      // and its last segment is being written out.
      const auto* recording = as<RecordingState>(*after.activeSession);
      ASSERT_TRUE(recording) << "a conversation survived a privacy boundary";
      const auto* checkpointing = as<RecordingPhase::Checkpointing>(recording->phase.value);
      ASSERT_TRUE(checkpointing && as<CheckpointDisposition::End>(checkpointing->checkpoint.disposition.value));
    }
  }
}

// How far the sequences went: the events accepted and the rejections met, by case; the effects emitted; the
// phases a session and the playback were left in; the deepest conversation and the barge-ins during speech.
struct Census {
  // Sized by the variant, so a new kind of event adds a slot by itself, and the test fails until
  // some sequence has that event accepted.
  std::array<int, std::variant_size_v<decltype(Event::value)>> acceptedEvents{};
  // The size rests on `analysisScopeNotExplicit` being the highest enumerator. A rejection added
  // after it would be counted past the end of the array unless this line changes too.
  std::array<int, static_cast<std::size_t>(Rejection::analysisScopeNotExplicit) + 1> rejections{};
  std::array<int, std::variant_size_v<decltype(Effect::value)>> emittedEffects{};
  std::array<int, std::variant_size_v<decltype(ConversationPhase::value)>> conversationPhases{};
  std::array<int, std::variant_size_v<decltype(RecordingPhase::value)>> recordingPhases{};
  std::array<int, std::variant_size_v<decltype(PlaybackState::value)>> playbackStates{};
  std::size_t deepestConversation = 0;
  int bargeInsDuringSpeech = 0;
  int segmentCapsReached = 0;

  // A rejection is counted by its reason alone. It leaves the state as it was, so counting phases
  // again would only inflate them.
  void count(const State& before, const Event& event, const Transition& transition) {
    if (transition.rejection) {
      ++rejections[static_cast<std::size_t>(*transition.rejection)];
      return;
    }
    ++acceptedEvents[event.value.index()];
    for (const auto& effect : transition.effects) {
      ++emittedEffects[effect.value.index()];
      if (const auto* rotate = as<Effect::RotateRecordingCapture>(effect.value)) {
        segmentCapsReached += rotate->to.ordinal == 63 ? 1 : 0;
      }
    }
    const State& after = transition.state;
    // Counted before the session test, because playback has a state even when no session runs.
    ++playbackStates[after.playback.value.index()];
    if (!after.activeSession) return;
    if (const auto* conversation = as<ConversationState>(*after.activeSession)) {
      ++conversationPhases[conversation->phase.value.index()];
      deepestConversation = std::max(deepestConversation, conversation->issuedTurnIDs.size());
      const auto* was = before.activeSession ? as<ConversationState>(*before.activeSession) : nullptr;
      // The condition adds 0 or 1. Only the step from speaking into waiting for the mute counts,
      // so further events during that wait do not count the same barge-in again.
      bargeInsDuringSpeech += was && as<ConversationPhase::Speaking>(was->phase.value) &&
                              as<ConversationPhase::AwaitingPlaybackMute>(conversation->phase.value);
    } else {
      ++recordingPhases[std::get<RecordingState>(*after.activeSession).phase.value.index()];
    }
  }

  // The numbers in a row stand in index order, so a 0 in third place is the case a coverage
  // failure reports as case 2.
  [[nodiscard]] std::string text() const {
    const auto row = [](const char* name, const auto& counts) {
      std::string line = name;
      for (const int count : counts) line += " " + std::to_string(count);
      return line + "\n";
    };
    return row("accepted events:", acceptedEvents) + row("rejections:", rejections) +
           row("effects:", emittedEffects) + row("conversation phases:", conversationPhases) +
           row("recording phases:", recordingPhases) + row("playback states:", playbackStates) +
           "deepest conversation: " + std::to_string(deepestConversation) + " turns; barge-ins during speech: " +
           std::to_string(bargeInsDuringSpeech) + "; segment caps: " + std::to_string(segmentCapsReached) + "\n";
  }
};

TEST(BoundedSessionModelCheck, RandomSequencesKeepTheInvariants) {
  Census census;
  // 300 sequences of 200 steps, every third leaning to long recordings, and one long conversation.
  struct Run {
    std::uint64_t seed;
    Lean lean;
    int steps;
  };
  std::vector<Run> runs;
  // Seeds divisible by three, 100 in all, lean to long recordings; the other 200 do not.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) runs.push_back({seed, seed % 3 == 0 ? Lean::longRecordings : Lean::none, 200});
  // A spoken turn takes four events: commit, completion, drain and the next turn. Two thousand
  // turns thus need about 8,000 steps, and 9,000 leave some to spare.
  runs.push_back({301, Lean::longConversations, 9'000});
  for (const Run& run : runs) {
    // Source, state and history start anew for each run, so a failing seed can be replayed without
    // the runs before it.
    EventSource source(run.seed, run.lean);
    State state = fixture::initial();
    Authorized authorized;
    std::uint64_t now = state.lastObservedAt.milliseconds;
    for (int step = 0; step < run.steps; ++step) {
      const Event event = source.next(state);
      // Event and instant come from the same generator, so swapping these two draws would change
      // the sequence behind every seed.
      const std::uint64_t at = source.nextInstant(now);
      auto transition = reduce(state, event, Instant{at});
      checkInvariants(state, event, at, transition, authorized);
      // Stops the whole test, since steps after a broken invariant would prove nothing. The seed
      // and step printed here say where to look.
      if (HasFatalFailure()) {
        ADD_FAILURE() << "seed " << run.seed << ", step " << step;
        return;
      }
      census.count(state, event, transition);
      // A refused instant is dropped. If 4,200 is refused after 5,000, the next draw starts from
      // 5,000 again, in step with the state's own `lastObservedAt`.
      if (!transition.rejection) now = at;
      // Must come last: the check and the census still read both the old state and the transition.
      // After a refusal the moved state equals the old one.
      state = std::move(transition.state);
    }
  }
  // Printed before the coverage checks, so the counts are in the output whether or not they pass.
  std::cout << census.text();
  // The sequences reach every event's acceptance, every rejection, every effect and every phase, so the
  // invariants were tested where it counts.
  const auto reached = [](const auto& counts, const char* what) {
    // `EXPECT` rather than `ASSERT`, so one run lists all the cases that were missed.
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_GT(counts[i], 0) << what << " case " << i;
  };
  reached(census.acceptedEvents, "event");
  reached(census.rejections, "rejection");
  reached(census.emittedEffects, "effect");
  reached(census.conversationPhases, "conversation phase");
  reached(census.recordingPhases, "recording phase");
  reached(census.playbackStates, "playback state");
  EXPECT_GT(census.bargeInsDuringSpeech, 0);
  // The invariant already forbids more turns than the budget, so equality shows that the limit
  // itself was met and tested.
  EXPECT_EQ(census.deepestConversation, conversationTurnBudget) << "no conversation reached its turn budget";
  EXPECT_GT(census.segmentCapsReached, 0) << "no sequence reached the last segment a checkpoint may open";
}

}  // namespace
}  // namespace roridud::BoundedSessionArbiter
