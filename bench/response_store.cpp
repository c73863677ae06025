// The last-response buffer's `store` of a 4 KB answer (expiry and trimming, the record's JSON, the key from the
// store's key provider, AES-256-GCM, the owner-only atomic write with both fsyncs) on an ext4 folder, against the
// natural baseline: the same plaintext record written with plain POSIX calls and the same durability (temporary
// file, write, fsync, rename, directory fsync). And the delivery coordinator's duplicate check, `recordIfNew`, on
// a fresh key each time, against SHA-256 of the same key bytes alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../tests/support/ScopedEnvironment.hpp"
#include "base/Crypto.hpp"
#include "foundation/KeychainStoreKeyProvider.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/envelope/model/ResponseProjectionTombstoneFilter.hpp"
#include "response/store/LastResponseBuffer.hpp"

namespace {

using namespace roridud;

ResponseEnvelope answerOf4KB(const std::string& responseID) {
  std::string text;
  while (text.size() < 4096) text += "The quarterly review moved to Friday at ten in the large room. ";
  // The sentence is 63 bytes with its trailing space. 65 copies give 4,095 bytes, one short, so
  // the loop adds a 66th (4,158) and this cuts the text to exactly 4,096. It is plain ASCII, so
  // the cut cannot split a character.
  text.resize(4096);
  ResponseCompiler compiler(ResponseEnvelopeOpen(responseID, "T1", 7, "en", ResponseSensitivity::publicData,
                                                 ResponseOutcome::answer, {}, std::nullopt, {}, false,
                                                 ResponseDeliveryHint::automatic, ResponseTextMutationSource::none,
                                                 std::nullopt));
  return compiler.seal(std::move(text), std::nullopt, Date{787'000'000});
}

void lastResponseStoreOf4KB(benchmark::State& state) {
  // Declared first, so that it is in place before defaultRootURL() is asked for and is removed
  // after the buffer is gone.
  testing::TemporaryHome home;
  SimulatedSecretStore secrets;
  auto provider = std::make_shared<KeychainStoreKeyProvider>(secrets, KeychainStoreKeyProvider::kStoreService,
                                                             KeychainStoreKeyProvider::kStoreAccount);
  LastResponseBuffer buffer(OwnerID("owner-1"), ResponsePrivacyEpoch("privacy-1-open"),
                            std::make_shared<LastResponseEncryptedFilePersistence>(
                                LastResponseEncryptedFilePersistence::defaultRootURL(), provider));
  // Three answers with different IDs, built outside the loop and stored in turn (1, 2, 3, 1 and so
  // on), so that no store repeats the response stored just before it.
  const ResponseEnvelope answers[] = {answerOf4KB("answer-1"), answerOf4KB("answer-2"), answerOf4KB("answer-3")};
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(buffer.store(answers[next++ % std::size(answers)]));
}

void plainDurableWriteOfTheSameRecord(benchmark::State& state) {
  testing::TemporaryDirectory folder;
  // Encoded once before the loop, so that the loop measures file work alone. The record holds two
  // answers of 4,096 bytes each.
  const std::string record = LastResponseBuffer::encode(
      {1, OwnerID("owner-1"), ResponsePrivacyEpoch("privacy-1-open"),
       {{answerOf4KB("answer-1"), Date{787'000'001}}, {answerOf4KB("answer-2"), Date{787'000'002}}}});
  const auto temporary = folder.path() / ".record.tmp";
  const auto target = folder.path() / "record";
  // Kept open for the whole loop: fsync on the folder's descriptor is what makes a rename in it
  // durable.
  const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) {
    // O_EXCL succeeds in each round because the rename of the round before took the temporary name
    // away.
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    // The order carries the durability: the contents reach the disk before the rename, so the
    // target name does not come to stand for a half-written file, and the folder is synced last. A
    // short write counts as a failure too.
    if (file < 0 || ::write(file, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fsync(file) != 0 || ::close(file) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0 ||
        ::fsync(directory) != 0) {
      state.SkipWithError("plain write failed");
      break;
    }
  }
  ::close(directory);
  state.counters["record_bytes"] = static_cast<double>(record.size());
}

void tombstoneRecordIfNew(benchmark::State& state) {
  ResponseProjectionTombstoneFilter filter;
  std::uint64_t modeGeneration = 1;
  for (auto _ : state) {
    // Incremented first, so the keys end in 2, 3, 4 and so on while their other three parts stay
    // the same. The conversion to text is inside the measured time.
    const std::string generation = std::to_string(++modeGeneration);
    benchmark::DoNotOptimize(filter.recordIfNew({"answer-9c2e6f0a-T1-7", "9c2e6f0a-4d1b-4f7e-8a55-1f0e2d3c4b5a", "7", generation}));
  }
}

void sha256OfTheKeyBytesOnly(benchmark::State& state) {
  // Four parts, each after eight bytes of prefix: 32 bytes of prefixes and 20 + 36 + 1 + 5 of text
  // make 94. SHA-256 does the same work whatever the bytes hold, so their number is what counts
  // here.
  std::string key(8, '\0');
  key += "answer-9c2e6f0a-T1-7";
  key.append(8, '\0');
  key += "9c2e6f0a-4d1b-4f7e-8a55-1f0e2d3c4b5a";
  key.append(8, '\0');
  key += "7";
  key.append(8, '\0');
  key += "12345";
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(asBytes(key)));
}

// Five repetitions, of which the mean, the median and the spread are printed and not the single
// runs.
BENCHMARK(lastResponseStoreOf4KB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(plainDurableWriteOfTheSameRecord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(tombstoneRecordIfNew)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(sha256OfTheKeyBytesOnly)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
