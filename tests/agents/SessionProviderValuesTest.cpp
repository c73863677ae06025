/*
 * Checks the plain values that pass between the app and its session providers: capability masks,
 * their JSON forms and the provider error. Values are encoded, decoded and compared as a whole,
 * then single keys of good JSON are damaged to see which decoding error results. binding()
 * supplies the good value for most of those cases, and decodeError() turns the thrown exception
 * into a code that can be compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/model/ProviderDispatchAcknowledgement.hpp"
#include "agents/model/ProviderSessionDescriptor.hpp"
#include "agents/model/SessionBinding.hpp"
#include "agents/model/SessionProfile.hpp"
#include "agents/model/SessionProjectReference.hpp"
#include "agents/model/SessionProviderCapabilities.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "agents/model/SessionProviderHealth.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using Caps = SessionProviderCapabilities;

// Each call builds a new value, so a test can change its JSON without affecting another. The times
// are exact in binary, so equality after a round trip does not hang on rounding.
SessionBinding binding() {
  return {.id = SessionBindingID("codex", "thread-1", "device-1"),
          .providerID = "codex",
          .providerSessionID = "thread-1",
          .deviceID = "device-1",
          .cwd = "/home/me/project",
          .projectTitle = "Project",
          .providerStatus = "idle",
          .capabilities = {0x2FF},
          .observedAt = Date{100.5},
          .lastActivity = Date{90}};
}

// Other exception types pass through and fail the test by themselves.
json::JsonError decodeError(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const json::JsonException& error) {
    return error.code();
  }
  ADD_FAILURE() << "decoded";
  // The function still has to return something here. No caller expects malformed, so the
  // comparison fails as well.
  return json::JsonError::malformed;
}

TEST(SessionProviderValuesTest, CapabilitiesOfTheBuiltInProviders) {
  const Caps codex{0x2FF};
  // Named flags and a bare number can be mixed. The five names make up 0x8F, and 0x200 brings the
  // total to 0x28F.
  const Caps claude = Caps::of({Caps::discover, Caps::create, Caps::resume, Caps::dispatch, Caps::interrupt, 0x200});
  EXPECT_EQ(claude.rawValue, 0x28F);
  EXPECT_TRUE(codex.contains(Caps::answer) && codex.contains(Caps::approve));
  EXPECT_FALSE(codex.contains(Caps::subscribe));
  EXPECT_FALSE(claude.contains(Caps::answer) || claude.contains(Caps::approve));
  // Intersecting 0x28F with 0x38F leaves 0x28F, and subscribe then adds 0x100 to give 0x38F.
  EXPECT_EQ(claude.intersected(Caps{0x38F}).united(Caps{Caps::subscribe}).rawValue, 0x38F);

  // The mask is 16 bits wide: 65535 is the largest value accepted and 65536 is already refused. In
  // JSON it is a plain decimal number, so 0x2FF is written as 767.
  EXPECT_EQ(Caps::fromJson(json::parse("65535")).rawValue, 0xFFFF);
  EXPECT_EQ(Caps{0x2FF}.toJson(), json::parse("767"));
  for (const char* bad : {"65536", "-1", "1.5", "\"8\""}) {
    EXPECT_THROW((void)Caps::fromJson(json::parse(bad)), json::JsonException) << bad;
  }
}

TEST(SessionProviderValuesTest, EveryValueRoundTripsItsJsonForm) {
  const SessionBinding original = binding();
  EXPECT_EQ(SessionBinding::fromJson(original.toJson()), original);

  const SessionProviderHealth health{SessionProviderHealthState::degraded, Date{12.25}, "slow"};
  EXPECT_EQ(SessionProviderHealth::fromJson(health.toJson()), health);
  EXPECT_EQ(health.toJson().at("state"), "degraded");

  const SessionProjectReference project{"p1", "Projet é", "/srv/p1"};
  EXPECT_EQ(SessionProjectReference::fromJson(project.toJson()), project);

  // A variable set to empty text must survive as an entry, since that is not the same as a
  // variable that is not set.
  const SessionProfile profile{"default", "codex", "device-1", {{"MODE", "fast"}, {"EMPTY", ""}}};
  EXPECT_EQ(SessionProfile::fromJson(profile.toJson()), profile);

  const ProviderSessionDescriptor descriptor{"claude", "s-1", "d", "/tmp/x", "", Date{3}, "waiting_input"};
  EXPECT_EQ(ProviderSessionDescriptor::fromJson(descriptor.toJson()), descriptor);

  ProviderDispatchAcknowledgement acknowledgement{AgentRunID("run"), AgentOperationID("op"), "turn-1", "item-1",
                                                  Date{5}, std::nullopt};
  // The cursor is tested in three states: left out when absent, read as absent from null, and kept
  // when it has a value.
  EXPECT_FALSE(acknowledgement.toJson().contains("sourceCursor"));
  EXPECT_EQ(ProviderDispatchAcknowledgement::fromJson(acknowledgement.toJson()), acknowledgement);
  auto withNull = acknowledgement.toJson();
  withNull["sourceCursor"] = nullptr;
  EXPECT_EQ(ProviderDispatchAcknowledgement::fromJson(withNull), acknowledgement);
  acknowledgement.sourceCursor = "c/7";
  EXPECT_EQ(ProviderDispatchAcknowledgement::fromJson(acknowledgement.toJson()), acknowledgement);
}

TEST(SessionProviderValuesTest, DecodingIsLenientAboutExtraKeysAndStrictAboutShape) {
  auto extra = binding().toJson();
  // Even a nested value under an unknown key is skipped without harm.
  extra["unknown"] = json::parse(R"({"x":[1]})");
  EXPECT_EQ(SessionBinding::fromJson(extra), binding());

  // The identifier is taken as written, not derived again from the three identity fields.
  auto foreignID = binding().toJson();
  foreignID["id"] = "";
  EXPECT_EQ(SessionBinding::fromJson(foreignID).id, SessionBindingID(""));

  auto missing = binding().toJson();
  missing.erase("observedAt");
  EXPECT_EQ(decodeError([&] { (void)SessionBinding::fromJson(missing); }), json::JsonError::missingKey);
  // Null in a required field counts as the wrong type, while an erased key counts as missing, so
  // callers can tell the two apart.
  auto nullRequired = binding().toJson();
  nullRequired["cwd"] = nullptr;
  EXPECT_EQ(decodeError([&] { (void)SessionBinding::fromJson(nullRequired); }), json::JsonError::wrongType);
  // Both are whole numbers, so the type is right and the error is about range: one lies just above
  // 16 bits, the other just below zero.
  for (const char* capabilities : {"65536", "-1"}) {
    auto bad = binding().toJson();
    bad["capabilities"] = json::parse(capabilities);
    EXPECT_EQ(decodeError([&] { (void)SessionBinding::fromJson(bad); }), json::JsonError::outOfRange) << capabilities;
  }

  auto health = SessionProviderHealth{SessionProviderHealthState::healthy, Date{1}, ""}.toJson();
  // The type is right but the text names no state, because case matters; that gives invalidValue
  // and not wrongType.
  health["state"] = "Healthy";
  EXPECT_EQ(decodeError([&] { (void)SessionProviderHealth::fromJson(health); }), json::JsonError::invalidValue);
  auto environment = SessionProfile{"p", "codex", "d", {}}.toJson();
  // The type check reaches inside the map: an object is expected here, but its values must be
  // text.
  environment["environment"] = json::parse(R"({"A":1})");
  EXPECT_EQ(decodeError([&] { (void)SessionProfile::fromJson(environment); }), json::JsonError::wrongType);
}

TEST(SessionProviderValuesTest, ErrorsAreDescribedByTheirMessage) {
  using Case = SessionProviderError::Case;
  // For unsupported, the message is just the name of the operation, and what() builds the sentence
  // around it.
  const SessionProviderError unsupported(Case::unsupported, "answer");
  EXPECT_EQ(unsupported.message(), "answer");
  EXPECT_STREQ(unsupported.what(), "Provider does not support answer.");
  // These kinds show their message unchanged, so it has to be a full sentence already. Unsupported
  // is left out because its text is wrapped.
  for (const Case kind : {Case::disabled, Case::unavailable, Case::dispatchRejected, Case::malformedResponse,
                          Case::processFailed}) {
    const SessionProviderError error(kind, "The app server refused turn/start.");
    EXPECT_EQ(error.description(), "The app server refused turn/start.");
  }
  // The messages are the same, so the kind alone makes the two errors differ.
  EXPECT_FALSE(SessionProviderError(Case::disabled, "x") == SessionProviderError(Case::unavailable, "x"));
}

}  // namespace
}  // namespace roridud
