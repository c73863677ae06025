#include "base/LateBoundLibrary.hpp"

#include <cstddef>

#include <gtest/gtest.h>

namespace roridud {
namespace {

using Length = std::size_t (*)(const char*);

// A library that cannot be found, or a function it lacks, leaves a null slot instead of failing the process; a
// function it has is called through the slot.
TEST(LateBoundLibraryTest, BindsWhatTheLibraryHasAndNothingElse) {
  struct Case {
    const char* soname;
    const char* function;
    bool bound;
  };
  for (const Case& c : {Case{"libroridud-absent.so.0", "strlen", false}, Case{"libc.so.6", "roridud_absent", false},
                        Case{"libc.so.6", "strlen", true}}) {
    SCOPED_TRACE(std::string(c.soname) + " " + c.function);
    const LateBoundLibrary library(c.soname);
    Length length = reinterpret_cast<Length>(&c);
    EXPECT_EQ(library.bind(length, c.function), c.bound);
    EXPECT_EQ(length != nullptr, c.bound);
    if (length != nullptr) {
      EXPECT_EQ(length("late"), 4u);
    }
  }
}

}  // namespace
}  // namespace roridud
