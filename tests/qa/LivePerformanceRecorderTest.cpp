/*
 * Drives the recorder through a temporary CSV file and compares the whole text, so a missing,
 * extra or changed row fails a test. A sample is registered under an identifier with its start
 * time, and the first played time reported for that identifier, or for a clause related to it,
 * turns it into one row; barge-in rows are recorded in a single call. Rows have to be drained
 * before the file or the captured log lines are read. The last test covers a separate pure
 * function that picks the start time of a first-talk sample.
 */
#include "qa/LivePerformanceRecorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "speechout/FirstTalkMeasurementAnchor.hpp"
#include "support/OracleOutput.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Kind = LivePerformanceSampleKind;
using Pending = LivePerformanceRecorder::Pending;

// A file that can't be opened reads as an empty string, so a comparison with the header also fails
// when no file was created.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string kHeader(LivePerformanceRecorder::kHeader);

// The recorder's callback captures this, so a fixture must stay where it was built. Members are
// destroyed in reverse order: the recorder goes first, while the lines it appends to and the
// folder it writes in still exist.
struct RecorderFixture {
  testing::TemporaryDirectory folder;
  fs::path samples = folder.path() / "qa" / "played-samples.csv";
  std::vector<std::string> lines;
  // Starts without a destination, so each test decides when configure happens. Read the captured
  // lines only after a drain.
  LivePerformanceRecorder recorder{std::nullopt, [this](std::string_view line) { lines.emplace_back(line); }};

  // The file once the rows finished so far are written.
  std::string written() {
    recorder.drain();
    return contents(samples);
  }
};

TEST(LivePerformanceRecorderTest, RowsFollowTheColumnsOfTheirKind) {
  RecorderFixture f;
  f.recorder.registerSample("response_a", {Kind::firstTalk, 100, true, true});
  f.recorder.firstPlayedSample("response_a", 150);  // no destination yet: nothing kept, nothing written
  f.recorder.recordBargeIn("speech_b", 1, 2);
  EXPECT_FALSE(fs::exists(f.samples));

  f.recorder.configure(f.samples);
  EXPECT_EQ(f.written(), kHeader);
  // The folder "qa" does not exist beforehand; configure has to create it, for the owner alone.
  EXPECT_EQ(fs::status(f.samples.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(f.samples).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  f.recorder.firstPlayedSample("response_a", 150);  // registered before the destination

  f.recorder.registerSample("response_a", {Kind::firstTalk, 100, false, false});
  f.recorder.registerSample("response_a", {Kind::firstTalk, 120, true, false});  // the later one replaces it
  f.recorder.firstPlayedSample("response_a", 150);
  f.recorder.firstPlayedSample("response_a", 160);  // completed once only
  f.recorder.registerSample("output-1", {Kind::event, 7, false, false});  // an event's truthful column is "true"
  f.recorder.firstPlayedSample("output-1", 7);                           // a time equal to the start counts
  f.recorder.registerSample("late", {Kind::event, 10, true, true});
  f.recorder.firstPlayedSample("late", 9);   // before its start: dropped, and the sample is gone
  f.recorder.firstPlayedSample("late", 11);
  f.recorder.registerSample("barge", {Kind::bargeIn, 1, true, true});
  f.recorder.firstPlayedSample("barge", 5);  // a barge-in is never a first-sample row
  f.recorder.recordBargeIn("speech_c", 30, 30);
  f.recorder.recordBargeIn("speech_d", 30, 29);  // muted before the barge-in: no row
  // Nine columns: kind, identifier, first-talk start, event start, played time, barge-in start,
  // muted time, then two flags. First talk puts its start 120 in the third column and an event
  // puts 7 in the fourth, while a barge-in leaves the played time empty and fills the sixth and
  // seventh. The equal pair 30,30 is kept, as only a mute earlier than the barge-in is dropped.
  EXPECT_EQ(f.written(), kHeader +
                                     "first_talk,response_a,120,,150,,,true,false\n"
                                     "event,output-1,,7,7,,,false,true\n"
                                     "barge_in,speech_c,,,,30,30,true,true\n");
  // The samples and barge-ins dropped above are silent; they produce no log line.
  EXPECT_TRUE(f.lines.empty());
  // The outside runner reads the file as its format states it.
  const json::Value report = json::parse(testing::oracleOutput(
      (fs::path(RORIDUD_QA_RUNNER_DIR) / "live_performance.py").string(), "samples --file " + f.samples.string()));
  // The defaults false and 0 make a report without these keys fail. The count of 3 leaves out the
  // header.
  EXPECT_TRUE(report.value("ok", false)) << report.dump();
  EXPECT_EQ(report.value("sample_count", 0), 3) << report.dump();
}

// A streamed answer is heard in clauses of its own, often before its response's sample is registered: whichever
// the order, the first related clause heard completes the response's sample, once.
TEST(LivePerformanceRecorderTest, TheFirstClauseHeardOfAStreamedAnswerCompletesItsResponsesSample) {
  // Registration and cancel use the fixed identifier "response_r", so their steps leave the other
  // two fields at their defaults.
  struct Step {
    enum { relate, play, registerSample, cancel } what;
    std::string played = {};
    std::uint64_t at = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string rows;
  };
  // 100 is the start given at registration and 150 the first clause's time. The later times 170
  // and 190 must not appear: in the second case the time 150 is held until the registration
  // arrives, which then completes the row.
  const std::string row = "first_talk,response_r,100,,150,,,true,true\n";
  const std::vector<Case> cases = {
      {"registered, then the first clause heard",
       {{Step::registerSample}, {Step::relate, "semantic_r_early_1"}, {Step::play, "semantic_r_early_1", 150},
        {Step::relate, "semantic_r_continuation"}, {Step::play, "semantic_r_continuation", 190}},
       row},
      {"two clauses heard before the registration",
       {{Step::relate, "semantic_r_early_1"}, {Step::play, "semantic_r_early_1", 150},
        {Step::relate, "semantic_r_early_2"}, {Step::play, "semantic_r_early_2", 170}, {Step::registerSample},
        {Step::relate, "semantic_r_continuation"}, {Step::play, "semantic_r_continuation", 190}},
       row},
      {"heard, then the delivery refused", {{Step::relate, "semantic_r_early_1"}, {Step::play, "semantic_r_early_1", 150},
        {Step::cancel}, {Step::relate, "semantic_r_early_2"}}, ""},
      {"a clause of another answer", {{Step::registerSample}, {Step::play, "semantic_q_early_1", 150}}, ""},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so relations and held times can't leak into the next one.
    RecorderFixture f;
    f.recorder.configure(f.samples);
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::relate: f.recorder.relate(step.played, "response_r"); break;
        case Step::play: f.recorder.firstPlayedSample(step.played, step.at); break;
        case Step::registerSample: f.recorder.registerSample("response_r", {Kind::firstTalk, 100, true, true}); break;
        case Step::cancel: f.recorder.cancel("response_r"); break;
      }
    }
    EXPECT_EQ(f.written(), kHeader + c.rows) << c.name;
  }
}

