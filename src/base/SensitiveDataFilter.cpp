#include "base/SensitiveDataFilter.hpp"

#include <string>
#include <vector>

#include "base/Regex.hpp"

namespace roridud::SensitiveDataFilter {
namespace {

struct Patterns {
  Regex privateKey{R"((?i)-----BEGIN(?: [A-Z0-9]+)? PRIVATE KEY-----)"};
  Regex secret{R"((?i)\b(?:bearer|password|passwd|secret|api[ _-]?key|private[ _-]?key)\s*[:=]?\s*\S{6,})"};
  // Secret and restricted keys, a code host's personal access tokens, a chat service's tokens and one API key.
  Regex tokenPrefix{R"((?i)\b(?:sk|rk|ghp|github_pat|xoxb|xoxp|xoxa|xoxr|xoxs|aiza)[A-Za-z0-9_-]{12,}\b)"};
  Regex webToken{R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)"};
  Regex email{R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)"};
  Regex phone{R"((?<![0-9])(?:\+?[0-9][ .()\-]*){8,15}(?![0-9]))"};
  Regex streetAddress{
      R"((?i)\b[0-9]{1,6}\s+[A-Z0-9 .'-]{2,50}\s(?:street|st|road|rd|avenue|ave|boulevard|blvd|lane|ln|drive|dr)\b)"};
  Regex roadAddress{R"([\u4e00-\u9fff]{2,}(?:路|街|巷)[0-9一二三四五六七八九十百]+号)"};
  Regex cardCandidate{R"((?<![0-9])(?:[0-9][ -]?){13,19}(?![0-9]))"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool passesLuhn(std::string_view candidate) {
  std::vector<int> digits;
  for (char c : candidate) {
    if (c >= '0' && c <= '9') digits.push_back(c - '0');
  }
  if (digits.size() < 13 || digits.size() > 19) return false;
  const std::size_t n = digits.size();
  int sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int value = digits[i];
    if (i % 2 == n % 2) {
      value *= 2;
      if (value > 9) value -= 9;
    }
    sum += value;
  }
  return sum % 10 == 0;
}

}  // namespace

bool containsLuhnCard(std::string_view text) {
  for (const RegexMatch& match : patterns().cardCandidate.findAll(text)) {
    if (passesLuhn(match.whole().text)) return true;
  }
  return false;
}

std::set<SensitiveDataClass> classify(std::string_view text) {
  const Patterns& p = patterns();
  const RegexText searched(text);
  std::set<SensitiveDataClass> found;
  if (p.privateKey.matches(searched)) found.insert(SensitiveDataClass::privateKey);
  if (p.secret.matches(searched)) found.insert(SensitiveDataClass::passwordOrSecret);
  if (p.tokenPrefix.matches(searched) || p.webToken.matches(searched)) found.insert(SensitiveDataClass::accessToken);
  if (p.email.matches(searched)) found.insert(SensitiveDataClass::email);
  if (p.phone.matches(searched)) found.insert(SensitiveDataClass::phone);
  if (p.streetAddress.matches(searched) || p.roadAddress.matches(searched)) found.insert(SensitiveDataClass::address);
  if (containsLuhnCard(text)) found.insert(SensitiveDataClass::paymentCard);
  return found;
}

}  // namespace roridud::SensitiveDataFilter
