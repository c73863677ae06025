#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/SecretStore.hpp"

namespace roridud {

// An in-memory secret store for tests: statuses can be injected per operation, a read can succeed without
// data, and another process's add can be simulated in the window between a caller's read and its add.
// Threading: any thread; `mutex_` guards the items, the injected statuses and the counts.
class SimulatedSecretStore final : public SecretStore {
 public:
  enum class Operation { read, add, remove, list };

  struct Item {
    Bytes data;
    SecretItemAttributes attributes;
  };

  SecretReadResult read(std::string_view service, std::string_view account) override;
  std::int32_t add(std::string_view service, std::string_view account, ByteView data,
                   const SecretItemAttributes& attributes) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  SecretListResult list(std::string_view service) override;
  // Nothing here ever waits, and a test may launch the program again over the same keyring: the items stay.
  void cancelForShutdown() override {}

  // The next call of `operation` returns `status` without touching the items (queued in order).
  void failNext(Operation operation, std::int32_t status);
  // The next read reports success but carries no data.
  void nextReadWithoutData();
  // Just before the next add runs, another process stores this item, so that add meets a duplicate.
  void addedByAnotherProcessBeforeNextAdd(std::string service, std::string account, Bytes data);

  // Test access to the stored items, bypassing injection.
  void put(std::string service, std::string account, Bytes data, SecretItemAttributes attributes = {});
  [[nodiscard]] std::optional<Item> item(std::string_view service, std::string_view account) const;
  [[nodiscard]] int count(Operation operation) const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<std::int32_t> takeInjected(Operation operation);

  mutable std::mutex mutex_;
  std::map<Key, Item> items_;
  std::map<Operation, std::deque<std::int32_t>> injected_;
  std::map<Operation, int> counts_;
  bool readWithoutData_ = false;
  std::optional<std::pair<Key, Bytes>> foreignAdd_;
};

}  // namespace roridud
