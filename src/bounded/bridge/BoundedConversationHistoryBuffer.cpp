/*
 * Collects exchanges of user and assistant text and hands them out as one flat list of entries.
 * Appending builds and measures an exchange, rejects it if it is empty or too large by itself, and
 * otherwise stores it and evicts from the front. Exchanges lost either way raise the same counter,
 * which the snapshot reports.
 */
#include "bounded/bridge/BoundedConversationHistoryBuffer.hpp"

#include <optional>

#include "agentloop/model/AgentLoopProtocolError.hpp"

namespace roridud {

namespace {

std::optional<AgentLoopHistoryEntry> historyEntry(AgentLoopHistoryEntry::Role role, const std::string& text) {
  try {
    return AgentLoopHistoryEntry::make(role, text);
  } catch (const AgentLoopProtocolError&) {
    return std::nullopt;
  }
}

}  // namespace

void BoundedConversationHistoryBuffer::appendExchange(const std::string& user, const std::string& assistant) {
  Exchange exchange;
  if (auto entry = historyEntry(AgentLoopHistoryEntry::Role::user, user)) exchange.entries.push_back(std::move(*entry));
  if (!assistant.empty()) {
    if (auto entry = historyEntry(AgentLoopHistoryEntry::Role::assistant, assistant)) {
      exchange.entries.push_back(std::move(*entry));
    }
  }
  for (const auto& entry : exchange.entries) exchange.utf8Bytes += static_cast<std::int64_t>(entry.text.size());
  // Judging the newcomer alone first is what lets trimming stop before it reaches the newcomer:
  // 70,000 bytes would otherwise evict everything, itself included.
  if (exchange.entries.empty() || exchange.entries.size() > maximumEntries || exchange.utf8Bytes > maximumUTF8Bytes) {
    ++droppedExchangeCount_;
    return;
  }
  exchanges_.push_back(std::move(exchange));
  trimToBounds();
}

void BoundedConversationHistoryBuffer::trimToBounds() {
  for (;;) {
    std::size_t entries = 0;
    std::int64_t bytes = 0;
    for (const auto& exchange : exchanges_) {
      entries += exchange.entries.size();
      bytes += exchange.utf8Bytes;
    }
    // With 16 entries stored, a new pair makes 18, so one two-entry exchange goes and 16 remain.
    if (exchanges_.empty() || (entries <= maximumEntries && bytes <= maximumUTF8Bytes)) return;
    exchanges_.erase(exchanges_.begin());
    ++droppedExchangeCount_;
  }
}

BoundedConversationHistorySnapshot BoundedConversationHistoryBuffer::snapshot() const {
  BoundedConversationHistorySnapshot snapshot;
  snapshot.entries.reserve(maximumEntries);
  for (const auto& exchange : exchanges_) {
    snapshot.entries.insert(snapshot.entries.end(), exchange.entries.begin(), exchange.entries.end());
    snapshot.utf8Bytes += exchange.utf8Bytes;
  }
  snapshot.droppedExchangeCount = droppedExchangeCount_;
  return snapshot;
}

}  // namespace roridud
