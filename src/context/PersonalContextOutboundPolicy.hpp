#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "context/ContextValues.hpp"

namespace roridud {

// Which retrieved personal context may leave the machine, and in which form: an item that grants anything, an
// over-long text and one holding secrets or personal data stay; the rest loses invisible and control
// characters, links, local paths and long opaque values, has its white space collapsed, is cut to its bound
// (screen text keeps its head and tail around a marker) and goes under a new identity, so that the source's
// and the record's identifiers never leave.
// Threading: pure; any thread.
namespace PersonalContextOutboundPolicy {

inline constexpr std::string_view outboundSourceID = "personal-context";
inline constexpr std::string_view outboundProvenance = "owner-opted-in outbound context";
inline constexpr std::string_view middleMarker = "\n[RORIDUD_MIDDLE_OMITTED]\n";
inline constexpr std::size_t screenCharacters = 4000;
inline constexpr std::size_t otherCharacters = 400;

// At most `maximumHits` surviving hits in bundle order, with no source rows and a closed policy.
[[nodiscard]] ContextBundle filteredBundle(const ContextBundle& bundle, std::size_t maximumHits);

// The text to send, or nothing when it must stay on the machine. Line-aware (screen text) keeps line feeds and
// cuts the middle out of an over-long text.
[[nodiscard]] std::optional<std::string> exportText(std::string_view text, std::size_t maximumCharacters,
                                                    bool lineAwareHeadTail);

// "ctx-" and 24 lowercase hexadecimal digits of SHA-256 over source, NUL, record, NUL, locator.
[[nodiscard]] std::string outboundIdentifier(std::string_view sourceID, std::string_view recordID,
                                             std::string_view locator);

// Head and tail of an over-long text around the marker, each cut at a line end when that keeps enough of it.
[[nodiscard]] std::string boundedScreenText(std::string_view text, std::size_t maximumCharacters);

}  // namespace PersonalContextOutboundPolicy
}  // namespace roridud
