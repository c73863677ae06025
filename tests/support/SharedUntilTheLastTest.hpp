#pragma once

#include <gtest/gtest.h>

namespace roridud::testing {

// One T for every test of the program (a private desktop, say), made at its first use and ended after the last
// test, before the leak check, rather than at exit. Register it once per program:
//   [[maybe_unused]] ::testing::Environment* const shared =
//       ::testing::AddGlobalTestEnvironment(new SharedUntilTheLastTest<Desktop>);
template <class T>
class SharedUntilTheLastTest final : public ::testing::Environment {
 public:
  static T& get() {
    if (slot() == nullptr) slot() = new T();
    return *slot();
  }
  void TearDown() override {
    delete slot();
    slot() = nullptr;
  }

 private:
  static T*& slot() {
    static T* shared = nullptr;
    return shared;
  }
};

}  // namespace roridud::testing
