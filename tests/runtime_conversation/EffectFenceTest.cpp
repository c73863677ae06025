// The effect fence binds a provider's native reply to the exact interaction the runtime registered for it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/PendingInteractionRecord.hpp"
#include "runtime/conversation/ProviderInteractionEffectFenceRegistry.hpp"

namespace roridud {
namespace {

using Fence = ProviderInteractionEffectFenceRegistry;
using FenceError = ProviderInteractionEffectFenceError;

// The default prompt equals the one in the minted record, so calls without an argument build equal
// schemas for the registration and the request. The parameter lets the "schema" row below differ
// in nothing but its prompt.
ProviderInteractionSchema approvalSchema(std::string prompt = "Run the test suite") {
  return ProviderApprovalInteractionSchema{.action = ProviderApprovalAction::commandExecution,
                                           .prompt = std::move(prompt),
                                           .oneShotDecision = ProviderApprovalOneShotDecision::accept};
}

// A claimed approval, its authorization (bound to approve) and the request a provider would present for it.
struct Registered {
  // The request built in the constructor repeats these values by hand: run_1, binding_1, op_1,
  // request-1, commandExecution and generation 3. Change a value on one side only and the request
  // meant to be exact no longer matches its registration.
  static PendingInteractionRecord mint() {
    return PendingInteractionRecord::minted(PendingInteractionContent{.ownerID = OwnerID("owner-1"),
                                                                        .runID = AgentRunID("run_1"),
                                                                        .bindingID = SessionBindingID("binding_1"),
                                                                        .generation = 3,
                                                                        .providerRequestID = "request-1",
                                                                        .kind = ProviderInteractionKind::approval,
                                                                        .providerEventID = "event-1",
                                                                        .actionClass = "commandExecution",
                                                                        .operationID = "op_1",
                                                                        .interactionSchema = approvalSchema(),
                                                                        .prompt = "Run the test suite",
                                                                        .state = ProviderInteractionState::acknowledged,
                                                                        .expiresAt = Date{100},
                                                                        .createdAt = Date{1},
                                                                        .updatedAt = Date{1}});
  }
  // The member initialisers further down have all run before this body starts, so the
  // authorization already exists here and can be bound and then shared with the request.
  Registered() {
    authorization->bind(ProviderEffectScope::approve);
    request = ProviderApprovalRequest{.binding = SessionBinding{},
                                      .taskID = AgentTaskID("task_1"),
                                      .runID = AgentRunID("run_1"),
                                      .operationID = AgentOperationID("op_1"),
                                      .requestID = "request-1",
                                      .actionClass = "commandExecution",
                                      .generation = 3,
                                      .interactionSchema = approvalSchema(),
                                      .authorization = authorization};
    request.binding.id = SessionBindingID("binding_1");
  }
  // Registers the record's authority under the authorization's id. The clock closure holds `this`,
  // not a copy of the time: a later change to `clock` is seen by the fence, and the object must
  // stay where it is for as long as the fence may ask the time.
  Fence::Lease registerIn(Fence& fence) {
    return fence.registerInteraction(authorization->id(), *record.immutableAuthority(), "commandExecution",
                                     approvalSchema(), record.expiresAt, [this] { return clock; });
  }

