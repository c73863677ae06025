#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <string>
#include <vector>

#include "base/Bytes.hpp"

namespace roridud {

// Overwrites `size` bytes at `data` in a way the optimiser may not drop.
void wipeMemory(void* data, std::size_t size) noexcept;

// Hands out plain heap memory and overwrites it before giving it back, so a secret does not outlive its
// owner in freed memory, not even the old buffer a growing vector leaves behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  [[nodiscard]] T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* pointer, std::size_t count) noexcept {
    wipeMemory(pointer, count * sizeof(T));
    ::operator delete(pointer);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Secret bytes (a key, a token, a keyring item): wiped when destroyed or overwritten, moved rather than
// copied, never printed, and compared in constant time. `view` is the one door to the bytes, so every place
// that reads a secret out names it.
//
// Threading: none of its own; a value belongs to whoever holds it.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the bytes and wipes the buffer they came in.
  [[nodiscard]] static SecretBytes adopt(Bytes&& bytes);

  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;
  ~SecretBytes() = default;
  // A second copy of a secret is made on purpose or not at all.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  [[nodiscard]] SecretBytes copy() const { return SecretBytes(view()); }

  [[nodiscard]] ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  // Wipes the bytes now rather than at destruction.
  void clear() noexcept;

  // Constant time in the bytes (not in the lengths).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;
  friend bool operator==(const SecretBytes& a, ByteView b) noexcept;

  friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

}  // namespace roridud
