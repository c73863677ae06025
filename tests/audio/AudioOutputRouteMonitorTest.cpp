/*
 * Checks how a monitor turns default-output notifications into numbered route snapshots. Starting
 * it resolves the current device at once, and a later notification first publishes an unacceptable
 * snapshot and then resolves again on the resolution queue. Snapshots reach the handler through
 * the main executor, which the tests run by hand. The last test covers the route identity, a
 * digest of the device identifier.
 */
#include "audio/AudioOutputRouteMonitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/sim/ScriptedOutputRoute.hpp"

namespace roridud {
namespace {

class AudioOutputRouteMonitorTest : public ::testing::Test {
 public:
  void settle() {
    // The empty sync job returns once the earlier resolutions are done. The main executor has to
    // run after it, as it would otherwise miss what those resolutions publish.
    resolution.sync([] {});
    main.runUntilIdle();
  }
  [[nodiscard]] static AudioOutputRouteIdentity identityOf(const std::string& uid) {
    // The result is dereferenced unchecked, so the identifier must be acceptable, for example not
    // blank.
    return *AudioOutputRouteIdentity::digesting(uid);
  }
  void startMonitor() {
    ASSERT_FALSE(monitor->start([this](AudioOutputRouteSnapshot snapshot) { published.push_back(snapshot); }));
  }

  SerialQueue resolution{"route-resolve"};
  ManualExecutor main;
  std::shared_ptr<ScriptedOutputRoute> route = std::make_shared<ScriptedOutputRoute>();
  std::shared_ptr<AudioOutputRouteMonitor> monitor = AudioOutputRouteMonitor::make(route, route, resolution, main);
  std::vector<AudioOutputRouteSnapshot> published;
};

TEST_F(AudioOutputRouteMonitorTest, PublishesAnAcceptableRouteAsGenerationOneBeforeStartReturns) {
  route->setDevice("alsa_output.pci-0000_00_1f.3.analog-stereo");
  startMonitor();
  const AudioOutputRouteSnapshot expected{1, true, identityOf("alsa_output.pci-0000_00_1f.3.analog-stereo")};
  EXPECT_EQ(monitor->snapshot(), expected);
  EXPECT_TRUE(published.empty()) << "the handler runs later, on the notification queue";
  main.runUntilIdle();
  EXPECT_EQ(published, std::vector<AudioOutputRouteSnapshot>{expected});
  // The route refuses a second listener, which shows that the monitor's own is registered.
  EXPECT_EQ(route->start([] {}), (AudioOutputRouteListenerError{AudioOutputRouteListenerError::Kind::alreadyStarted, 0}));
}

TEST_F(AudioOutputRouteMonitorTest, EveryNotificationInvalidatesThenResolvesAgain) {
  route->setDevice("speakers");
  startMonitor();
  route->setDevice("headphones");
  // Both notifications arrive while the resolution queue is busy, so both resolutions follow them.
  resolution.sync([&] {
    route->notifyDefaultOutputChanged();
    route->notifyDefaultOutputChanged();
  });
  settle();
  // Two notifications: each advances the generation and is followed by its own resolution (the second resolution
  // equals the first and publishes nothing).
  const std::vector<AudioOutputRouteSnapshot> expected = {
      {1, true, identityOf("speakers")},
      {2, false, std::nullopt},
      {3, false, std::nullopt},
      {4, true, identityOf("headphones")},
  };
  EXPECT_EQ(published, expected);
  // One resolution at the start and one for either notification make three, though the last
  // brought nothing new to publish.
  EXPECT_EQ(route->resolveCount(), 3);
  EXPECT_EQ(monitor->snapshot(), expected.back());
}

TEST_F(AudioOutputRouteMonitorTest, AnUnacceptableRouteAtStartStaysGenerationZeroAndStopsQuietly) {
  route->setDevice(std::nullopt);
  startMonitor();
  settle();
  // Without an acceptable route the snapshot keeps its default value, and the stop has nothing to
  // invalidate, so the handler stays silent.
  EXPECT_EQ(monitor->snapshot(), AudioOutputRouteSnapshot{});
  monitor->stop();
  settle();
  EXPECT_TRUE(published.empty());
  EXPECT_FALSE(route->listening());
}

TEST_F(AudioOutputRouteMonitorTest, StoppingInvalidatesAnAcceptableRouteOnceAndIgnoresLaterNotifications) {
  route->setDevice("speakers");
  startMonitor();
  monitor->stop();
  settle();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1], (AudioOutputRouteSnapshot{2, false, std::nullopt}));
  // The stop removed the listener, so the notification finds no one and reports false.
  EXPECT_FALSE(route->notifyDefaultOutputChanged());
  settle();
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(AudioOutputRouteMonitorTest, AListenerThatCannotStartLeavesTheMonitorInactive) {
  route->setDevice("speakers");
  route->failNextStart({AudioOutputRouteListenerError::Kind::system, -3});
  EXPECT_EQ(monitor->start([this](AudioOutputRouteSnapshot s) { published.push_back(s); }),
            (AudioOutputRouteListenerError{AudioOutputRouteListenerError::Kind::system, -3}));
  settle();
  EXPECT_EQ(monitor->snapshot(), AudioOutputRouteSnapshot{});
  // The listener comes first: when it fails, no route is resolved and its error is returned
  // unchanged.
  EXPECT_EQ(route->resolveCount(), 0);
}

TEST(AudioOutputRouteIdentityTest, DigestsTrimmedIdentifiersAndValidatesDigests) {
  const std::string digest = hex::encode(crypto::sha256(asBytes(std::string_view("nul"))));
  EXPECT_EQ(AudioOutputRouteIdentity::digesting(" \n nul\t")->digest(), digest);
  EXPECT_FALSE(AudioOutputRouteIdentity::digesting(" \n\t"));
  EXPECT_FALSE(AudioOutputRouteIdentity::digesting(std::string(4097, 'x')));
  // The limit of 4096 applies after trimming. This input is 4098 characters long with its two
  // spaces and still passes, while 4097 characters without spaces are refused.
  EXPECT_TRUE(AudioOutputRouteIdentity::digesting(" " + std::string(4096, 'x') + " "));

  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(AudioOutputRouteIdentity::fromSha256Digest(" " + upper + "\n")->digest(), digest);
  // A digest needs exactly 64 hexadecimal characters: 63, 65 and a final g are refused in turn.
  EXPECT_FALSE(AudioOutputRouteIdentity::fromSha256Digest(digest.substr(1)));
  EXPECT_FALSE(AudioOutputRouteIdentity::fromSha256Digest(digest + "0"));
  EXPECT_FALSE(AudioOutputRouteIdentity::fromSha256Digest(std::string(63, '0') + "g"));
  EXPECT_EQ(AudioOutputRouteIdentity::deterministicFixture().digest(), std::string(64, '0'));
}

}  // namespace
}  // namespace roridud