  PendingInteractionRecord record = mint();
  std::shared_ptr<ProviderEffectAuthorization> authorization =
      std::make_shared<ProviderEffectAuthorization>(Uuid::random(), 1);
  ProviderApprovalRequest request;
  // Between the record's creation at 1 and its expiry at 100, so a registration is unexpired
  // unless a test moves the clock.
  Date clock{50};
};

// Turns a fence refusal into its code. A body that finishes gives nullopt, which equals no code,
// so an effect wrongly let through fails the comparison. Any other exception type passes through
// and fails the test instead of being taken for a refusal.
std::optional<FenceError> fenceFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProviderInteractionEffectFenceFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

// Each row spoils one field of a request that is otherwise the exact one. The next test enters
// that same request unchanged, which shows that the refusals here come from the changed field and
// not from the setup.
TEST(InteractionEffectFence, ARequestThatDiffersInAnyFieldIsRefusedAndNothingIsEntered) {
  struct Case {
    const char* name;
    std::function<void(ProviderApprovalRequest&)> change;
  };
  const Case cases[] = {
      {"run", [](auto& request) { request.runID = AgentRunID("run_2"); }},
      {"binding", [](auto& request) { request.binding.id = SessionBindingID("binding_2"); }},
      {"operation", [](auto& request) { request.operationID = AgentOperationID("op_2"); }},
      {"native request", [](auto& request) { request.requestID = "request-2"; }},
      {"generation", [](auto& request) { request.generation = 4; }},
      {"action class", [](auto& request) { request.actionClass = "fileChange"; }},
      {"schema", [](auto& request) { request.interactionSchema = approvalSchema("Delete the build folder"); }},
      {"no schema", [](auto& request) { request.interactionSchema.reset(); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new fence and registration for each row keep one row's refusal from influencing the next.
    Fence fence;
    Registered registered;
    (void)registered.registerIn(fence);
    ProviderApprovalRequest request = registered.request;
    row.change(request);
    EXPECT_EQ(fenceFailure([&] { fence.enter(request, ProviderEffectKind::approve); }),
              FenceError::requestIdentityMismatch);
    // The changed copy still points at the same authorization object, so an effect entered through
    // the copy would show up here.
    EXPECT_TRUE(registered.authorization->enteredEffects().empty());
  }
}

TEST(InteractionEffectFence, TheExactRequestEntersItsEffectOnceWhileUnexpired) {
  Fence fence;
  Registered registered;
  // The lease is kept because removal asks for it: the authorization's id alone does not free the
  // entry.
  const Fence::Lease lease = registered.registerIn(fence);
  // An answer presented for a registered approval is another interaction.
  EXPECT_EQ(fenceFailure([&] { fence.enter(registered.request, ProviderEffectKind::answer); }),
            FenceError::requestIdentityMismatch);
  // The refused answer above has not used up the registration: the right effect can still enter. A
  // throw here would fail the test.
  fence.enter(registered.request, ProviderEffectKind::approve);
  EXPECT_TRUE(registered.authorization->hasEntered(ProviderEffectKind::approve));
  // The second entry passes the fence and is refused by the authorization's own effect order.
  EXPECT_THROW(fence.enter(registered.request, ProviderEffectKind::approve), Error<ProviderEffectAuthorizationError>);

  // Another authorization may not register while this one holds its entry; a stale lease removes nothing.
  EXPECT_EQ(fenceFailure([&] { (void)registered.registerIn(fence); }), FenceError::duplicateAuthorization);
  // The authorization id is right but the second part is random, so the entry stays and the count
  // remains 1. Only the lease handed out at registration brings it to 0.
  fence.remove(Fence::Lease{lease.authorizationID, Uuid::random()});
  EXPECT_EQ(fence.countForTesting(), 1u);
  fence.remove(lease);
  EXPECT_EQ(fence.countForTesting(), 0u);
}

TEST(InteractionEffectFence, AReplyAtItsExpiryOrNeverRegisteredIsRefused) {
  Fence fence;
  Registered expiring;
  (void)expiring.registerIn(fence);
  // Moved after registration, from 50 to exactly 100. The refusal shows that the time is read on
  // entry and that the moment of expiry itself already counts as expired.
  expiring.clock = expiring.record.expiresAt;
  EXPECT_EQ(fenceFailure([&] { fence.enter(expiring.request, ProviderEffectKind::approve); }), FenceError::expired);
  EXPECT_TRUE(expiring.authorization->enteredEffects().empty());

  // Nothing ties an unregistered reply to the interaction the user saw, however willing its authorization.
  Registered unregistered;
  // The request and its bound authorization are the same as those accepted above; only the
  // registration is absent. The fence reports this with the same code as a mismatched field.
  EXPECT_EQ(fenceFailure([&] { fence.enter(unregistered.request, ProviderEffectKind::approve); }),
            FenceError::requestIdentityMismatch);
  EXPECT_TRUE(unregistered.authorization->enteredEffects().empty());
}

}  // namespace
}  // namespace roridud
