#include "base/Base64.hpp"

#include <array>

namespace roridud::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto decodeTable = makeDecodeTable();

}  // namespace

std::string encode(ByteView bytes) {
  // Written into a buffer sized once: minutes of audio are encoded on every checkpoint write, and appending
  // character by character costs several times the encoding itself.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* cursor = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    cursor[0] = alphabet[(group >> 18) & 0x3f];
    cursor[1] = alphabet[(group >> 12) & 0x3f];
    cursor[2] = alphabet[(group >> 6) & 0x3f];
    cursor[3] = alphabet[group & 0x3f];
    cursor += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    cursor[0] = alphabet[(group >> 18) & 0x3f];
    cursor[1] = alphabet[(group >> 12) & 0x3f];
    cursor[2] = rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
    cursor[3] = '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t dataLength = text.size() - padding;
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    const std::uint8_t sextet = decodeTable[static_cast<unsigned char>(text[i])];
    if (sextet == invalid) return std::nullopt;  // also any "=" before the final padding
    group = (group << 6) | sextet;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  // Whatever is left are the unused bits of the last character: 4 after "xx==", 2 after "xxx=".
  if (group != 0) return std::nullopt;
  return out;
}

}  // namespace roridud::base64
