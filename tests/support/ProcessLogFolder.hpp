#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"
#include "foundation/Log.hpp"

namespace roridud::testing {

// The process log takes its folder from HOME once per process, at its first line: after a test that set HOME to
// a folder of its own, every later test's lines would go there, making that folder again once the test had
// removed it. Registered once per program (not in a re-executed child, which is killed before it could remove
// it), the log's folder is one that lives until the last test has run:
//   [[maybe_unused]] ::testing::Environment* const log = ::testing::AddGlobalTestEnvironment(new ProcessLogFolder);
class ProcessLogFolder final : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_.emplace();
    ScopedEnvironment environment;
    environment.set("HOME", folder_->path().string());
    environment.unset("XDG_STATE_HOME");
    (void)Log::directoryURL();
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::optional<TemporaryDirectory> folder_;
};

}  // namespace roridud::testing
