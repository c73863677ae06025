// The turn journal's entries, the distillation thresholds and outcomes through the loopback gateway, the
// profile's context lines and what the profile window offers.

#include <cstdlib>
#include <time.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "promptreview/personalization/StyleProfileJournal.hpp"
#include "promptreview_personalization/PersonalizationFixtures.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using personalization_test::answer;
using personalization_test::LoopbackGateway;
using personalization_test::MemoryJournalStorage;

// Runs the turn journal against in-memory storage, a loopback gateway, a hand-driven clock and a
// hand-driven main executor. JournalWorld supplies the journal's dependencies and records the
// states and log lines it reports, while ChoosingPresenter stands in for the profile window by
// keeping each alert and answering with a fixed button index. A test writes turns, sets off a
// distillation by count or by hand, and pumps the executor until nothing is in flight. Then it
// compares the stored profile, the recorded output and the gateway's requests.
class ChoosingPresenter final : public StyleProfilePresenting {
 public:
  explicit ChoosingPresenter(std::size_t choice) : choice_(choice) {}
  std::size_t runModal(const StyleProfileAlert& alert) override {
    shown.push_back(alert);
    return choice_;
  }
  std::vector<StyleProfileAlert> shown;

 private:
  std::size_t choice_;
};

// The callbacks made here capture this object and read its fields when called, so a test can flip
// egress or syntheticQA after make(). For the same reason the world must stay in place and outlive
// its journal; declare it first, so that it is destroyed last.
struct JournalWorld {
  JournalWorld() = default;
  explicit JournalWorld(std::function<std::optional<GatewayClientConfig>()> gatewayConfig)
      : config(std::move(gatewayConfig)) {}

  std::shared_ptr<StyleProfileJournal> make() {
    return StyleProfileJournal::make(StyleProfileJournal::Dependencies{
        .main = main,
        .clock = clock,
        .syntheticQAActive = [this] { return syntheticQA; },
        .openJournal = [this]() -> std::shared_ptr<TurnJournal> {
          // Counts attempts, including those that then return no journal because runtime is false.
          ++opened;
          if (!runtime) return nullptr;
          return std::make_shared<TurnJournal>(OwnerID("owner-1"), storage, clock);
        },
        .gatewayConfig = [this] { return config ? config() : std::nullopt; },
        .allowsRemotePersonalContextEgress = [this] { return egress; },
        .http = std::make_shared<BeastHttpClient>(),
        .appNameAtStart = [] { return std::string(80, 'A'); },
        .setState = [this](AppState state, const std::string& detail) { states.emplace_back(state, detail); },
        .log = [this](std::string_view line) { logs.emplace_back(line); }});
  }

  // Appends `count` dictation turns of `characters` characters each.
  void dictate(StyleProfileJournal& journal, int count, std::size_t characters) {
    // The raw text stays empty, so the final text alone fills the sample. A one-character turn
    // becomes the sample line "[dictation] a", 13 characters long.
    for (int i = 0; i < count; ++i) journal.journalTurn("dictation", "", std::string(characters, 'a'));
  }

  // Waits in real time, because the gateway answers over a real connection while the world's clock
  // stands still. The condition is tested before anything is pumped, so a condition that already
  // holds returns true at once; running out of the budget returns false.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      main.runUntilIdle();
      // Leaves the network side time to answer between two runs of the executor.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  ManualExecutor main;
  ManualClock clock{Date{800'000'000}};
  std::shared_ptr<MemoryJournalStorage> storage = std::make_shared<MemoryJournalStorage>();
  // Left empty by the default constructor, in which case the journal is told there is no gateway
  // configuration.
  std::function<std::optional<GatewayClientConfig>()> config;
  bool syntheticQA = false;
  bool runtime = true;
  bool egress = true;
  int opened = 0;
  // Kept in order of arrival, so back() is what the status line shows last.
  std::vector<std::pair<AppState, std::string>> states;
  std::vector<std::string> logs;
};

