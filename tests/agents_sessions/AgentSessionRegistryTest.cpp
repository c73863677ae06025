/*
 * Writes session documents and task-detail files into a temporary home, then checks what the
 * registry accepts and what the detail store leaves on disk. The registry tests put a text or a
 * file system object at one path, load it against a fixed clock and compare the kind of refusal,
 * where an empty optional means the document loaded. The detail tests write through the store and
 * read the file back, checking its name, mode and content. Two tests race real writers: a thread
 * that changes the document during reads, and a forked child killed while it writes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "agents/sessions/SessionTaskDetailStore.hpp"
#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using Case = AgentSessionRegistry::ValidationError::Case;

// The clock of the registry tests, in Unix seconds. Documents are generated at this time by
// default and loaded at it by default, so a test that sets neither sees an age of zero and cannot
// fail on dates.
constexpr double kNow = 1'800'000'000;

// Every field is filled except the two pending ones, so the session survives the filter that drops
// entries without an id or a directory. A test then blanks or changes just the field it is about.
AgentSession documentSession(std::string id, double lastActivity, AgentSource source = AgentSource::codex) {
  return AgentSession{.source = source,
                      .sessionID = std::move(id),
                      .cwd = "/srv/project",
                      .projectTitle = "project",
                      .status = "running",
                      .lastActivity = lastActivity,
                      .pendingRequestID = "",
                      .pendingAction = ""};
}

std::string documentText(const std::vector<AgentSession>& sessions, double generatedAt = kNow) {
  return json::write(AgentSessionRegistryDocument{.version = 1, .generatedAt = generatedAt, .sessions = sessions}
                         .toJson());
}

// The stream is a temporary, closed at the end of its statement, so the content is flushed before
// the mode is set. The mode is set explicitly because the umask decides the one a new file gets.
// Truncating an existing file keeps its inode and therefore its links.
void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// "sessions.json" in a temporary home, read through the registry every caller builds.
class SessionsDocument : public ::testing::Test {
 protected:
  // The member home_ is constructed before this body runs, so the state directory is made inside
  // the temporary home.
  SessionsDocument() {
    fs::create_directories(AppPaths::agentVoiceState());
    fs::permissions(AppPaths::agentVoiceState(), fs::perms::owner_all);
  }

  [[nodiscard]] fs::path path() const { return AppPaths::agentVoiceState() / "sessions.json"; }

  // Returns the case of the refusal, or nothing when the document loaded. Only ValidationError is
  // caught: an exception of another type leaves the function and fails the test.
  [[nodiscard]] std::optional<Case> refusal(double now = kNow, double maximumAge = 60) const {
    try {
      (void)AgentSessionRegistry::shared().loadValidated(maximumAge, Date::fromUnixSeconds(now));
      return std::nullopt;
    } catch (const AgentSessionRegistry::ValidationError& error) {
      return error.value();
    }
  }

  // A valid document padded with white space to exactly `size` bytes.
  [[nodiscard]] static std::string paddedDocument(std::size_t size) {
    std::string text = documentText({documentSession("a", 1)});
    // White space after the last brace is still valid JSON, so only the size changes. The size
    // must be at least the length of the text, since the subtraction is unsigned.
    text.append(size - text.size(), ' ');
    return text;
  }

  testing::TemporaryHome home_;
};

TEST_F(SessionsDocument, RefusesEveryFileThatIsNotTheOwnersOwnSinglyLinkedBoundedRegularFile) {
  const std::string valid = documentText({documentSession("a", 1)});
  struct Row {
    const char* name;
    // Makes whatever the row needs at the given path. An ASSERT inside it returns from the
    // callable only, so the row's refusal check still runs.
    std::function<void(const fs::path&)> arrange;
    std::optional<Case> expected;
  };
  const std::vector<Row> rows = {
      {"owner-only file", [&](const fs::path& p) { writeFile(p, valid); }, std::nullopt},
      {"mode 0644", [&](const fs::path& p) { writeFile(p, valid, 0644); }, Case::insecureFile},
      {"mode 0400", [&](const fs::path& p) { writeFile(p, valid, 0400); }, Case::insecureFile},
      {"two hard links",
       [&](const fs::path& p) {
         writeFile(p, valid);
         fs::create_hard_link(p, p.parent_path() / "second-link");
       },
       Case::insecureFile},
      {"owned by nobody",
       [&](const fs::path& p) {
         writeFile(p, valid);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "the test runs as root, as CI does";
       },
       Case::insecureFile},
      {"a directory", [&](const fs::path& p) { fs::create_directory(p, p.parent_path()); }, Case::insecureFile},
      {"a symbolic link to a good file",
       [&](const fs::path& p) {
         // The target would load by itself with its mode of 0600, so the link is the only ground
         // for refusing it.
         writeFile(p.parent_path() / "real.json", valid);
         fs::create_symlink(p.parent_path() / "real.json", p);
       },
       Case::unavailable},
      {"missing", [](const fs::path&) {}, Case::unavailable},
      {"exactly 4 MiB", [&](const fs::path& p) { writeFile(p, paddedDocument(4'194'304)); }, std::nullopt},
      {"4 MiB and one byte", [&](const fs::path& p) { writeFile(p, paddedDocument(4'194'305)); }, Case::oversized},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the link, directory or second name the previous row left. Without this, a later write
    // could go through an old symbolic link or find an extra hard link still in place.
    fs::remove_all(AppPaths::agentVoiceState());
    fs::create_directories(AppPaths::agentVoiceState());
    row.arrange(path());
    EXPECT_EQ(refusal(), row.expected);
  }
}

TEST_F(SessionsDocument, AFileRewrittenInPlaceAtTheSameSizeWhileItIsReadIsRefused) {
  // Four MiB keep each read long enough for the writer to land inside it; flipping one padding byte between
  // a space and a tab keeps the size and keeps every torn read valid JSON, so only the second status read
  // can tell.
  writeFile(path(), paddedDocument(4'194'304));
  // Opened without O_TRUNC, so the file keeps its size while the writer works on it.
  const int descriptor = ::open(path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The padding is made of spaces, so starting with a tab makes the very first write a real
    // change.
    for (char byte = '\t'; !stop.load(); byte = byte == '\t' ? ' ' : '\t') {
      // Offset 4,194,303 is the last byte of the 4,194,304. One further on, the write would grow
      // the file and the size alone would give it away.
      if (::pwrite(descriptor, &byte, 1, 4'194'303) != 1) return;
    }
  });
  std::optional<Case> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A read can fall between two writes and load normally, so it is repeated until one is refused.
  // The deadline keeps a registry that misses the change from looping forever.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    const std::optional<Case> result = refusal();
    if (result) {
      // Any refusal ends the loop, including one of the wrong kind, which the comparison after the
      // loop then reports.
      seen = result;
    }
  }
  // The order matters: stop, join, then close, so the writer cannot use a descriptor that is
  // already closed.
  stop = true;
  writer.join();
  ::close(descriptor);
  EXPECT_EQ(seen, Case::changedDuringRead);
}

TEST_F(SessionsDocument, ValidatesVersionDatesAndShapeAsAWhole) {
  const std::string sessions = R"([{"source":"codex","session_id":"a","cwd":"/x","project_title":"x",)"
                               R"("status":"","last_activity":1,"pending_request_id":"","pending_action":""}])";
  // Builds the text by hand so that a row can hold shapes the typed writer would not produce. The
  // second argument goes in directly after the time and must bring its own leading comma; an empty
  // third argument selects the valid list above.
  const auto document = [&](const std::string& generatedAt, const std::string& rest = "",
                            const std::string& list = "") {
    return R"({"version":1,"generated_at":)" + generatedAt + rest + R"(,"sessions":)" +
           (list.empty() ? sessions : list) + "}";
  };
  struct Row {
    const char* name;
    std::string text;
    double now;
    std::optional<Case> expected;
  };
  const std::string at = "1800000000";
  // Both limits are inclusive. With the clock at 1800000000, a document dated 1800000005 is 5 s
  // ahead and loads, while one dated 1800000005.001 is refused. The age limit is the default of 60
  // s in refusal(), reached by moving the clock instead of the document.
  const std::vector<Row> rows = {
      {"exactly 5 s ahead", document("1800000005"), kNow, std::nullopt},
      {"5.001 s ahead", document("1800000005.001"), kNow, Case::futureDated},
      {"exactly 60 s old", document(at), kNow + 60, std::nullopt},
      {"60.001 s old", document(at), kNow + 60.001, Case::stale},
      {"an additional top-level key", document(at, R"(,"writer":"other tool")"), kNow, std::nullopt},
      {"an unknown source", document(at, "", R"([{"source":"gemini","session_id":"a","cwd":"/x",)"
                                             R"("project_title":"x","status":"","last_activity":1,)"
                                             R"("pending_request_id":"","pending_action":""}])"),
       kNow, Case::unavailable},
      {"a session without pending_action", document(at, "", R"([{"source":"claude","session_id":"a","cwd":"/x",)"
                                                             R"("project_title":"x","status":"","last_activity":1,)"
                                                             R"("pending_request_id":""}])"),
       kNow, Case::unavailable},
      {"a string for last_activity", document(at, "", R"([{"source":"claude","session_id":"a","cwd":"/x",)"
                                                       R"("project_title":"x","status":"","last_activity":"1",)"
                                                       R"("pending_request_id":"","pending_action":""}])"),
       kNow, Case::unavailable},
      {"not JSON", "{\"version\":1,", kNow, Case::unavailable},
      {"no generated_at", R"({"version":1,"sessions":[]})", kNow, Case::unavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(path(), row.text);
    EXPECT_EQ(refusal(row.now), row.expected);
  }

  writeFile(path(), R"({"version":2,"generated_at":0,"sessions":"not even a list"})");
  try {
    (void)AgentSessionRegistry::shared().loadValidated(60, Date::fromUnixSeconds(kNow));
    ADD_FAILURE() << "version 2 loaded";
  } catch (const AgentSessionRegistry::ValidationError& error) {
    // The version is only judged once the document decoded.
    EXPECT_EQ(error.value(), Case::unavailable);
  }
  // This one decodes, and its time of 0 is far older than 60 s. Expecting the version error
  // therefore also fixes that the version is judged before the age.
  writeFile(path(), R"({"version":2,"generated_at":0,"sessions":[]})");
  try {
    (void)AgentSessionRegistry::shared().loadValidated(60, Date::fromUnixSeconds(kNow));
    ADD_FAILURE() << "version 2 loaded";
  } catch (const AgentSessionRegistry::ValidationError& error) {
    // Compares the error with one made for version 2, so the test names the version it expects and
    // not just the case.
    EXPECT_EQ(error, AgentSessionRegistry::ValidationError::unsupportedVersion(2));
  }
}

TEST_F(SessionsDocument, KeepsAddressableSessionsMostRecentlyActiveFirstInAStableOrder) {
  AgentSession noID = documentSession("", 99);
  AgentSession noDirectory = documentSession("d", 98);
  noDirectory.cwd = "";
  // The two unusable entries have the highest activity, 99 and 98, so they would come first if
  // they were kept.
  writeFile(path(), documentText({documentSession("first", 10), noID, documentSession("second", 30),
                                  documentSession("third", 30, AgentSource::claude), noDirectory}));
  const std::vector<AgentSession> loaded =
      AgentSessionRegistry::shared().loadValidated(60, Date::fromUnixSeconds(kNow));
  ASSERT_EQ(loaded.size(), 3u);
  // "second" and "third" tie at 30 and keep their order from the file; "first", with 10, moves
  // from the front to the end. The source prefix in the id keeps equal session ids of different
  // agents apart.
  EXPECT_EQ(loaded[0].id(), "codex:second");
  EXPECT_EQ(loaded[1].id(), "claude:third");
  EXPECT_EQ(loaded[2].id(), "codex:first");
}

TEST(AgentSessionTest, AuthorityIgnoresOnlyTheLastActivity) {
  const AgentSession base = documentSession("a", 1);
  AgentSession later = base;
  later.lastActivity = 2;
  EXPECT_TRUE(base.hasSameAuthority(later));
  EXPECT_NE(base, later);
  // Each entry changes a single field, so a field left out of the comparison fails on its own,
  // with the changed session printed. A new field that matters for authority needs an entry here.
  const std::vector<std::function<void(AgentSession&)>> changes = {
      [](AgentSession& s) { s.source = AgentSource::claude; }, [](AgentSession& s) { s.sessionID = "b"; },
      [](AgentSession& s) { s.cwd = "/elsewhere"; },           [](AgentSession& s) { s.projectTitle = "other"; },
      [](AgentSession& s) { s.status = "waiting_input"; },     [](AgentSession& s) { s.pendingRequestID = "r"; },
      [](AgentSession& s) { s.pendingAction = "shell"; },
  };
  for (const auto& change : changes) {
    // A fresh copy for each change; otherwise the first difference would hide that a later field
    // is ignored.
    AgentSession changed = base;
    change(changed);
    EXPECT_FALSE(base.hasSameAuthority(changed)) << json::write(changed.toJson());
  }
}

// ---- task-detail files

class TaskDetails : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path state() const { return AppPaths::agentVoiceState(); }
  // Asks the store for both parts of the path, so the tests follow its naming. The one literal
  // name is pinned in the first test below.
  [[nodiscard]] fs::path fileOf(const AgentSession& s) const {
    return SessionTaskDetailStore::directory(state()) / SessionTaskDetailStore::fileName(s);
  }
  [[nodiscard]] SessionTaskDetail read(const AgentSession& s) const {
    std::ifstream in(fileOf(s), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return SessionTaskDetail::fromJson(json::parse(text));
  }

  testing::TemporaryHome home_;
};

TEST_F(TaskDetails, StoresASafeSummaryPerSessionInAnOwnerOnlyFile) {
  const AgentSession codex = documentSession("abc", 1);
  // Pins the name as a literal: with a different derivation, files already written would no longer
  // be found under the name computed for their session.
  EXPECT_EQ(SessionTaskDetailStore::fileName(codex),
            "c54c520e8b9a7954e23dedb8cea750030e2777f16622cd6697ba21b848490c4b.json");
  const AgentSession claude = documentSession("abc", 1, AgentSource::claude);
  // Both sessions have the id "abc", so the source must go into the name or two agents would
  // overwrite each other's summary.
  EXPECT_NE(SessionTaskDetailStore::fileName(claude), SessionTaskDetailStore::fileName(codex));

  SessionTaskDetailStore::write("Fix the failing billing tests", codex, state());
  const SessionTaskDetail first = read(codex);
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.source, "codex");
  EXPECT_EQ(first.sessionID, "abc");
  EXPECT_EQ(first.taskSummary, "Fix the failing billing tests");
  // The store takes no clock, so only a lower bound can be checked. A time left at zero fails it.
  EXPECT_GT(first.updatedAt, 1.7e9);
  EXPECT_EQ(fs::status(fileOf(codex)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(SessionTaskDetailStore::directory(state())).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // A second write replaces the first, and each run of white space becomes one space: the double
  // space and the line feed both come out as single ones.
  SessionTaskDetailStore::write("Now  the\ninvoice export", codex, state());
  EXPECT_EQ(read(codex).taskSummary, "Now the invoice export");
  EXPECT_FALSE(fs::exists(fileOf(claude)));
  // A single entry shows that the rewrite reused the file and left no helper file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(SessionTaskDetailStore::directory(state())), {}), 1);

  std::ifstream in(fileOf(codex), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked on the raw text, because parsing into the struct would hide the order of the keys.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"source":"codex","session_id":"abc","task_summary":)")) << text;
}

TEST_F(TaskDetails, CutsBlanksAndReplacesUnsafeSummaries) {
  const AgentSession s = documentSession("s1", 1);
  // Must come before the rows, which create this same session's file: a blank summary is shown to
  // write nothing at all.
  SessionTaskDetailStore::write("   \n  ", s, state());
  EXPECT_FALSE(fs::exists(fileOf(s)));

  struct Row {
    std::string summary;
    std::string stored;
  };
  // A summary of 200 characters is cut to 140. One that holds a secret is replaced whole, harmless
  // words included, by a fixed notice in the language of the summary.
  const std::vector<Row> rows = {
      {std::string(200, 'a'), std::string(140, 'a')},
      {"部署时用 password=hunter2 登录", "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。"},
      {"deploy with password=hunter2",
       "Sensitive or executable details are available only on the secure text surface."},
  };
  for (const Row& row : rows) {
    SessionTaskDetailStore::write(row.summary, s, state());
    EXPECT_EQ(read(s).taskSummary, row.stored) << row.summary;
  }
}

TEST_F(TaskDetails, AFailedWriteStaysWithTheStore) {
  const AgentSession s = documentSession("s1", 1);
  fs::create_directories(state());
  // A regular file where the directory belongs blocks the store even for root, whom permission
  // bits would not stop.
  writeFile(SessionTaskDetailStore::directory(state()), "not a directory");
  EXPECT_NO_THROW(SessionTaskDetailStore::write("Fix the failing billing tests", s, state()));
  EXPECT_TRUE(fs::is_regular_file(SessionTaskDetailStore::directory(state())));
  // Clears the obstacle, so that the next write gets past making the directory and fails on the
  // size of the file instead.
  fs::remove(SessionTaskDetailStore::directory(state()));

  // An identifier of 40,000 bytes makes the file larger than its bound.
  const AgentSession huge = documentSession(std::string(40'000, 'h'), 1);
  EXPECT_NO_THROW(SessionTaskDetailStore::write("Fix the failing billing tests", huge, state()));
  EXPECT_TRUE(fs::is_directory(SessionTaskDetailStore::directory(state())));
  // The refused write leaves neither a final file nor a partial one.
  EXPECT_TRUE(fs::is_empty(SessionTaskDetailStore::directory(state())));
}

TEST_F(TaskDetails, AWriterKilledMidWriteLeavesTheOldOrTheNewFileNeverATornOne) {
  const AgentSession s = documentSession("killed", 1);
  const std::string shorter = "Run the short task";
  // 25 characters and 100 more make 125, below the cut at 140, so the stored text can be compared
  // with the whole string.
  const std::string longer = "Run the much longer task " + std::string(100, 'x');
  // Puts a complete file in place first, so there is something to read even if the child is killed
  // before its first write finishes.
  SessionTaskDetailStore::write(shorter, s, state());
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so the child cannot return into the test runner and run the remaining
      // tests a second time.
      for (bool flip = false;; flip = !flip) SessionTaskDetailStore::write(flip ? longer : shorter, s, state());
    }
    // Waits 30, 50 and 70 ms, so that the kills land at different points of the child's writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Ending by signal shows the child was still in its loop when killed; a crash or exit of its
    // own before that would not be the case under test.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string stored = read(s).taskSummary;
    EXPECT_TRUE(stored == shorter || stored == longer) << stored;
  }
  // The next writer clears what the killed one left behind.
  SessionTaskDetailStore::write(longer, s, state());
  EXPECT_EQ(std::distance(fs::directory_iterator(SessionTaskDetailStore::directory(state())), {}), 1);
}

}  // namespace
}  // namespace roridud
