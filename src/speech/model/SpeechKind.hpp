#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// The kind of a status announcement. Stored by announcements and fixed-phrase assets as its raw string; the
// declaration order is also the list of all cases.
enum class SpeechKind { started, progress, question, approval, completed, failed, cancelled };

template <>
struct RawValues<SpeechKind> {
  static constexpr std::string_view typeName = "SpeechKind";
  static constexpr std::pair<SpeechKind, std::string_view> entries[] = {
      {SpeechKind::started, "started"},     {SpeechKind::progress, "progress"}, {SpeechKind::question, "question"},
      {SpeechKind::approval, "approval"},   {SpeechKind::completed, "completed"}, {SpeechKind::failed, "failed"},
      {SpeechKind::cancelled, "cancelled"},
  };
};

}  // namespace roridud
