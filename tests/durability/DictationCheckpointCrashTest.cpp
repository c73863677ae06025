// A process killed at any point of a long dictation's life, from the first checkpoint to the removal of its
// delivery intent, leaves a store that the next process opens into a consistent queue, and the text is
// written into the other application at most once across both processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

constexpr const char* crashFolderVariable = "RORIDUD_CHECKPOINT_CRASH_FOLDER";
constexpr const char* crashWriteVariable = "RORIDUD_CHECKPOINT_CRASH_WRITE";
constexpr const char* crashWhenVariable = "RORIDUD_CHECKPOINT_CRASH_WHEN";
const OwnerID crashOwner("owner_6b1d6a52-0d3c-4d0e-8a57-2f3b1c9e0c11");

// The external effect: one line per delivered text, synced before the delivery counts as made.
void deliverExternally(const std::filesystem::path& folder, const std::string& text) {
  const std::string path = (folder / "delivered.txt").string();
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string line = text;
  for (char& c : line) {
    if (c == '\n') c = '|';
  }
  line += "\n";
  if (descriptor < 0 || ::write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::fsync(descriptor);
  ::close(descriptor);
}

// Kills this process with SIGKILL right after the chosen write returned, or from another thread while it is
// being made.
class KillingPersistence final : public DictationCheckpointSlotPersisting {
 public:
  KillingPersistence(DictationCheckpointSlotPersisting& inner, int killAt, bool during)
      : inner_(inner), killAt_(killAt), during_(during) {
    if (during_) {
      killer_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        started_.wait(lock, [this] { return writeStarted_; });
        ::kill(::getpid(), SIGKILL);
      });
    }
  }
  ~KillingPersistence() override {
    if (killer_.joinable()) killer_.detach();
  }
  std::int64_t slotCount() const override { return inner_.slotCount(); }
  std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override { return inner_.loadSlot(index); }
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override {
    beforeWrite();
    inner_.saveSlot(slot, index);
    afterWrite();
  }
  std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override {
    return inner_.loadDeliveryIntentSlot();
  }
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override {
    beforeWrite();
    inner_.saveDeliveryIntentSlot(slot);
    afterWrite();
  }

 private:
  void beforeWrite() {
    if (++writes_ != killAt_ || !during_) return;
    std::lock_guard lock(mutex_);
    writeStarted_ = true;
    started_.notify_one();
  }
  void afterWrite() {
    if (writes_ == killAt_) ::kill(::getpid(), SIGKILL);
  }

  DictationCheckpointSlotPersisting& inner_;
  const int killAt_;
  const bool during_;
  int writes_ = 0;
  std::mutex mutex_;
  std::condition_variable started_;
  bool writeStarted_ = false;
  std::thread killer_;
};

// Stage the exact text, prepare the intent, write it out, confirm, complete: the delivery bracket.
void deliverUnderIntent(DictationCheckpointRecoveryQueue& queue, const std::filesystem::path& folder, Date now) {
  const auto whole = queue.assembledTranscript();
  if (!whole || whole->finalText.empty()) std::abort();
  DictationExternalDeliveryIntent intent;
  {
    std::lock_guard guard(queue.lock());
    const Uuid session = queue.orderedSegmentsUnlocked().front().sessionID;
    const std::string text = queue.orderedSegmentsUnlocked().back().stagedExactDeliveryText.value_or(whole->finalText);
    queue.stageExactDeliveryTextUnlocked(text, session, checkpoint_limits::maximumExactTextBytes);
    intent = queue.prepareExternalDeliveryUnlocked(
        session, DictationExternalDeliveryKind::pasteOrClipboardRescue,
        DictationTextDeliveryPayload{2, text, ResponseTextMutationSource::fidelityArtifact}, std::nullopt, now);
  }
  deliverExternally(folder, intent.dictationTextPayload->exactText);
  queue.confirmExternalDelivery(intent.id, now);
  queue.completeConfirmedExternalDelivery(intent.id);
}

DictationCheckpointTranscript crashTranscript(std::int64_t sequence) {
  DictationCheckpointTranscript transcript;
  transcript.finalText = transcript.rawText = "segment-" + std::to_string(sequence);
  return transcript;
}

