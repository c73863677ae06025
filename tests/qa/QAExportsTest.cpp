// The two exports an outside runner arms by a variable: the live-performance provenance and the long-form
// dictation result. Both decide where they may write from a path the runner gives, so most cases are paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/TurnFinalResult.hpp"
#include "qa/LivePerformanceQAExport.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "qa/LongDictationQAResultExport.hpp"
#include "qa/QAFormat.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so compare with the full expected text to
// notice that it is absent.
std::string exported(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode is replaced after writing, so the umask has no say in it. Opening and changing the mode
// both follow a link, so writing to a link's name would alter its target.
void writeExportInput(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                              fs::perms::owner_write) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, mode, fs::perm_options::replace);
}

// Missing parents are created too, but only the last folder gets mode 0700; a parent that must be
// owner-only needs its own call, made before or after.
void ownerOnlyFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// A home folder with a sibling whose name only begins like it, a folder outside both, and links between them.
struct Homes {
  testing::TemporaryDirectory root;
  fs::path home = root.path() / "alice";
  fs::path sibling = root.path() / "alicex";
  fs::path outside = root.path() / "elsewhere";
  std::vector<std::string> lines;
  // The sink holds this object's address and appends to its `lines`, so a copied Homes would log
  // into the first one.
  LivePerformanceQAExportState::LogSink log = [this](std::string_view line) { lines.emplace_back(line); };

  Homes() {
    // Parents come before their children here, and each folder is listed by itself so that each
    // gets its owner-only mode.
    for (const auto& folder : {home, sibling, outside, home / "qa", home / "deep", home / "deep" / "er"}) ownerOnlyFolder(folder);
    writeExportInput(home / "file.txt", "x");
    fs::create_symlink(outside, home / "out-link");
    fs::create_symlink(home / "deep", home / "in-link");
  }
};

// Both exports judge where a folder lies the same way: its links resolved, the home folder itself or below it.
TEST(QAExportsTest, AFolderIsAcceptedOnlyInsideTheHomeOnceLinksAreResolved) {
  Homes h;
  struct Case {
    std::string path;
    std::optional<fs::path> directory;  // what the live-performance export resolves it to
  };
  // The sibling's path starts with the home's own characters, so comparing plain text prefixes
  // would accept it. `in-link/../qa` goes to home/deep, up to home, then down to home/qa. The
  // relative "qa" is refused although the home has a folder of that name. Expected paths are built
  // from the temporary root as it stands, so they match resolved ones only if that root contains
  // no link.
  const std::vector<Case> cases = {
      {h.home.string(), h.home},
      {h.home.string() + "/", h.home},
      {(h.home / "deep" / "er").string(), h.home / "deep" / "er"},
      {(h.home / "in-link").string(), h.home / "deep"},
      {(h.home / "in-link" / ".." / "qa").string(), h.home / "qa"},
      {(h.home / "out-link").string(), std::nullopt},
      {h.sibling.string(), std::nullopt},
      {h.outside.string(), std::nullopt},
      {"qa", std::nullopt},
      {".", std::nullopt},
      {(h.home / "file.txt").string(), std::nullopt},
      {(h.home / "missing").string(), std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optionals, so one comparison covers a wrong folder as well as a wrong
    // acceptance.
    EXPECT_EQ(LivePerformanceQAExport::resolvedDirectoryURL(c.path, h.home), c.directory) << c.path;
    // The long-form file in that folder: the same answer, its name appended.
    const auto file = LongDictationQAResultExport::resolvedOutputURL(c.path + "/result.json", h.home);
    // No result.json exists in these folders: the folder has to exist, the file does not.
    const std::optional<fs::path> expected =
        c.directory ? std::optional(*c.directory / "result.json") : std::nullopt;
    EXPECT_EQ(file, expected) << c.path;
  }
  // The file's own name: never empty, "." or "..", and used as given.
  for (const std::string name : {"", ".", ".."}) {
    // Here the folder is a good one, so only the last component can cause the refusal. Taken as a
    // path, `qa/..` would name the home folder itself.
    EXPECT_EQ(LongDictationQAResultExport::resolvedOutputURL((h.home / "qa").string() + "/" + name, h.home),
              std::nullopt)
        << "'" << name << "'";
  }
  // A file directly in the home is accepted, while a bare name is refused because it is relative.
  EXPECT_EQ(LongDictationQAResultExport::resolvedOutputURL((h.home / "r.json").string(), h.home), h.home / "r.json");
  EXPECT_EQ(LongDictationQAResultExport::resolvedOutputURL("r.json", h.home), std::nullopt);
}

// Pastes its arguments in unchecked, so a test can produce malformed digests. `extra` goes in
// before the closing brace and must bring its own leading comma.
std::string binding(const std::string& app, const std::string& release, const std::string& extra = "") {
  return R"({"schema_version":2,"content_free":true,"app_binary_sha256":")" + app +
         R"(","release_binding_sha256":")" + release + "\"" + extra + "}";
}