TEST(LivePerformanceRecorderTest, OnlyWellFormedIdentifiersAreKept) {
  RecorderFixture f;
  f.recorder.configure(f.samples);
  struct Case {
    std::string id;
    bool kept;
  };
  // 128 and 129 letters sit on both sides of the length limit. A comma, quote or line feed inside
  // an identifier would break the row's columns, and "\xff" is not valid UTF-8.
  const Case cases[] = {
      {"response_0f3c-AB.x:y", true}, {std::string(128, 'a'), true}, {"回答-１２", true}, {"é", true},
      {std::string(129, 'a'), false}, {"", false},                  {"a b", false},   {"a/b", false},
      {"a,b", false},                 {"a\nb", false},              {"\xff", false},  {"a\"b", false},
  };
  std::string expected = kHeader;
  for (const Case& c : cases) {
    EXPECT_EQ(LivePerformanceRecorder::validCorrelationID(c.id), c.kept) << c.id;
    // Refused identifiers go through the recorder too, which shows that it applies the rule itself
    // and writes no row for them.
    f.recorder.registerSample(c.id, {Kind::event, 1, true, true});
    f.recorder.firstPlayedSample(c.id, 2);
    if (c.kept) expected += "event," + c.id + ",,1,2,,,true,true\n";
  }
  EXPECT_EQ(f.written(), expected);
}

TEST(LivePerformanceRecorderTest, TheTableHoldsAThousandAndTwentyFourAndAConfigureForgetsIt) {
  RecorderFixture f;
  f.recorder.configure(f.samples);
  for (std::size_t index = 0; index < LivePerformanceRecorder::kMaximumPending; ++index) {
    f.recorder.registerSample("id-" + std::to_string(index), {Kind::event, 1, true, true});
  }
  f.recorder.registerSample("new", {Kind::event, 1, true, true});  // full: a new identifier is dropped
  f.recorder.registerSample("id-5", {Kind::event, 3, true, true});  // an existing one is still replaced
  f.recorder.firstPlayedSample("new", 4);
  f.recorder.firstPlayedSample("id-5", 4);
  // The start is 3, not the 1 of the first registration, so the replacement took effect although
  // the table was full.
  EXPECT_EQ(f.written(), kHeader + "event,id-5,,3,4,,,true,true\n");

  // A new destination forgets what was pending; an existing non-empty file gets no second header.
  f.recorder.configure(f.samples);
  // "id-6" was still pending before the second configure; naming the same path again is enough to
  // clear it.
  f.recorder.firstPlayedSample("id-6", 9);
  EXPECT_EQ(f.written(), kHeader + "event,id-5,,3,4,,,true,true\n");
  f.recorder.configure(std::nullopt);
  EXPECT_FALSE(f.recorder.hasDestination());
}

