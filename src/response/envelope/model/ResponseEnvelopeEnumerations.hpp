#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// What kind of answer an envelope holds. An `artifact` is text meant to be written into another application.
enum class ResponseOutcome { answer, artifact, control, toolEvent, error };
// The producer's preferred surface; the reply policy decides. `auto` is a keyword: `automatic`.
enum class ResponseDeliveryHint { automatic, voice, text, both };
// A context source's state when the answer was made.
enum class ResponseSourceState { available, degraded, unavailable };

template <>
struct RawValues<ResponseOutcome> {
  static constexpr std::string_view typeName = "ResponseOutcome";
  static constexpr std::pair<ResponseOutcome, std::string_view> entries[] = {
      {ResponseOutcome::answer, "answer"},         {ResponseOutcome::artifact, "artifact"},
      {ResponseOutcome::control, "control"},       {ResponseOutcome::toolEvent, "tool_event"},
      {ResponseOutcome::error, "error"},
  };
};

template <>
struct RawValues<ResponseDeliveryHint> {
  static constexpr std::string_view typeName = "ResponseDeliveryHint";
  static constexpr std::pair<ResponseDeliveryHint, std::string_view> entries[] = {
      {ResponseDeliveryHint::automatic, "auto"},
      {ResponseDeliveryHint::voice, "voice"},
      {ResponseDeliveryHint::text, "text"},
      {ResponseDeliveryHint::both, "both"},
  };
};

template <>
struct RawValues<ResponseSourceState> {
  static constexpr std::string_view typeName = "ResponseSourceState";
  static constexpr std::pair<ResponseSourceState, std::string_view> entries[] = {
      {ResponseSourceState::available, "available"},
      {ResponseSourceState::degraded, "degraded"},
      {ResponseSourceState::unavailable, "unavailable"},
  };
};

}  // namespace roridud
