#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bounded/bridge/BoundedConversationBridgeValues.hpp"

namespace roridud {

// The history a bounded conversation hands the agent loop: whole exchanges only, at most 16 entries and 65,536
// UTF-8 bytes of text. A new exchange always survives its own append and pushes out the oldest ones, whole.
// Threading: a plain value, owned by the bridge's record of the active conversation.
class BoundedConversationHistoryBuffer {
 public:
  static constexpr std::size_t maximumEntries = 16;
  static constexpr std::int64_t maximumUTF8Bytes = 65'536;

  // A text the agent loop would refuse is left out of its exchange; an empty assistant text adds no entry. An
  // exchange left without entries is counted as dropped.
  void appendExchange(const std::string& user, const std::string& assistant);
  [[nodiscard]] BoundedConversationHistorySnapshot snapshot() const;

 private:
  struct Exchange {
    std::vector<AgentLoopHistoryEntry> entries;
    std::int64_t utf8Bytes = 0;
  };
  void trimToBounds();

  std::vector<Exchange> exchanges_;  // oldest first
  std::int64_t droppedExchangeCount_ = 0;
};

}  // namespace roridud
