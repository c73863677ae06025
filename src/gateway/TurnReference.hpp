#pragma once

#include <cstdint>
#include <string>

#include "base/JsonFwd.hpp"
#include "base/Uuid.hpp"
#include "gateway/TurnMode.hpp"

namespace roridud {

// The identity of one voice turn. A reference that differs in any field is another turn, and every result,
// packet or acknowledgement carrying it is stale for the holder of this one.
struct TurnReference {
  Uuid id{Uuid::ByteArray{}};
  std::uint32_t generation = 0;
  TurnMode mode = TurnMode::dictate;

  // Lower-case hyphenated UUID text: the form on the wire, in logs and in the latency trace.
  [[nodiscard]] std::string idString() const { return id.lowercaseString(); }

  // The ledger file's form: {"id": upper-case UUID text, "generation": number, "mode": raw mode}.
  [[nodiscard]] json::Value toJson() const;
  // Ignores other keys and takes the UUID in either case. Throws json::JsonException on a missing key, a
  // malformed UUID, a generation outside 0 to 2^32 - 1 or an unknown mode; nothing partial is returned.
  [[nodiscard]] static TurnReference fromJson(const json::Value& value);

  friend bool operator==(const TurnReference&, const TurnReference&) = default;
};

}  // namespace roridud
