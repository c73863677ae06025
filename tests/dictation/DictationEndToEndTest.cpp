// A real dictation from the key press to "turn.commit" and the final wait: the controller on its own main queue, the voice engine
// with its microphone replaced by synthetic capture (fed on the engine's own queue), the gateway stream over a real
// WebSocket to the loopback gateway of tools/fake-gateway, which records every frame it receives.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/VoiceEngine.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "dictation/VoiceEngineDictationAudio.hpp"
#include "gateway/GatewayLog.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "platform/linux/net/BeastWebSocketConnector.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"
#include "support/DictationHarness.hpp"
#include "support/LiveGatewayStream.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Records = std::vector<json::Value>;

// One second of a deterministic, non-repeating pattern of 16-bit samples.
std::shared_ptr<const Bytes> recording() {
  // 48,000 bytes are 24,000 samples of two bytes, so one second means 24 kHz mono.
  auto pcm = std::make_shared<Bytes>(48'000);
  std::uint32_t state = 0x1234567;
  for (auto& byte : *pcm) {
    // The fixed seed and the defined wrap-around of unsigned 32-bit arithmetic give the same bytes
    // on every run, so the expected audio and hash can be recomputed from this buffer.
    state = state * 1'103'515'245u + 12'345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
    // cycles.
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return pcm;
}

TEST(DictationEndToEndTest, KeyPressToTurnCommitOverARealWebSocket) {
  testing::TemporaryDirectory directory;
  fixtures::FakeGatewayProcess gateway(RORIDUD_FAKE_GATEWAY, directory.path(),
                                       fixtures::FakeGatewayProcess::creditingScenario(96'000, 48'000));
  SystemClock& clock = SystemClock::shared();
  // The queues, the connector and the trace are declared before the objects built on them, so they
  // are destroyed after them.
  SerialQueue main("dictation-main");
  SerialQueue lane("dictation-audio-control");
  SerialQueue timeouts("dictation-audio-timeouts");
  SerialQueue builds("dictation-converter-builds");
  SerialQueue synthetic("dictation-synthetic-capture");
  SerialQueue drainWaits("dictation-stop-drain");
  BeastWebSocketConnector connector;
  RuntimeTrace trace(clock);
  const auto pcm = recording();
  std::shared_ptr<VoiceEngine> voice;
  std::unique_ptr<VoiceEngineDictationAudio> engine;

  std::mutex mutex;
  std::condition_variable changed;
  bool fed = false;

  std::shared_ptr<GatewayStream> stream;
  std::unique_ptr<fixtures::DictationWorld> world;
  // Everything is built on the main queue in dependency order: the world receives plain pointers
  // to the engine and the stream, so both must exist first and outlive it.
  main.sync([&] {
    stream = fixtures::makeLiveGatewayStream(main, clock, connector, trace, gateway.httpURL());
    voice = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit,
                              std::make_shared<ScriptedAudioCaptureBackend>(clock),
                              {clock, main, lane, timeouts, builds, synthetic, drainWaits, nullptr});
    voice->setPhysicalCaptureDisabled(true);
    engine = std::make_unique<VoiceEngineDictationAudio>(voice);
    world = std::make_unique<fixtures::DictationWorld>(main, clock,
                                                       fixtures::DictationWorld::Overrides{.engine = engine.get()});
    world->stream = stream.get();
    world->config = fixtures::testConfig(gateway.httpURL());
    // The callback borrows the world by reference, so it is usable only while the world exists.
    voice->onChunkWithMetadata = [&w = *world](ByteView chunk, const CapturedPCMMetadata& metadata) {
      w.controller->onCapturedChunk(chunk, metadata);
    };
    (void)stream->openConnection();
  });
  // Evaluates the condition on the main queue but pauses on the test thread, which leaves the main
  // queue free to make the awaited progress. The condition is checked before the deadline, so it
  // is tried at least once, and each call gets a full budget of its own.
  const auto waitOnMain = [&](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!main.sync(condition)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex);
      // This is only a pause between polls; an early or spurious wake-up merely causes another
      // check.
      changed.wait_for(lock, 2ms);
    }
    return true;
  };
  ASSERT_TRUE(waitOnMain([&] { return stream->isConnected(); }));

  // 20 ms chunks, four times faster than real time: part of the audio is captured before "turn.start" leaves.
  main.sync([&] {
    // Armed before the key press so that the capture it starts finds the audio ready. At four
    // times speed the second of audio takes about 250 ms.
    voice->armSyntheticCapture(*pcm, 20, 4, [&](SyntheticCaptureReceipt) {
      // Setting the flag under the mutex keeps the notification from slipping between the waiter's
      // check and its sleep.
      std::lock_guard guard(mutex);
      fed = true;
      changed.notify_all();
    });
  });
  // Converts nanoseconds to seconds: 2,500,000,000 becomes 2.5.
  const double pressedAt = static_cast<double>(clock.uptime().count()) / 1e9;
  main.sync([&] { world->controller->handlePhysicalFnPress(pressedAt, world->permit()); });
  {
    std::unique_lock lock(mutex);
    // The predicate makes this return at once if feeding has already finished.
    ASSERT_TRUE(changed.wait_for(lock, testing::processBudget, [&] { return fed; }));
  }
  ASSERT_TRUE(waitOnMain([&] { return world->controller->wsStartSent(); }));
  main.sync([&] {
    // The release is stamped one second after the press to match the length of the recording,
    // although less real time may have passed.
    world->controller->handlePhysicalFnRelease(pressedAt + 1.0, ModifierFlagsInterpreter::ReleaseOrigin::physical,
                                               world->permit());
  });
  // The final wait commits the whole recording and waits for its final: 33.1 s for one second of audio.
  ASSERT_TRUE(waitOnMain([&] { return world->controller->pendingDictation.has_value(); }));
  // One block on the main queue reads all three values as a single snapshot, with no other
  // main-queue work in between.
  main.sync([&] {
    EXPECT_EQ(world->controller->pendingDictation->audio, *pcm) << "the committed utterance is the whole recording";
    EXPECT_TRUE(world->controller->finalResultTimerArmed());
    EXPECT_FALSE(world->controller->pendingDictation->fallbackStarted);
  });

  // Sending the commit does not mean the gateway has recorded it yet. WebSocket keeps message
  // order, so once the commit is recorded, the frames sent before it are too.
  ASSERT_TRUE(gateway.waitForRecords([](const Records& records) {
    for (const auto& record : records) {
      if (record.value("kind", "") == "text" &&
          record["text"].get<std::string>().find("turn.commit") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  const Records records = gateway.records();
  std::vector<std::string> types;
  json::Value commit;
  std::int64_t bytes = 0;
  std::vector<std::uint32_t> sequences;
  std::string turnID;
  for (const auto& record : records) {
    if (record.value("kind", "") == "text") {
      const auto message = json::parse(record["text"].get<std::string>());
      types.push_back(message.value("type", ""));
      if (types.back() == "turn.start") turnID = message["turn_id"].get<std::string>();
      if (types.back() == "turn.commit") commit = message;
    } else if (record.value("kind", "") == "binary") {
      EXPECT_TRUE(record["crc_ok"].get<bool>());
      // The identifier stays empty until "turn.start" is seen, so audio recorded ahead of it fails
      // here.
      EXPECT_EQ(record["turn_id"], turnID);
      // The recorded size is the whole frame: a 40-byte header, then the payload.
      bytes += record["size"].get<std::int64_t>() - 40;
      sequences.push_back(record["sequence"].get<std::uint32_t>());
    }
  }
  // Exact equality also rejects a second hello, a repeated commit or any other text message.
  EXPECT_EQ(types, (std::vector<std::string>{"protocol.hello", "turn.start", "turn.commit"}));
  // For example, 50 frames recorded at 1,000 bytes each total 50,000, less 50 headers of 40 bytes.
  EXPECT_EQ(bytes, 48'000);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(sequences.empty());
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i) << "in order, none twice";
  EXPECT_EQ(commit["turn_id"], turnID);
  EXPECT_EQ(commit["total_bytes"], 48'000);
  EXPECT_EQ(commit["total_frames"], sequences.size());
  EXPECT_EQ(commit["sha256"], hex::encode(crypto::sha256(*pcm)));

  // Teardown runs on the main queue, dependents first: the world before the engine and stream it
  // points to, and the adapter before the voice engine it wraps.
  main.sync([&] {
    world.reset();
    engine.reset();
    voice.reset();
    stream->disconnect();
    stream.reset();
  });
}

}  // namespace
}  // namespace roridud