TEST(LivePerformanceRecorderTest, AFullOrUnsafeFileRefusesRowsWithTheLogLine) {
  RecorderFixture f;
  f.recorder.configure(f.samples);
  // Header and filler together end 10 bytes below the limit, and the barge-in row needs 35, so it
  // can't fit.
  const std::string filler(static_cast<std::size_t>(LivePerformanceRecorder::kMaximumFileBytes) - kHeader.size() - 10,
                           'x');
  std::ofstream(f.samples, std::ios::app) << filler;
  f.recorder.recordBargeIn("speech_a", 1, 2);  // "barge_in,speech_a,,,,1,2,true,true\n" passes the 8 MiB
  f.recorder.drain();
  // The size is unchanged: a row that doesn't fit is refused whole, not cut at the limit.
  EXPECT_EQ(fs::file_size(f.samples), static_cast<std::uintmax_t>(LivePerformanceRecorder::kMaximumFileBytes - 10));
  EXPECT_EQ(f.lines, std::vector<std::string>{"无法写入 content-free 实播性能收据"});

  // A destination through a symbolic link, or in a folder others may enter, takes no header and no row.
  RecorderFixture linked;
  fs::create_directories(linked.folder.path() / "real");
  // The real folder gets owner-only permissions, so the symbolic link is what causes the refusal.
  fs::permissions(linked.folder.path() / "real", fs::perms::owner_all);
  fs::create_symlink(linked.folder.path() / "real", linked.folder.path() / "qa");
  linked.recorder.configure(linked.samples);
  linked.recorder.recordBargeIn("speech_a", 1, 2);
  linked.recorder.drain();
  EXPECT_FALSE(fs::exists(linked.folder.path() / "real" / "played-samples.csv"));
  // The failed header leaves the destination set, so the row is still attempted and logs its own
  // line.
  EXPECT_EQ(linked.lines, (std::vector<std::string>{"无法初始化 content-free 实播性能收据表头",
                                                    "无法写入 content-free 实播性能收据"}));
}

TEST(LivePerformanceRecorderTest, ConcurrentRowsNeverInterleave) {
  RecorderFixture f;
  f.recorder.configure(f.samples);
  std::vector<std::thread> writers;
  for (int thread = 0; thread < 4; ++thread) {
    writers.emplace_back([&f, thread] {
      for (int row = 0; row < 50; ++row) {
        // Thread and row number make each identifier unique, so no registration replaces another,
        // and the 200 in total stay below the table's limit.
        const std::string id = "t" + std::to_string(thread) + "-" + std::to_string(row);
        f.recorder.registerSample(id, {Kind::event, 1, true, true});
        f.recorder.firstPlayedSample(id, 2);
      }
    });
  }
  // Joining first means every row has been handed over before the drain in written().
  for (auto& writer : writers) writer.join();
  std::istringstream rows(f.written());
  std::string line;
  std::getline(rows, line);
  EXPECT_EQ(line + "\n", kHeader);
  int count = 0;
  while (std::getline(rows, line)) {
    ++count;
    // Rows of different threads may come in any order, so only the shape of each line and the
    // total are checked.
    EXPECT_TRUE(line.starts_with("event,t") && line.ends_with(",,1,2,,,true,true")) << line;
  }
  EXPECT_EQ(count, 200);
}

TEST(LivePerformanceRecorderTest, TheFirstTalkAnchorIsTheCommitOfTheAnsweredTurnOnly) {
  const TurnReference answered{Uuid::random(), 3, TurnMode::agent};
  // Each copy differs from the answered turn in one field, which shows that generation and mode
  // both count in the match.
  TurnReference otherGeneration = answered;
  otherGeneration.generation = 4;
  TurnReference otherMode = answered;
  otherMode.mode = TurnMode::dictate;
  struct Case {
    bool speaks;
    std::optional<TurnReference> committed;
    std::optional<std::uint64_t> at;
    std::optional<std::uint64_t> expected;
  };
  // Only the first case yields a time: the answer speaks, the committed turn equals the answered
  // one, and the time is present. A time of 0 counts as absent.
  const Case cases[] = {
      {true, answered, 42, 42},           {false, answered, 42, std::nullopt},
      {true, std::nullopt, 42, std::nullopt}, {true, otherGeneration, 42, std::nullopt},
      {true, otherMode, 42, std::nullopt},    {true, answered, std::nullopt, std::nullopt},
      {true, answered, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstTalkMeasurementAnchor::endOfSpeechNanoseconds(c.speaks, c.committed, c.at, answered), c.expected);
  }
}

}  // namespace
}  // namespace roridud
