#pragma once

// The JSON value type by name only, for headers that declare `toJson` / `fromJson` and pass values along:
// nlohmann's full header costs every file that includes it about a second, so only the .cpp files that build
// or read values include "base/Json.hpp".
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace roridud::json {

// The value tree (see "base/Json.hpp").
using Value = nlohmann::json;

// The members of one object in the order they are to be written (`writeInOrder`).
using OrderedMembers = std::vector<std::pair<std::string_view, Value>>;

}  // namespace roridud::json
