#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "qa/QAFormat.hpp"

// A QA document described as one table of its members: each row names a key, the member of the decoded record it
// fills and the rule its value must meet. The same table decodes the document (a missing key, a value of another
// JSON type, an integer outside its member's range or a malformed date-time is a decoding error) and then checks
// it, so what a document accepts is read off its table and each document's table comes from its own format. A
// nested object has a table of its own; arrays are walked by the document, each element through its table.
namespace roridud::qa {

// The text forms the QA documents prove their members by, each a whole-value match.
[[nodiscard]] bool isLowerHex(std::string_view value, std::size_t minimum, std::size_t maximum);
[[nodiscard]] bool isCommitHex(std::string_view value);  // "^[0-9a-f]{40}$"
[[nodiscard]] bool isCodeHash(std::string_view value);   // "^[0-9a-f]{40,64}$"
[[nodiscard]] bool isAbsolutePath(std::string_view value);

template <class Record>
struct DocumentField {
  using Member = std::variant<std::string Record::*, std::int64_t Record::*, std::int32_t Record::*,
                              std::uint32_t Record::*, bool Record::*, Date Record::*>;

  std::string_view key;
  Member member;
  // A text's form and its one allowed value; a date-time's fractional seconds.
  bool (*form)(std::string_view) = nullptr;
  std::optional<std::string_view> equals = std::nullopt;
  // An integer's bounds, inclusive; a boolean counts as 0 or 1.
  std::optional<std::int64_t> minimum = std::nullopt;
  std::optional<std::int64_t> maximum = std::nullopt;
  FractionalSeconds fractions = FractionalSeconds::refused;
};

template <class Record>
using DocumentFields = std::span<const DocumentField<Record>>;

// Fills `into` from `object` by the table; throws json::JsonException as a decoding error.
template <class Record>
void decodeFields(const json::Value& object, DocumentFields<Record> fields, Record& into) {
  for (const DocumentField<Record>& field : fields) {
    std::visit(
        [&](auto member) {
          using Value = std::remove_reference_t<decltype(into.*member)>;
          if constexpr (std::is_same_v<Value, Date>) {
            const auto date = parseInternetDateTime(json::get<std::string>(object, field.key), field.fractions);
            if (!date) throw json::JsonException(json::JsonError::invalidValue, "invalid date-time");
            into.*member = *date;
          } else {
            into.*member = json::get<Value>(object, field.key);
          }
        },
        field.member);
  }
}

// The keys an object of this table holds: its rows', and those of the nested objects and arrays the document
// walks itself. The document's shape check takes its key sets from here, so no key is written twice.
template <class Record>
[[nodiscard]] std::set<std::string> keysOf(DocumentFields<Record> fields,
                                           std::initializer_list<std::string_view> nested = {}) {
  std::set<std::string> keys(nested.begin(), nested.end());
  for (const DocumentField<Record>& field : fields) keys.emplace(field.key);
  return keys;
}

// The keys of an object two tables fill (a document's shared header and its own members).
template <class First, class Second>
[[nodiscard]] std::set<std::string> keysOf(DocumentFields<First> first, DocumentFields<Second> second,
                                           std::initializer_list<std::string_view> nested = {}) {
  std::set<std::string> keys = keysOf(second, nested);
  keys.merge(keysOf(first));
  return keys;
}

// Whether every member of `record` meets its row's rule.
template <class Record>
[[nodiscard]] bool fieldsHold(const Record& record, DocumentFields<Record> fields) {
  for (const DocumentField<Record>& field : fields) {
    const bool holds = std::visit(
        [&](auto member) {
          using Value = std::remove_cvref_t<decltype(record.*member)>;
          const Value& value = record.*member;
          if constexpr (std::is_same_v<Value, std::string>) {
            return (field.form == nullptr || field.form(value)) && (!field.equals || value == *field.equals);
          } else if constexpr (std::is_same_v<Value, Date>) {
            return true;
          } else {
            const auto number = static_cast<std::int64_t>(value);
            return (!field.minimum || number >= *field.minimum) && (!field.maximum || number <= *field.maximum);
          }
        },
        field.member);
    if (!holds) return false;
  }
  return true;
}

}  // namespace roridud::qa
