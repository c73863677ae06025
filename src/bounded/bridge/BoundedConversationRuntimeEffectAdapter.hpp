#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "bounded/bridge/BoundedConversationBridgeValues.hpp"

namespace roridud {

// The conversation runtime's bindings: turns each core effect into an application effect, calls the application's
// port and accepts only a receipt that echoes the request exactly. It remembers the turns whose capture the core
// authorized and the application acknowledged, parks the core's request for the next turn until the bridge takes
// it, and holds the one logical playback an exact mute must match. Anything it cannot translate, and any receipt
// that does not match, gives the runtime no receipt (which fails the runtime's transaction).
// Threading: any thread; the state is read before a port call and written after it, with no lock held while the
// port runs, so the bridge's own calls may run during that wait.
class BoundedConversationRuntimeEffectAdapter {
 public:
  struct PendingNext {
    Uuid conversationID{Uuid::ByteArray{}};
    std::uint64_t turnGeneration = 0;
    std::uint64_t authorityGeneration = 0;
    friend bool operator==(const PendingNext&, const PendingNext&) = default;
  };

  explicit BoundedConversationRuntimeEffectAdapter(BoundedConversationAppPorts ports);

  [[nodiscard]] std::optional<BoundedSessionEffectApplicationReceipt> apply(
      const BoundedSessionEffectApplicationRequest& request);
  [[nodiscard]] std::optional<BoundedSessionPlaybackMuteProof> mute(const BoundedSessionPlaybackMuteRequest& request);
  // Only for a turn the core authorized with exactly this handle, and only one at a time.
  [[nodiscard]] bool registerPlayback(const BoundedConversationPlaybackCorrelation& playback);
  [[nodiscard]] bool clearPlayback(const BoundedConversationPlaybackCorrelation& matching);
  [[nodiscard]] std::optional<PendingNext> takePendingNext();
  void reset();

  // The handle of a core lease; nothing when an identifier is not a UUID or the generation does not fit 32 bits.
  [[nodiscard]] static std::optional<BoundedConversationTurnHandle> handle(
      const BoundedSessionArbiter::TurnCaptureLease& lease);

 private:
  struct TurnKey {
    std::string conversationID;
    std::string turnID;
    std::uint64_t generation = 0;
    friend bool operator==(const TurnKey&, const TurnKey&) = default;
  };
  struct TurnKeyHash {
    std::size_t operator()(const TurnKey& key) const;
  };
  static TurnKey keyOf(const BoundedSessionArbiter::TurnIdentity& identity);
  static TurnKey keyOf(const BoundedConversationTurnHandle& handle);

  std::optional<BoundedSessionEffectApplicationReceipt> applyPort(const BoundedConversationAppEffect& effect,
                                                                  const BoundedSessionEffectApplicationRequest& request);
  std::optional<BoundedConversationTurnHandle> storedTurn(const BoundedSessionArbiter::TurnIdentity& identity);

  const BoundedConversationAppPorts ports_;
  std::mutex mutex_;
  std::unordered_map<TurnKey, BoundedConversationTurnHandle, TurnKeyHash> turns_;
  std::optional<PendingNext> pendingNext_;
  std::optional<BoundedConversationPlaybackCorrelation> playback_;
};

}  // namespace roridud