const std::string kApp(64, 'a');
// 63 zeros and an "f" make 64 characters. It differs from `kApp`, so a pair returned in the wrong
// order fails the comparison.
const std::string kRelease = std::string(63, '0') + "f";

TEST(QAExportsTest, TheReleaseBindingIsOneOwnerOnlyObjectOfTwoBareLowerCaseDigests) {
  Homes h;
  const fs::path file = h.home / "qa" / "release-binding.json";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // The accepted rows show that unknown keys are tolerated, even one holding an array. "schema as
  // text" shows that the string "2" does not pass for the number 2, and "63 characters" is one
  // short of a full digest.
  const std::vector<Case> cases = {
      {"the binding", binding(kApp, kRelease), true},
      {"extra keys", binding(kApp, kRelease, R"(,"runner":"x","n":[1])"), true},
      {"schema 1", R"({"schema_version":1,"content_free":true,"app_binary_sha256":")" + kApp +
                       R"(","release_binding_sha256":")" + kRelease + "\"}",
       false},
      {"schema as text", R"({"schema_version":"2","content_free":true,"app_binary_sha256":")" + kApp +
                             R"(","release_binding_sha256":")" + kRelease + "\"}",
       false},
      {"not content free", R"({"schema_version":2,"content_free":false,"app_binary_sha256":")" + kApp +
                               R"(","release_binding_sha256":")" + kRelease + "\"}",
       false},
      {"upper-case hex", binding(std::string(64, 'A'), kRelease), false},
      {"63 characters", binding(kApp, std::string(63, '0')), false},
      {"a missing key", R"({"schema_version":2,"content_free":true,"app_binary_sha256":")" + kApp + "\"}", false},
      {"an array", "[" + binding(kApp, kRelease) + "]", false},
      {"not JSON", "schema_version=2", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, whose mode is set to 0600 again, so only the text varies
    // between them.
    writeExportInput(file, c.text);
    const auto read = LivePerformanceQAExport::releaseBinding(file);
    EXPECT_EQ(read.has_value(), c.accepted) << c.what;
    if (read) {
      // The application digest comes first in the pair, the release digest second.
      EXPECT_EQ(*read, std::pair(kApp, kRelease)) << c.what;
    }
  }
  // The text is the one accepted above; with mode 0644 only the permissions can be the cause.
  writeExportInput(file, binding(kApp, kRelease), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  EXPECT_EQ(LivePerformanceQAExport::releaseBinding(file), std::nullopt) << "a binding others may read is refused";
}

// An armed live export: a runner's folder, its binding, and a stand-in for the executable that runs.
struct ArmedLive : Homes {
  // `folder` is a plain member so that a case can point it elsewhere before `arm` writes the
  // binding there. The executable lies beside the home, not in it.
  fs::path folder = home / "qa";
  fs::path executable = root.path() / "roridud";

  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
  // of ELF would be read as part of it.
  ArmedLive() { writeExportInput(executable, "\x7f" "ELF the build", fs::perms::owner_all); }

  // The binding is written before arming, which reads it. It goes into `folder`, while `directory`
  // is only the variable's value, so a caller normally passes the same place for both.
  std::unique_ptr<LivePerformanceQAExportState> arm(const std::string& directory, const std::string& appDigest) {
    writeExportInput(folder / "release-binding.json", binding(appDigest, kRelease));
    return LivePerformanceQAExportState::arm({{"RORIDUD_LIVE_PERF_QA_DIR", directory}}, home, executable, log);
  }
  // Hashes the bytes present at the time of the call, so take it before a test replaces the
  // executable.
  std::string executableDigest() const { return qa::digestHex(exported(executable)); }
};

