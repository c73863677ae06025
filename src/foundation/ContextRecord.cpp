#include "foundation/ContextRecord.hpp"

#include <charconv>
#include <cstring>

#include "base/Json.hpp"
#include "base/Text.hpp"

namespace roridud {

json::Value ContextRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"sourceID", sourceID},
                     {"provenance", provenance},
                     {"content", content},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (dataClass) object["dataClass"] = *dataClass;
  if (expiresAt) object["expiresAt"] = json::fromDate(*expiresAt);
  return object;
}

ContextRecord ContextRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return ContextRecord{
      .id = StableRuntimeID<ContextRecordIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .sourceID = json::get<std::string>(value, "sourceID"),
      .dataClass = json::getOptional<std::string>(value, "dataClass"),
      .provenance = json::get<std::string>(value, "provenance"),
      .content = json::get<std::string>(value, "content"),
      .expiresAt = json::getOptional<Date>(value, "expiresAt"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

namespace {

// Steps through a canonical text, each step taking exactly what the writer puts there, or failing.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  [[nodiscard]] bool atEnd() const { return rest_.empty(); }

  // After an opening quotation mark: a string the writer wrote as its bytes (no backslash, no control
  // character, well-formed UTF-8), up to and past its closing quotation mark.
  bool plainString(std::string& out) {
    const void* quote = std::memchr(rest_.data(), '"', rest_.size());
    if (quote == nullptr) return false;
    const std::string_view bytes(rest_.data(), static_cast<std::size_t>(static_cast<const char*>(quote) - rest_.data()));
    bool ascii = true;
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == '\\') return false;
      ascii = ascii && byte < 0x80;
    }
    if (!ascii && !text::isValidUtf8(bytes)) return false;
    out.assign(bytes);
    rest_.remove_prefix(bytes.size() + 1);
    return true;
  }

  // A date as the writer writes it in decimal notation: an optional sign, digits without a leading zero, an
  // optional fraction. The parser reads such a literal as the nearest double, or as an integer that `asDate`
  // turns into the nearest double; reading it as a double directly gives the same. Few enough digits that it
  // can neither overflow nor vanish.
  bool plainDate(Date& out) {
    std::size_t length = 0;
    std::size_t digits = 0;
    if (length < rest_.size() && rest_[length] == '-') ++length;
    bool point = false;
    while (length < rest_.size()) {
      const char c = rest_[length];
      if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c == '.' && !point && digits > 0) {
        point = true;
      } else {
        break;
      }
      ++length;
    }
    const std::size_t first = rest_.starts_with('-') ? 1 : 0;
    if (digits == 0 || digits > 20 || rest_[length - 1] == '.') return false;
    if (rest_[first] == '0' && length > first + 1 && rest_[first + 1] != '.') return false;
    double seconds = 0;
    const auto result = std::from_chars(rest_.data(), rest_.data() + length, seconds);
    if (result.ec != std::errc() || result.ptr != rest_.data() + length) return false;
    out = Date{seconds};
    rest_.remove_prefix(length);
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<ContextRecord> ContextRecord::fromCanonicalText(std::string_view text) {
  CanonicalReader reader(text);
  std::string content, dataClass, id, owner, provenance, sourceID;
  Date createdAt{}, expiresAt{}, updatedAt{};
  bool hasDataClass = false;
  bool hasExpiry = false;
  // Members in byte order of their keys, as the writer puts them; the optional ones only when present.
  bool read = reader.literal(R"({"content":")") && reader.plainString(content) &&
              reader.literal(R"(,"createdAt":)") && reader.plainDate(createdAt);
  if (read && reader.literal(R"(,"dataClass":")")) {
    hasDataClass = true;
    read = reader.plainString(dataClass);
  }
  if (read && reader.literal(R"(,"expiresAt":)")) {
    hasExpiry = true;
    read = reader.plainDate(expiresAt);
  }
  read = read && reader.literal(R"(,"id":")") && reader.plainString(id) &&
         reader.literal(R"(,"ownerID":{"rawValue":")") && reader.plainString(owner) &&
         reader.literal(R"(},"provenance":")") && reader.plainString(provenance) &&
         reader.literal(R"(,"sourceID":")") && reader.plainString(sourceID) &&
         reader.literal(R"(,"updatedAt":)") && reader.plainDate(updatedAt) && reader.literal("}") && reader.atEnd();
  // Empty identifiers are refused by `fromJson`, with its own error.
  if (!read || id.empty() || owner.empty()) return std::nullopt;
  return ContextRecord{
      .id = StableRuntimeID<ContextRecordIDScope>(std::move(id)),
      .ownerID = OwnerID(std::move(owner)),
      .sourceID = std::move(sourceID),
      .dataClass = hasDataClass ? std::optional<std::string>(std::move(dataClass)) : std::nullopt,
      .provenance = std::move(provenance),
      .content = std::move(content),
      .expiresAt = hasExpiry ? std::optional<Date>(expiresAt) : std::nullopt,
      .createdAt = createdAt,
      .updatedAt = updatedAt,
  };
}

std::optional<std::string_view> ContextRecord::sourceIDOfCanonicalText(std::string_view text) {
  // Walking back from the closing brace over unescaped quotation marks only, every byte passed is outside a
  // string exactly when it is outside one reading forwards, and no bracket is passed: the members met are the
  // object's own, its last two.
  if (!text.ends_with('}')) return std::nullopt;
  text.remove_suffix(1);
  while (!text.empty() && ((text.back() >= '0' && text.back() <= '9') || text.back() == '.' || text.back() == '-')) {
    text.remove_suffix(1);
  }
  constexpr std::string_view updatedAt = R"(","updatedAt":)";
  if (!text.ends_with(updatedAt)) return std::nullopt;
  text.remove_suffix(updatedAt.size());
  const std::size_t opening = text.rfind('"');
  if (opening == std::string_view::npos) return std::nullopt;
  const std::string_view source = text.substr(opening + 1);
  if (source.find('\\') != std::string_view::npos) return std::nullopt;
  text.remove_suffix(source.size());
  constexpr std::string_view sourceKey = R"(,"sourceID":")";
  if (!text.ends_with(sourceKey)) return std::nullopt;
  text.remove_suffix(sourceKey.size());
  // The quotation mark that closes the member before, which an escape would leave inside a string.
  if (!text.ends_with('"') || text.ends_with("\\\"")) return std::nullopt;
  return source;
}

}  // namespace roridud
