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
      // The snapshot helper is a program of its own: its words choose no road of this one, and the tray takes no
      // arguments.
      {"snapshot helper's words", {"roridud", "snapshot", "Zm9v", "1"}, {}, ProcessRole::unknownArguments, false},
      {"fixture helper's words", {"roridud", "clipboard-provider-fixture"}, visualQA, ProcessRole::unknownArguments,
       false},
      {"other first argument", {"roridud", "snapshots"}, {}, ProcessRole::unknownArguments, false},
      {"help", {"roridud", "--help"}, visualQA, ProcessRole::help, false},
      {"help, short", {"roridud", "-h"}, {}, ProcessRole::help, false},
      {"help with more", {"roridud", "--help", "me"}, {}, ProcessRole::unknownArguments, false},
      {"unknown option", {"roridud", "--verbose"}, {}, ProcessRole::unknownArguments, false},
      {"visual QA", {"roridud"}, visualQA, ProcessRole::agentIslandVisualQA, true},
      {"visual QA, empty value", {"roridud"}, {{"RORIDUD_AGENT_ISLAND_QA", ""}}, ProcessRole::agentIslandVisualQA,
       true},
      {"configuration check", {"roridud", "--check-config", "f"}, visualQA, ProcessRole::configurationCheck, false},
      {"MCP review digests", {"roridud", "--mcp-digest", "--server-identity", "s"}, visualQA, ProcessRole::mcpDigest,
       false},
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
