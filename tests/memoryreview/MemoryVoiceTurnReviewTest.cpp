/*
 * Follows a spoken memory request from its transcript to the card a user would review. The
 * transcript is classified, the tool call's arguments are parsed within strict bounds, and
 * MemoryVoiceTurnReview::make joins both into a review sealed by a digest. The composer then
 * checks that review against the current turn, the privacy epoch and an optional destination
 * choice before it asks a writer for a card, and checks the card that comes back. The helpers
 * agree on one turn, one epoch (9) and one set of arguments, so a test can break a single thing at
 * a time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "base/JSONValue.hpp"
#include "memoryreview/voice/MemoryVoiceTurnReview.hpp"
#include "memoryreview/voice/MemoryVoiceTurnReviewComposer.hpp"

namespace roridud {
namespace {

using Intent = ExplicitMemoryIntent;

// Classification looks for a command to remember or forget, not for the bare word; a transcript
// without one gives nullopt.
TEST(MemoryVoiceTurnReview, OnlyAnExplicitCommandIsAMemoryRequest) {
  // The command and its space take 9 bytes, and 65,528 more make one byte over 64 KiB. The text
  // begins with a proper command, so its size is what refuses it.
  const std::string longRemember = "remember " + std::string(65'528, 'x');  // 65,537 bytes
  // The refused rows cover negations (不要, "do not", "don't" with a curly apostrophe), questions,
  // longer words such as "remembering" and "forgetful", and a verb that is only talked about. In
  // Chinese the object may stand between 把 and the verb, as in 把这个地址记下来, but not with 48 letters
  // in between.
  const std::vector<std::pair<std::string, std::optional<Intent>>> rows{
      {"请记住 明天交周报", Intent::remember},
      {"不要记住这个", std::nullopt},
      {"你记得我说过什么吗", std::nullopt},
      {"Roridud, remember my badge number", Intent::remember},
      {"roridud\uff1aremember it", Intent::remember},
      {"remembering is hard", std::nullopt},
      {"remember.", Intent::remember},
      {"  Remember  ", Intent::remember},
      {"Please forget record memory:ab12", Intent::forget},
      {"do not forget the milk", std::nullopt},
      {"don\u2019t remember that", std::nullopt},
      {"把这个地址记下来", Intent::remember},
      {"把" + std::string(48 * 3, 'a').substr(0, 48) + "记住", std::nullopt},
      {"忘掉这条记录", Intent::forget},
      {"forgetful people", std::nullopt},
      {"what does remember mean", std::nullopt},
      {longRemember, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [transcript, intent] : rows) {
    // The label is cut to 60 bytes because one row is 65,537 bytes long.
    EXPECT_EQ(ExplicitMemoryVoiceRequest::classify(transcript), intent) << transcript.substr(0, 60);
  }
}

// Starts from a valid remember with its eight keys, then applies the changes and after them the
// removals. A new key in `changes` therefore becomes a ninth, and a key named in both lists ends
// up missing.
JSONValue argumentsWith(const std::map<std::string, JSONValue>& changes, const std::vector<std::string>& dropped = {}) {
  // The content has spaces in front and a line feed behind, so that parsing has something to trim.
  std::map<std::string, JSONValue> members{
      {"content", JSONValue::string("  我的工牌号是 A/7731\n")},
      {"destination_source_id", JSONValue()},
      {"intent", JSONValue::string("remember")},
      {"namespace", JSONValue::string("work/badges")},
      {"record_id", JSONValue()},
      {"retention", JSONValue::string("Until I delete it")},
      {"scope", JSONValue::string("personal")},
      {"sensitivity", JSONValue::string("personal")},
  };
  for (const auto& [key, value] : changes) members[key] = value;
  for (const auto& key : dropped) members.erase(key);
  return JSONValue::object(members);
}

// The key set must match exactly: an extra key and a missing one are both refused, even when the
// missing one may hold an empty value.
TEST(MemoryVoiceTurnReview, ArgumentsHaveExactlyTheirKeysWithinBounds) {
  const auto parsed = MemoryVoiceTurnReview::arguments(argumentsWith({}));
  ASSERT_TRUE(parsed);
  // The surrounding whitespace is gone and the space inside is kept.
  EXPECT_EQ(parsed->exactContent, "我的工牌号是 A/7731");
  EXPECT_EQ(parsed->sensitivity, MemorySensitivity::personal);
  const auto s = [](std::string text) { return JSONValue::string(std::move(text)); };
  // Each row spoils the arguments in one respect. A scope is not trimmed, unlike the content;
  // 16,385 bytes of content is one more than 16 KiB; U+202E is the right-to-left override, which
  // could make a namespace display differently from what it holds. A remember must not name a
  // record, while a forget needs both a source and a record, and "rec-123" with its 7 bytes is too
  // short for one.
  const std::vector<std::pair<const char*, JSONValue>> refused{
      {"a ninth key", argumentsWith({{"extra", s("x")}})},
      {"no record_id", argumentsWith({}, {"record_id"})},
      {"a scope with a leading space", argumentsWith({{"scope", s(" personal")}})},
      {"a numeric record_id", argumentsWith({{"record_id", JSONValue::number(12345678)}})},
      {"content too long", argumentsWith({{"content", s(std::string(16'385, 'c'))}})},
      {"blank content", argumentsWith({{"content", s(" \n ")}})},
      {"a namespace with U+202E", argumentsWith({{"namespace", s("work\u202Ebadges")}})},
      {"a namespace with a line feed", argumentsWith({{"namespace", s("work\nbadges")}})},
      {"a remember with a record", argumentsWith({{"record_id", s("record-12345678")}})},
      {"a forget with a 7-byte record",
       argumentsWith({{"intent", s("forget")}, {"destination_source_id", s("src/a:b")}, {"record_id", s("rec-123")}})},
      {"a forget without a source", argumentsWith({{"intent", s("forget")}, {"record_id", s("record-12345678")}})},
      {"an unknown intent", argumentsWith({{"intent", s("recall")}})},
      {"not an object", JSONValue::string("remember")},
  };
  for (const auto& [name, value] : refused) EXPECT_FALSE(MemoryVoiceTurnReview::arguments(value)) << name;
  // The accepted counterpart of the refused forgets: it has a source, which is trimmed, and a
  // record ID of 11 bytes.
  const auto forget = MemoryVoiceTurnReview::arguments(argumentsWith(
      {{"intent", s("forget")}, {"destination_source_id", s(" src/a:b ")}, {"record_id", s("record-1234")}}));
  ASSERT_TRUE(forget);
  EXPECT_EQ(forget->destinationSourceID, "src/a:b");
  // A line feed inside the content is allowed, although a namespace with one is refused above.
  EXPECT_TRUE(MemoryVoiceTurnReview::arguments(argumentsWith({{"content", s("line one\nline two")}})));
}

// Wraps the arguments in a tool call that make() accepts. The default request ID is "tool_"
// followed by 64 lower-case letters.
AgentToolReviewProposal proposal(JSONValue arguments, std::string requestID = "tool_" + std::string(32 * 2, 'a')) {
  AgentLoopToolCallProposal call;
  call.requestID = std::move(requestID);
  call.capabilityID = "memory.write.v1";
  call.name = "propose_memory_mutation";
  call.arguments = std::move(arguments);
  call.actionClass = AgentLoopActionClass::proposal;
  // The first UUID comes back later as the card's conversation, and the second with generation 3
  // is the turn in kTurn. The privacy epoch is 9, which the composer tests pass as the current
  // one.
  return AgentToolReviewProposal{call,
                                 AgentLoopIdentity("11111111-1111-4111-8111-111111111111",
                                                   "22222222-2222-4222-8222-222222222222", 3, 1,
                                                   "33333333-3333-4333-8333-333333333333"),
                                 9, "explicit memory request"};
}

TEST(MemoryVoiceTurnReview, AReviewIsTheCallTheTranscriptAsksForBoundByItsDigest) {
  std::string abRequest = "tool_";
  // 32 times "ab" gives the same 64 characters as the default ID, but with a pattern, and it ends
  // in 'b', so replacing the last character by 'c' below is a real change.
  for (int i = 0; i < 32; ++i) abRequest += "ab";
  const std::string transcript = "请记住 我的工牌号是 A/7731";
  const auto review = MemoryVoiceTurnReview::make(proposal(argumentsWith({}), abRequest), transcript);
  ASSERT_TRUE(review);
  EXPECT_EQ(review->mutation, MemoryCardMutation::write);
  EXPECT_EQ(review->retention.humanReadable, "Until I delete it");
  // Computed apart, with Python's json (sorted keys, compact, slashes and non-ASCII as they are) and hashlib.
  EXPECT_EQ(review->receiptDigest, "47eb54de1325d306cdc8d7c9bf522ab7aa0e862b7307c48a6e7a65d17e087f5f");
  EXPECT_TRUE(review->hasValidReceiptBinding());

  // Each bound field moves the digest; the reason is not bound.
  const auto changed = [&](auto change) {
    // The copy keeps the receipt digest of the untouched review, so the check fails as soon as a
    // bound field differs.
    MemoryVoiceTurnReview copy = *review;
    change(copy);
    return copy.hasValidReceiptBinding();
  };
  EXPECT_FALSE(changed([](auto& r) { r.authoritativeTranscript += "."; }));
  EXPECT_FALSE(changed([](auto& r) { r.exactContent = "我的工牌号是 A/7732"; }));
  EXPECT_FALSE(changed([](auto& r) { r.review.proposal.requestID.back() = 'c'; }));
  EXPECT_FALSE(changed([](auto& r) { r.review.privacyEpoch = 10; }));
  EXPECT_FALSE(changed([](auto& r) { r.mutation = MemoryCardMutation::forget; }));
  EXPECT_TRUE(changed([](auto& r) { r.review.reason = "something else"; }));

  // What is not a review.
  const auto s = [](std::string text) { return JSONValue::string(std::move(text)); };
  // The length is right, 64 characters after the prefix, so only the case of the letters can
  // refuse it.
  std::string upper = "tool_" + std::string(64, 'A');
  AgentToolReviewProposal otherTool = proposal(argumentsWith({}));
  otherTool.proposal.name = "write_memory";
  AgentToolReviewProposal effect = proposal(argumentsWith({}));
  effect.proposal.actionClass = AgentLoopActionClass::effect;
  // Here the transcript has the last word: arguments that say remember are refused if the speaker
  // said forget or gave no command, even when the content itself was spoken. In the last row the
  // record is spoken but its source, mcp:notes, is not.
  const std::vector<std::pair<const char*, std::optional<MemoryVoiceTurnReview>>> refused{
      {"an upper-case request id", MemoryVoiceTurnReview::make(proposal(argumentsWith({}), upper), transcript)},
      {"another tool", MemoryVoiceTurnReview::make(otherTool, transcript)},
      {"an effect", MemoryVoiceTurnReview::make(effect, transcript)},
      {"the transcript asks to forget",
       MemoryVoiceTurnReview::make(proposal(argumentsWith({})), "forget my badge number")},
      {"no command at all", MemoryVoiceTurnReview::make(proposal(argumentsWith({})), "my badge number is A/7731")},
      {"a forget whose source is not said",
       MemoryVoiceTurnReview::make(proposal(argumentsWith({{"intent", s("forget")},
                                                           {"destination_source_id", s("mcp:notes")},
                                                           {"record_id", s("memory:ab12cd34")}})),
                                   "forget record memory:ab12cd34")},
  };
  for (const auto& [name, made] : refused) EXPECT_FALSE(made) << name;
  // With both identifiers spoken the forget is accepted; "MCP:Notes" matches mcp:notes because
  // case does not count.
  const auto forget = MemoryVoiceTurnReview::make(
      proposal(argumentsWith({{"intent", s("forget")},
                              {"destination_source_id", s("mcp:notes")},
                              {"record_id", s("memory:ab12cd34")}})),
      "Forget record memory:ab12cd34 from MCP:Notes");
  ASSERT_TRUE(forget);
  EXPECT_EQ(forget->mutation, MemoryCardMutation::forget);
  EXPECT_EQ(forget->exactRecordID, "memory:ab12cd34");
}

TEST(MemoryVoiceTurnReview, AnIdentifierIsMentionedOnlyAsAWholeToken) {
  // A further letter, digit or slash next to the identifier makes it part of a longer token. In
  // the fourth row the first occurrence fails for that reason and the search must go on to the
  // second. Case and accents are ignored, so MÉMOIRE matches memoire.
  const std::vector<std::tuple<std::string, std::string, bool>> rows{
      {"forget memory:ab12 now", "memory:ab12", true},
      {"forget memory:ab123", "memory:ab12", false},
      {"forget xmemory:ab12", "memory:ab12", false},
      {"forget xmemory:ab12 and memory:ab12", "memory:ab12", true},
      {"forget MÉMOIRE:AB12", "memoire:ab12", true},
      {"forget memory:ab12/", "memory:ab12", false},
      {"", "memory:ab12", false},
  };
  for (const auto& [transcript, needle, found] : rows) {
    EXPECT_EQ(transcriptExplicitlyContains(transcript, needle), found) << transcript;
  }
}

using CompositionError = MemoryVoiceTurnReviewCompositionError;

// Answers as the coordinator would, as a test changes it; counts its calls.
class ScriptedWriter final : public MemoryVoiceTurnReviewProposing {
 public:
  // Returned as they are, whatever namespace and scope were asked for, so a test can offer a
  // catalog that does not fit the review.
  std::vector<MemoryDestinationCandidate> candidates;
  // Does nothing unless replaced, so it can be called without a check.
  std::function<void(MemoryCard&)> alter = [](MemoryCard&) {};
  // Counts the request for destinations as well as each proposal; tests compare it to show that a
  // refusal came before the writer was asked.
  int calls = 0;

  std::vector<MemoryDestinationCandidate> eligibleWriteDestinations(std::string_view, MemoryScope) override {
    ++calls;
    return candidates;
  }
  // Used when no destination was chosen: the writer picks local-memory with no egress.
  MemoryCard proposeWrite(const MemoryWriteRequest& request, double) override {
    return card(request.exactContent, std::nullopt, MemoryDestination{"local-memory", "Local", request.namespaceName},
                MemoryRemoteEgress::none, request.scope, request.sensitivity, request.retention, request.originTurn);
  }
  // Source, egress and scope come from the chosen candidate, and the remaining values from the
  // request.
  MemoryCard proposeWrite(const MemoryWriteRequest& request, const MemoryDestinationCandidate& selected,
                          double) override {
    return card(request.exactContent, std::nullopt, selected.destination, selected.remoteEgress, selected.scope,
                request.sensitivity, request.retention, request.originTurn);
  }
  MemoryCard proposeForget(const MemoryForgetRequest& request, double) override {
    MemoryCard made = card(request.exactContent, request.exactRecordID,
                           MemoryDestination{request.sourceID, "Notes", request.namespaceName},
                           MemoryRemoteEgress::remoteWrite, request.scope, request.sensitivity, request.retention,
                           request.originTurn);
    // Set after card() has run `alter`, so an alteration cannot change the mutation of a forget.
    made.mutation = MemoryCardMutation::forget;
    return made;
  }

 private:
  MemoryCard card(std::string content, std::optional<std::string> record, MemoryDestination destination,
                  MemoryRemoteEgress egress, MemoryScope scope, MemorySensitivity sensitivity,
                  MemoryRetentionDisclosure retention, MemoryOriginTurn origin) {
    ++calls;
    MemoryCard made;
    made.proposalID = MemoryProposalID("proposal-1");
    made.exactContent = std::move(content);
    made.exactRecordID = std::move(record);
    made.destination = std::move(destination);
    made.scope = scope;
    made.sensitivity = sensitivity;
    made.retention = std::move(retention);
    made.remoteEgress = egress;
    made.originTurn = std::move(origin);
    // Runs after the fields are filled in, so a test can overwrite any of them.
    alter(made);
    return made;
  }
};

// value() throws if make() refuses, so a broken fixture fails the test that uses it.
MemoryVoiceTurnReview rememberReview() {
  return MemoryVoiceTurnReview::make(proposal(argumentsWith({})), "请记住 我的工牌号是 A/7731").value();
}
MemoryVoiceTurnReview forgetReview() {
  const auto s = [](std::string text) { return JSONValue::string(std::move(text)); };
  // The transcript has to name both the source and the record, or make() would refuse the forget.
  return MemoryVoiceTurnReview::make(proposal(argumentsWith({{"intent", s("forget")},
                                                             {"destination_source_id", s("mcp:notes")},
                                                             {"record_id", s("memory:ab12cd34")}})),
                                     "forget mcp:notes record memory:ab12cd34")
      .value();
}
// The same turn ID and generation as in proposal(), so reviews built there are current for this
// turn.
const TurnReference kTurn{Uuid::parse("22222222-2222-4222-8222-222222222222").value(), 3, TurnMode::agent};

// Namespace and scope repeat those of argumentsWith(), so a candidate fits rememberReview() until
// a test changes it. Different sources also give different names and grants.
MemoryDestinationCandidate candidate(std::string source, MemoryRemoteEgress egress = MemoryRemoteEgress::none) {
  return MemoryDestinationCandidate{MemoryDestination{source, "Memory " + source, "work/badges"}, MemoryScope::personal,
                                    egress, "grant-" + source, 1};
}

// Returns the error of a refused composition, or nullopt when the call succeeds, so comparing it
// with an expected error fails if nothing was refused. Other exceptions pass through and fail the
// test.
template <class Call>
std::optional<CompositionError> refusal(Call call) {
  try {
    (void)call();
  } catch (const MemoryVoiceTurnReviewCompositionFailure& failure) {
    return failure.error;
  }
  return std::nullopt;
}

TEST(MemoryVoiceTurnReviewComposer, AReviewIsComposedOnlyForItsTurnAndEpochAndWhileIntact) {
  ScriptedWriter writer;
  const MemoryVoiceTurnReviewComposer composer(writer);
  const MemoryVoiceTurnReview review = rememberReview();
  MemoryVoiceTurnReview tampered = review;
  // The receipt digest still belongs to the content without the "!".
  tampered.exactContent += "!";
  const TurnReference later{kTurn.id, 4, TurnMode::agent};
  // The first row is wrong in two ways, generation 4 and epoch 10, and expects the turn error: the
  // turn is checked before the epoch.
  const std::vector<std::tuple<const char*, MemoryVoiceTurnReview, TurnReference, std::uint64_t, CompositionError>>
      rows{
          {"the next generation, also at another epoch", review, later, 10, CompositionError::staleTurnIdentity},
          {"another turn", review, TurnReference{Uuid::random(), 3, TurnMode::agent}, 9,
           CompositionError::staleTurnIdentity},
          {"the epoch moved", review, kTurn, 10, CompositionError::stalePrivacyEpoch},
          {"the content was changed", tampered, kTurn, 9, CompositionError::invalidReceiptBinding},
      };
  for (const auto& [name, shown, turn, epoch, error] : rows) {
    EXPECT_EQ(refusal([&] { return composer.compose(shown, turn, epoch, std::nullopt, 300); }), error) << name;
  }
  // The four refusals above came before the writer was asked for anything.
  EXPECT_EQ(writer.calls, 0);
  const MemoryCard card = composer.compose(review, kTurn, 9, std::nullopt, 300);
  EXPECT_EQ(card.exactContent, "我的工牌号是 A/7731");
  // The conversation travels from the agent loop's identity through the review and the request
  // into the card.
  EXPECT_EQ(card.originTurn.conversationID, "11111111-1111-4111-8111-111111111111");
}

// The writer's answer is not taken on its word: a card that departs from the review or the chosen
// candidate is refused with invalidBrokerProjection.
TEST(MemoryVoiceTurnReviewComposer, TheWritersCardMustRepeatTheReviewAndTheChosenDestination) {
  const MemoryVoiceTurnReview review = rememberReview();
  // Remote, with its own source, so that the rows setting local-memory or no egress really change
  // the card.
  const MemoryDestinationCandidate wiki = candidate("mcp:wiki", MemoryRemoteEgress::remoteWrite);
  const std::vector<std::pair<const char*, std::function<void(MemoryCard&)>>> alterations{
      {"already committed", [](MemoryCard& c) { c.state = MemoryCardState::committed; }},
      {"another destination", [](MemoryCard& c) { c.destination.sourceID = "local-memory"; }},
      {"another egress", [](MemoryCard& c) { c.remoteEgress = MemoryRemoteEgress::none; }},
      {"no origin conversation", [](MemoryCard& c) { c.originTurn.conversationID.reset(); }},
      {"other content", [](MemoryCard& c) { c.exactContent = "something else"; }},
  };
  for (const auto& [name, alter] : alterations) {
    ScriptedWriter writer;
    writer.alter = alter;
    EXPECT_EQ(refusal([&] { return MemoryVoiceTurnReviewComposer(writer).compose(review, kTurn, 9, wiki, 300); }),
              CompositionError::invalidBrokerProjection)
        << name;
  }
  ScriptedWriter writer;
  const MemoryVoiceTurnReviewComposer composer(writer);
  // The same call without an alteration succeeds, which shows that the refusals above came from
  // the alterations.
  EXPECT_EQ(composer.compose(review, kTurn, 9, wiki, 300).destination, wiki.destination);

  // A forget names its own source and record and chooses no destination.
  const MemoryVoiceTurnReview forget = forgetReview();
  EXPECT_EQ(composer.compose(forget, kTurn, 9, std::nullopt, 300).exactRecordID, "memory:ab12cd34");
  EXPECT_EQ(refusal([&] { return composer.compose(forget, kTurn, 9, wiki, 300); }),
            CompositionError::destinationSelectionOnlyForWrite);
  // Earlier compositions have already raised the count, so the check compares with this value and
  // not with zero.
  const int before = writer.calls;
  EXPECT_EQ(refusal([&] { return composer.destinationCandidates(forget, kTurn, 9); }),
            CompositionError::destinationSelectionOnlyForWrite);
  EXPECT_EQ(writer.calls, before) << "the writer is not asked";
}

TEST(MemoryVoiceTurnReviewComposer, TheDestinationsAndTheChoiceAreCheckedAgainstTheReview) {
  const MemoryVoiceTurnReview review = rememberReview();
  ScriptedWriter writer;
  const MemoryVoiceTurnReviewComposer composer(writer);
  MemoryDestinationCandidate otherNamespace = candidate("mcp:wiki");
  // Differs from the review's namespace only in the capital W; namespaces are compared with case.
  otherNamespace.destination.namespaceName = "Work/badges";
  // Three catalogs are refused: an empty one, one with a foreign namespace, and one with two
  // candidates that look the same.
  for (const auto& list : std::vector<std::vector<MemoryDestinationCandidate>>{
           {}, {otherNamespace}, {candidate("mcp:wiki"), candidate("mcp:wiki")}}) {
    writer.candidates = list;
    EXPECT_EQ(refusal([&] { return composer.destinationCandidates(review, kTurn, 9); }),
              CompositionError::invalidDestinationCatalog);
  }
  writer.candidates = {candidate("local-memory"), candidate("mcp:wiki", MemoryRemoteEgress::remoteWrite)};
  const auto candidates = composer.destinationCandidates(review, kTurn, 9);
  ASSERT_EQ(candidates.size(), 2U);

  // The choice's card: only for an intact remember review with safe, matching candidates.
  MemoryDestinationCandidate unsafe = candidate("mcp:notes");
  // A line feed in a name could make one entry look like two lines, so no card is made with it.
  unsafe.destination.displayName = "Notes\nand more";
  MemoryDestinationCandidate longest = candidate("mcp:notes");
  // A name of 256 bytes is still accepted.
  longest.destination.displayName = std::string(256, 'n');
  EXPECT_FALSE(memoryDestinationSelectionCard(forgetReview(), candidates, Uuid::random()));
  EXPECT_FALSE(memoryDestinationSelectionCard(review, {candidates[0], unsafe}, Uuid::random()));
  EXPECT_FALSE(memoryDestinationSelectionCard(review, {candidates[0], otherNamespace}, Uuid::random()));
  EXPECT_TRUE(memoryDestinationSelectionCard(review, {candidates[0], longest}, Uuid::random()));
  const MemoryDestinationSelectionCard card = memoryDestinationSelectionCard(review, candidates, Uuid::random()).value();
  EXPECT_TRUE(card.hasValidBinding());
  // Ties the choice to this one review, so the card says which spoken request it was made for.
  EXPECT_EQ(card.voiceReviewReceiptDigest, review.receiptDigest);

  const Uuid presentation = Uuid::random();
  // Builds a receipt that fits the given card, so a refusal below is due to the card or the
  // decision and not to a careless fixture.
  const auto receiptFor = [&](const MemoryDestinationSelectionCard& shown, MemoryDestinationSelectionDecision decision) {
    return MemoryDestinationSelectionReceipt::make(shown.selectionID, presentation, shown.bindingDigest,
                                                   std::move(decision));
  };
  MemoryDestinationSelectionCard otherEpoch = card;
  otherEpoch.privacyEpoch = 10;
  // Recomputed so that the card is intact in itself; it is refused because its epoch is 10 while
  // the review and the current epoch are 9.
  otherEpoch.bindingDigest = otherEpoch.computedBindingDigest();
  const int before = writer.calls;
  EXPECT_EQ(refusal([&] {
              return composer.compose(review, kTurn, 9, otherEpoch, receiptFor(otherEpoch, {candidates[1]}), 300);
            }),
            CompositionError::invalidDestinationSelectionReceipt);
  // A genuine cancellation has an error of its own, which lets the caller tell it from a receipt
  // that does not fit.
  EXPECT_EQ(refusal([&] {
              return composer.compose(review, kTurn, 9, card,
                                      receiptFor(card, MemoryDestinationSelectionDecision::cancelled()), 300);
            }),
            CompositionError::destinationSelectionCancelled);
  MemoryDestinationSelectionReceipt forged = receiptFor(card, {candidates[1]});
  // The digest was made for candidates[1]. The expected error is the invalid receipt and not the
  // cancellation, so the receipt is verified before its decision is used.
  forged.decision = MemoryDestinationSelectionDecision::cancelled();
  EXPECT_EQ(refusal([&] { return composer.compose(review, kTurn, 9, card, forged, 300); }),
            CompositionError::invalidDestinationSelectionReceipt);
  EXPECT_EQ(writer.calls, before) << "the writer is not asked";
  // The intact choice gets through, and its source ID, mcp:wiki, is the one on the composed card.
  EXPECT_EQ(composer.compose(review, kTurn, 9, card, receiptFor(card, {candidates[1]}), 300).destination.sourceID,
            "mcp:wiki");
}

}  // namespace
}  // namespace roridud
