#include <X11/Xauth.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/x11/XcbConnect.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

// The program names the authority file in $XAUTHORITY so that displays may open on several threads at once; the
// name must be the one libXau builds from $HOME itself, or connections would look for their cookie elsewhere.
TEST(XAuthorityFileTest, TheNameIsTheOneLibXauBuildsAndOpeningsStopTakingTheLock) {
  for (const char* home : {"/home/someone", "/", "/home/someone/", "/tmp/a b"}) {
    testing::ScopedEnvironment environment;
    environment.set("HOME", home);
    environment.unset("XAUTHORITY");
    EXPECT_TRUE(lockXDisplayOpening().owns_lock()) << home;
    const std::string libXauName = XauFileName();
    nameXAuthorityFile();
    const char* named = std::getenv("XAUTHORITY");
    ASSERT_NE(named, nullptr) << home;
    EXPECT_EQ(named, libXauName) << home;
    EXPECT_EQ(XauFileName(), libXauName) << home;
    EXPECT_FALSE(lockXDisplayOpening().owns_lock()) << home;
  }
  testing::ScopedEnvironment environment;
  environment.set("HOME", "/home/someone");
  environment.set("XAUTHORITY", "/run/user/1000/xauth_abc");
  nameXAuthorityFile();
  EXPECT_STREQ(std::getenv("XAUTHORITY"), "/run/user/1000/xauth_abc") << "a name the session gave is kept";
}

}  // namespace
}  // namespace roridud
