#include <gtest/gtest.h>

#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {
namespace {

// The response-mode file and the agent loop's wire (and host controls) spell the modes differently; one table
// converts between them.
TEST(ResponseMode, FileAndWireSpellingsMapBothWays) {
  const struct {
    ResponseMode mode;
    std::string_view file;
    std::string_view wire;
  } spellings[] = {{ResponseMode::automatic, "auto", "auto"},
                   {ResponseMode::silent, "silent", "silent"},
                   {ResponseMode::fullySilent, "fullySilent", "fully_silent"}};
  for (const auto& s : spellings) {
    EXPECT_EQ(rawValue(agentLoopResponseMode(*fromRawValue<ResponseMode>(s.file))), s.wire);
    EXPECT_EQ(rawValue(responseMode(*fromRawValue<AgentLoopResponseMode>(s.wire))), s.file);
    EXPECT_EQ(rawValue(s.mode), s.file);
  }
  EXPECT_FALSE(fromRawValue<ResponseMode>("fully_silent"));
  EXPECT_FALSE(fromRawValue<AgentLoopResponseMode>("fullySilent"));
}

}  // namespace
}  // namespace roridud
