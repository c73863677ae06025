#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/SecretBytes.hpp"

namespace roridud {

// Secret text (a bearer token, a password): the text counterpart of `SecretBytes`. There is no conversion to
// `std::string` and no stream output; `view` names every place that reads the text, and `c_str` serves C
// interfaces. The buffer is wiped when the value is destroyed or overwritten.
//
// Threading: none of its own; a value belongs to whoever holds it.
class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  // Takes the text and wipes the string it came in (its inline buffer too).
  [[nodiscard]] static SecretString adopt(std::string&& text);

  SecretString(SecretString&& other) noexcept = default;
  SecretString& operator=(SecretString&& other) noexcept = default;
  ~SecretString() = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  [[nodiscard]] SecretString copy() const { return SecretString(view()); }

  [[nodiscard]] std::string_view view() const noexcept { return {c_str(), size()}; }
  [[nodiscard]] const char* c_str() const noexcept { return text_.empty() ? "" : text_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.empty() ? 0 : text_.size() - 1; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // `prefix` followed by this secret, as a secret of its own ("Bearer " + token) without a plain temporary.
  [[nodiscard]] SecretString prefixedWith(std::string_view prefix) const;

  // Constant time in the text (not in the lengths).
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;
  friend bool operator==(const SecretString& a, std::string_view b) noexcept;

  friend std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

 private:
  std::vector<char, WipingAllocator<char>> text_;  // empty, or the text and one NUL
};

}  // namespace roridud