// The child: a three-segment dictation transcribed and delivered, killed at the chosen write.
const bool crashChildRan = [] {
  const char* folderText = testing::childAction(crashFolderVariable);
  if (folderText == nullptr) return false;
  const std::filesystem::path folder(folderText);
  testing::FixedKeyProvider keys;
  SecureLocalStore store(folder / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore slots(crashOwner, store, 12);
  KillingPersistence killing(slots, std::atoi(testing::childAction(crashWriteVariable)),
                             std::string(testing::childAction(crashWhenVariable)) == "during");
  DictationCheckpointRecoveryQueue queue(killing, 5);
  const Date now{700'000'000.0};
  const Bytes audio(480'000, 0x33);
  const auto first = queue.append(audio, DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, now);
  (void)queue.append(audio, DictationCheckpointSegmentKind::checkpoint, "Editor", first.sessionID, now);
  (void)queue.append(audio, DictationCheckpointSegmentKind::finalTail, "Editor", first.sessionID, now);
  while (auto segment = queue.claimNextDue(now)) queue.markComplete(segment->id, crashTranscript(segment->sequence));
  deliverUnderIntent(queue, folder, now);
  ::_exit(0);
}();

// What the next launch does with what it finds: an intent means the text may already be out, so it is never
// written again and the session is discarded; otherwise the dictation is finished and delivered once.
void recoverAsNextProcess(const std::filesystem::path& folder) {
  testing::FixedKeyProvider keys;
  SecureLocalStore store(folder / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore slots(crashOwner, store, 12);
  DictationCheckpointRecoveryQueue queue(slots, 5);  // throws when the stored state is inconsistent
  const Date now{700'000'100.0};
  std::optional<DictationExternalDeliveryIntent> intent;
  {
    std::lock_guard guard(queue.lock());
    intent = queue.deliveryIntentUnlocked();
    if (intent) {
      EXPECT_TRUE(queue.deliveryIntentRequiresExplicitResolutionUnlocked());
    }
  }
  if (intent) {
    queue.purgeSessionAndExternalDeliveryIntent(intent->sessionID);
  } else if (queue.hasSegments()) {
    while (auto segment = queue.claimNextDue(now)) queue.markComplete(segment->id, crashTranscript(segment->sequence));
    if (!queue.finalRequested()) {
      (void)queue.append({}, DictationCheckpointSegmentKind::finalTail, "Editor", std::nullopt, now);
    }
    ASSERT_TRUE(queue.allComplete());
    deliverUnderIntent(queue, folder, now);
  }
  EXPECT_FALSE(queue.hasSegments());
  DictationCheckpointRecoveryQueue settled(slots, 5);
  EXPECT_FALSE(settled.hasSegments());
  std::lock_guard guard(settled.lock());
  EXPECT_FALSE(settled.deliveryIntentUnlocked().has_value());
}

TEST(DictationCheckpointCrash, EveryKillPointRecoversAndDeliversAtMostOnce) {
  // Three appends, three completions, staging, the intent, the confirmation, three cleared slots and the
  // cleared intent: thirteen writes.
  struct Point {
    int write;
    const char* when;
  };
  std::vector<Point> points;
  for (int write = 1; write <= 13; ++write) points.push_back({write, "after"});
  for (int write : {1, 3, 7, 8, 12}) points.push_back({write, "during"});
  for (const auto& point : points) {
    SCOPED_TRACE(std::to_string(point.write) + " " + point.when);
    testing::TemporaryDirectory folder;
    const auto ending = testing::runReexecutedChild({{crashFolderVariable, folder.path().string()},
                                                    {crashWriteVariable, std::to_string(point.write)},
                                                    {crashWhenVariable, point.when}});
    ASSERT_TRUE(ending.signaled) << "exited " << ending.status;
    EXPECT_EQ(ending.signal, SIGKILL);
    ASSERT_NO_THROW(recoverAsNextProcess(folder.path()));

    std::ifstream delivered(folder.path() / "delivered.txt");
    std::stringstream contents;
    contents << delivered.rdbuf();
    const std::string text = contents.str();
    for (const char* segment : {"segment-0", "segment-1", "segment-2"}) {
      std::size_t count = 0;
      for (std::size_t at = text.find(segment); at != std::string::npos; at = text.find(segment, at + 1)) ++count;
      EXPECT_LE(count, 1u) << segment << " in " << text;
    }
    // Before the intent is written the next process finishes the delivery; killed right after it, the text
    // may be out or not and the next process leaves it alone; after the write-out, the first process made it.
    if (std::string(point.when) == "after") {
      const std::string expected = point.write == 1   ? "segment-0\n"
                                   : point.write == 2 ? "segment-0||segment-1\n"
                                   : point.write == 8 ? ""
                                                      : "segment-0||segment-1||segment-2\n";
      EXPECT_EQ(text, expected);
    }
  }
}

}  // namespace
}  // namespace roridud
