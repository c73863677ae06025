#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/JsonFwd.hpp"

namespace roridud {

// The one local owner that every stored record, file and encrypted row belongs to. Any non-empty string is
// accepted unchanged; an empty one becomes a unique "invalid-owner-id-<uuid>" value.
class OwnerID {
 public:
  explicit OwnerID(std::string rawValue);

  [[nodiscard]] const std::string& rawValue() const noexcept { return rawValue_; }

  // An object with the one member "rawValue".
  [[nodiscard]] json::Value toJson() const;
  // The object form, or (for rows written before the object form) a bare string. An object is read only
  // through its "rawValue" member, with no second attempt; an empty string is an invalidValue error
  // "owner IDs cannot be empty".
  [[nodiscard]] static OwnerID fromJson(const json::Value& value);

  // Canonically equivalent raw values are the same owner.
  friend bool operator==(const OwnerID& a, const OwnerID& b);

 private:
  std::string rawValue_;
};

}  // namespace roridud

template <>
struct std::hash<roridud::OwnerID> {
  std::size_t operator()(const roridud::OwnerID& owner) const;
};
