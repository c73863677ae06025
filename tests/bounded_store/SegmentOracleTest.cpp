// The segment file format pinned by the independent python3 oracle (tools/bounded-recording-oracle): a golden
// file made with a fixed key and known nonces, and a two-frame segment with identifiers that need escaping.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "SegmentStoreFixture.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using testing::persistenceRequest;
using testing::recordingSegment;

Bytes goldenKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Runs a shell command and returns what it prints. A pipe opened for reading carries data one way
// only, so the input goes through a temporary file that the shell redirects to the command. The
// file name holds just the process id, so calls within one process must follow one another. If the
// pipe can't be opened, the result is empty.
std::string run(const std::string& command, const std::string& input = {}) {
  const fs::path in = fs::temp_directory_path() / ("oracle-in-" + std::to_string(::getpid()));
  testing::overwriteFile(in, input);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " < '" + in.string() + "'").c_str(), "r"), ::pclose);
  std::string output;
  char buffer[65536];
  for (std::size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
  fs::remove(in);
  return output;
}

// Builds the oracle's command line; `last` is the file path in "open" mode and the comma-separated
// nonces in "seal" mode. The key is always `goldenKey()`, so a store compared with the oracle must
// use it too.
std::string oracle(const std::string& mode, const std::string& owner,
                   const BoundedSessionArbiter::RecordingSegment& segment, const std::string& last) {
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    // Inside single quotes the shell takes every character as it is except the quote itself, so
    // each quote closes the string, adds an escaped quote and opens it again: a'b becomes
    // 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  return std::string("/usr/bin/python3 ") + RORIDUD_BOUNDED_RECORDING_ORACLE + " " + mode + " " +
         hex::encode(goldenKey()) + " " + quoted(owner) + " " + quoted(segment.sessionID.rawValue) + " " +
         quoted(segment.segmentID.rawValue) + " " + std::to_string(segment.ordinal) + " " +
         std::to_string(segment.authorityGeneration) + " " + quoted(last);
}

TEST(SegmentOracle, TheGoldenFileIsWhatTheStoreWritesAndTheOracleOpens) {
  testing::TemporaryDirectory folder;
  testing::FixedStoreKey key(goldenKey());
  // The seed fixes the nonces, and with them every encrypted byte. Another seed, or an extra draw
  // from this source before the frame is sealed, would no longer give the golden file.
  crypto::DeterministicRandomSource nonces(117);
  BoundedRecordingEncryptedSegmentStore store("owner-golden", folder.path(), key, &nonces);
  const auto segment = recordingSegment("s", "g", 3, 7);
  store.stage(Bytes{1, 2, 3, 4}, segment);
  const auto proof = store.persist(persistenceRequest(segment));

  const fs::path golden = fs::path(RORIDUD_BOUNDED_RECORDING_GOLDEN) / "owner-golden-s-g-3-7.vlmrec";
  const std::string written = testing::fileBytes(store.fileURL(segment));
  EXPECT_EQ(hex::encode(asBytes(written)), hex::encode(asBytes(testing::fileBytes(golden))));
  EXPECT_EQ(proof.ciphertextSHA256, crypto::sha256Hex(testing::fileBytes(golden)));

  // The oracle opens the golden file rather than the one just written, so the stored file is
  // itself checked against the independent reader.
  const json::Value opened = json::parse(run(oracle("open", "owner-golden", segment, golden.string())));
  EXPECT_EQ(opened["name"], store.fileURL(segment).filename().string());
  EXPECT_EQ(opened["pcm_sha256"], crypto::sha256Hex(asBytes(std::string("\x01\x02\x03\x04", 4))));
  EXPECT_EQ(opened["file_bytes"], 247);
}

TEST(SegmentOracle, ATwoFrameSegmentWithEscapedIdentifiersMatchesTheOracleByteForByte) {
  testing::TemporaryDirectory folder;
  testing::FixedStoreKey key(goldenKey());
  crypto::DeterministicRandomSource nonces(5);
  const std::string owner = "owner/ü \"one\"";
  BoundedRecordingEncryptedSegmentStore store(owner, folder.path(), key, &nonces);
  // The identifiers mix a slash, non-ASCII letters, a quote, a backslash and the control byte
  // 0x1F, which also separates the fields hashed into the file name. The generation is the largest
  // 64-bit value, which a signed or floating-point conversion would change.
  const auto segment = recordingSegment("séance/1", "seg\"\\x\x1F", 0, 18'446'744'073'709'551'615ull);
  const Bytes pcm = testing::distinctPCM(1'048'578, 6);
  store.stage(pcm, segment);
  const auto proof = store.persist(persistenceRequest(segment));
  const fs::path url = store.fileURL(segment);

  const std::string opened = run(oracle("open", owner, segment, url.string()));
  const json::Value report = json::parse(opened);
  EXPECT_EQ(report["name"], url.filename().string());
  EXPECT_EQ(report["pcm_sha256"], crypto::sha256Hex(pcm));
  EXPECT_EQ(report["file_sha256"], proof.ciphertextSHA256);
  ASSERT_EQ(report["nonces"].size(), 2u);

  // Sealing again with the nonces the store drew makes the oracle's output comparable byte for
  // byte; with nonces of its own the two files would differ even if both were right.
  const std::string nonceList =
      report["nonces"][0].get<std::string>() + "," + report["nonces"][1].get<std::string>();
  const std::string sealed = run(oracle("seal", owner, segment, nonceList), toString(pcm));
  EXPECT_TRUE(sealed == testing::fileBytes(url)) << "the oracle's file differs from the store's";
}

}  // namespace
}  // namespace roridud
