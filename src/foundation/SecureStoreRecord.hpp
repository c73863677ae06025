#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/SecureLocalStoreTable.hpp"

namespace roridud {

namespace secure_store_detail {

// The identifier written to a row's id column: a `storageID` text field where the kind has one, otherwise
// the raw value of its `id` (a runtime identifier) or the `id` text itself.
template <class T>
concept HasStorageIDField = requires(const T& record) {
  { record.storageID } -> std::convertible_to<std::string>;
};
template <class T>
concept HasRuntimeID = requires(const T& record) {
  { record.id.rawValue() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasTextID = requires(const T& record) {
  { record.id } -> std::convertible_to<std::string>;
};

// The table of a kind: a `table` case, or a `storeTable` name that must be one of the store's tables.
template <class T>
concept HasTableCase = requires {
  { T::table } -> std::convertible_to<SecureLocalStoreTable>;
};
template <class T>
concept HasTableName = requires {
  { T::storeTable } -> std::convertible_to<std::string_view>;
};

template <class T>
consteval SecureLocalStoreTable tableOf() {
  if constexpr (HasTableCase<T>) {
    return T::table;
  } else {
    for (const auto table : allSecureLocalStoreTables) {
      if (tableName(table) == std::string_view(T::storeTable)) return table;
    }
    throw "the record names a table the store does not have";
  }
}

}  // namespace secure_store_detail

// A record kind kept as one sealed row of the encrypted store: it names its table (a case or its name), has an identifier, an
// owner (anything with a raw string and equality), a creation time and a settable update time, and converts
// to and from its JSON value.
template <class T>
concept SecureStoreRecord =
    std::copy_constructible<T> &&
    (secure_store_detail::HasTableCase<T> || secure_store_detail::HasTableName<T>) &&
    (secure_store_detail::HasStorageIDField<T> || secure_store_detail::HasRuntimeID<T> ||
     secure_store_detail::HasTextID<T>) &&
    requires(const T& record, T& mutableRecord, const json::Value& value, Date date) {
      { record.ownerID.rawValue() } -> std::convertible_to<std::string_view>;
      { record.ownerID == record.ownerID } -> std::convertible_to<bool>;
      { record.createdAt } -> std::convertible_to<Date>;
      mutableRecord.updatedAt = date;
      { record.toJson() } -> std::convertible_to<json::Value>;
      { T::fromJson(value) } -> std::convertible_to<T>;
    };

// The table that holds a record kind.
template <SecureStoreRecord T>
inline constexpr SecureLocalStoreTable secureStoreTable = secure_store_detail::tableOf<T>();

// The owner type of a record kind.
template <SecureStoreRecord T>
using StoreOwnerOf = std::remove_cvref_t<decltype(std::declval<const T&>().ownerID)>;

template <SecureStoreRecord T>
[[nodiscard]] std::string storageIDOf(const T& record) {
  if constexpr (secure_store_detail::HasStorageIDField<T>) {
    return std::string(record.storageID);
  } else if constexpr (secure_store_detail::HasRuntimeID<T>) {
    return std::string(record.id.rawValue());
  } else {
    return std::string(record.id);
  }
}

// Kinds whose identifier and action digest derive from their content; the store refuses, deletes or skips a
// record that fails the check, and refuses a rewrite that changes its immutable authority.
template <class T>
concept IdentityGatedRecord = requires(const T& record) {
  { record.hasDerivedIdentity() } -> std::convertible_to<bool>;
  { record.hasSameImmutableIdentity(record) } -> std::convertible_to<bool>;
};

// A record read back with the revision of its row.
template <class T>
struct SecureStoreVersionedRecord {
  T record;
  std::int64_t revision = 0;
};

// A row's place in store order: its creation time as stored (milliseconds) and its id column.
struct SecureStorePlace {
  std::int64_t createdAtMs = 0;
  std::string storageID;
  friend bool operator==(const SecureStorePlace&, const SecureStorePlace&) = default;
};

// One row of a scanned page: its id column always, its record only when the row opened, decoded and named
// the requested owner and the row's own id; and the row's creation time as stored, which with the id is its
// place in store order.
template <class T>
struct SecureStoreScanEntry {
  std::string storageID;
  std::optional<T> record;
  std::int64_t createdAtMs = 0;

  [[nodiscard]] SecureStorePlace place() const { return SecureStorePlace{createdAtMs, storageID}; }
};

template <class T>
struct SecureStoreScanPage {
  std::vector<SecureStoreScanEntry<T>> entries;

  [[nodiscard]] std::size_t corruptRecordCount() const {
    std::size_t count = 0;
    for (const auto& entry : entries) count += entry.record.has_value() ? 0 : 1;
    return count;
  }
};

}  // namespace roridud
