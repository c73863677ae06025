#pragma once

#include <utility>
#include <string_view>

#include "base/RawValueEnum.hpp"

namespace roridud {

// Where an inserted text comes from: not changed, the words as spoken, or text the agent composed.
enum class ResponseTextMutationSource { none, fidelityArtifact, generatedArtifact };

template <>
struct RawValues<ResponseTextMutationSource> {
  static constexpr std::string_view typeName = "ResponseTextMutationSource";
  static constexpr std::pair<ResponseTextMutationSource, std::string_view> entries[] = {
      {ResponseTextMutationSource::none, "none"},
      {ResponseTextMutationSource::fidelityArtifact, "fidelity_artifact"},
      {ResponseTextMutationSource::generatedArtifact, "generated_artifact"},
  };
};

}  // namespace roridud
