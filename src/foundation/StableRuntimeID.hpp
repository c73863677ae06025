#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "base/JsonFwd.hpp"
#include "base/Text.hpp"
#include "foundation/RuntimeIDScope.hpp"

namespace roridud {

namespace runtime_id_detail {
// "invalid-runtime-id-" followed by a fresh lowercased UUID.
std::string invalidRuntimeID();
// A bare JSON string; the empty string is an invalidValue error "runtime IDs cannot be empty".
std::string decodeRuntimeID(const json::Value& value);
}  // namespace runtime_id_detail

// The identifier of a durable runtime record, tagged with its scope so that, say, a voice turn's identifier
// cannot be passed where a context record's is expected. Any non-empty string is accepted unchanged: the
// checks on identifiers from outside belong to whoever receives them. An empty string becomes a unique
// "invalid-runtime-id-<uuid>" value, so that two identifiers built from nothing never match each other or
// anything stored.
template <RuntimeIDScopeTag Scope>
class StableRuntimeID {
 public:
  explicit StableRuntimeID(std::string rawValue)
      : rawValue_(rawValue.empty() ? runtime_id_detail::invalidRuntimeID() : std::move(rawValue)) {}

  [[nodiscard]] const std::string& rawValue() const noexcept { return rawValue_; }
  [[nodiscard]] const std::string& description() const noexcept { return rawValue_; }

  // The same raw value under another scope; the conversion is never implicit.
  template <RuntimeIDScopeTag Other>
  [[nodiscard]] StableRuntimeID<Other> rescoped() const {
    return StableRuntimeID<Other>(rawValue_);
  }

  // Identifiers of every scope encode alike: the bare string. Defined, for every scope of RuntimeIDScope.hpp,
  // in StableRuntimeID.cpp, so that this header needs no JSON library.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static StableRuntimeID fromJson(const json::Value& value);

  // Canonically equivalent raw values are the same identifier.
  friend bool operator==(const StableRuntimeID& a, const StableRuntimeID& b) {
    return text::canonicallyEqual(a.rawValue_, b.rawValue_);
  }

 private:
  std::string rawValue_;
};

}  // namespace roridud

template <roridud::RuntimeIDScopeTag Scope>
struct std::hash<roridud::StableRuntimeID<Scope>> {
  std::size_t operator()(const roridud::StableRuntimeID<Scope>& id) const {
    return std::hash<std::string>{}(roridud::text::nfc(id.rawValue()));
  }
};
