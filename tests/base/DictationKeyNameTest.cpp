/*
 * Checks how keysym names become readable labels and how {key} placeholders take the configured
 * name, which is kept between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/DictationKeyName.hpp"

namespace roridud {
namespace {

TEST(DictationKeyName, ReadsAKeysymAsItsCapSays) {
  struct Case {
    const char* keysym;
    const char* read;
  };
  // The side suffix moves to the front as 右 or 左; a bare "XF86" has nothing after the prefix and
  // stays whole.
  const std::vector<Case> cases = {
      {"Control_R", "右 Ctrl"}, {"Control_L", "左 Ctrl"}, {"Alt_R", "右 Alt"},    {"Super_L", "左 Super"},
      {"Menu", "菜单键"},       {"F9", "F9"},             {"a", "A"},            {"XF86AudioMic", "AudioMic"},
      {"Prior", "Page Up"},     {"Hyper_R", "右 Hyper"},  {"Control", "Control"}, {"XF86", "XF86"},
  };
  for (const Case& c : cases) EXPECT_EQ(readableKeyName(c.keysym), c.read) << c.keysym;
}

TEST(DictationKeyName, EveryPlaceholderNamesTheConfiguredKeyAndAnEmptyNameIsTheDefault) {
  nameDictationKey("F9");
  EXPECT_EQ(withDictationKey("按 {key} 说话，再按 {key} 结束"), "按 F9 说话，再按 F9 结束");
  EXPECT_EQ(withDictationKey("{key}"), "F9");
  EXPECT_EQ(withDictationKey("没有键名 {ke"), "没有键名 {ke");
  // Clearing the name last also restores the default for later tests.
  nameDictationKey("");
  EXPECT_EQ(dictationKeyName(), "右 Ctrl");
}

}  // namespace
}  // namespace roridud