TEST(StyleProfileJournal, EntriesAreCutAndAnEmptyTurnOrAMissingRuntimeWritesNothing) {
  JournalWorld world;
  auto journal = world.make();
  journal->journalTurn("agent", "", "");
  // The raw text is 100 characters over the 4000 that are kept, and the 80-character application
  // name is over its limit of 64.
  journal->journalTurn("agent", std::string(4100, 'r'), "final");
  const auto stored = journal->journal();
  ASSERT_TRUE(stored);
  EXPECT_EQ(world.opened, 1);  // opened once, then kept
  // Two turns were offered and the index moved by one: the turn with neither raw nor final text
  // took no place in the journal.
  EXPECT_EQ(stored->meta().nextEntryIndex, 1);
  // Decodes the page from the storage itself, so the limits are checked on what was written and
  // not on a copy in memory.
  const auto page = TurnJournalPagePayload::fromJson(
      json::parse(ByteView(world.storage->records.at(TurnJournal::pageID(0)).payload)));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].mode, "agent");
  EXPECT_EQ(page.entries[0].appName, std::string(64, 'A'));
  EXPECT_EQ(page.entries[0].rawText, std::string(4000, 'r'));
  EXPECT_EQ(page.entries[0].finalText, "final");
  EXPECT_EQ(page.entries[0].at, world.clock.wallNow());

  JournalWorld without;
  // With no runtime the journal cannot be opened, and every entry point tried below must come back
  // empty instead of failing, the window included.
  without.runtime = false;
  auto none = without.make();
  none->journalTurn("dictation", "raw", "final");
  EXPECT_FALSE(none->journal());
  EXPECT_TRUE(none->styleProfileContextLines(4).empty());
  ChoosingPresenter presenter(0);
  none->showStyleProfile(presenter);
  EXPECT_TRUE(presenter.shown.empty());

  JournalWorld failing;
  // A failed write is reported by a single log line, and the call itself still returns normally.
  failing.storage->failWrites = true;
  failing.make()->journalTurn("dictation", "raw", "final");
  EXPECT_EQ(failing.logs, std::vector<std::string>{"轮次日志持久化失败；本轮不会触发画像蒸馏"});
}

// The 25th new entry distils only with a sample of at least 600 characters; the answer becomes the profile.
TEST(StyleProfileJournal, AutomaticDistillationWaitsFor25EntriesAnd600Characters) {
  LoopbackGateway gateway(answer("markdown", "- 先列目标\n- 再列步骤"));
  JournalWorld world(gateway.config());
  auto journal = world.make();
  // These 24 lines already make 24 * 32 + 23 = 791 characters, more than the 600 needed, so what
  // holds the distillation back here is the number of entries.
  world.dictate(*journal, 24, 20);
  EXPECT_FALSE(journal->styleDistillInFlight());
  world.dictate(*journal, 1, 20);
  EXPECT_TRUE(journal->styleDistillInFlight());
  world.dictate(*journal, 1, 20);  // a second trigger while one is out sends nothing
  ASSERT_TRUE(world.pumpUntil([&] { return !journal->styleDistillInFlight(); }));
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["$target"], "/v1/analyze");
  EXPECT_EQ(requests[0]["kind"], "style_profile");
  EXPECT_EQ(requests[0]["title"], "");
  const auto profile = journal->journal()->styleProfile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->markdown, "- 先列目标\n- 再列步骤");
  // The sample was taken at the trigger, so the 26th turn is not in the 25. The length counts
  // characters, not bytes: two lines of 6 and one line break make 13.
  EXPECT_EQ(world.logs, std::vector<std::string>{"风格画像已更新（样本 25 轮，13 字）"});
  EXPECT_TRUE(world.states.empty());  // the automatic path reports through the log only
}

