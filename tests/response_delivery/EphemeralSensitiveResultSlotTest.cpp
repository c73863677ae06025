/*
 * A slot holds at most one secret result until it is fetched, replaced or revoked, and these tests
 * pin down when it takes an entry and when it loses one. Projections are staged under a privacy
 * epoch and read back with current or consume under the same or another epoch. The helper builds a
 * projection that the slot accepts, and each refusal case then spoils one condition of it. A
 * refused stage leaves the slot as it was, while a failed check of the epoch or the lease empties
 * it.
 */
#include <gtest/gtest.h>

#include "DeliveryFixtures.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"

namespace roridud {
namespace {

using testing::Answer;

const ResponsePrivacyEpoch stagingEpoch("privacy-1-open");
const ResponsePrivacyEpoch laterEpoch("privacy-2-blocked");

// Meets each condition for staging: secret, initial, explicit retrieval required, and an authority
// made for this very envelope. A new authority per call lets one projection be revoked without
// touching another.
SealedRetentionProjection secretProjection(std::string responseID = "answer-T1-7") {
  const ResponseEnvelope envelope =
      Answer{.responseID = std::move(responseID), .sensitivity = ResponseSensitivity::secret, .text = "The door code is 4711."}
          .seal();
  return {envelope, ResponseRetentionPlan::ephemeral, std::make_shared<ResponseProjectionAuthority>(envelope, 3),
          ResponseDeliveryInvocation::initial, true};
}

TEST(EphemeralSensitiveResultSlot, StagesOnlyAnInitialSecretThatMustBeFetchedOnPurpose) {
  EphemeralSensitiveResultSlot slot(OwnerID("owner-1"));
  // Staged first under its own id, so the loop can tell a refusal that keeps the old entry from
  // one that clears the slot.
  const auto earlier = secretProjection("answer-T0-1");
  ASSERT_TRUE(slot.stage(earlier, stagingEpoch));

  // Starts from a fresh valid projection each time, so a revoked authority in one case cannot
  // cause the refusal in the next.
  const auto refused = [](auto change) {
    auto projection = secretProjection();
    change(projection);
    return projection;
  };
  const ResponseEnvelope personal = Answer{.sensitivity = ResponseSensitivity::personal}.seal();
  const struct {
    const char* name;
    SealedRetentionProjection projection;
  } cases[] = {
      {"re-projection", refused([](auto& p) { p.invocation = ResponseDeliveryInvocation::explicitReprojection; })},
      {"retrieval not required", refused([](auto& p) { p.requiresExplicitRetrieval = false; })},
      {"not secret", refused([&](auto& p) {
         // Envelope and authority change together; otherwise the mismatch between them could cause
         // the refusal and hide the sensitivity check.
         p.envelope = personal;
         p.authority = std::make_shared<ResponseProjectionAuthority>(personal, 3);
       })},
      {"authority revoked", refused([](auto& p) { p.authority->revoke(); })},
      {"lease off", refused([](auto& p) { p.authority->lease()->revoke(); })},
      {"lease for another envelope", refused([](auto& p) { p.authority = secretProjection("answer-T9-9").authority; })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(slot.stage(c.projection, stagingEpoch)) << c.name;
    EXPECT_EQ(slot.current(stagingEpoch)->responseID(), "answer-T0-1") << c.name << ": the earlier entry stays";
  }

  ASSERT_TRUE(slot.stage(secretProjection(), stagingEpoch));
  EXPECT_EQ(slot.current(stagingEpoch)->responseID(), "answer-T1-7") << "a second secret replaces the first";
  // The authority of the replaced entry no longer matches the slot, so a late revocation of the
  // first secret must not delete the second.
  slot.revoke(earlier.authority->id());
  EXPECT_FALSE(slot.isEmpty()) << "another authority's revocation changes nothing";
}

TEST(EphemeralSensitiveResultSlot, AnEntryThatFailsOnceIsGone) {
  EphemeralSensitiveResultSlot slot(OwnerID("owner-1"));
  const auto projection = secretProjection();

  ASSERT_TRUE(slot.stage(projection, stagingEpoch));
  // Asking under another epoch discards the entry, not just the answer, which is why the next line
  // fails under the staging epoch too.
  EXPECT_FALSE(slot.current(laterEpoch));
  EXPECT_FALSE(slot.current(stagingEpoch)) << "the old epoch does not bring it back";

  // Losing the entry did not revoke its authority, so the same projection can be staged again.
  ASSERT_TRUE(slot.stage(projection, stagingEpoch));
  projection.authority->lease()->revoke();
  EXPECT_FALSE(slot.current(stagingEpoch));
  EXPECT_TRUE(slot.isEmpty());

  // The lease of the first projection is now revoked and would be refused, so the remaining steps
  // need a new one.
  const auto fresh = secretProjection();
  ASSERT_TRUE(slot.stage(fresh, stagingEpoch));
  // A wrong id is the one failed fetch here that keeps the entry; the right id then takes it out.
  EXPECT_FALSE(slot.consume("answer-T1-8", stagingEpoch));
  EXPECT_FALSE(slot.isEmpty()) << "another id leaves it in place";
  EXPECT_TRUE(slot.consume("answer-T1-7", stagingEpoch));
  EXPECT_FALSE(slot.consume("answer-T1-7", stagingEpoch)) << "fetched once";

  ASSERT_TRUE(slot.stage(fresh, stagingEpoch));
  slot.revoke(fresh.authority->id());
  EXPECT_TRUE(slot.isEmpty());
}

}  // namespace
}  // namespace roridud
