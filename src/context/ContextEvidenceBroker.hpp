#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "context/ContextSourceManifest.hpp"
#include "context/ContextValues.hpp"

namespace roridud {

// Reciprocal-rank fusion of the hits of one retrieval: re-admits every hit on its own account, caps what one
// source contributes, folds hits that cite one locator into one entry whose score sums its sources, and keeps
// the most trusted and freshest hit as that entry's representative. Hits pass through unchanged.
// Threading: pure; any thread.
struct ContextEvidenceBroker {
  static constexpr std::size_t sourcesTaken = 4;
  static constexpr std::size_t hitsPerSource = 4;
  static constexpr double rankConstant = 60;
  static constexpr std::int64_t largestResult = 20;

  [[nodiscard]] static std::vector<ContextHit> fuse(const std::map<std::string, std::vector<ContextHit>>& hitsBySource,
                                                    const std::map<std::string, ContextTrustZone>& trustZones,
                                                    std::int64_t topK, Date now);

  [[nodiscard]] static bool valid(const ContextHit& hit, std::string_view sourceID, Date now);
  [[nodiscard]] static bool validBoundedText(std::string_view text, std::size_t maximumBytes, bool permitsNewlines);
};

}  // namespace roridud
