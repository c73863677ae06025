#include "qa/StrictSyntheticQAManifestJSON.hpp"

#include <string_view>

#include "base/Text.hpp"
#include "qa/SyntheticQAActionContract.hpp"

namespace roridud {

namespace {

bool isManifestWhitespace(std::uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

// "^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$", ASCII digits only.
bool isJsonNumber(std::string_view token) {
  std::size_t at = 0;
  const auto digit = [&](std::size_t i) { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
  if (at < token.size() && token[at] == '-') ++at;
  if (!digit(at)) return false;
  if (token[at] == '0') {
    ++at;
  } else {
    while (digit(at)) ++at;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (!digit(at)) return false;
    while (digit(at)) ++at;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digit(at)) return false;
    while (digit(at)) ++at;
  }
  return at == token.size();
}

}  // namespace

StrictSyntheticQAManifestJSON::StrictSyntheticQAManifestJSON(ByteView bytes) : bytes_(bytes) {}

const std::set<std::string>& StrictSyntheticQAManifestJSON::rootKeys() {
  static const std::set<std::string> keys = {
      "schema_version", "kind", "product_contract_version", "campaign_id", "expires_at", "app_binary_sha256",
      "release_binding_sha256", "corpus_manifest_sha256", "action_schema", "start_delay_seconds",
      "chunk_milliseconds", "real_time_factor", "barge_probe", "isolated_fixed_speech_cache", "fixture",
      "result_file"};
  return keys;
}

const std::set<std::string>& StrictSyntheticQAManifestJSON::actionKeys() {
  static const std::set<std::string> keys(SyntheticQAActionContract::kKeys.begin(),
                                          SyntheticQAActionContract::kKeys.end());
  return keys;
}

const std::set<std::string>& StrictSyntheticQAManifestJSON::fixtureKeys() {
  static const std::set<std::string> keys = {
      "case_id", "file", "sha256", "wav_sha256", "bytes", "reference_text_sha256", "reference_normalized_sha256",
      "case_definition_sha256", "expected_atoms", "forbidden_atoms"};
  return keys;
}

bool StrictSyntheticQAManifestJSON::validate(ByteView bytes) noexcept {
  try {
    StrictSyntheticQAManifestJSON parser(bytes);
    parser.skipWhitespace();
    if (parser.atEnd() || parser.bytes_[parser.index_] != '{') return false;
    parser.parseValue({});
    parser.skipWhitespace();
    return parser.atEnd();
  } catch (const ParseError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void StrictSyntheticQAManifestJSON::skipWhitespace() noexcept {
  while (index_ < bytes_.size() && isManifestWhitespace(bytes_[index_])) ++index_;
}

std::uint8_t StrictSyntheticQAManifestJSON::next() {
  skipWhitespace();
  if (atEnd()) throw ParseError{};
  return bytes_[index_];
}

void StrictSyntheticQAManifestJSON::expect(std::uint8_t byte) {
  if (next() != byte) throw ParseError{};
  ++index_;
}

void StrictSyntheticQAManifestJSON::parseValue(const Path& path) {
  switch (next()) {
    case '"': (void)parseString(); return;
    case '[': parseArray(path); return;
    case '{': parseObject(path); return;
    default: parsePrimitive(); return;
  }
}

void StrictSyntheticQAManifestJSON::parseObject(const Path& path) {
  const std::set<std::string>* allowed = nullptr;
  if (path.empty()) {
    allowed = &rootKeys();
  } else if (path == Path{"action_schema"}) {
    allowed = &actionKeys();
  } else if (path == Path{"fixture"}) {
    allowed = &fixtureKeys();
  } else {
    throw ParseError{};
  }
  expect('{');
  // An empty object never holds the whole key set.
  if (next() == '}') throw ParseError{};
  std::set<std::string> seen;
  while (true) {
    std::string key = parseString();
    if (allowed->count(key) == 0 || !seen.insert(key).second) throw ParseError{};
    expect(':');
    Path inner = path;
    inner.push_back(std::move(key));
    parseValue(inner);
    const std::uint8_t after = next();
    ++index_;
    if (after == '}') {
      if (seen != *allowed) throw ParseError{};
      return;
    }
    if (after != ',') throw ParseError{};
  }
}

void StrictSyntheticQAManifestJSON::parseArray(const Path& path) {
  if (path != Path{"fixture", "expected_atoms"} && path != Path{"fixture", "forbidden_atoms"}) throw ParseError{};
  expect('[');
  if (next() == ']') {
    ++index_;
    return;
  }
  while (true) {
    (void)parseString();
    const std::uint8_t after = next();
    ++index_;
    if (after == ']') return;
    if (after != ',') throw ParseError{};
  }
}

std::string StrictSyntheticQAManifestJSON::parseString() {
  expect('"');
  const std::size_t start = index_;
  while (true) {
    if (atEnd()) throw ParseError{};
    const std::uint8_t byte = bytes_[index_];
    if (byte == '"') break;
    if (byte < 0x20) throw ParseError{};
    if (byte == '\\') {
      // The escaped byte is taken unseen, and after "u" four more; the decoder checks them.
      if (index_ + 1 >= bytes_.size()) throw ParseError{};
      const std::size_t taken = bytes_[index_ + 1] == 'u' ? 6 : 2;
      if (index_ + taken > bytes_.size()) throw ParseError{};
      index_ += taken;
      continue;
    }
    ++index_;
  }
  std::string raw(reinterpret_cast<const char*>(bytes_.data() + start), index_ - start);
  ++index_;
  if (!text::isValidUtf8(raw)) throw ParseError{};
  return raw;
}

void StrictSyntheticQAManifestJSON::parsePrimitive() {
  skipWhitespace();
  const std::size_t start = index_;
  while (index_ < bytes_.size()) {
    const std::uint8_t byte = bytes_[index_];
    if (byte == ',' || byte == ']' || byte == '}' || isManifestWhitespace(byte)) break;
    ++index_;
  }
  const std::string_view token(reinterpret_cast<const char*>(bytes_.data() + start), index_ - start);
  if (token.empty() || !text::isValidUtf8(token)) throw ParseError{};
  if (token != "true" && token != "false" && token != "null" && !isJsonNumber(token)) throw ParseError{};
}

}  // namespace roridud
