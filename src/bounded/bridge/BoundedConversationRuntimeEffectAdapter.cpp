/*
 * Translates arbiter effects into application effects, calls the port and builds the runtime's
 * receipt from the request once the port's answer has passed its checks. State under one mutex
 * links the calls: a turn handle is stored when its capture is acknowledged, is needed for commit,
 * cancel and playback registration, and leaves on cancel, revoke or reset. A request for the next
 * turn is parked without a port call. Playback must be registered before a mute can succeed, and
 * an accepted mute or a matching clear frees its slot.
 */
#include "bounded/bridge/BoundedConversationRuntimeEffectAdapter.hpp"

#include <functional>
#include <limits>

#include "base/Text.hpp"

namespace roridud {

using namespace BoundedSessionArbiter;
using Adapter = BoundedConversationRuntimeEffectAdapter;
using AppEffect = BoundedConversationAppEffect;

namespace {

constexpr std::uint64_t kLargestTurnReferenceGeneration = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaximumReceiptIDBytes = 256;

std::string asciiLowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Blankness is judged on the trimmed identifier but length on the raw one, so 250 letters followed
// by 10 spaces are refused.
bool usableReceiptID(const std::string& receiptID) {
  return !text::trimmed(receiptID).empty() && receiptID.size() <= kMaximumReceiptIDBytes;
}

}  // namespace

Adapter::BoundedConversationRuntimeEffectAdapter(BoundedConversationAppPorts ports) : ports_(std::move(ports)) {}

std::size_t Adapter::TurnKeyHash::operator()(const TurnKey& key) const {
  const std::size_t a = std::hash<std::string>{}(key.conversationID);
  const std::size_t b = std::hash<std::string>{}(key.turnID);
  return a ^ (b * 31) ^ (std::hash<std::uint64_t>{}(key.generation) * 131);
}

// Both overloads must give the same key for one turn, because turns are stored under the core's
// identity and looked up by handle in registerPlayback. Lowercasing the raw text brings it to the
// form the parsed UUID prints.
Adapter::TurnKey Adapter::keyOf(const TurnIdentity& identity) {
  return {asciiLowercased(identity.conversationID.rawValue), asciiLowercased(identity.turnID.rawValue),
          identity.generation};
}

Adapter::TurnKey Adapter::keyOf(const BoundedConversationTurnHandle& handle) {
  return {handle.conversationID.lowercaseString(), handle.turnID.lowercaseString(), handle.generation};
}

std::optional<BoundedConversationTurnHandle> Adapter::handle(const TurnCaptureLease& lease) {
  const auto conversation = Uuid::parse(lease.identity.conversationID.rawValue);
  const auto turn = Uuid::parse(lease.identity.turnID.rawValue);
  const auto token = Uuid::parse(lease.captureToken.rawValue);
  if (!conversation || !turn || !token) return std::nullopt;
  // Zero is refused too, so the accepted range is 1 to 4,294,967,295.
  if (lease.identity.generation == 0 || lease.identity.generation > kLargestTurnReferenceGeneration) {
    return std::nullopt;
  }
  return BoundedConversationTurnHandle{*conversation, *turn, lease.identity.generation, *token};
}

// Returns a copy, so the lock is already released when the caller goes on to the port.
std::optional<BoundedConversationTurnHandle> Adapter::storedTurn(const TurnIdentity& identity) {
  const std::lock_guard lock(mutex_);
  const auto found = turns_.find(keyOf(identity));
  if (found == turns_.end()) return std::nullopt;
  return found->second;
}

// Branches that call a port check the effect against the request first and change stored state
// only after an accepted receipt, so a refused effect leaves turns and playback as they were.
std::optional<BoundedSessionEffectApplicationReceipt> Adapter::apply(const BoundedSessionEffectApplicationRequest& request) {
  const std::uint64_t generation = request.authorityGeneration;
  const auto& value = request.effect.value;
  if (const auto* started = std::get_if<Effect::SessionStarted>(&value)) {
    const auto& receipt = started->receipt;
    const auto session = Uuid::parse(receipt.sessionID.rawValue);
    // A session receipt of another authority, say generation 4 while the request carries 5, is
    // refused before the application sees it.
    if (receipt.kind != SessionKind::conversation || receipt.authorityGeneration != generation || !session) {
      return std::nullopt;
    }
    return applyPort(AppEffect::presentSession({*session, receipt.authorityGeneration}), request);
  }
  if (const auto* authorize = std::get_if<Effect::AuthorizeStandardVoiceTurnCapture>(&value)) {
    if (authorize->lease.authorityGeneration != generation) return std::nullopt;
    const auto turn = handle(authorize->lease);
    if (!turn) return std::nullopt;
    auto receipt = applyPort(AppEffect::startStandardVoiceTurnCapture(*turn), request);
    if (receipt) {
      // Until this point commit, cancel and playback registration find nothing for a new turn.
      // Authorizing the same turn again replaces its handle, capture token included.
      const std::lock_guard lock(mutex_);
      turns_.insert_or_assign(keyOf(authorize->lease.identity), *turn);
    }
    return receipt;
  }
  if (const auto* commit = std::get_if<Effect::CommitStandardVoiceTurn>(&value)) {
    // The handle comes from the entry stored at authorization, so a turn that was never
    // acknowledged cannot be committed. Committing keeps the entry, which lets playback still be
    // registered for the turn.
    const auto turn = storedTurn(commit->identity);
    if (!turn) return std::nullopt;
    return applyPort(AppEffect::commitStandardVoiceTurn(*turn), request);
  }
  if (const auto* cancel = std::get_if<Effect::CancelStandardVoiceTurn>(&value)) {
    const auto turn = storedTurn(cancel->identity);
    if (!turn) return std::nullopt;
    auto receipt = applyPort(AppEffect::cancelStandardVoiceTurn(*turn), request);
    // A cancel the application did not acknowledge keeps the entry, so a repeated cancel still
    // finds the turn.
    if (receipt) {
      const std::lock_guard lock(mutex_);
      turns_.erase(keyOf(cancel->identity));
    }
    return receipt;
  }
  if (const auto* next = std::get_if<Effect::RequestNextStandardVoiceTurn>(&value)) {
    const auto conversation = Uuid::parse(next->conversationID.rawValue);
    if (next->authorityGeneration != generation || !conversation || next->turnGeneration == 0) return std::nullopt;
    const std::lock_guard lock(mutex_);
    // A parked request is not overwritten: a second one gets no receipt until takePendingNext or
    // reset empties the slot.
    if (pendingNext_) return std::nullopt;
    pendingNext_ = PendingNext{*conversation, next->turnGeneration, next->authorityGeneration};
    return BoundedSessionEffectApplicationReceipt{request.applicationID, generation, request.effect};
  }
  if (const auto* revoke = std::get_if<Effect::RevokeMicrophone>(&value)) {
    const auto* voiceTurn = std::get_if<MicrophoneOwner::VoiceTurn>(&revoke->owner.value);
    if (voiceTurn == nullptr || voiceTurn->lease.authorityGeneration != generation) return std::nullopt;
    auto turn = storedTurn(voiceTurn->lease.identity);
    // Falling back to the lease lets the microphone be revoked even when no turn is stored, for
    // example after a cancel has already removed it.
    if (!turn) turn = handle(voiceTurn->lease);
    if (!turn) return std::nullopt;
    auto receipt = applyPort(AppEffect::revokeStandardVoiceTurnCapture(*turn), request);
    if (receipt) {
      const std::lock_guard lock(mutex_);
      turns_.erase(keyOf(voiceTurn->lease.identity));
    }
    return receipt;
  }
  if (const auto* ended = std::get_if<Effect::SessionEnded>(&value)) {
    const auto& receipt = ended->receipt;
    const auto session = Uuid::parse(receipt.sessionID.rawValue);
    if (receipt.kind != SessionKind::conversation || receipt.authorityGeneration != generation || !session) {
      return std::nullopt;
    }
    auto answer = applyPort(AppEffect::endSession({*session, receipt.authorityGeneration, receipt.reason}), request);
    // reset locks the mutex itself and the mutex is not recursive, so it must not be called while
    // the lock is held.
    if (answer) reset();
    return answer;
  }
  // Exact mutes come through the mute binding; a conversation serves no recording.
  return std::nullopt;
}

std::optional<BoundedSessionEffectApplicationReceipt> Adapter::applyPort(
    const AppEffect& effect, const BoundedSessionEffectApplicationRequest& request) {
  if (!ports_.apply) return std::nullopt;
  const BoundedConversationAppEffectRequest appRequest{request.applicationID, request.authorityGeneration, effect};
  const auto receipt = ports_.apply(appRequest);
  // The port's receipt is compared with the translated application effect, while the receipt
  // returned below carries the core effect from the request.
  if (!receipt || receipt->applicationID != request.applicationID ||
      receipt->authorityGeneration != request.authorityGeneration || !(receipt->effect == effect) ||
      !usableReceiptID(receipt->receiptID)) {
    return std::nullopt;
  }
  return BoundedSessionEffectApplicationReceipt{request.applicationID, request.authorityGeneration, request.effect};
}

std::optional<BoundedSessionPlaybackMuteProof> Adapter::mute(const BoundedSessionPlaybackMuteRequest& request) {
  std::optional<BoundedConversationPlaybackCorrelation> playback;
  {
    const std::lock_guard lock(mutex_);
    playback = playback_;
  }
  // Lease and playback generation must both match: a mute for generation 2 gets no proof while
  // generation 3 is registered.
  if (!playback || playback->leaseID != request.playback.leaseID.rawValue ||
      playback->playbackGeneration != request.playback.generation ||
      playback->turn.generation > kLargestTurnReferenceGeneration || !ports_.mutePlayback) {
    return std::nullopt;
  }
  const auto receipt = ports_.mutePlayback({request.applicationID, request.authorityGeneration, *playback});
  // A mute timed before the first sample proves nothing about this playback: with a first sample
  // at 500, a mute at 499 is refused and one at 500 accepted.
  if (!receipt || receipt->applicationID != request.applicationID ||
      receipt->authorityGeneration != request.authorityGeneration || receipt->leaseID != playback->leaseID ||
      receipt->playbackGeneration != playback->playbackGeneration ||
      receipt->mutedAtMonotonicNanoseconds < playback->firstSampleAtMonotonicNanoseconds ||
      !usableReceiptID(receipt->receiptID)) {
    return std::nullopt;
  }
  {
    const std::lock_guard lock(mutex_);
    playback_.reset();
  }
  return BoundedSessionPlaybackMuteProof{request.applicationID, request.authorityGeneration,
                                         {request.playback.leaseID, request.playback.generation}};
}

bool Adapter::registerPlayback(const BoundedConversationPlaybackCorrelation& playback) {
  const std::lock_guard lock(mutex_);
  if (playback_) return false;
  const auto found = turns_.find(keyOf(playback.turn));
  // The key leaves out the capture token, so finding an entry is not enough and the stored handle
  // is compared as well.
  if (found == turns_.end() || !(found->second == playback.turn)) return false;
  playback_ = playback;
  return true;
}

bool Adapter::clearPlayback(const BoundedConversationPlaybackCorrelation& matching) {
  const std::lock_guard lock(mutex_);
  // Comparing the whole correlation keeps a late clear for an earlier playback from freeing the
  // slot of the current one.
  if (!playback_ || !(*playback_ == matching)) return false;
  playback_.reset();
  return true;
}

std::optional<Adapter::PendingNext> Adapter::takePendingNext() {
  const std::lock_guard lock(mutex_);
  // Reading and emptying the slot under one lock gives a parked request to one caller only and
  // makes room for the next.
  return std::exchange(pendingNext_, std::nullopt);
}

void Adapter::reset() {
  const std::lock_guard lock(mutex_);
  turns_.clear();
  pendingNext_.reset();
  playback_.reset();
}

}  // namespace roridud
