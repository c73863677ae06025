#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Bytes.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

// Where a delegated event comes from.
enum class DelegatedSpeechScope { rootSession, background, system };

template <>
struct RawValues<DelegatedSpeechScope> {
  static constexpr std::string_view typeName = "DelegatedSpeechScope";
  static constexpr std::pair<DelegatedSpeechScope, std::string_view> entries[] = {
      {DelegatedSpeechScope::rootSession, "root_session"},
      {DelegatedSpeechScope::background, "background"},
      {DelegatedSpeechScope::system, "system"},
  };
};

// What became of one delegated event; `retryableFailure` is a report, never a stored outcome of a settlement.
enum class DelegatedDeliveryResolution { spoken, visible, deferred, retryableFailure };

template <>
struct RawValues<DelegatedDeliveryResolution> {
  static constexpr std::string_view typeName = "DelegatedDeliveryResolution";
  static constexpr std::pair<DelegatedDeliveryResolution, std::string_view> entries[] = {
      {DelegatedDeliveryResolution::spoken, "spoken"},
      {DelegatedDeliveryResolution::visible, "visible"},
      {DelegatedDeliveryResolution::deferred, "deferred"},
      {DelegatedDeliveryResolution::retryableFailure, "retryable_failure"},
  };
};

// One speech request another agent process of the user dropped into the queue folder. Outside input: it is
// decoded strictly and checked against its bounds before anything else looks at it.
struct DelegatedSpeech {
  static constexpr std::int64_t maximumFileBytes = 65'536;
  static constexpr std::size_t maximumIDBytes = 128;
  static constexpr std::size_t maximumProjectBytes = 256;
  static constexpr std::size_t maximumTextBytes = 32'768;

  std::int64_t version = 1;
  std::string id;
  std::string kind;
  std::string source;
  std::string project;
  std::string text;
  std::optional<DelegatedSpeechScope> scope;
  std::optional<double> createdAtEpochSeconds;
  std::optional<std::string> sessionBindingID;
  std::optional<std::string> runtimeEventID;
  std::optional<std::string> runtimeRunID;

  friend bool operator==(const DelegatedSpeech&, const DelegatedSpeech&) = default;

  // One JSON object with the six required keys of their types; optional keys may be absent or null; other keys
  // are ignored; a scope outside the three raw values, a repeated key or bytes that are not one strict JSON
  // object give nothing.
  [[nodiscard]] static std::optional<DelegatedSpeech> decode(ByteView bytes);
  [[nodiscard]] std::string encode() const;

  // Version 1 (scope optional) or 2 with a scope; id 1-128 bytes, project 1-256, text at most 32,768.
  [[nodiscard]] bool meetsVersionAndBounds() const;
  // The project names something that may be spoken: no unsafe content in any of its forms, and not blank.
  [[nodiscard]] bool hasSpeakableProject() const;
  // The scope the application judges by: the request's own, else root session for version 1 and system after.
  [[nodiscard]] DelegatedSpeechScope effectiveScope() const;

  // The lowercase SHA-256 that recognises one agent event under several request files; "" when any of the
  // three runtime identities is missing or blank.
  [[nodiscard]] std::string fingerprint() const;
};

}  // namespace roridud