TEST(QAExportsTest, TheLiveExportArmsOnlyForAnOwnerOnlyFolderBindingTheBuildThatRuns) {
  {
    ArmedLive f;
    auto state = LivePerformanceQAExportState::arm({}, f.home, f.executable, f.log);
    // Arming returns an object even when nothing is armed; the absence of a samples path is what
    // tells the two apart.
    EXPECT_EQ(state->samplesURL(), std::nullopt);
    EXPECT_TRUE(f.lines.empty()) << "no variable, no word";
  }
  struct Case {
    const char* what;
    std::function<void(ArmedLive&)> prepare;
    bool sameBuild;
    const char* line;
  };
  // Two different faults share the folder line and two share the build line. The folder case adds
  // only the execute bit for others, giving 0701, and that is enough to be refused.
  const std::vector<Case> cases = {
      {"armed", [](ArmedLive&) {}, true, "实播性能 QA 导出已在启动时武装（owner-only，仅本次会话）"},
      {"another build", [](ArmedLive&) {}, false, "实播性能 QA 导出：本进程不是已准备的发布二进制，已保持关闭"},
      {"a folder others may enter",
       [](ArmedLive& f) { fs::permissions(f.folder, fs::perms::others_exec, fs::perm_options::add); }, true,
       "实播性能 QA 导出目录不合法，已保持关闭"},
      {"a folder outside the home", [](ArmedLive& f) { f.folder = f.outside; }, true,
       "实播性能 QA 导出目录不合法，已保持关闭"},
      {"an executable that is no regular file",
       [](ArmedLive& f) { fs::remove(f.executable); fs::create_directory(f.executable); }, true,
       "实播性能 QA 导出：本进程不是已准备的发布二进制，已保持关闭"},
  };
  for (const auto& c : cases) {
    ArmedLive f;
    // Taken before `prepare`, which may put a directory where the executable was. `arm` comes
    // after it, so the binding lands in the folder the case chose, and a folder outside the home
    // is refused even with a good binding in it.
    const std::string digest = f.executableDigest();
    c.prepare(f);
    auto state = f.arm(f.folder.string(), c.sameBuild ? digest : std::string(64, 'b'));
    // The whole list is compared, so a second line would fail the case as well as a wrong one.
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(state->samplesURL().has_value(), std::string_view(c.what) == "armed") << c.what;
  }
  ArmedLive f;
  // Written by hand because `arm` always binds `kRelease`. The folder is fine and the file is
  // there, but "z" is no digest, and such a binding is reported like an absent one.
  writeExportInput(f.folder / "release-binding.json", binding(kApp, "z"));
  auto state = LivePerformanceQAExportState::arm({{"RORIDUD_LIVE_PERF_QA_DIR", f.folder.string()}}, f.home,
                                                 f.executable, f.log);
  EXPECT_EQ(f.lines, std::vector<std::string>{"实播性能 QA 导出缺少可信 release binding，已保持关闭"});
}

