/*
 * Hashes the arbiter's records for unordered containers by taking one member's hash as the seed
 * and folding the others in, in a fixed order. Text goes through textHash, so records that
 * textEqual makes equal also hash equally. A hash may omit a member that equality compares, but
 * must not add one that equality ignores.
 */
#include <functional>

#include "bounded/core/BoundedSessionRecords.hpp"

namespace roridud::BoundedSessionArbiter {

namespace {

// Boost's combination step, widened to 64 bits.
void combine(std::size_t& seed, std::size_t value) {
  // The shifts make the result depend on order, and the constant keeps zeros from vanishing: seed
  // 0 with value 0 gives the constant, not 0. Unsigned overflow simply wraps.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6U) + (seed >> 2U);
}

std::size_t hashNumber(std::uint64_t value) { return std::hash<std::uint64_t>{}(value); }

}  // namespace

std::size_t Hash::operator()(Instant instant) const { return hashNumber(instant.milliseconds); }

std::size_t Hash::operator()(const TurnIdentity& value) const {
  std::size_t seed = (*this)(value.conversationID);
  combine(seed, (*this)(value.turnID));
  combine(seed, hashNumber(value.generation));
  return seed;
}

std::size_t Hash::operator()(const TurnCaptureLease& value) const {
  std::size_t seed = (*this)(value.identity);
  combine(seed, (*this)(value.captureToken));
  combine(seed, hashNumber(value.authorityGeneration));
  return seed;
}

std::size_t Hash::operator()(const PlaybackLease& value) const {
  std::size_t seed = (*this)(value.leaseID);
  combine(seed, hashNumber(value.generation));
  return seed;
}

// Reuses the lease's hash, so a receipt and its lease hash alike; being different types, they are
// not keys of one set.
std::size_t Hash::operator()(const PlaybackMuteReceipt& value) const {
  return (*this)(PlaybackLease{value.leaseID, value.generation});
}

std::size_t Hash::operator()(const PlaybackDrainReceipt& value) const {
  return (*this)(PlaybackLease{value.leaseID, value.generation});
}

std::size_t Hash::operator()(const RecordingSegment& value) const {
  std::size_t seed = (*this)(value.sessionID);
  combine(seed, (*this)(value.segmentID));
  combine(seed, hashNumber(value.ordinal));
  combine(seed, hashNumber(value.authorityGeneration));
  return seed;
}

std::size_t Hash::operator()(const DurableSegmentReceipt& value) const {
  std::size_t seed = (*this)(value.sessionID);
  combine(seed, (*this)(value.segmentID));
  combine(seed, hashNumber(value.authorityGeneration));
  // std::hash on the raw string could differ for digests that operator== treats as equal, which
  // would break lookups.
  combine(seed, textHash(value.ciphertextDigest));
  return seed;
}

std::size_t Hash::operator()(const SegmentSTTEgressGrant& value) const {
  std::size_t seed = (*this)(value.grantID);
  combine(seed, (*this)(value.sessionID));
  combine(seed, hashNumber(value.authorityGeneration));
  return seed;
}

std::size_t Hash::operator()(const AnalysisEgressGrant& value) const {
  std::size_t seed = (*this)(value.grantID);
  combine(seed, (*this)(value.archiveID));
  combine(seed, textHash(value.approvedScopeDigest));
  combine(seed, hashNumber(value.authorityGeneration));
  return seed;
}

std::size_t Hash::operator()(const RecordingArchive& value) const {
  std::size_t seed = (*this)(value.archiveID);
  combine(seed, (*this)(value.ownerID));
  combine(seed, (*this)(value.sessionID));
  // Segment order affects the result, matching the ordered comparison in SharedList. An empty list
  // adds nothing.
  for (const auto& segment : value.durableSegments) combine(seed, (*this)(segment));
  combine(seed, hashNumber(static_cast<std::uint64_t>(value.endReason)));
  return seed;
}

}  // namespace roridud::BoundedSessionArbiter
