/*
 * Runs the clipboard worker inside the test process and checks the exit statuses and the bytes it
 * writes. A platform of factories hands the worker scripted clipboards and owners, so no real
 * clipboard is involved. The fixture's fields are the script: a factory copies them when the
 * worker opens a source, so a test sets them before the run. Output goes to /dev/null where the
 * status matters and to a pipe where the bytes matter. Whether the worker or the test closes that
 * descriptor depends on how the run ended, and the helpers keep track of it.
 */
#include "clipboard_ipc/ClipboardSnapshotWorker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/Base64.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireCodec.hpp"

namespace roridud {
namespace {

using Worker = ClipboardSnapshotWorker;
using SourceFailure = ClipboardSnapshotSource::Failure;

// A clipboard whose count and contents a test scripts; it records what the worker asked of it.
class ScriptedSnapshotSource final : public ClipboardSnapshotSource {
 public:
  std::int64_t changeCount() override { return count; }
  std::variant<ClipboardSnapshotWireEnvelope, Failure> read() override {
    ++reads;
    return answer;
  }
  std::int64_t count = 42;
  // The default envelope carries the same 42 as count, so an unscripted source looks unchanged
  // between the count check and the read.
  std::variant<ClipboardSnapshotWireEnvelope, Failure> answer = ClipboardSnapshotWireEnvelope{42, {}};
  int reads = 0;
};

// The worker's output through a pipe, as a helper's standard output.
struct WorkerOutput {
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the function and
  // cannot be used in a constructor.
  WorkerOutput() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~WorkerOutput() {
    ::close(readEnd);
    // -1 marks an end already closed. Closing the old number again could hit an unrelated
    // descriptor that has since reused it.
    if (writeEnd >= 0) ::close(writeEnd);
  }
  // The write end must go first: while it stays open in this process, read would block instead of
  // reporting the end. The tests run the worker to completion before draining, so what it writes
  // has to fit in the pipe's buffer.
  Bytes takeAll() {
    ::close(writeEnd);
    writeEnd = -1;
    Bytes all;
    std::uint8_t buffer[4096];
    // Stops at end of file (0) and at a read error (-1) alike, so an error shows up as output that
    // is too short.
    for (ssize_t count; (count = ::read(readEnd, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + count);
    return all;
  }
  int readEnd = -1;
  int writeEnd = -1;
};

class ClipboardSnapshotWorkerTest : public ::testing::Test {
 protected:
  // The factory captures this, so the returned platform must not outlive the fixture. A new source
  // is made per opening with the count and answer of that moment; changing the fields later does
  // not reach it.
  Worker::Platform platform() {
    Worker::Platform platform;
    platform.openSource = [this](const std::string& name,
                                 std::chrono::milliseconds patience) -> std::unique_ptr<ClipboardSnapshotSource> {
      ownerPatience = patience;
      openedNames.push_back(name);
      auto source = std::make_unique<ScriptedSnapshotSource>();
      source->count = count;
      source->answer = answer;
      return source;
    };
    return platform;
  }
  // Puts the program path in front, as in a process's argument list, so the mode word is at index
  // 1.
  int snapshot(const std::vector<std::string>& arguments, int output) {
    std::vector<std::string> all = {"/usr/bin/roridud"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Worker::runSnapshot(all, platform(), output);
  }
  // For cases where the status alone matters; the output is discarded.
  int snapshotStatus(const std::vector<std::string>& arguments) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int status = snapshot(arguments, null);
    if (status != Worker::succeeded) ::close(null);  // on success the worker closed it, as it closes stdout
    return status;
  }

  std::vector<std::string> openedNames;
  // Empty until the worker opens a source, then the patience passed to the latest opening.
  std::optional<std::chrono::milliseconds> ownerPatience;
  std::int64_t count = 42;
  std::variant<ClipboardSnapshotWireEnvelope, SourceFailure> answer = ClipboardSnapshotWireEnvelope{42, {}};
};

// Declined for an empty list, a bare program path and a foreign option. The last line has a full
// set of arguments but a capital S, so the mode word is matched by case.
TEST_F(ClipboardSnapshotWorkerTest, DeclinesStartsThatAreNotTheHelpers) {
  EXPECT_FALSE(Worker::runIfRequested({}, platform()));
  EXPECT_FALSE(Worker::runIfRequested({"/usr/bin/roridud"}, platform()));
  EXPECT_FALSE(Worker::runIfRequested({"/usr/bin/roridud", "--check-config", "x"}, platform()));
  EXPECT_FALSE(Worker::runIfRequested({"/usr/bin/roridud", "Snapshot", "Q0xJUEJPQVJE", "1"}, platform()));
}

TEST_F(ClipboardSnapshotWorkerTest, RefusesWrongArgumentsBeforeTouchingTheClipboard) {
  const std::string clipboard = base64::encode(asBytes("CLIPBOARD"));
  // The rows cover argument count, base64 form, the size and UTF-8 form of the name (0xC3 needs a
  // continuation byte and 0x28 is none), then the count and the patience. 9223372036854775808 is
  // one more than a signed 64-bit integer holds. The "extra" in second row stands where a patience
  // may stand and fails as a number; in the last row it is one argument too many.
  const std::vector<std::vector<std::string>> cases = {
      {"snapshot", clipboard},
      {"snapshot", clipboard, "42", "extra"},
      {"snapshot", "not base64!", "42"},
      {"snapshot", "Q0xJUEJPQVJE\n", "42"},
      {"snapshot", base64::encode(Bytes(4097, 'a')), "42"},
      {"snapshot", base64::encode(Bytes{0xC3, 0x28}), "42"},
      {"snapshot", "", "42"},
      {"snapshot", clipboard, "-1"},
      {"snapshot", clipboard, "4a"},
      {"snapshot", clipboard, ""},
      {"snapshot", clipboard, "+"},
      {"snapshot", clipboard, " 42"},
      {"snapshot", clipboard, "9223372036854775808"},
      {"snapshot", clipboard, "42", "0"},
      {"snapshot", clipboard, "42", "600001"},
      {"snapshot", clipboard, "42", "1000", "extra"},
  };
  for (const auto& arguments : cases) {
    // The first row has just two arguments, so index 2 is read after a size check.
    SCOPED_TRACE(arguments.size() > 2 ? arguments[1] + " / " + arguments[2] : "too few");
    EXPECT_EQ(snapshotStatus(arguments), Worker::wrongArguments);
  }
  // The source factory records every opening, so an empty list shows that arguments are checked
  // before the clipboard is opened.
  EXPECT_TRUE(openedNames.empty());

  // The accepted side of the bounds above: 4096 bytes of name pass where 4097 fail, and "+42" is
  // read as 42, while a lone "+" is refused.
  EXPECT_EQ(snapshotStatus({"snapshot", base64::encode(Bytes(4096, 'a')), "+42"}), Worker::succeeded);
  EXPECT_EQ(openedNames, std::vector<std::string>{std::string(4096, 'a')});
  EXPECT_EQ(ownerPatience, std::chrono::milliseconds(10'000)) << "the production patience when none is given";
  EXPECT_EQ(snapshotStatus({"snapshot", clipboard, "42", "180000"}), Worker::succeeded);
  EXPECT_EQ(ownerPatience, std::chrono::milliseconds(180'000));
}

TEST_F(ClipboardSnapshotWorkerTest, WritesOneFrameOfTheExpectedChangeCount) {
  WorkerOutput output;
  answer = ClipboardSnapshotWireEnvelope{42, {{{"text/plain", toBytes("x")}}}};
  EXPECT_EQ(snapshot({"snapshot", base64::encode(asBytes("CLIPBOARD")), "42"}, output.writeEnd), Worker::succeeded);
  output.writeEnd = -1;  // the worker closed it, as the helper closes its standard output
  const Bytes frame = output.takeAll();
  EXPECT_EQ(ClipboardSnapshotWireCodec::decode(frame), std::get<ClipboardSnapshotWireEnvelope>(answer));

  // An empty clipboard is a success too: it still yields a frame, 22 bytes long, rather than no
  // output.
  WorkerOutput empty;
  answer = ClipboardSnapshotWireEnvelope{42, {}};
  EXPECT_EQ(snapshot({"snapshot", base64::encode(asBytes("CLIPBOARD")), "42"}, empty.writeEnd), Worker::succeeded);
  empty.writeEnd = -1;
  EXPECT_EQ(empty.takeAll().size(), 22u);
}

TEST_F(ClipboardSnapshotWorkerTest, EndsWithTheStatusOfWhatWentWrong) {
  const std::string clipboard = base64::encode(asBytes("CLIPBOARD"));
  ClipboardSnapshotWireEnvelope tooManyItems{42, {}};
  // 33 empty items; the worker has to notice the excess itself, since this source reports no
  // failure.
  tooManyItems.items.assign(33, {});
  // The request below is for count 42 in every case. The field count is what changeCount answers,
  // and answer is what read returns.
  struct Case {
    const char* name;
    std::int64_t count;
    std::variant<ClipboardSnapshotWireEnvelope, SourceFailure> answer;
    int expected;
  };
  // The count is compared twice: 43 before the read, or 43 inside the envelope after a matching
  // 42, both end as a change. A count of -1 also differs from 42 but is reported as unavailable,
  // not as a change.
  const std::vector<Case> cases = {
      {"count moved before the read", 43, ClipboardSnapshotWireEnvelope{43, {}}, Worker::changedDuringSnapshot},
      {"server unreachable", -1, ClipboardSnapshotWireEnvelope{}, Worker::representationUnavailable},
      {"contents changed while read", 42, SourceFailure::changed, Worker::changedDuringSnapshot},
      {"read for another count", 42, ClipboardSnapshotWireEnvelope{43, {}}, Worker::changedDuringSnapshot},
      {"representation refused", 42, SourceFailure::representationUnavailable, Worker::representationUnavailable},
      {"unreachable during the read", 42, SourceFailure::unreachable, Worker::representationUnavailable},
      {"bound exceeded in the source", 42, SourceFailure::boundsExceeded, Worker::boundExceeded},
      {"33 items from a source that bounds nothing", 42, tooManyItems, Worker::boundExceeded},
      {"one type twice in one item", 42, ClipboardSnapshotWireEnvelope{42, {{{"a", {}}, {"a", {}}}}},
       Worker::outputFailed},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    count = testCase.count;
    answer = testCase.answer;
    EXPECT_EQ(snapshotStatus({"snapshot", clipboard, "42"}), testCase.expected);
  }

  count = 42;
  answer = ClipboardSnapshotWireEnvelope{42, {}};
  // Writing to a read-only descriptor fails, which forces the output failure with contents that
  // are otherwise fine. The test closes it, as the worker leaves the descriptor open when it does
  // not succeed.
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(snapshot({"snapshot", clipboard, "42"}, readOnly), Worker::outputFailed);
  ::close(readOnly);
}

// An owner that takes the clipboard at once (or not) and returns instead of serving forever.
class ScriptedFixtureOwner final : public ClipboardFixtureOwning {
 public:
  explicit ScriptedFixtureOwner(bool takes) : takes_(takes) {}
  // Asks for the data at once, as a paste would, then announces count 77 if it takes the
  // clipboard. Returning false lets the run end, so the test needs no second thread.
  bool serve(const std::string& name, const std::string& type, const std::function<std::optional<Bytes>()>& provide,
             const std::function<void(std::int64_t)>& ready) override {
    servedName = name;
    servedType = type;
    provided = provide();
    if (takes_) ready(77);
    return false;
  }
  // Static because the worker receives the owner by unique_ptr and the test keeps no pointer to
  // it; what was served must be readable after the run.
  static inline std::string servedName;
  static inline std::string servedType;
  static inline std::optional<Bytes> provided;

 private:
  bool takes_;
};

TEST_F(ClipboardSnapshotWorkerTest, FixtureModeTakesOnlyTestClipboardsAndAnnouncesItsChangeCount) {
  const std::string testName = base64::encode(asBytes("com.internal.roridud.test.one"));
  bool takes = true;
  Worker::Platform platform;
  // takes is captured by reference, so changing it further down affects the next owner made.
  platform.makeFixtureOwner = [&takes] { return std::make_unique<ScriptedFixtureOwner>(takes); };
  const auto run = [&](std::vector<std::string> arguments, int output) {
    arguments.insert(arguments.begin(), "/usr/bin/roridud");
    return Worker::runProviderFixture(arguments, platform, output);
  };
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Refused in turn: a missing mode, a clipboard name that is no test name, and a mode in the
  // wrong case.
  EXPECT_EQ(run({"clipboard-provider-fixture", testName}, null), Worker::wrongArguments);
  EXPECT_EQ(run({"clipboard-provider-fixture", base64::encode(asBytes("CLIPBOARD")), "custom"}, null),
            Worker::wrongArguments);
  EXPECT_EQ(run({"clipboard-provider-fixture", testName, "Custom"}, null), Worker::wrongArguments);
  ::close(null);

  WorkerOutput output;
  EXPECT_EQ(run({"clipboard-provider-fixture", testName, "custom"}, output.writeEnd), Worker::representationUnavailable)
      << "an owner that stops serving ends the fixture";
  // The test gives up the write end without closing it, so draining reaches the end because the
  // fixture closed its output after announcing.
  output.writeEnd = -1;
  EXPECT_EQ(toString(output.takeAll()), "READY 77\n");
  EXPECT_EQ(ScriptedFixtureOwner::servedName, "com.internal.roridud.test.one");
  EXPECT_EQ(ScriptedFixtureOwner::servedType, "com.internal.roridud.test.lazy");
  EXPECT_EQ(ScriptedFixtureOwner::provided, Bytes(1024, 0x5A));

  takes = false;
  // An owner that never gets the clipboard leads to no READY line, so a reader is not told of a
  // count that does not exist. Here takeAll closes the write end itself.
  WorkerOutput refused;
  EXPECT_EQ(run({"clipboard-provider-fixture", testName, "custom"}, refused.writeEnd), Worker::representationUnavailable);
  EXPECT_EQ(toString(refused.takeAll()), "");
}

TEST_F(ClipboardSnapshotWorkerTest, ProviderFixtureModes) {
  using Mode = Worker::ProviderFixture::Mode;
  EXPECT_EQ(Worker::ProviderFixture(Mode::noData).provideData(), std::nullopt);
  // 8,388,609 bytes is 8 MiB plus one.
  EXPECT_EQ(Worker::ProviderFixture(Mode::oversize).provideData(), Bytes(8'388'609, 0xA5));
  EXPECT_EQ(Worker::ProviderFixture(Mode::custom).provideData(), Bytes(1024, 0x5A));
  // slow is exercised against the real helper, where its 5 s outlast the client's budget.
}

}  // namespace
}  // namespace roridud
