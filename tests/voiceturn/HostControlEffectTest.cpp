/*
 * Checks that a host control is reported as applied only when its authority has recorded a
 * matching receipt, and as uncertain once its effect has begun without one. An authority is made
 * from a proposal, a generation and a turn; an executor then binds the expected change if there is
 * one, begins the effect and commits a receipt, in that order. Settling it gives the applied
 * receipt, a before-effect result or an uncertain one, depending on how far that got. The tests
 * climb from the authority alone, through the closure adapter, to the orchestrator applying a
 * control within its time budget. A manual executor and virtual time make each race between
 * commit, deadline and cancellation repeatable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VoiceTurnRunTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Json.hpp"
#include "voiceturn/ClosureHostControlAdapter.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using voice_turn_test::kStandaloneTurn;
using voice_turn_test::RunFixture;
using voice_turn_test::RefusingTransport;
using Resolution = HostControlEffectResolution;
using State = HostControlEffectAuthority::StateKind;

// silentReceipt(), boundAuthority() and the authorities below share this proposal; a receipt
// naming another one is refused.
const HostControlProposal kSilent("response_mode.set", "silent");
const HostControlProposal kStop("speech.stop", std::nullopt);

// Gives "" when the body throws nothing, so "" in a table means accepted. An exception of another
// type passes through and fails the test.
template <class F>
std::string codeOf(F&& body) {
  try {
    body();
  } catch (const AgentLoopProtocolError& error) {
    return error.code();
  }
  return "";
}

// A receipt the authority accepts once it is bound to "auto" -> "silent" at state generation 7.
HostControlReceipt silentReceipt(std::uint64_t result = 8) {
  // Two unrelated generations sit side by side: 3 is the one the authority was made for, 7 is the
  // state before the change and result the state after it.
  return HostControlReceipt{kSilent, 3, true, "control-0123", "silent", 7, result};
}

std::shared_ptr<HostControlEffectAuthority> boundAuthority() {
  auto authority = std::make_shared<HostControlEffectAuthority>(kSilent, 3, kStandaloneTurn);
  // The order is new value, old value, base state generation. Swapping the first two would bind a
  // change to "auto", and silentReceipt() would no longer match.
  authority->bindResolvedEffect("silent", "auto", 7);
  return authority;
}

TEST(HostControlEffectAuthority, IsMadeOnlyForAUUIDTurnAndA32BitGeneration) {
  const std::string upper = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  // The generation has to lie in 1 to 4,294,967,295, which is 2^32 - 1: zero and 2^32 are refused,
  // and the upper bound itself is accepted further down.
  EXPECT_EQ(codeOf([&] { HostControlEffectAuthority(kSilent, 0, kStandaloneTurn); }),
            "host_control_effect_authority_invalid");
  EXPECT_EQ(codeOf([&] { HostControlEffectAuthority(kSilent, 4'294'967'296ULL, kStandaloneTurn); }),
            "host_control_effect_authority_invalid");
  EXPECT_EQ(codeOf([&] { HostControlEffectAuthority(kSilent, 3, "turn-1"); }), "host_control_effect_authority_invalid");
  EXPECT_EQ(codeOf([&] { HostControlEffectAuthority(kSilent, 4'294'967'295ULL, kStandaloneTurn); }), "");

  // The operation identifier, pinned by the independent oracle; letter case of the turn does not count.
  const json::Value oracle = json::parse(testing::oracleOutput(RORIDUD_AGENT_LOOP_ORACLE, "host-control"));
  for (const json::Value& o : oracle.at("operations")) {
    // The view points at the string inside the parsed oracle, which outlives the loop. get_ref
    // matters here: get<std::string>() would return a temporary and leave the view dangling. A
    // null means a control without a value, which is not the same as an empty one.
    const std::optional<std::string_view> value =
        o.at("value").is_null() ? std::nullopt : std::optional<std::string_view>(o.at("value").get_ref<const std::string&>());
    const HostControlEffectAuthority authority(HostControlProposal(o.at("kind").get<std::string>(), value),
                                               o.at("generation").get<std::uint64_t>(), o.at("turn").get<std::string>());
    EXPECT_EQ(authority.operationID(), o.at("operation_id").get<std::string>());
  }
  EXPECT_EQ(HostControlEffectAuthority(kSilent, 3, upper).operationID(),
            HostControlEffectAuthority(kSilent, 3, kStandaloneTurn).operationID());
  // The generation is part of the identifier, so the same control asked for again in the next
  // generation counts as another operation.
  EXPECT_NE(HostControlEffectAuthority(kSilent, 4, kStandaloneTurn).operationID(),
            HostControlEffectAuthority(kSilent, 3, kStandaloneTurn).operationID());
}

TEST(HostControlEffectAuthority, BindsOnceWhileOpen) {
  HostControlEffectAuthority authority(kSilent, 3, kStandaloneTurn);
  // The limit is 128 bytes, and a refused bind must not use up the single bind: the third call
  // succeeds only because the two before it left the authority unbound.
  EXPECT_EQ(codeOf([&] { authority.bindResolvedEffect(std::string(129, 'v'), "auto", 7); }),
            "host_control_resolved_effect_invalid");
  EXPECT_EQ(codeOf([&] { authority.bindResolvedEffect("silent", "auto", 0); }), "host_control_resolved_effect_invalid");
  EXPECT_EQ(codeOf([&] { authority.bindResolvedEffect(std::string(128, 'v'), "auto", 7); }), "");
  EXPECT_EQ(codeOf([&] { authority.bindResolvedEffect("silent", "auto", 7); }), "host_control_resolved_effect_rebound");

  HostControlEffectAuthority begun(kSilent, 3, kStandaloneTurn);
  // Beginning the effect closes the setup. Binding, installing a handler and beginning again are
  // each refused from here on, so an executor has to do its binding and install its handler first.
  begun.beginEffect();
  EXPECT_EQ(codeOf([&] { begun.bindResolvedEffect("silent", "auto", 7); }), "host_control_resolved_effect_rebound");
  EXPECT_EQ(codeOf([&] { begun.installUncertaintyHandler([] {}); }), "host_control_uncertainty_handler_invalid");
  EXPECT_EQ(codeOf([&] { begun.beginEffect(); }), "host_control_effect_authority_revoked");
}

TEST(HostControlEffectAuthority, CommitsOnlyAReceiptThatProvesTheBoundChange) {
  struct Case {
    const char* name;
    std::function<void(HostControlReceipt&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"valid", [](HostControlReceipt&) {}, ""},
      {"256-byte id", [](HostControlReceipt& r) { r.receiptID = std::string(256, 'a'); }, ""},
      {"Han id", [](HostControlReceipt& r) { r.receiptID = "回执-1"; }, ""},
      {"257-byte id", [](HostControlReceipt& r) { r.receiptID = std::string(257, 'a'); }, "host_control_receipt_invalid"},
      {"empty id", [](HostControlReceipt& r) { r.receiptID.clear(); }, "host_control_receipt_invalid"},
      {"newline", [](HostControlReceipt& r) { r.receiptID = "control\n1"; }, "host_control_receipt_invalid"},
      {"format character", [](HostControlReceipt& r) { r.receiptID = "control\u200b1"; }, "host_control_receipt_invalid"},
      {"noncharacter", [](HostControlReceipt& r) { r.receiptID = "control\ufdd01"; }, "host_control_receipt_invalid"},
      // Assigned since Unicode 3.2: the euro sign is older, the emoji and U+0221 of 4.0 are not.
      {"Unicode 2.1 euro", [](HostControlReceipt& r) { r.receiptID = "control\u20ac"; }, ""},
      {"Unicode 4.0 letter", [](HostControlReceipt& r) { r.receiptID = "control\u0221"; }, "host_control_receipt_invalid"},
      {"emoji", [](HostControlReceipt& r) { r.receiptID = "control\U0001F600"; }, "host_control_receipt_invalid"},
      {"not applied", [](HostControlReceipt& r) { r.applied = false; }, "host_control_receipt_invalid"},
      {"other generation", [](HostControlReceipt& r) { r.generation = 4; }, "host_control_receipt_invalid"},
      {"other value", [](HostControlReceipt& r) { r.proposal = HostControlProposal("response_mode.set", "auto"); },
       "host_control_receipt_invalid"},
      {"unchanged result generation", [](HostControlReceipt& r) { r.resultStateGeneration = 7; },
       "host_control_receipt_invalid"},
      {"other resolved value", [](HostControlReceipt& r) { r.resolvedValue = "auto"; }, "host_control_receipt_invalid"},
      {"no base generation", [](HostControlReceipt& r) { r.baseStateGeneration.reset(); }, "host_control_receipt_invalid"},
  };
  for (const Case& c : cases) {
    // A fresh authority for each case, since an accepted commit is terminal and would make the
    // next case fail for the wrong reason.
    auto authority = boundAuthority();
    authority->beginEffect();
    HostControlReceipt receipt = silentReceipt();
    c.change(receipt);
    EXPECT_EQ(codeOf([&] { authority->commit(receipt); }), c.code) << c.name;
    // A refused commit leaves the effect begun.
    EXPECT_EQ(authority->stateKind(), *c.code ? State::effectStarted : State::terminal) << c.name;
  }

  // A mode already in force: the result generation stays.
  HostControlEffectAuthority same(kSilent, 3, kStandaloneTurn);
  // Old and new value are equal, so nothing changes and the result generation must stay at 7; 8
  // would claim a change that did not happen. The refused first commit leaves the effect begun,
  // which is why the second can still succeed on the same authority.
  same.bindResolvedEffect("silent", "silent", 7);
  same.beginEffect();
  EXPECT_EQ(codeOf([&] { same.commit(silentReceipt(8)); }), "host_control_receipt_invalid");
  HostControlReceipt unchanged = silentReceipt(7);
  EXPECT_EQ(codeOf([&] { same.commit(unchanged); }), "");

  HostControlEffectAuthority unbound(kSilent, 3, kStandaloneTurn);
  // Without a bind there is nothing to compare the claimed "silent" at 7 with, so the receipt is
  // refused although the effect has begun.
  unbound.beginEffect();
  EXPECT_EQ(codeOf([&] { unbound.commit(silentReceipt()); }), "host_control_receipt_invalid");
  // A control that changes no versioned state binds nothing, and its receipt claims no state.
  HostControlEffectAuthority stop(kStop, 3, kStandaloneTurn);
  stop.beginEffect();
  EXPECT_EQ(codeOf([&] {
              // The three empty fields are the resolved value and the base and result generations.
              // With nothing bound, leaving them out is what makes this receipt acceptable.
              stop.commit(HostControlReceipt{kStop, 3, true, "control-1", std::nullopt, std::nullopt, std::nullopt});
            }),
            "");
  auto notBegun = boundAuthority();
  // A bound change is not enough: commit needs beginEffect() first, and the code differs from the
  // one for a bad receipt.
  EXPECT_EQ(codeOf([&] { notBegun->commit(silentReceipt()); }), "host_control_effect_commit_rejected");
}

TEST(HostControlEffectAuthority, TheFirstSettlementWinsAndABegunEffectIsContainedOnce) {
  const Resolution deadline = Resolution::failedBeforeEffect("host_control_deadline_exceeded");

  // Open: the before-effect resolution, the handler dropped unrun, and nothing may begin afterwards.
  {
    int contained = 0;
    auto authority = boundAuthority();
    authority->installUncertaintyHandler([&] { ++contained; });
    // resolve() is handed both answers at once. The first argument is returned if the effect has
    // not begun; the reason and the code go into the uncertain receipt if it has. Here it has not,
    // so "x" shows up nowhere.
    EXPECT_EQ(authority->resolve(deadline, HostControlUncertaintyReason::deadlineExceeded, "x"), deadline);
    EXPECT_EQ(codeOf([&] { authority->beginEffect(); }), "host_control_effect_authority_revoked");
    EXPECT_EQ(contained, 0);
  }
  // Begun: uncertain with what was bound, the handler run once, a late commit rejected.
  {
    int contained = 0;
    auto authority = boundAuthority();
    authority->installUncertaintyHandler([&] { ++contained; });
    authority->beginEffect();
    const Resolution first = authority->resolve(deadline, HostControlUncertaintyReason::deadlineExceeded,
                                                "host_control_deadline_exceeded");
    const auto* uncertain = std::get_if<Resolution::Uncertain>(&first.value);
    ASSERT_NE(uncertain, nullptr);
    // The reason and the code come from the resolve() call, while "silent" and 7 come from the
    // bind, so the uncertain receipt tells which change may have happened.
    EXPECT_EQ(uncertain->receipt,
              (HostControlUncertainReceipt{kSilent, 3, authority->operationID(),
                                           HostControlUncertaintyReason::deadlineExceeded,
                                           "host_control_deadline_exceeded", "silent", 7}));
    EXPECT_EQ(contained, 1);
    EXPECT_EQ(codeOf([&] { authority->commit(silentReceipt()); }), "host_control_effect_commit_rejected");
    // A cancellation that arrives after the deadline gets the stored deadline result back. Neither
    // the new reason nor "y" replaces it, and the handler does not run again.
    EXPECT_EQ(authority->resolve(Resolution::cancelledBeforeEffect(), HostControlUncertaintyReason::cancelled, "y"), first);
    EXPECT_EQ(contained, 1);
  }
  // Committed: every later settlement reads the receipt.
  {
    int contained = 0;
    auto authority = boundAuthority();
    authority->installUncertaintyHandler([&] { ++contained; });
    authority->beginEffect();
    authority->commit(silentReceipt());
    // The commit came first, so the deadline changes nothing: the caller gets the receipt, and
    // there is nothing to contain.
    EXPECT_EQ(authority->resolve(deadline, HostControlUncertaintyReason::cancelled, "z"), Resolution::applied(silentReceipt()));
    EXPECT_EQ(contained, 0);
  }
  // Reasons are read by their snake case spelling only; the enumerator's own spelling is not
  // accepted.
  EXPECT_EQ(hostControlUncertaintyReason("apply_failed"), HostControlUncertaintyReason::applyFailed);
  EXPECT_EQ(hostControlUncertaintyReason("applyFailed"), std::nullopt);
}

// ---- The closure adapter ----

Task<HostControlReceipt> returning(HostControlReceipt receipt) { co_return receipt; }
// The co_return makes this a coroutine, so the error is stored in the task instead of being thrown
// out of the call to failing(). The adapter therefore meets it while awaiting, as it would with a
// real executor that fails.
template <class E>
Task<HostControlReceipt> failing(E error) {
  const bool fail = true;
  if (fail) throw error;
  co_return silentReceipt();
}

// How one adapter call ended. An error that is neither a protocol error nor a cancellation leaves
// receipt, code and cancelled unset, and calls tells whether the closure was reached at all.
struct AdapterRun {
  std::optional<HostControlReceipt> receipt;
  std::string code;
  bool cancelled = false;
  int calls = 0;
};

// Runs one apply() to its end on a private executor. The authority comes already bound, so a body
// only has to begin and commit.
AdapterRun runAdapter(std::function<Task<HostControlReceipt>(HostControlEffectAuthority&)> body,
                      std::uint64_t generation = 3, bool cancelledBefore = false) {
  AdapterRun run;
  ManualExecutor executor;
  auto authority = boundAuthority();
  // The closure's own pointer goes away when it returns, perhaps before the task has run. The
  // local authority above keeps the object alive for the body's reference.
  ClosureHostControlAdapter adapter([&](HostControlProposal, std::uint64_t, std::shared_ptr<HostControlEffectAuthority> a,
                                        CancellationToken) {
    ++run.calls;
    return body(*a);
  });
  CancellationSource cancellation;
  if (cancelledBefore) cancellation.cancel();
  spawn<HostControlReceipt>(executor, adapter.apply(kSilent, generation, authority, cancellation.token()),
                            [&](Outcome<HostControlReceipt> outcome) {
                              if (!outcome.hasError()) {
                                run.receipt = std::move(outcome).value();
                                return;
                              }
                              // Noted before the rethrow, because a cancellation is not a protocol
                              // error and would otherwise vanish in the catch-all below.
                              run.cancelled = isAsyncCancellation(outcome.error());
                              try {
                                std::rethrow_exception(outcome.error());
                              } catch (const AgentLoopProtocolError& error) {
                                run.code = error.code();
                              } catch (...) {
                              }
                            });
  executor.runUntilIdle();
  return run;
}

TEST(ClosureHostControlAdapter, HandsBackOnlyAReceiptTheAuthorityRecordedAsApplied) {
  // Commits a correct receipt and then hands back an altered copy. The authority is satisfied, so
  // a refusal can come only from the adapter comparing what was returned with what was recorded.
  const auto commitThenReturn = [](std::function<void(HostControlReceipt&)> change) {
    return [change](HostControlEffectAuthority& authority) {
      authority.beginEffect();
      authority.commit(silentReceipt());
      HostControlReceipt returned = silentReceipt();
      change(returned);
      return returning(returned);
    };
  };
  EXPECT_EQ(runAdapter(commitThenReturn([](HostControlReceipt&) {})).receipt, silentReceipt());
  struct Case {
    const char* name;
    std::function<void(HostControlReceipt&)> change;
  };
  const std::vector<Case> cases = {
      {"not applied", [](HostControlReceipt& r) { r.applied = false; }},
      {"value where none was asked", [](HostControlReceipt& r) { r.proposal = HostControlProposal("response_mode.set", "x"); }},
      {"257-byte id", [](HostControlReceipt& r) { r.receiptID = std::string(257, 'a'); }},
      {"line break", [](HostControlReceipt& r) { r.receiptID = "a\nb"; }},
      {"other result generation", [](HostControlReceipt& r) { r.resultStateGeneration = 9; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runAdapter(commitThenReturn(c.change)).code, "host_control_receipt_invalid") << c.name;
  }
  // A correct receipt that was never committed (the effect still begun).
  EXPECT_EQ(runAdapter([](HostControlEffectAuthority& authority) {
              authority.beginEffect();
              return returning(silentReceipt());
            }).code,
            "host_control_receipt_invalid");
}

TEST(ClosureHostControlAdapter, RefusesBadGenerationsAndMapsFailures) {
  // The body never begins an effect. It serves only to show, through calls, that these requests
  // are turned away before the closure is asked.
  const auto never = [](HostControlEffectAuthority&) { return returning(silentReceipt()); };
  // The same bounds as for the authority, checked again by the adapter with its own code, because
  // the generation reaches it as a separate argument.
  for (std::uint64_t generation : {std::uint64_t{0}, std::uint64_t{4'294'967'296ULL}}) {
    const AdapterRun run = runAdapter(never, generation);
    EXPECT_EQ(run.code, "host_control_generation_invalid");
    EXPECT_EQ(run.calls, 0);
  }
  const AdapterRun cancelled = runAdapter(never, 3, true);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.calls, 0);
  // A protocol error keeps its code, any other exception becomes host_control_apply_failed, and a
  // cancellation stays a cancellation instead of turning into a failure.
  EXPECT_EQ(runAdapter([](HostControlEffectAuthority&) {
              return failing(AgentLoopProtocolError("host_control_effect_authority_revoked"));
            }).code,
            "host_control_effect_authority_revoked");
  EXPECT_EQ(runAdapter([](HostControlEffectAuthority&) { return failing(std::runtime_error("disk")); }).code,
            "host_control_apply_failed");
  EXPECT_TRUE(runAdapter([](HostControlEffectAuthority&) {
                return failing(Error<AsyncError>(AsyncError::cancelled));
              }).cancelled);
}

// ---- Application within the remaining budget ----

// An executor whose body the test writes; it can hold until released.
class ScriptedHostControlExecutor final : public HostControlApplying {
 public:
  using Body = std::function<HostControlReceipt(HostControlEffectAuthority&)>;
  // Runs on every call and supplies the receipt, so it must be set whenever the executor is
  // expected to be asked; calling an empty function would throw.
  Body beforeHold;
  // Needed only with hold set, and run only if the gate is released with success.
  Body afterHold;
  bool hold = false;
  // While held, a cancelled token ends the call with the cancellation error, as a real executor's await would.
  bool honoursToken = false;
  int calls = 0;
  // Made anew by each held call, so it is empty until the executor reaches its hold. A test
  // releases the call by settling it.
  std::optional<Promise<void>> gate;
  // Stays "(none)" if afterHold was not reached, and becomes "" if it ran without a protocol
  // error, so the two cases can be told apart.
  std::string lateCommitCode = "(none)";

  Task<HostControlReceipt> apply(HostControlProposal, std::uint64_t, std::shared_ptr<HostControlEffectAuthority> authority,
                                 CancellationToken token) override {
    ++calls;
    HostControlReceipt receipt = beforeHold(*authority);
    if (hold) {
      gate.emplace();
      // Declared outside the if so that it lives across the await; inside, it would be destroyed
      // before the wait began and the cancellation would not reach the gate.
      CancellationRegistration onCancel;
      if (honoursToken) {
        // trySettle, since the test also settles the gate later on: whichever comes first decides,
        // and the other call has no effect.
        onCancel = token.onCancel([this] {
          (void)gate->trySettle(Outcome<void>::failure(std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled))));
        });
      }
      co_await gate->future();
      // A late protocol error is recorded here instead of thrown, so the executor still returns
      // its earlier receipt and the test can check that this late answer is ignored.
      lateCommitCode = codeOf([&] { receipt = afterHold(*authority); });
    }
    co_return receipt;
  }
};

// The orchestrator makes the authority here, so the bodies bind for themselves. The label depends
// on how far the authority got, not on what the executor returned or threw.
TEST(VoiceTurnHostControlApplication, EveryEndFollowsTheAuthority) {
  const auto commits = [](HostControlEffectAuthority& a) {
    a.bindResolvedEffect("silent", "auto", 7);
    a.beginEffect();
    a.commit(silentReceipt());
    return silentReceipt();
  };
  const auto beginsThenThrows = [](HostControlEffectAuthority& a) -> HostControlReceipt {
    a.bindResolvedEffect("silent", "auto", 7);
    a.beginEffect();
    throw AgentLoopProtocolError("host_control_physical_mute_unproven");
  };
  const auto throwsBefore = [](HostControlEffectAuthority&) -> HostControlReceipt {
    throw AgentLoopProtocolError("host_control_value_invalid");
  };
  const auto throwsPlain = [](HostControlEffectAuthority& a) -> HostControlReceipt {
    a.beginEffect();
    throw std::runtime_error("x");
  };
  // The receipt is well formed but was not committed, so returning it proves nothing: the control
  // has failed if no effect began, and is uncertain in the next body, where one did.
  const auto uncommitted = [](HostControlEffectAuthority&) { return silentReceipt(); };
  const auto beginsUncommitted = [](HostControlEffectAuthority& a) {
    a.beginEffect();
    return silentReceipt();
  };
  struct Case {
    const char* name;
    ScriptedHostControlExecutor::Body body;
    std::string label;
    std::optional<HostControlUncertaintyReason> reason;
    std::string underlying;
  };
  const std::vector<Case> cases = {
      {"commits", commits, "control_applied", {}, ""},
      {"throws before the effect", throwsBefore, "failed code=host_control_value_invalid", {}, ""},
      {"throws after the effect", beginsThenThrows, "control_uncertain", HostControlUncertaintyReason::applyFailed,
       "host_control_physical_mute_unproven"},
      {"throws without a code", throwsPlain, "control_uncertain", HostControlUncertaintyReason::applyFailed,
       "host_control_apply_failed"},
      {"returns an uncommitted receipt", uncommitted, "failed code=host_control_receipt_uncommitted", {}, ""},
      {"begins and returns an uncommitted receipt", beginsUncommitted, "control_uncertain",
       HostControlUncertaintyReason::applyFailed, "host_control_receipt_uncommitted"},
  };
  for (const Case& c : cases) {
    RunFixture fixture(std::make_shared<RefusingTransport>());
    auto executor = std::make_shared<ScriptedHostControlExecutor>();
    int contained = 0;
    executor->beforeHold = [&, body = c.body](HostControlEffectAuthority& a) {
      // Installed before the body runs, because the authority refuses a handler once the effect
      // has begun.
      a.installUncertaintyHandler([&] { ++contained; });
      return body(a);
    };
    fixture.orchestrator.hostControlExecutor = executor;
    // The commits case passes only because this text leads to the kSilent proposal at generation
    // 3, the two values silentReceipt() carries.
    const auto in = fixture.input("静音");
    const auto outcome = fixture.runToEnd(in);
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(outcome), c.label) << c.name;
    // The handler has to run exactly once for an uncertain end and not at all for an applied or
    // failed one.
    EXPECT_EQ(contained, c.reason ? 1 : 0) << c.name;
    if (const auto* uncertain = std::get_if<VoiceTurnTerminalOutcome::ControlUncertain>(&outcome.value)) {
      EXPECT_EQ((*uncertain)->reason, c.reason) << c.name;
      EXPECT_EQ((*uncertain)->underlyingCode, c.underlying) << c.name;
    }
  }
}

TEST(VoiceTurnHostControlApplication, TheDeadlineAndCancellationDecideBeforeTheEffectOrMakeItUncertain) {
  // With less than 100 ms left the executor is never asked.
  {
    RunFixture fixture(std::make_shared<RefusingTransport>());
    auto executor = std::make_shared<ScriptedHostControlExecutor>();
    fixture.orchestrator.hostControlExecutor = executor;
    // Taken before the clock moves, because the input carries the start of its budget. Of 30,000
    // ms, 29,950 are then used and 50 are left.
    const auto in = fixture.input("stop speaking");
    fixture.clock.advance(29'950ms);
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(fixture.runToEnd(in)), "failed code=host_control_deadline_exceeded");
    EXPECT_EQ(executor->calls, 0);
  }
  // A turn identifier that is not a UUID: refused before the executor.
  {
    RunFixture fixture(std::make_shared<RefusingTransport>());
    auto executor = std::make_shared<ScriptedHostControlExecutor>();
    fixture.orchestrator.hostControlExecutor = executor;
    std::shared_ptr<VoiceTurnTerminalOutcome> outcome;
    auto in = fixture.input("stop speaking");
    in.turnID = "turn-1";
    // Calls the application step directly with the control already chosen, so the altered turn
    // identifier first matters when the authority is made.
    spawn<VoiceTurnTerminalOutcome>(fixture.executor,
                                    fixture.orchestrator.applyHostControlWithinRemainingBudget(
                                        kStop, in, in.budgetStartedAtNanoseconds, fixture.turn.token()),
                                    [&](Outcome<VoiceTurnTerminalOutcome> o) {
                                      outcome = std::make_shared<VoiceTurnTerminalOutcome>(std::move(o).value());
                                    });
    fixture.executor.runUntilIdle();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(*outcome), "failed code=host_control_effect_authority_invalid");
    EXPECT_EQ(executor->calls, 0);
  }
  struct Case {
    const char* name;
    bool begins;
    bool commitsBeforeHold;
    bool cancel;  // else the deadline
    std::string label;
    // What the released executor runs into. If the effect had begun, its commit is rejected; if
    // not, beginEffect() is already revoked and the commit is not reached. An executor that gives
    // up with its token does not get that far and leaves "(none)".
    std::string lateCommitCode;
    // The executor ends its call with the cancellation error as soon as its token is cancelled.
    bool honoursToken = false;
  };
  const std::vector<Case> cases = {
      {"deadline after the effect began", true, false, false, "control_uncertain", "host_control_effect_commit_rejected"},
      {"deadline before the effect", false, false, false, "failed code=host_control_deadline_exceeded",
       "host_control_effect_authority_revoked"},
      {"cancelled before the effect", false, false, true, "cancelled", "host_control_effect_authority_revoked"},
      {"cancelled after the effect began", true, false, true, "control_uncertain", "host_control_effect_commit_rejected"},
      {"cancelled after the commit", true, true, true, "control_applied", "(none)"},
      {"deadline before the effect, the executor giving up", false, false, false,
       "failed code=host_control_deadline_exceeded", "(none)", true},
      {"deadline after the effect began, the executor giving up", true, false, false, "control_uncertain", "(none)",
       true},
      {"cancelled before the effect, the executor giving up", false, false, true, "cancelled", "(none)", true},
  };
  for (const Case& c : cases) {
    RunFixture fixture(std::make_shared<RefusingTransport>());
    auto executor = std::make_shared<ScriptedHostControlExecutor>();
    executor->hold = true;
    executor->honoursToken = c.honoursToken;
    // Binds in every case and then stops at the point the case asks for: bound only, begun, or
    // committed. The hold follows at once, so the deadline or the cancellation finds the authority
    // in that state.
    executor->beforeHold = [&c](HostControlEffectAuthority& a) {
      a.bindResolvedEffect("silent", "auto", 7);
      if (c.begins) a.beginEffect();
      if (c.commitsBeforeHold) a.commit(silentReceipt());
      return silentReceipt();
    };
    executor->afterHold = [&c](HostControlEffectAuthority& a) {
      if (!c.begins) a.beginEffect();
      a.commit(silentReceipt());
      return silentReceipt();
    };
    fixture.orchestrator.hostControlExecutor = executor;
    fixture.start(fixture.input("静音"));
    // The executor is held, so no outcome may exist yet; otherwise the deadline or the
    // cancellation below would come too late to decide anything.
    ASSERT_FALSE(fixture.outcome) << c.name;
    if (c.cancel) {
      fixture.turn.cancel();
      fixture.executor.runUntilIdle();
    } else {
      // The whole budget at once: the deadline has to settle the turn although the executor has
      // not returned.
      fixture.advance(30'000ms);
    }
    ASSERT_TRUE(fixture.outcome) << c.name;
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(*fixture.outcome), c.label) << c.name;
    if (c.label == "control_uncertain") {
      const auto& uncertain = std::get<VoiceTurnTerminalOutcome::ControlUncertain>(fixture.outcome->value);
      // The reason and the code name the event that settled the turn, even when the executor gave
      // up with a cancellation error of its own because of the deadline.
      EXPECT_EQ(uncertain->reason, c.cancel ? HostControlUncertaintyReason::cancelled
                                            : HostControlUncertaintyReason::deadlineExceeded);
      EXPECT_EQ(uncertain->underlyingCode, c.cancel ? "host_control_cancelled" : "host_control_deadline_exceeded");
    }
    // The executor finishing late changes nothing.
    ASSERT_TRUE(executor->gate) << c.name;
    (void)executor->gate->trySettle(Outcome<void>::success());
    fixture.executor.runUntilIdle();
    // The case that committed before the hold is left out, since its late body commits a second
    // time and the table gives no code for that.
    if (!c.commitsBeforeHold) {
      EXPECT_EQ(executor->lateCommitCode, c.lateCommitCode) << c.name;
    }
    // Checked again after the late finish, since an outcome overwritten by the executor's return
    // would show only now.
    EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(*fixture.outcome), c.label) << c.name;
  }
}

// The refusal comes before any effect has begun, so the turn fails with the executor's own code
// instead of ending as uncertain.
TEST(VoiceTurnHostControlApplication, TheRejectingExecutorRefusesBeforeAnyEffect) {
  RunFixture fixture(std::make_shared<RefusingTransport>());
  fixture.orchestrator.hostControlExecutor = std::make_shared<RejectingHostControlExecutor>();
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(fixture.runToEnd(fixture.input("静音"))),
            "failed code=host_control_executor_unavailable");
}

}  // namespace
}  // namespace roridud
