#pragma once

#include <cstddef>
#include <string_view>

namespace roridud::qa {

// The fixed labels that open the QA identity digests (each digest is the SHA-256 of its texts joined with
// U+001F, the label first). The outside runners recompute these digests, so a label is part of each mode's
// format: change one and every runner's copy with it (tools/qa-runner/qa_format.py). Each is dotted lower-case
// ASCII with a version suffix, of the length its document gives; src/qa/README.md lists them in one table.
namespace labels {

// The synthetic campaign's identity of the one sealed response envelope.
inline constexpr std::string_view responseEnvelopeIdentity = "roridud.response.envelope.identity.v1";
// The resource campaign's source receipt: what fed the PCM ingress queue, bound to the campaign.
inline constexpr std::string_view resourceSourceBoundary = "roridud.qa.resource.source.boundary.v1";
// The resource campaign's status chain: the digest the first receipt names as its predecessor.
inline constexpr std::string_view resourceReceiptGenesis = "roridud.qa.receipt.genesis.v1";
// The resource campaign's key material for its encrypted segments.
inline constexpr std::string_view resourceSegmentKey = "roridud.qa.resource.segments.key.v1";

// The observer trace's chain: the digest its first line names as its predecessor (the campaign identifier, the
// nonce and "app_events" follow the label).
inline constexpr std::string_view observerEventGenesis = "roridud.signed-app-observer.event-genesis.v2";
// The observer text receipt's proof of the written target and of its text (the texts follow the label).
inline constexpr std::string_view observerTarget = "roridud.observer-v2.target.v1";
inline constexpr std::string_view observerValue = "roridud.observer-v2.value.v1";

consteval bool isDottedVersionedLabel(std::string_view label) {
  for (const char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
  }
  const std::size_t suffix = label.rfind(".v");
  if (suffix == std::string_view::npos || suffix + 2 == label.size()) return false;
  for (std::size_t i = suffix + 2; i < label.size(); ++i) {
    if (label[i] < '0' || label[i] > '9') return false;
  }
  return label.front() != '.';
}

static_assert(responseEnvelopeIdentity.size() == 37 && isDottedVersionedLabel(responseEnvelopeIdentity));
static_assert(resourceSourceBoundary.size() == 38 && isDottedVersionedLabel(resourceSourceBoundary));
static_assert(resourceReceiptGenesis.size() == 29 && isDottedVersionedLabel(resourceReceiptGenesis));
static_assert(resourceSegmentKey.size() == 35 && isDottedVersionedLabel(resourceSegmentKey));
static_assert(resourceSourceBoundary != resourceReceiptGenesis);
// The observer labels are given with their format, hyphens included.
static_assert(observerEventGenesis.size() == 44 && observerTarget.size() == 29 && observerValue.size() == 28);

}  // namespace labels
}  // namespace roridud::qa
