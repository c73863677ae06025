#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/OwnerID.hpp"

namespace roridud {

class SecureLocalStore;

// Exact record keys the user has forgotten: (source, record), or ("*", record) for a record of any source.
// Retrieval drops every hit it contains, and a write receipt naming one is refused. Keys are only ever added.
// Threading: `mutex_` guards the keys; any thread. A lookup holds the lock for two hash probes and allocates
// nothing.
class ContextTombstoneIndex {
 public:
  static constexpr std::string_view anySource = "*";
  // Rows of this kind forget their record id in every source; rows of "memory:" + source id in that source.
  static constexpr std::string_view contextKind = "context";
  static constexpr std::string_view memoryKindPrefix = "memory:";
  // Tombstone rows are read this many at a time while the index is loaded.
  static constexpr std::int64_t loadPageSize = 500;

  ContextTombstoneIndex() = default;
  explicit ContextTombstoneIndex(const std::vector<std::pair<std::string, std::string>>& keys);
  // Every tombstone row of the owner, page by page; rows of other kinds add nothing. Throws the store's error
  // (an unreadable row included): there is no partial index.
  ContextTombstoneIndex(const OwnerID& ownerID, SecureLocalStore& store);

  ContextTombstoneIndex(const ContextTombstoneIndex&) = delete;
  ContextTombstoneIndex& operator=(const ContextTombstoneIndex&) = delete;

  // The exact pair, or the record id under "*".
  [[nodiscard]] bool contains(std::string_view sourceID, std::string_view recordID) const;
  void insert(std::string sourceID, std::string recordID);

 private:
  struct Key {
    std::string sourceID;
    std::string recordID;
  };
  struct KeyView {
    std::string_view sourceID;
    std::string_view recordID;
  };
  struct KeyHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(KeyView key) const noexcept {
      const std::size_t source = std::hash<std::string_view>{}(key.sourceID);
      return source ^ (std::hash<std::string_view>{}(key.recordID) + 0x9e3779b97f4a7c15ULL + (source << 6) + (source >> 2));
    }
    [[nodiscard]] std::size_t operator()(const Key& key) const noexcept { return (*this)(KeyView{key.sourceID, key.recordID}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    [[nodiscard]] static KeyView view(const Key& key) noexcept { return {key.sourceID, key.recordID}; }
    [[nodiscard]] static KeyView view(KeyView key) noexcept { return key; }
    template <class A, class B>
    [[nodiscard]] bool operator()(const A& a, const B& b) const noexcept {
      return view(a).sourceID == view(b).sourceID && view(a).recordID == view(b).recordID;
    }
  };

  mutable std::mutex mutex_;
  std::unordered_set<Key, KeyHash, KeyEqual> keys_;
};

}  // namespace roridud