TEST(QAExportsTest, TheProvenanceBindsTheWholeSamplesFileOnceAndNeverReplacesAFile) {
  const std::string header(LivePerformanceRecorder::kHeader);
  // Drops the line logged by arming, so the lists below hold only what `finish` says.
  const auto armed = [](ArmedLive& f) {
    auto state = f.arm(f.folder.string(), f.executableDigest());
    f.lines.clear();
    return state;
  };
  {
    ArmedLive f;
    auto state = armed(f);
    // The end is one nanosecond after the start, a valid window, so the absent samples file is the
    // only reason to refuse.
    EXPECT_FALSE(state->finish(42, state->startedMonotonicNanoseconds() + 1, f.log));
    EXPECT_EQ(f.lines, std::vector<std::string>{"实播性能 QA 导出：没有可读的实播样本，未写入 provenance"});
  }
  {
    ArmedLive f;
    auto state = armed(f);
    // A header without rows is a readable file with no samples, and it gets a different line from
    // an absent file.
    writeExportInput(f.folder / "played-samples.csv", header);
    EXPECT_FALSE(state->finish(42, state->startedMonotonicNanoseconds() + 1, f.log));
    EXPECT_EQ(f.lines, std::vector<std::string>{"实播性能 QA 导出：本次会话没有实播样本，未写入 provenance"});
  }
  {
    ArmedLive f;
    auto state = armed(f);
    writeExportInput(f.folder / "played-samples.csv", header + "a\n");
    // An end equal to the start makes an empty window. That refusal uses up the state: the next
    // call has a valid end, yet returns false and logs nothing, so the count stays at one.
    EXPECT_FALSE(state->finish(42, state->startedMonotonicNanoseconds(), f.log));
    EXPECT_EQ(f.lines, std::vector<std::string>{"实播性能 QA 导出：采样窗口无效，未写入 provenance"});
    EXPECT_FALSE(state->finish(42, state->startedMonotonicNanoseconds() + 1, f.log)) << "abandoned is final";
    EXPECT_EQ(f.lines.size(), 1u);
  }
  {
    ArmedLive f;
    auto state = armed(f);
    // Three rows and one blank line: the reported count is 3, so the blank is not counted, but the
    // digest below covers every byte of the file, blank line and header included.
    const std::string samples = header + "first_talk,a,1,2,1,true,true\nevent,b,3,4,1,false,true\n\nbarge_in,c,5,6,1,,\n";
    writeExportInput(f.folder / "played-samples.csv", samples);
    const std::uint64_t started = state->startedMonotonicNanoseconds();
    ASSERT_TRUE(state->finish(4242, started + 10, f.log));
    EXPECT_EQ(f.lines, std::vector<std::string>{"实播性能 QA provenance 已写入（3 条实播样本，本进程不再导出）"});
    const fs::path provenance = f.folder / "performance-provenance.json";
    // An exact comparison: keys in alphabetical order, times and process id as bare numbers. The
    // process id is the first argument of `finish`, and the end time is the second, here the start
    // plus 10.
    EXPECT_EQ(exported(provenance),
              R"({"app_binary_sha256":")" + f.executableDigest() +
                  R"(","content_free":true,"ended_monotonic_ns":)" + std::to_string(started + 10) +
                  R"(,"evidence_tier":"live_signed_app_observed","input_surface":"physical_microphone","process_id":4242,"process_mode":"normal","producer":"signed_roridud_production_process","release_binding_sha256":")" +
                  kRelease + R"(","samples_sha256":")" + qa::digestHex(samples) +
                  R"(","schema_version":2,"started_monotonic_ns":)" + std::to_string(started) + "}");
    EXPECT_EQ(fs::status(provenance).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    f.lines.clear();
    // The later end would be valid by itself, so the refusal comes from the state being used
    // already.
    EXPECT_FALSE(state->finish(4242, started + 20, f.log));
    EXPECT_TRUE(f.lines.empty()) << "a second finish is silent";
  }
  {
    // A document already there, or a link under its name, is left as it is.
    ArmedLive f;
    writeExportInput(f.outside / "victim", "keep");
    // The link is in place before arming, which still succeeds; the occupied name shows only when
    // `finish` tries to write.
    fs::create_symlink(f.outside / "victim", f.folder / "performance-provenance.json");
    auto state = armed(f);
    writeExportInput(f.folder / "played-samples.csv", header + "a\n");
    EXPECT_FALSE(state->finish(1, state->startedMonotonicNanoseconds() + 1, f.log));
    EXPECT_EQ(f.lines, std::vector<std::string>{"实播性能 QA 导出失败：无法写入 owner-only provenance"});
    // Had the link been followed, the text outside the folder would have changed.
    EXPECT_EQ(exported(f.outside / "victim"), "keep");
  }
}

TurnFinalResult assembled(std::string finalText) {
  TurnFinalResult result;
  // The raw text has to be built before the next line moves `finalText` away. The slash in the
  // risk flag shows below that this export leaves slashes unescaped.
  result.rawText = "raw " + finalText;
  result.finalText = std::move(finalText);
  result.riskFlags = {"long/form"};
  result.requiresConfirmation = true;
  return result;
}

