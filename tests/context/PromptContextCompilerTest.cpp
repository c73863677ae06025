#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "context/PromptContextCompiler.hpp"
#include "support/OracleOutput.hpp"

namespace roridud {
namespace {

namespace compiler = PromptContextCompiler;

ContextHit outbound(std::string text, std::string dataClass = "fact") {
  return ContextHit{"personal-context", "ctx-0123456789abcdef01234567", std::move(dataClass), std::move(text), 0.5,
                    ContextCitation{"personal-context", "ctx-0123456789abcdef01234567", "ctx-0123456789abcdef01234567",
                                    "Personal context 01234567"},
                    "owner-opted-in outbound context", Date{800'000'000}, std::nullopt,
                    UntrustedContextPolicy::canonical()};
}

ContextBundle bundleOf(std::vector<ContextHit> hits) {
  ContextBundle bundle;
  bundle.hits = std::move(hits);
  return bundle;
}

TEST(PromptContextCompilerTest, TheBlockAgreesWithTheOracleByteForByte) {
  EXPECT_EQ(compiler::blockOpening.size(), 337U);
  EXPECT_EQ(compiler::blockClosing.size(), 114U);
  const json::Value fixtures = json::parse(testing::oracleOutput(RORIDUD_CONTEXT_ORACLE, ""));
  for (const json::Value& fixture : fixtures.at("blocks")) {
    SCOPED_TRACE(fixture.at("name").get<std::string>());
    ContextBundle bundle;
    for (const json::Value& h : fixture.at("hits")) {
      ContextHit hit = outbound(h.at("text"), h.at("dataClass"));
      hit.recordID = hit.citation.recordID = hit.citation.locator = h.at("recordID").get<std::string>();
      hit.citation.label = h.at("label").get<std::string>();
      hit.provenance = h.at("provenance").get<std::string>();
      bundle.hits.push_back(std::move(hit));
    }
    const std::string compiled = compiler::compile(fixture.at("prompt").get<std::string>(), bundle);
    EXPECT_EQ(compiled, fixture.at("compiled").get<std::string>());
    EXPECT_TRUE(compiled.ends_with("rules."));
  }
}

TEST(PromptContextCompilerTest, AnUnusableBundleLeavesThePromptAlone) {
  ContextBundle approving = bundleOf({outbound("note")});
  approving.policy.mayApprove = true;
  ContextBundle placed = bundleOf({outbound("note")});
  placed.policy.placement = "system";
  ContextHit itemApproving = outbound("note");
  itemApproving.policy.mayCauseSideEffects = true;
  const std::vector<std::optional<ContextBundle>> bundles{
      std::nullopt, approving, placed, bundleOf({}), bundleOf({outbound(" \n "), outbound("\t")}),
      bundleOf({itemApproving})};
  for (const auto& bundle : bundles) EXPECT_EQ(compiler::compile("Fix it.", bundle), "Fix it.");
}

TEST(PromptContextCompilerTest, ScreenTextKeepsHeadAndTailWithinItsBytes) {
  std::string screen;
  while (screen.size() < 10000) screen += "a line of text on the screen\n";
  const std::string cut = compiler::boundedScreenUTF8(screen, 4096);
  EXPECT_LE(cut.size(), 4096U);
  const std::size_t marker = cut.find(compiler::middleMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_GE(marker, 678U);
  EXPECT_TRUE(cut.substr(0, marker).ends_with("screen"));
  EXPECT_TRUE(cut.substr(marker + compiler::middleMarker.size()).starts_with("a line"));

  std::string han;
  for (int i = 0; i < 5000; ++i) han += "\u6c49";
  const std::string hanCut = compiler::boundedScreenUTF8(han, 4096);
  EXPECT_LE(hanCut.size(), 4096U);
  EXPECT_TRUE(text::isValidUtf8(hanCut));
  EXPECT_EQ(compiler::boundedScreenUTF8("   short  ", 4096), "short");
}

}  // namespace
}  // namespace roridud
