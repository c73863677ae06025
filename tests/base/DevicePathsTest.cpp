#include "base/DevicePaths.hpp"

#include <gtest/gtest.h>

namespace roridud {
namespace {

// A path of this device begins a word; the same letters inside a word are prose.
TEST(DevicePaths, NamePlacesOnThisDeviceAtTheStartOfAWord) {
  const struct {
    const char* text;
    bool path;
  } cases[] = {
      {"/home/alice/notes.txt", true},
      {"see /root/.ssh/id_rsa", true},
      {"(/tmp/x) and \"/Users/me/x\"", true},
      {"cwd=/mnt/share:/media/usb", true},
      {"FILE:///etc/hosts", true},
      {"C:\\Windows", true},
      {"walk/run/swim daily", false},
      {"work/home/office", false},
      {"https://example.com/home/x", false},
      {"/homes/x and/or home/alice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePaths::mentionedIn(c.text), c.path) << c.text;
}

}  // namespace
}  // namespace roridud
