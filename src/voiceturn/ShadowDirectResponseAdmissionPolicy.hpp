#pragma once

#include <string_view>

namespace roridud {

// Admits a speculative direct answer only when it can be checked locally: the authoritative transcript is a
// simple arithmetic question (one operation on two whole numbers up to 99, in English, Chinese or symbols) and
// the answer is exactly its result.
// Threading: pure functions; any thread.
namespace ShadowDirectResponseAdmissionPolicy {

enum class ArithmeticOperator { add, subtract, multiply };

inline constexpr std::size_t maximumTranscriptBytes = 2048;
inline constexpr std::size_t maximumResponseBytes = 512;

[[nodiscard]] bool permits(std::string_view authoritativeTranscript, std::string_view response,
                           std::string_view language);

}  // namespace ShadowDirectResponseAdmissionPolicy

}  // namespace roridud
