/*
 * Pins which words of a query may leave as search terms. Tables of literal inputs and expected
 * outputs drive minimumDisclosure, which takes a whole query and gives one sorted, lower-cased
 * string, and disclosureTerms, which takes a single token and gives a list. A shared table of
 * sensitive shapes then checks that a secret drops out while its neighbours stay.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.hpp"
#include "context/ContextQueryPrivacy.hpp"
#include "support/SensitiveShapes.hpp"

namespace roridud {
namespace {

TEST(ContextQueryPrivacyTest, TheDisclosureKeepsOnlyTheQuerysContentWords) {
  const std::string thirtyA(30, 'a'), thirtyB(30, 'b');
  std::string longWords;
  // Twelve 30-letter words joined by spaces make 371 characters, so the length limit is met before
  // the twelve-word limit.
  for (char c = 'a'; c < 'a' + 12; ++c) longWords += std::string(30, c) + " ";
  const struct {
    const char* name;
    std::string text;
    std::string disclosed;
  } cases[] = {
      {"only stop words and commands", "The and THIS please delete, drop, clear", ""},
      {"no letters or numbers", "!!! ?? -- 。", ""},
      {"English, sorted and lower-cased", "Where did Anna put the TEA notes from 2024?", "2024 anna did from notes put tea where"},
      {"a repeated word once", "tea Tea TEA", "tea"},
      {"one-letter words and pieces around an apostrophe", "a b x1 O'Neil", "neil x1"},
      {"fifteen words give the twelve first", "o n m l k j i h g f e d c b a aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo",
       "aa bb cc dd ee ff gg hh ii jj kk ll"},
      {"a deletion request in Chinese discloses what is to go", "请帮我删除照片一下", "照片"},
      {"mixed Chinese and English", "帮我删除 Anna 的照片", "anna 照片"},
      {"Chinese politeness alone", "请帮我一下", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContextQueryPrivacy::minimumDisclosure(c.text), c.disclosed);
  }
  const std::string cut = ContextQueryPrivacy::minimumDisclosure(longWords);
  // Eight words with their spaces fill 248 characters, so a length of exactly 256 means the cut
  // falls inside the ninth word.
  EXPECT_EQ(text::graphemeCount(cut), 256U);
  EXPECT_TRUE(cut.starts_with(std::string(30, 'a') + " " + std::string(30, 'b') + " "));
}

// The detector's shared table: a secret, a card or phone number, an address or an e-mail address in a query is
// never a search term; the query's other words still are.
TEST(ContextQueryPrivacyTest, NothingTheDetectorFindsIsDisclosed) {
  for (const test::SensitiveShape& shape : test::kSensitiveShapes) {
    const std::string disclosed = ContextQueryPrivacy::minimumDisclosure("weather " + std::string(shape.text) + " report");
    // The output is lower-cased, so the secret must be too, or one with capitals would never be
    // found and the check would pass emptily.
    EXPECT_EQ(disclosed.find(text::lowercased(shape.secret)), std::string::npos) << shape.text << " -> " << disclosed;
    EXPECT_NE(disclosed.find("weather"), std::string::npos) << shape.text << " -> " << disclosed;
  }
  // "Bearer" before an ordinary word is no credential, so all four words survive.
  EXPECT_EQ(ContextQueryPrivacy::minimumDisclosure("Bearer bonds were popular"), "bearer bonds popular were");
}

TEST(ContextQueryPrivacyTest, AHanTokenWithADeletionCommandGivesOnlyItsObject) {
  const struct {
    std::string token;
    std::vector<std::string> terms;
  } cases[] = {
      {"删除照片", {"照片"}},
      {"永久删除照片", {"照片"}},
      {"请帮我删除照片一下", {"照片"}},
      {"清空删除", {}},
      {"麻烦麻烦删除", {"麻烦"}},
      {"照片", {"照片"}},
      {"中华人民共和国国歌", {}},  // nine characters, no command
      {"tea", {"tea"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ContextQueryPrivacy::disclosureTerms(c.token), c.terms);
  }
}

}  // namespace
}  // namespace roridud
