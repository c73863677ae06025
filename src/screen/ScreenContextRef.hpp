#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// The handle to one stored screen capture. It carries no text: only what the repository needs to prove, field by
// field, that the stored record is still the same text of the same capture under the same retrieval epoch and
// still valid. Made only by the repository; kept in memory only.
struct ScreenContextRef {
  OwnerID ownerID{"invalid-owner"};
  std::string sourceID;
  StableRuntimeID<ContextRecordIDScope> recordID{""};
  std::uint64_t retrievalEpoch = 0;
  Date capturedAt;
  Date validUntil;
  std::string textDigest;
  std::int64_t characterCount = 0;
  std::string bundleIdentifier;
  std::string applicationName;
  std::string windowTitle;
  std::string purpose;

  // Twelve keys named as the fields; dates as seconds since 2001. Reading demands all twelve, ignores others and
  // validates nothing beyond the kinds of the values.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ScreenContextRef fromJson(const json::Value& value);

  friend bool operator==(const ScreenContextRef&, const ScreenContextRef&) = default;
};

}  // namespace roridud

// Every field in declaration order, so that equal references hash equally.
template <>
struct std::hash<roridud::ScreenContextRef> {
  std::size_t operator()(const roridud::ScreenContextRef& reference) const;
};
