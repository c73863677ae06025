/*
 * Checks the text and the default choice that a context capsule gives a review before sending. The
 * tables build capsules relative to one fixed instant and compare complete strings, so a change of
 * separator or wording fails a test. The first test covers inclusion and the metadata line, the
 * second the source and destination lines, and the third the duration and count formats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "promptreview/ContextCapsuleSnapshot.hpp"

namespace roridud {
namespace {

using Capsule = ContextCapsuleSnapshot;
using Status = ContextCapsuleStatus;

// Fixed, so ages and remaining times come out exact instead of depending on the wall clock.
const Date now = Date::fromSinceReference(1'000'000);

// Both times are seconds measured from now: ready(75, 45, 1234) was captured 75 seconds ago and
// expires in 45. A negative expiresIn makes a capsule that has already run out, and nullopt leaves
// the field unset.
Capsule ready(std::optional<double> capturedAgo, std::optional<double> expiresIn, std::int64_t characters) {
  Capsule capsule;
  capsule.status = Status::ready();
  if (capturedAgo) capsule.capturedAt = now.adding(-*capturedAgo);
  if (expiresIn) capsule.expiresAt = now.adding(*expiresIn);
  capsule.characterCount = characters;
  return capsule;
}

TEST(ContextCapsuleSnapshotTest, OnlyAReadyUnexpiredCaptureWithTextIsIncludedAndItsLineSaysWhy) {
  constexpr char expired[] = "Expired · Uncheck to send without screen, or Cancel and start again";
  const struct {
    Capsule capsule;
    bool included;
    std::string line;
  } cases[] = {
      {ready(75, 45, 1234), true, "Local capture · Ready · 1m 15s old · TTL 45s · 1,234 chars"},
      {ready(10, 0, 50), false, std::string("Local capture · ") + expired + " · 10s old · TTL 0s · 50 chars"},
      {ready(10, -30, 50), false, std::string("Local capture · ") + expired + " · 10s old · TTL 0s · 50 chars"},
      {ready(10, 600, 0), false, std::string("Local capture · ") + expired + " · 10s old · TTL 10m · 0 chars"},
      {ready(std::nullopt, std::nullopt, 1'234'567), false,
       std::string("Local capture · ") + expired + " · age unknown · TTL unknown · 1,234,567 chars"},
  };
  // Expiry takes effect at the exact instant, so expiresIn 0 is refused just like -30, and both
  // show TTL 0s. The row with 600 seconds left is refused for its zero characters, yet reads
  // Expired too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.capsule.defaultsToIncluded(now), c.included) << c.line;
    EXPECT_EQ(c.capsule.metadataLine(now), c.line);
  }

  // Has the ages and count of the row that is included above, so the refusals below come from the
  // status alone.
  Capsule other = ready(75, 45, 1234);
  const struct {
    Status status;
    std::string line;
  } states[] = {
      {Status::blocked("Secure input\nis on"),
       "Local capture · Blocked · Uncheck to send without screen context · Secure input is on"},
      {Status::failed("  \r\n "), "Local capture · Failed"},
      {Status::revoked(), "Local capture · Revoked"},
      {Status::revoked(" \t"), "Local capture · Revoked"},
      {Status::revoked("Privacy paused"), "Local capture · Revoked · Privacy paused"},
      {Status::resolving(), "Local capture · Resolving current screen context…"},
  };
  for (const auto& s : states) {
    other.status = s.status;
    EXPECT_FALSE(other.defaultsToIncluded(now));
    EXPECT_EQ(other.metadataLine(now), s.line);
  }
  // The limit covers the reason and not the prefix: 200 letters become 180 after "P · ".
  EXPECT_EQ(Capsule::detail("P", std::string(200, 'r')), "P · " + std::string(180, 'r'));
}

TEST(ContextCapsuleSnapshotTest, SourceAndDestinationLinesAreOneCleanedLineEach) {
  // The carriage return and the line feed each become a space, hence two before #12.
  EXPECT_EQ(Capsule::sourceLine(ContextCapsuleSource{"Firefox", "org.mozilla.firefox", "Pull request\r\n#12", "github.com"},
                                Status::ready()),
            "Firefox · github.com · Pull request  #12");
  EXPECT_EQ(Capsule::sourceLine(ContextCapsuleSource{" \n ", std::nullopt, "  ", " "}, Status::ready()), "Unknown app");
  // Cut by characters, after trimming: a combined letter counts once and is never split.
  const std::string accented = "e\u0301";
  // Ninety letters of two code points each; a limit of 80 code points would keep 40 of them, not
  // 80.
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += accented;
  std::string expectedName;
  for (int i = 0; i < 80; ++i) expectedName += accented;
  EXPECT_EQ(Capsule::sourceLine(ContextCapsuleSource{"  " + longName, std::nullopt, std::nullopt, std::nullopt},
                                Status::ready()),
            expectedName);

  const struct {
    Status status;
    std::string line;
  } withoutSource[] = {
      {Status::blocked("x"), "Screen context blocked"},     {Status::failed("x"), "Screen context unavailable"},
      {Status::revoked(), "Screen context access revoked"}, {Status::resolving(), "Current app and window"},
      {Status::ready(), "Screen context"},
  };
  for (const auto& c : withoutSource) EXPECT_EQ(Capsule::sourceLine(std::nullopt, c.status), c.line);

  Capsule capsule;
  EXPECT_EQ(capsule.destinationLine(), "Local capture stays on this computer");
  capsule.destination = ContextCapsuleDestination::remote("Codex\nagent ");
  EXPECT_EQ(capsule.destinationLine(),
            "Selected copy will be sent with this turn to Codex agent · sent copy follows task/session retention");
  capsule.destination = ContextCapsuleDestination::remote(" \n");
  EXPECT_EQ(capsule.destinationLine(),
            "Selected copy will be sent remotely with this turn · sent copy follows task/session retention");
}

TEST(ContextCapsuleSnapshotTest, DurationsAndCountsAreShortAndGrouped) {
  const struct {
    double seconds;
    std::string text;
  } durations[] = {{59.9, "59s"}, {60, "1m"},       {75, "1m 15s"}, {3599, "59m 59s"}, {3600, "1h"},
                   {3660, "1h 1m"}, {7199, "1h 59m"}, {-5, "0s"},    {0, "0s"}};
  // Fractions are dropped, not rounded, and from one hour on the seconds are too: 7199 is 1h 59m
  // 59s and shows 1h 59m.
  for (const auto& d : durations) EXPECT_EQ(Capsule::compactDuration(d.seconds), d.text) << d.seconds;

  const struct {
    std::int64_t count;
    std::string text;
  } counts[] = {{0, "0"},
                {999, "999"},
                {1000, "1,000"},
                {1234567, "1,234,567"},
                {-1234, "-1,234"},
                {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"}};
  // The minimum has no positive counterpart in int64, so grouping cannot start by negating the
  // count.
  for (const auto& c : counts) EXPECT_EQ(Capsule::formattedCount(c.count), c.text);
}

}  // namespace
}  // namespace roridud
