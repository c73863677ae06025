#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// Which retrieved personal context may leave the machine, and in which form: an over-long or secret-bearing
// text stays; the rest loses invisible and control characters, links, local paths and long opaque values, has
// its white space collapsed and is cut to the bound.
// Threading: pure; any thread.
namespace PersonalContextOutboundPolicy {

// The text to send, or nothing when it must stay on the machine. Only the plain (not line-aware) form exists:
// line-aware export keeps screen text, which no source of this program returns, and is refused.
[[nodiscard]] std::optional<std::string> exportText(std::string_view text, std::size_t maximumCharacters,
                                                    bool lineAwareHeadTail);

}  // namespace PersonalContextOutboundPolicy
}  // namespace roridud
