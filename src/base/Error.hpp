#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace roridud {

// A typed error: an enumeration of cases, each with a fixed description sentence.
//
// An error enumeration `E` declares, in its own namespace, `std::string_view describe(E)` returning the
// case's sentence; `Error<E>` finds it by argument-dependent lookup. Cases whose sentence embeds values
// (for example a schema version) pass the composed sentence explicitly.
template <class E>
concept DescribedError = std::is_enum_v<E> && requires(E e) {
  { describe(e) } -> std::convertible_to<std::string_view>;
};

template <DescribedError E>
class Error : public std::exception {
 public:
  explicit Error(E code) : code_(code), message_(describe(code)) {}
  Error(E code, std::string message) : code_(code), message_(std::move(message)) {}

  [[nodiscard]] E code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.message_ == b.message_; }

 private:
  E code_;
  std::string message_;
};

// A failure's own description for a log line: its what() when it is a standard exception.
inline std::string describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace roridud
