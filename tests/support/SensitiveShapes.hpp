#pragma once

#include <string_view>

namespace roridud::test {

// The shapes of secrets and personal data that every user of the sensitive-data detector must know, each with a
// piece of it that no cut may leave behind; and sentences that only come near them, which every user must leave
// alone. The log, the speech gate, the island's display, the outbound context policy, query privacy and the
// prompt compiler each run this one table with their own reaction.
enum class SensitiveShapeKind { credential, personal };

struct SensitiveShape {
  std::string_view text;
  std::string_view secret;
  SensitiveShapeKind kind;
};

inline constexpr SensitiveShape kSensitiveShapes[] = {
    // Hidden from a plain search: invisible letters, full-width forms, look-alike letters, percent-escapes.
    {"pass\u034Fword: hunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"pass\u3164word: hunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"\uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44: hunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"p\u0430ssw\u043Erd: hunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"pass%77ord%3Dhunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    // Headers, cookies and sessions.
    {"Authorization: Bearer abcdef123456", "abcdef123456", SensitiveShapeKind::credential},
    {"Authorization: Bearer+abcdef123456", "abcdef123456", SensitiveShapeKind::credential},
    {"Authorization: Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnag", "YIIGhgYGKwYBBQUCoIIGejCCBnag",
     SensitiveShapeKind::credential},
    {"Authorization: Bot MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ", "MTk4NjIyNDgzNDcxOTI1MjQ4", SensitiveShapeKind::credential},
    {"curl -H 'Authorization: Bearer abcdef123456' https://api.example.org/v1", "abcdef123456",
     SensitiveShapeKind::credential},
    {"Cookie: PHPSESSID=8f3a9c2b7d41", "8f3a9c2b7d41", SensitiveShapeKind::credential},
    {"session-id=8f3a9c2b7d41", "8f3a9c2b7d41", SensitiveShapeKind::credential},
    // Keys and values in several languages.
    {"the password is hunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"\u5BC6\u7801\uFF1Ahunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"\u5BC6\u78BC\uFF1Ahunter2xyz", "hunter2xyz", SensitiveShapeKind::credential},
    {"Passwort: geheim123", "geheim123", SensitiveShapeKind::credential},
    {"\u9A8C\u8BC1\u7801 482913 \u9519\u8BEF", "482913", SensitiveShapeKind::credential},
    // Command lines.
    {"mysql -u root -phunter2secret", "hunter2secret", SensitiveShapeKind::credential},
    {"aws configure set aws_secret_access_key wJalrXUtnFEMIK7MDENGbPxRfiCY", "wJalrXUtnFEMIK7MDENGbPxRfiCY",
     SensitiveShapeKind::credential},
    // Values that are credentials by their shape alone.
    {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz", "c2lnbmF0dXJlMTIz", SensitiveShapeKind::credential},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9\n-----END RSA PRIVATE KEY-----", "MIIBOgIBAAJBAKj34GkxFhD9",
     SensitiveShapeKind::credential},
    {"ghp_AbCdEfGh12345678", "AbCdEfGh12345678", SensitiveShapeKind::credential},
    {"AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE", SensitiveShapeKind::credential},
    // Personal data.
    {"anna.berg\uFF20example.org", "berg", SensitiveShapeKind::personal},
    {"anna.berg%40example.org", "berg", SensitiveShapeKind::personal},
    {"415/555/0100", "0100", SensitiveShapeKind::personal},
    {"4111/1111/1111/1111", "1111", SensitiveShapeKind::personal},
    {"\uFF14\uFF11\uFF15\uFF15\uFF15\uFF15\uFF10\uFF11\uFF10\uFF10", "\uFF10\uFF11\uFF10\uFF10",
     SensitiveShapeKind::personal},
    {"\u4E2D\u5C71\u5927\u9053100\u53F7", "100", SensitiveShapeKind::personal},
    {"12 rue de la Paix", "Paix", SensitiveShapeKind::personal},
    {"Hauptstra\u00DFe 12", "Hauptstra", SensitiveShapeKind::personal},
    {"12 Main Street", "Main", SensitiveShapeKind::personal},
};

// Sentences that only come near a shape.
inline constexpr std::string_view kOrdinarySentences[] = {
    "Bearer bonds were popular in the past.",
    "My password manager is great",
    "The secret ingredient is love",
    "I will pass word to the team tomorrow",
    "Oat milk in coffee, two sugars",
    "\u660E\u5929\u4E0B\u5348\u5F00\u4F1A",
};

}  // namespace roridud::test