TEST(QAExportsTest, TheLongFormResultIsWrittenOnceIntoAFreshOwnerOnlyFileAndNeverLogged) {
  // The three quarters of a second are dropped in `exported_at`, not rounded up: the time reads
  // 09:20:00Z.
  const Date at = Date::fromUnixSeconds(1'767'000'000.75);
  {
    Homes h;
    fs::permissions(h.home / "qa", fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    auto state = LongDictationQAResultExportState::arm(
        {{"RORIDUD_LONGFORM_QA_RESULT_EXPORT", (h.home / "qa" / "r.json").string()}}, h.home, h.log);
    EXPECT_FALSE(state->armed()) << "a folder others may read is refused, not changed";
    EXPECT_EQ(h.lines, std::vector<std::string>{"长听写 QA 导出路径不合法，已保持关闭"});
  }
  Homes h;
  // The path goes through a link inside the home, so the file is looked for in home/deep below.
  const fs::path out = h.home / "in-link" / "r.json";
  auto state =
      LongDictationQAResultExportState::arm({{"RORIDUD_LONGFORM_QA_RESULT_EXPORT", out.string()}}, h.home, h.log);
  ASSERT_TRUE(state->armed());
  // Neither a checkpoint count of zero nor an empty text uses up the single export: the state
  // stays armed, and the log list at the end has no line for either.
  EXPECT_FALSE(state->exportAssembly(assembled("一段话"), 0, at, h.log)) << "never checkpointed";
  EXPECT_FALSE(state->exportAssembly(assembled(""), 2, at, h.log)) << "nothing to show";
  EXPECT_TRUE(state->armed());
  ASSERT_TRUE(state->exportAssembly(assembled("第一段\n\n结尾"), 2, at, h.log));
  EXPECT_FALSE(state->exportAssembly(assembled("第二次"), 3, at, h.log)) << "once per process";
  // `final_characters` counts characters, not bytes: three, two line breaks and two make 7, where
  // UTF-8 takes 17 bytes. In the raw literals `\n` is the two-character JSON escape.
  EXPECT_EQ(exported(h.home / "deep" / "r.json"),
            R"({"checkpoint_count":2,"degraded":false,"exported_at":"2025-12-29T09:20:00Z","final_characters":7,)"
            R"("final_text":"第一段\n\n结尾","raw_text":"raw 第一段\n\n结尾","requires_confirmation":true,)"
            R"("risk_flags":["long/form"],"schema":"roridud.longform-qa-result-export.v1"})");
  EXPECT_EQ(fs::status(h.home / "deep" / "r.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the arming and success lines appear, so neither the dictated text nor the refused calls
  // were logged. The outer parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(h.lines, (std::vector<std::string>{"长听写 QA 结果导出已在启动时武装（单次，owner-only）",
                                                "长听写 QA 结果已导出（单次已用尽，本进程不再导出）"}));

  // A file or a link that took the name since the start is never replaced; the export is used all the same.
  for (const bool link : {false, true}) {
    Homes again;
    const fs::path target = again.home / "qa" / "r.json";
    auto armedAgain = LongDictationQAResultExportState::arm(
        {{"RORIDUD_LONGFORM_QA_RESULT_EXPORT", target.string()}}, again.home, again.log);
    // Everything here is created after arming, when the target name was still free.
    writeExportInput(again.outside / "victim", "keep");
    if (link) {
      fs::create_symlink(again.outside / "victim", target);
    } else {
      writeExportInput(target, "older result");
    }
    EXPECT_FALSE(armedAgain->exportAssembly(assembled("第一段"), 1, at, again.log));
    // A failed write spends the single export just as a successful one does.
    EXPECT_FALSE(armedAgain->armed());
    EXPECT_EQ(exported(again.outside / "victim"), "keep");
    // With the link, reading the target would read the outside file again, which is already
    // checked above.
    if (!link) {
      EXPECT_EQ(exported(target), "older result");
    }
    EXPECT_EQ(again.lines.back(), "长听写 QA 结果导出失败：无法写入 owner-only 文件");
  }
}

}  // namespace
}  // namespace roridud