TEST(StyleProfileJournal, ThresholdsBoundaryAt599And600Characters) {
  for (const auto& [characters, distils] : std::vector<std::pair<std::size_t, bool>>{{599, false}, {600, true}}) {
    LoopbackGateway gateway(answer("markdown", "- x"));
    JournalWorld world(gateway.config());
    auto journal = world.make();
    // 24 empty-final dictations would not count; 24 short entries plus one that brings the sample to size.
    world.dictate(*journal, 24, 1);
    // 24 lines of 13 characters and the 23 line breaks between them make 335.
    const std::size_t sampleSoFar = 24 * std::string("[dictation] a").size() + 23;
    // Takes off the line break before the last line and its 12-character prefix. For 600 that
    // leaves 600 - 335 - 1 - 12 = 252 characters of text, for 599 it leaves 251.
    const std::size_t lastLine = characters - sampleSoFar - 1 - std::string("[dictation] ").size();
    world.dictate(*journal, 1, lastLine);
    EXPECT_EQ(journal->styleDistillInFlight(), distils) << characters;
    // Returns at once for 599, where nothing was sent; for 600 it lets the request finish before
    // the gateway and the world go away.
    world.pumpUntil([&] { return !journal->styleDistillInFlight(); });
  }
}

// A distillation asked for by hand does not wait for 25 entries: one turn is enough if its text is
// long enough. The cases place 10 characters below the limit and 200 above it, without fixing the
// exact boundary.
TEST(StyleProfileJournal, ManualDistillationReportsOnTheStatusLine) {
  struct Case {
    const char* name;
    json::Value plan;
    bool egress;
    std::size_t characters;
    bool failCommit;
    // The last state expected. An empty text means that the message varies, and its fixed
    // beginning is compared instead.
    std::pair<AppState, std::string> last;
  };
  const std::vector<Case> cases = {
      {"committed", answer("markdown", "- 简洁"), true, 200, false, {AppState::idle, "风格画像已更新"}},
      {"egress off", answer("markdown", "- x"), false, 200, false,
       {AppState::error, "远端个人上下文共享未开启；未发送风格样本"}},
      {"thin sample", answer("markdown", "- x"), true, 10, false, {AppState::error, "口述样本不足，暂无法蒸馏画像"}},
      {"gateway error", json::Value{{"status", 503}, {"body", "{}"}}, true, 200, false, {AppState::error, ""}},
      {"commit failed", answer("markdown", "- x"), true, 200, true,
       {AppState::error, "画像已生成但本机提交失败；样本不会被标记为已处理"}},
      {"empty answer", answer("markdown", ""), true, 200, false, {AppState::processing, "正在蒸馏风格画像…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackGateway gateway(c.plan);
    JournalWorld world(gateway.config());
    world.egress = c.egress;
    auto journal = world.make();
    journal->journalTurn("agent", "", std::string(c.characters, 'z'));
    // Set after the turn is stored, so that the sample exists and it is the commit of the finished
    // profile that fails.
    world.storage->failWrites = c.failCommit;
    journal->forceStyleDistill(journal->journal());
    ASSERT_TRUE(world.pumpUntil([&] { return !journal->styleDistillInFlight(); }));
    ASSERT_FALSE(world.states.empty());
    EXPECT_EQ(world.states.back().first, c.last.first);
    if (c.last.second.empty()) {
      EXPECT_EQ(world.states.back().second.rfind("画像蒸馏失败：", 0), 0u) << world.states.back().second;
    } else {
      EXPECT_EQ(world.states.back().second, c.last.second);
    }
    // The egress and sample checks come before the network, so those two cases send nothing; a
    // failed commit has already used its request.
    EXPECT_EQ(gateway.requests().size(), c.egress && c.characters >= 200 ? 1u : 0u);
  }
}

TEST(StyleProfileJournal, ChoosingToDistilWhileOneIsOutSendsNothing) {
  LoopbackGateway gateway(json::Value{{"json", {{"markdown", "- x"}}}, {"pieces", 2}, {"pause_ms", 300}});
  JournalWorld world(gateway.config());
  auto journal = world.make();
  journal->journalTurn("agent", "", std::string(300, 'z'));
  journal->forceStyleDistill(journal->journal());
  // Index 1 is the distil button, whether or not a profile exists; index 2 is the clear button and
  // is there only with a profile.
  ChoosingPresenter distil(1);
  journal->showStyleProfile(distil);
  EXPECT_EQ(world.states.back(), std::make_pair(AppState::processing, std::string("风格画像蒸馏已在进行…")));
  ASSERT_TRUE(world.pumpUntil([&] { return !journal->styleDistillInFlight(); }));
  EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST(StyleProfileJournal, TheWindowShowsTheProfileAndClearsIt) {
  testing::ScopedEnvironment environment;
  environment.set("TZ", "UTC");
  // The window prints the update time in local time. The C library has to read the new TZ first
  // for 1'700'000'000 to come out as 22:13.
  tzset();
  JournalWorld world;
  auto journal = world.make();
  ChoosingPresenter close(0);
  journal->showStyleProfile(close);
  ASSERT_EQ(close.shown.size(), 1u);
  EXPECT_EQ(close.shown[0].buttons, (std::vector<std::string>{"Close", "立即蒸馏"}));

  // The lines before the filler are 5, 6, 10 and 3 characters long with their line breaks, 24 in
  // all. The window shows 1500 characters, hence the 1500 - 24 letters expected below.
  const std::string markdown = "# 画像\n- 先目标\n  * 后步骤  \n正文\n" + std::string(2000, 'm');
  // Stores a profile directly with an empty batch, so no gateway is needed.
  ASSERT_TRUE(journal->journal()->commitDistilled(
      TurnJournalDistillationBatch{}, StyleProfilePayload{markdown, Date::fromUnixSeconds(1'700'000'000), 31}));
  journal->showStyleProfile(close);
  // Refers into the presenter's vector, which may move its elements when the next alert is added.
  // Do not read it after the window is shown with this presenter again.
  const StyleProfileAlert& shown = close.shown.back();
  EXPECT_EQ(shown.messageText, "Roridud 风格画像");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Close", "重新蒸馏", "清空画像"}));
  EXPECT_EQ(shown.informativeText, "更新于 2023-11-14 22:13（样本 31 轮）。画像只含组织模式与术语，永不存原文；"
                                   "注入扩写/重组时始终是 untrusted 数据。\n\n" +
                                       markdown.substr(0, markdown.size() - 2000) + std::string(1500 - 24, 'm'));
  // The indented bullet comes back trimmed on both sides; the heading, the plain text and the
  // filler are left out.
  EXPECT_EQ(journal->styleProfileContextLines(4),
            (std::vector<std::string>{"用户风格画像（组织结构参考）: ", "- 先目标", "* 后步骤"}));

  ChoosingPresenter clear(2);
  // The failed clearing must leave the profile in place: the second attempt again picks index 2,
  // which exists only while there is one.
  world.storage->failWrites = true;
  journal->showStyleProfile(clear);
  EXPECT_EQ(world.states.back(), std::make_pair(AppState::error, std::string("风格画像清理未持久化；本机存储需要检查")));
  world.storage->failWrites = false;
  journal->showStyleProfile(clear);
  EXPECT_EQ(world.states.back(), std::make_pair(AppState::idle, std::string("风格画像已清空")));
  EXPECT_TRUE(journal->styleProfileContextLines(4).empty());
  journal->showStyleProfile(close);
  EXPECT_EQ(close.shown.back().buttons.size(), 2u);  // an emptied profile is shown as none
}

TEST(StyleProfileJournal, ContextLinesKeepBulletsInOrderCutTo380) {
  // Six bullets with a blank line among them. The first four are kept, which makes five lines with
  // the heading, and the long one is cut to 380 characters, its "- " included.
  const std::string markdown = "- 1\n\n* 2\n- 3\n- " + std::string(500, 'b') + "\n- 5\n- 6\nplain";
  const auto lines = StyleProfileJournal::contextLines(markdown, 4);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "用户风格画像（组织结构参考）: ");
  EXPECT_EQ(lines[2], "* 2");
  EXPECT_EQ(lines[4], "- " + std::string(378, 'b'));
  // Without a bullet the heading is dropped too, so a caller never gets a heading with nothing
  // under it.
  EXPECT_TRUE(StyleProfileJournal::contextLines("no bullets\nat all", 4).empty());
}

}  // namespace
}  // namespace roridud
