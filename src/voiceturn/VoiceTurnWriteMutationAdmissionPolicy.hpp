#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voiceturn/VoiceTurnWriteIntentKind.hpp"

namespace roridud {

// The compiled pattern tables of the write-intent classification.
// Threading: immutable once built; any thread.
class VoiceTurnWriteIntentPatterns {
 public:
  // Compiles every table (case-insensitive ICU patterns).
  VoiceTurnWriteIntentPatterns();
  ~VoiceTurnWriteIntentPatterns();
  VoiceTurnWriteIntentPatterns(const VoiceTurnWriteIntentPatterns&) = delete;
  VoiceTurnWriteIntentPatterns& operator=(const VoiceTurnWriteIntentPatterns&) = delete;

  // The tables compiled once for the process.
  [[nodiscard]] static const VoiceTurnWriteIntentPatterns& shared();

  struct Tables;
  [[nodiscard]] const Tables& tables() const noexcept { return *tables_; }

 private:
  std::unique_ptr<const Tables> tables_;
};

// Decides what a spoken command asks to have written, whether a text may be written into another application,
// and whether a generated artifact is more than a copy of its command.
// Threading: pure functions; any thread.
namespace VoiceTurnWriteMutationAdmissionPolicy {

inline constexpr std::size_t maximumCommandBytes = 2048;

[[nodiscard]] VoiceTurnWriteIntentKind classify(std::string_view command);
// The same with the given compiled tables (the benchmark compares compiling them per call).
[[nodiscard]] VoiceTurnWriteIntentKind classify(std::string_view command, const VoiceTurnWriteIntentPatterns& patterns);

// The literal text of an explicit write command ("type: …", "请写下：…"), white space around the command trimmed:
// the one capture of the first explicit-literal pattern that matches, or nothing.
[[nodiscard]] std::optional<std::string> explicitLiteralPayload(std::string_view command);

[[nodiscard]] bool isSafeArtifactText(std::string_view text, std::size_t maximumUTF8Bytes);

[[nodiscard]] bool generatedArtifactIsDistinct(std::string_view artifact, std::string_view command);

}  // namespace VoiceTurnWriteMutationAdmissionPolicy

}  // namespace roridud
