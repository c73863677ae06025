#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

// Only `healthy` lets a dispatch through; `degraded` and `unavailable` both refuse it.
enum class SessionProviderHealthState { healthy, degraded, unavailable };

template <>
struct RawValues<SessionProviderHealthState> {
  static constexpr std::string_view typeName = "SessionProviderHealthState";
  static constexpr std::pair<SessionProviderHealthState, std::string_view> entries[] = {
      {SessionProviderHealthState::healthy, "healthy"},
      {SessionProviderHealthState::degraded, "degraded"},
      {SessionProviderHealthState::unavailable, "unavailable"},
  };
};

// A provider's health when asked.
struct SessionProviderHealth {
  SessionProviderHealthState state = SessionProviderHealthState::unavailable;
  Date checkedAt;
  std::string detail;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static SessionProviderHealth fromJson(const json::Value& value);

  friend bool operator==(const SessionProviderHealth& a, const SessionProviderHealth& b) {
    return a.state == b.state && a.checkedAt == b.checkedAt && sameText(a.detail, b.detail);
  }
};

}  // namespace roridud
