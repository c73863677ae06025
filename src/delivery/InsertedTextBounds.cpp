#include "delivery/InsertedTextBounds.hpp"

#include <algorithm>

#include "base/Text.hpp"
#include "delivery/CorrectionDigest.hpp"

namespace roridud {

namespace {

constexpr std::string_view kNeighbourLabel = "roridud-inserted-text-neighbour-v1";

std::string neighbourDigest(std::string_view text) {
  return CorrectionDigest::privateParts({kNeighbourLabel, text});
}

bool startsCodePoint(std::string_view value, std::size_t byte) {
  return byte >= value.size() || (static_cast<unsigned char>(value[byte]) & 0xC0) != 0x80;
}

// The byte offset of UTF-16 offset `units`, or of the nearest code point before it; the end past the text.
std::size_t byteNear(std::string_view value, std::size_t totalUnits, std::int64_t units) {
  if (units <= 0) return 0;
  if (static_cast<std::size_t>(units) >= totalUnits) return value.size();
  for (auto at = static_cast<std::size_t>(units);; --at) {
    if (const auto byte = text::byteOffsetFromUtf16Offset(value, at)) return *byte;
    if (at == 0) return 0;
  }
}

// The offset nearest `estimate` (at most kSearchBytes away) at which `matches` holds.
template <class Matches>
std::optional<std::size_t> nearest(std::string_view value, std::size_t estimate, Matches matches) {
  const auto at = [&](std::size_t byte) { return startsCodePoint(value, byte) && matches(byte); };
  for (std::size_t distance = 0; distance <= InsertedTextBounds::kSearchBytes; ++distance) {
    if (distance <= estimate && at(estimate - distance)) return estimate - distance;
    if (distance > 0 && estimate + distance <= value.size() && at(estimate + distance)) return estimate + distance;
    if (distance > estimate && estimate + distance > value.size()) break;
  }
  return std::nullopt;
}

}  // namespace

InsertedTextBounds InsertedTextBounds::of(std::string_view before, std::string_view after, std::int64_t unitsBefore,
                                          std::int64_t unitsAfter) {
  return InsertedTextBounds{.beforeDigest = before.empty() ? std::string() : neighbourDigest(before),
                            .beforeBytes = before.size(),
                            .afterDigest = after.empty() ? std::string() : neighbourDigest(after),
                            .afterBytes = after.size(),
                            .unitsBefore = unitsBefore,
                            .unitsAfter = unitsAfter};
}

InsertedTextBounds::Located InsertedTextBounds::locate(std::string_view value) const {
  Located out;
  const std::size_t totalUnits = text::utf16Length(value);
  if (beforeBytes == 0) {
    if (unitsBefore == 0) out.begin = 0;
  } else {
    // A neighbour that reached the field's start is short and must stand there still: found again elsewhere
    // (in text the user wrote before it) it would put the inserted text's start inside the user's words.
    const bool reachedStart = unitsBefore <= kNeighbourUnits;
    out.begin = nearest(value, byteNear(value, totalUnits, unitsBefore), [&](std::size_t byte) {
      return byte >= beforeBytes && (!reachedStart || byte == beforeBytes) &&
             neighbourDigest(value.substr(byte - beforeBytes, beforeBytes)) == beforeDigest;
    });
    out.beginProven = out.begin.has_value();
  }
  if (afterBytes == 0) {
    if (unitsAfter == 0) out.end = value.size();
  } else {
    const std::int64_t units = static_cast<std::int64_t>(totalUnits) - unitsAfter;
    const bool reachedEnd = unitsAfter <= kNeighbourUnits;
    out.end = nearest(value, byteNear(value, totalUnits, units), [&](std::size_t byte) {
      return byte + afterBytes <= value.size() && (!reachedEnd || byte + afterBytes == value.size()) &&
             neighbourDigest(value.substr(byte, afterBytes)) == afterDigest;
    });
    out.endProven = out.end.has_value();
  }
  if (out.begin && out.end && *out.begin > *out.end) return Located{};
  return out;
}

}  // namespace roridud
