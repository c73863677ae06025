#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace roridud {

// The boundary between audio code and whatever it calls that might throw (a backend adapter, a device library
// wrapped in C++, a consumer's closure handed to the tap). Nothing that throws may unwind through an audio lane or
// a tap thread, so each risky call goes through one of these helpers, which performs exactly that call and turns
// any exception into a short error text. No helper logs; the caller decides how to report the text.
//
// The text is the exception's demangled type name ("std::runtime_error", "roridud::SomeDeviceError"), or
// `kUnnamedException` for an exception that is not a std::exception and therefore has no name to report.
// Threading: stateless and reentrant; runs on whatever thread calls it.
struct AudioSafety {
  static constexpr std::string_view kUnnamedException = "AVFAudioException";
  // Fixed texts for calls that fail without throwing.
  static constexpr std::string_view kEngineStartError = "AVAudioEngineStartError";
  static constexpr std::string_view kInputNodeUnavailable = "AVAudioInputNodeUnavailable";
  static constexpr std::string_view kConverterInitError = "AVAudioConverterInitError";
  static constexpr std::string_view kPCMBufferInitError = "AVAudioPCMBufferInitError";
  static constexpr std::string_view kConverterConvertError = "AVAudioConverterConvertError";

  // The name of an exception captured with std::current_exception().
  [[nodiscard]] static std::string exceptionName(const std::exception_ptr& exception);

  // Runs `call`, which returns nothing or a bool success flag. Returns nothing on success, the exception's name
  // when it threw, and `failureText` when it returned false.
  template <class Call>
  [[nodiscard]] static std::optional<std::string> perform(Call&& call, std::string_view failureText = {}) {
    try {
      if constexpr (std::is_same_v<decltype(std::forward<Call>(call)()), bool>) {
        if (!std::forward<Call>(call)()) return std::string(failureText);
      } else {
        std::forward<Call>(call)();
      }
      return std::nullopt;
    } catch (...) {
      return exceptionName(std::current_exception());
    }
  }

  // Runs `make`, which returns an object that tests false when absent (a pointer or an optional). Returns the
  // object; when it is absent, stores `absentText` in `*error`, and when `make` threw, the exception's name.
  // `error` may be null; it is left untouched on success.
  template <class Make>
  [[nodiscard]] static auto create(Make&& make, std::string* error, std::string_view absentText)
      -> decltype(std::forward<Make>(make)()) {
    using Result = decltype(std::forward<Make>(make)());
    try {
      Result result = std::forward<Make>(make)();
      if (!result && error != nullptr) *error = std::string(absentText);
      return result;
    } catch (...) {
      if (error != nullptr) *error = exceptionName(std::current_exception());
      return Result{};
    }
  }
};

}  // namespace roridud
