// The synthetic turn's host controls: the one allowed control is proven through the effect authority with a
// stable receipt, and anything else is refused before any effect begins.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "qa/SyntheticQAHostControlAdapter.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

// A well-formed UUID. The authority gets it in every case, including the one where the adapter is
// built with a malformed turn.
constexpr const char* kTurn = "0f8e2d3c-1b4a-4c5d-9e6f-7a8b9c0d1e2f";

TEST(SyntheticQAHostControlAdapterTest, TheSilentModeIsProvenAsAChangeFromAutoAndNothingElseIsAllowed) {
  const HostControlProposal silent("response_mode.set", std::string_view("silent"));
  {
    // The authority is built from the same proposal, generation and turn that the adapter uses, so
    // the receipt can be checked against it afterwards.
    auto authority = std::make_shared<HostControlEffectAuthority>(silent, 1, kTurn);
    auto outcome = testing::runTask(SyntheticQAHostControlAdapter(kTurn, 1).apply(silent, 1, authority, {}));
    ASSERT_FALSE(outcome.hasError());
    const HostControlReceipt receipt = std::move(outcome).value();
    EXPECT_TRUE(receipt.applied);
    EXPECT_EQ(receipt.resolvedValue, "silent");
    EXPECT_EQ(receipt.baseStateGeneration, 1u);
    EXPECT_EQ(receipt.resultStateGeneration, 2u);
    // The prefix "synthetic-control-" takes 18 characters, which leaves 32 for the part that
    // varies.
    EXPECT_EQ(receipt.receiptID.size(), 50u);
    EXPECT_TRUE(receipt.receiptID.starts_with("synthetic-control-"));
    EXPECT_EQ(receipt.receiptID, SyntheticQAHostControlAdapter::receiptID("response_mode.set", "silent", kTurn, 1));
    // The generation feeds the identifier, so the same control in the same turn gets a different
    // receipt at generation 2.
    EXPECT_NE(receipt.receiptID, SyntheticQAHostControlAdapter::receiptID("response_mode.set", "silent", kTurn, 2));
    EXPECT_TRUE(authority->recordedAsApplied(receipt)) << "the receipt is the one committed";
  }
  // Each row departs from the accepted call in one respect. In the generation row the call and its
  // authority agree on 2, and only the adapter, built for 1, differs.
  const struct {
    const char* name;
    HostControlProposal proposal;
    std::uint64_t generation;
    std::string turn;
  } refused[] = {
      {"another value", HostControlProposal("response_mode.set", std::string_view("full")), 1, kTurn},
      {"another kind", HostControlProposal("speech.stop", std::nullopt), 1, kTurn},
      {"another generation", silent, 2, kTurn},
      {"a turn that is no UUID", silent, 1, "turn-1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh authority for each row keeps the state check below from seeing anything an earlier
    // row did.
    auto authority = std::make_shared<HostControlEffectAuthority>(c.proposal, c.generation, kTurn);
    const auto outcome =
        testing::runTask(SyntheticQAHostControlAdapter(c.turn, 1).apply(c.proposal, c.generation, authority, {}));
    const auto error = testing::failureOf<AgentLoopProtocolError>(outcome);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), "synthetic_host_control_not_allowed");
    EXPECT_EQ(authority->stateKind(), HostControlEffectAuthority::StateKind::open) << "no effect began";
  }
}

}  // namespace
}  // namespace roridud
