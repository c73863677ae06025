#include "bounded/app/BoundedSessionsDictationNeighbour.hpp"

#include <utility>

#include "bounded/app/BoundedConversationAppController.hpp"

namespace roridud {

BoundedSessionNeighbour::ConversationPhase BoundedSessionsDictationNeighbour::conversationPhase() const {
  switch (conversation_->phase()) {
    case BoundedConversationBridgePhase::idle: return ConversationPhase::idle;
    case BoundedConversationBridgePhase::capturing: return ConversationPhase::capturing;
    case BoundedConversationBridgePhase::thinking: return ConversationPhase::thinking;
    case BoundedConversationBridgePhase::speaking: return ConversationPhase::speaking;
    case BoundedConversationBridgePhase::poisoned: return ConversationPhase::poisoned;
  }
  return ConversationPhase::poisoned;
}

std::optional<TurnReference> BoundedSessionsDictationNeighbour::conversationTurn() const {
  const auto& turn = conversation_->turn();
  return turn ? BoundedConversationAppController::turnReference(*turn) : std::nullopt;
}

bool BoundedSessionsDictationNeighbour::hasConversationBridge() const { return conversation_->hasBridge(); }

bool BoundedSessionsDictationNeighbour::conversationObservedVoice() const { return conversation_->observedVoice(); }

void BoundedSessionsDictationNeighbour::swallowNextConversationFnUp() { conversation_->swallowNextFnUp = true; }

// The recording's flag first: a press it swallowed is its own.
bool BoundedSessionsDictationNeighbour::takeSwallowedFnUp() {
  if (recording_.takeSwallowedFnUp()) return true;
  return std::exchange(conversation_->swallowNextFnUp, false);
}

void BoundedSessionsDictationNeighbour::requestConversationCommit(std::uint64_t committedAtNanoseconds) {
  conversation_->requestCommit(committedAtNanoseconds);
}

void BoundedSessionsDictationNeighbour::stopConversationFailSafe() { conversation_->stopFailSafe(); }

void BoundedSessionsDictationNeighbour::stopConversationForCaptureDeath(const std::string& reason) {
  conversation_->stopForCaptureDeath(reason);
}

void BoundedSessionsDictationNeighbour::beginConversationBargeIn() { conversation_->beginBargeIn(); }

bool BoundedSessionsDictationNeighbour::conversationOwnsChunk(const std::optional<TurnReference>& activeSessionTurn,
                                                              std::optional<std::uint64_t> chunkGeneration,
                                                              std::optional<std::uint64_t> captureGeneration) const {
  return conversation_->ownsChunk(activeSessionTurn, chunkGeneration, captureGeneration);
}

void BoundedSessionsDictationNeighbour::consumeConversationChunk(ByteView pcm) { conversation_->consumeChunk(pcm); }

}  // namespace roridud
