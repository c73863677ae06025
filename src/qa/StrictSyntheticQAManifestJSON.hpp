#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/Bytes.hpp"

namespace roridud {

// The synthetic campaign manifest's own tokenizer, run over the raw bytes before anything decodes them. It
// knows the one shape the manifest has: objects only at the top, under "action_schema" and under "fixture",
// each with its exact key set; arrays only as the fixture's two atom lists, holding strings only; keys compared
// as the raw bytes between their quotes, so a key written with an escape never matches. Escapes inside strings
// are left to the decoder that runs afterwards.
class StrictSyntheticQAManifestJSON {
 public:
  struct ParseError {};  // invalid

  using Path = std::vector<std::string>;

  explicit StrictSyntheticQAManifestJSON(ByteView bytes);

  // One value at the index, given the keys that lead to it (empty at the top). Throws ParseError.
  void parseValue(const Path& path);
  void skipWhitespace() noexcept;
  [[nodiscard]] bool atEnd() const noexcept { return index_ >= bytes_.size(); }

  // The whole document: one object and nothing after it but whitespace.
  [[nodiscard]] static bool validate(ByteView bytes) noexcept;

  [[nodiscard]] static const std::set<std::string>& rootKeys();
  [[nodiscard]] static const std::set<std::string>& actionKeys();
  [[nodiscard]] static const std::set<std::string>& fixtureKeys();

 private:
  void parseObject(const Path& path);
  void parseArray(const Path& path);
  // The raw bytes between the quotes, escapes as written.
  std::string parseString();
  void parsePrimitive();
  [[nodiscard]] std::uint8_t next();  // skips whitespace; fails at the end
  void expect(std::uint8_t byte);

  ByteView bytes_;
  std::size_t index_ = 0;
};

}  // namespace roridud
