#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"
#include "base/Uuid.hpp"

namespace roridud {

// The classes of product audio the response mode rules on.
enum class ProductAudioClass { semantic, earcon, selfDeclaringMeta };

template <>
struct RawValues<ProductAudioClass> {
  static constexpr std::string_view typeName = "ProductAudioClass";
  static constexpr std::pair<ProductAudioClass, std::string_view> entries[] = {
      {ProductAudioClass::semantic, "semantic"},
      {ProductAudioClass::earcon, "earcon"},
      {ProductAudioClass::selfDeclaringMeta, "selfDeclaringMeta"},
  };
};

// The product audio policy at one moment: the response mode's generation and what it allows, and the output
// route's generation (0: unknown) and whether it is acceptable.
struct ProductAudioPolicySnapshot {
  std::uint64_t generation = 0;
  bool semanticAllowed = false;
  bool earconAllowed = false;
  std::uint64_t audioRouteGeneration = 0;
  bool audioRouteAcceptable = false;

  friend bool operator==(const ProductAudioPolicySnapshot&, const ProductAudioPolicySnapshot&) = default;
};

// What the gate granted: a class under one policy generation and one route generation, resting on a turn's
// audio permit when `turnVoiceAudioPermitID` is set.
struct ProductAudioAuthorization {
  ProductAudioClass audioClass = ProductAudioClass::semantic;
  std::uint64_t generation = 0;
  std::uint64_t audioRouteGeneration = 0;
  std::optional<Uuid> turnVoiceAudioPermitID;

  friend bool operator==(const ProductAudioAuthorization&, const ProductAudioAuthorization&) = default;
};

}  // namespace roridud
