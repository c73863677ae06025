#pragma once

#include <string>

#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {

// This user's one runtime identity: the owner that scopes every durable record and encrypted file, and the
// identifier that tells this machine apart from the user's others.
struct RuntimeIdentity {
  OwnerID ownerID;
  std::string deviceID;

  // {"deviceID": "...", "ownerID": {"rawValue": "..."}}; member order is not significant to the reader.
  [[nodiscard]] json::Value toJson() const;
  // Unknown members are ignored; the owner may also be a bare string. Throws the JSON layer's errors.
  [[nodiscard]] static RuntimeIdentity fromJson(const json::Value& value);

  friend bool operator==(const RuntimeIdentity&, const RuntimeIdentity&) = default;
};

}  // namespace roridud
