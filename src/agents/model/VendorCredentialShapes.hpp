#pragma once

#include <string_view>

namespace roridud::vendor_credentials {

// The public formats of service keys and tokens that no provider text may show: four key-type prefixes of two
// or three letters and one access-token prefix, any case, each followed by at least eight token characters.
inline constexpr std::string_view keyOrTokenPattern =
    R"((?i)\b(?:(?:sk|rk|pk|ghp)[-_][A-Za-z0-9_-]{8,}|github_pat_[A-Za-z0-9_]{8,})\b)";
// A cloud vendor's access-key identifiers: one of two upper-case prefixes and at least twelve more characters.
inline constexpr std::string_view accessKeyIDPattern = R"(\b(?:AKIA|ASIA)[A-Z0-9]{12,}\b)";

}  // namespace roridud::vendor_credentials
