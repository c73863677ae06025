#include "shell/ProcessRole.hpp"

#include <gtest/gtest.h>

namespace roridud {
namespace {

TEST(ProcessRoleTest, RolesInTheirFixedOrder) {
  const ProcessEnvironment visualQA{{"RORIDUD_AGENT_ISLAND_QA_MANIFEST", "/tmp/m.json"}};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    ProcessEnvironment environment;
    ProcessRole role;
    bool environmentRead;
  };
  const Case cases[] = {
      {"program path only", {"roridud"}, {}, ProcessRole::application, true},
      {"snapshot helper", {"roridud", "snapshot", "Zm9v", "1"}, {}, ProcessRole::snapshotHelper, false},
      {"helper wins over visual QA", {"roridud", "snapshot"}, visualQA, ProcessRole::snapshotHelper, false},
      {"fixture helper", {"roridud", "clipboard-provider-fixture"}, visualQA, ProcessRole::snapshotHelper, false},
      {"other first argument", {"roridud", "snapshots"}, {}, ProcessRole::application, true},
      {"visual QA", {"roridud"}, visualQA, ProcessRole::agentIslandVisualQA, true},
      {"visual QA, empty value", {"roridud"}, {{"RORIDUD_AGENT_ISLAND_QA", ""}}, ProcessRole::agentIslandVisualQA,
       true},
      {"configuration check", {"roridud", "--check-config", "f"}, visualQA, ProcessRole::configurationCheck, false},
      {"other QA family", {"roridud"}, {{"RORIDUD_SYNTHETIC_QA", "1"}}, ProcessRole::application, true},
  };
  for (const Case& c : cases) {
    bool read = false;
    const ProcessRole role = chooseProcessRole(c.arguments, [&] {
      read = true;
      return c.environment;
    });
    EXPECT_EQ(role, c.role) << c.name;
    EXPECT_EQ(read, c.environmentRead) << c.name;
  }
}

}  // namespace
}  // namespace roridud
