/*
 * Plays a keyring as a map keyed by service and account, under one lock. `read`, `add`, `remove`
 * and `list` first ask `takeInjected`, which counts the call and may supply a status that ends it
 * there. The test's own `put` and `item` skip that step, so they neither use up a queued status
 * nor change a count.
 */
#include "platform/sim/SimulatedSecretStore.hpp"

namespace roridud {

// The caller must already hold `mutex_`, which is not recursive. A call is counted even when a
// queued status then fails it.
std::optional<std::int32_t> SimulatedSecretStore::takeInjected(Operation operation) {
  ++counts_[operation];
  auto& queue = injected_[operation];
  if (queue.empty()) return std::nullopt;
  const std::int32_t status = queue.front();
  queue.pop_front();
  return status;
}

SecretReadResult SimulatedSecretStore::read(std::string_view service, std::string_view account) {
  const std::lock_guard guard(mutex_);
  if (auto status = takeInjected(Operation::read)) return {*status, std::nullopt};
  // An injected status returns before this flag is cleared, so the flag waits for the next read
  // without one. That read succeeds even if the item was never stored.
  if (std::exchange(readWithoutData_, false)) return {secret_status::success, std::nullopt};
  const auto found = items_.find(Key(service, account));
  if (found == items_.end()) return {secret_status::itemNotFound, std::nullopt};
  return {secret_status::success, SecretBytes(found->second.data)};
}

std::int32_t SimulatedSecretStore::add(std::string_view service, std::string_view account, ByteView data,
                                       const SecretItemAttributes& attributes) {
  const std::lock_guard guard(mutex_);
  // The foreign item lands before the injected status is looked at, so it stays stored even when
  // this add then fails for another reason.
  if (foreignAdd_) {
    auto [key, bytes] = std::move(*foreignAdd_);
    foreignAdd_.reset();
    items_.emplace(std::move(key), Item{std::move(bytes), {}});
  }
  if (auto status = takeInjected(Operation::add)) return *status;
  if (attributes.synchronizable) return secret_status::badParameter;
  // `emplace` leaves an existing item alone: a second add under the same key keeps the first data
  // and reports a duplicate.
  const bool inserted = items_.emplace(Key(service, account), Item{Bytes(data.begin(), data.end()), attributes}).second;
  return inserted ? secret_status::success : secret_status::duplicateItem;
}

std::int32_t SimulatedSecretStore::remove(std::string_view service, std::string_view account) {
  const std::lock_guard guard(mutex_);
  if (auto status = takeInjected(Operation::remove)) return *status;
  return items_.erase(Key(service, account)) == 1 ? secret_status::success : secret_status::itemNotFound;
}

SecretListResult SimulatedSecretStore::list(std::string_view service) {
  const std::lock_guard guard(mutex_);
  if (auto status = takeInjected(Operation::list)) return {*status, {}};
  SecretListResult result;
  for (const auto& entry : items_) {
    if (entry.first.first == service) result.accounts.push_back(entry.first.second);
  }
  return result;
}

void SimulatedSecretStore::failNext(Operation operation, std::int32_t status) {
  const std::lock_guard guard(mutex_);
  injected_[operation].push_back(status);
}

void SimulatedSecretStore::nextReadWithoutData() {
  const std::lock_guard guard(mutex_);
  readWithoutData_ = true;
}

void SimulatedSecretStore::addedByAnotherProcessBeforeNextAdd(std::string service, std::string account, Bytes data) {
  const std::lock_guard guard(mutex_);
  // One slot, not a queue: a second call before the next add replaces the first item.
  foreignAdd_.emplace(Key(std::move(service), std::move(account)), std::move(data));
}

void SimulatedSecretStore::put(std::string service, std::string account, Bytes data, SecretItemAttributes attributes) {
  const std::lock_guard guard(mutex_);
  // Unlike `add`, this overwrites an item already stored under the key.
  items_[Key(std::move(service), std::move(account))] = Item{std::move(data), attributes};
}

std::optional<SimulatedSecretStore::Item> SimulatedSecretStore::item(std::string_view service,
                                                                     std::string_view account) const {
  const std::lock_guard guard(mutex_);
  const auto found = items_.find(Key(service, account));
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

int SimulatedSecretStore::count(Operation operation) const {
  const std::lock_guard guard(mutex_);
  const auto found = counts_.find(operation);
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace roridud
