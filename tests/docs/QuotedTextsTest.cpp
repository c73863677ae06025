#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "statusmenu/StatusMenuController.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/MarkdownShellBlocks.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// Every program text and the test tools' own (the test gateway, the MCP notes server), as one text to search.
const std::string& programSources() {
  static const std::string sources = [] {
    std::string all;
    for (const char* top : {"src", "tools"}) {
      for (const auto& entry : fs::recursive_directory_iterator(checkoutPath(top))) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp" && extension != ".cjs")) continue;
        if (entry.path().string().find("/node_modules/") != std::string::npos) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()).push_back('\n');
      }
    }
    return all;
  }();
  return sources;
}

// README.md and every page of docs/user.
std::vector<fs::path> everyUserPage() {
  std::vector<fs::path> pages{checkoutPath("README.md")};
  for (const auto& entry : fs::directory_iterator(checkoutPath("docs/user"))) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  return pages;
}

// A page's paragraphs as a reader sees them: outside fenced blocks and code spans, a line break and the
// indentation after it read as one space.
std::vector<std::string> readParagraphs(const std::string& page) {
  std::string prose;
  bool fenced = false;
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t end = std::min(page.find('\n', at), page.size());
    const std::string_view line(page.data() + at, end - at);
    at = end + 1;
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && line.substr(indent).starts_with("```")) {
      fenced = !fenced;
      prose += "\n\n";
      continue;
    }
    if (!fenced) prose.append(line).push_back('\n');
  }
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start < prose.size()) {
    const std::size_t blank = prose.find("\n\n", start);
    const std::size_t stop = blank == std::string::npos ? prose.size() : blank;
    std::string read;
    bool code = false;
    for (std::size_t i = start; i < stop; ++i) {
      if (prose[i] == '`') {
        code = !code;
      } else if (prose[i] == '\n') {
        read.push_back(' ');
        while (i + 1 < stop && prose[i + 1] == ' ') ++i;
      } else if (!code) {
        read.push_back(prose[i]);
      }
    }
    if (read.find_first_not_of(' ') != std::string::npos) paragraphs.push_back(std::move(read));
    start = stop + 2;
  }
  return paragraphs;
}

// The double-quoted texts of a paragraph, in order.
std::vector<std::string> quotedIn(const std::string& paragraph) {
  std::vector<std::string> quoted;
  for (std::size_t open = paragraph.find('"'); open != std::string::npos;) {
    const std::size_t close = paragraph.find('"', open + 1);
    if (close == std::string::npos) break;
    quoted.push_back(paragraph.substr(open + 1, close - open - 1));
    open = paragraph.find('"', close + 1);
  }
  return quoted;
}

std::vector<std::string> quotedTexts(const std::string& page) {
  std::vector<std::string> quoted;
  for (const std::string& paragraph : readParagraphs(page)) {
    for (std::string& text : quotedIn(paragraph)) quoted.push_back(std::move(text));
  }
  return quoted;
}

// A page writes "…" for what varies (a count, a name, a reason), the tray joins a row's label and its detail with
// " · ", and a text that names the dictation key names the default one, which the program writes as "{key}".
bool theProgramSays(const std::string& text) {
  const std::string& sources = programSources();
  if (sources.find(text) != std::string::npos) return true;
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "…") == 0 || text.compare(i, 4, " · ") == 0) {
      pieces.push_back(std::exchange(piece, {}));
      i += text.compare(i, 3, "…") == 0 ? 3 : 4;
    } else {
      piece.push_back(text[i++]);
    }
  }
  pieces.push_back(piece);
  std::erase_if(pieces, [](const std::string& p) { return p.find_first_not_of(' ') == std::string::npos; });
  if (pieces.size() > 1 || (pieces.size() == 1 && pieces.front() != text)) {
    for (const std::string& p : pieces) {
      if (!theProgramSays(p)) return false;
    }
    return true;
  }
  const std::size_t key = text.find("右 Ctrl");
  return key != std::string::npos &&
         sources.find(std::string(text).replace(key, std::string_view("右 Ctrl").size(), "{key}")) != std::string::npos;
}

enum class Kind {
  // What the user says: a request or a correction spoken with the key held.
  said,
  // A value of the page's own example: a made-up address, the command an agent asks to run, the test gateway's
  // scenario text.
  example,
  // Another program's word (the sound server's).
  elsewhere,
  // Built by the program from these pieces, each of which the program holds as it is.
  composed,
};

struct Quote {
  const char* page;
  const char* text;
  Kind kind;
  std::vector<const char*> pieces = {};
};

// The quoted texts that are not the program's own as they stand.
const std::vector<Quote>& notAsTheyStand() {
  static const std::vector<Quote> quotes = {
      {"README.md", "让 codex 在 roridud-demo 里加一个 README", Kind::said},
      {"docs/user/coding-agents.md", "让 codex 在 roridud-demo 里加一个 README", Kind::said},
      {"docs/user/coding-agents.md", "审批：Run once: touch notes.txt · 说 approve challenge 3f9a12b7c0de",
       Kind::composed, {"\"审批：\"", "\"Run once: \"", "\" · 说 approve challenge \""}},
      {"docs/user/coding-agents.md", "ls; rm notes.txt", Kind::example},
      {"docs/user/configuration.md", "听写键改为 F9 需要重启 Roridud（现在仍是 右 Ctrl）", Kind::composed,
       {"\"听写键改为 \"", "\" 需要重启 Roridud（现在仍是 \""}},
      {"docs/user/tray.md", "听写键改为 F9 需要重启 Roridud（现在仍是 右 Ctrl）", Kind::composed,
       {"\"听写键改为 \"", "\" 需要重启 Roridud（现在仍是 \""}},
      {"docs/user/corrections.md", "I said Kubernetes, not Cuba Nettie's", Kind::said},
      {"docs/user/corrections.md", "Kafca, make that Kafka", Kind::said},
      {"docs/user/dictation.md", "F9 键监听 · 已允许", Kind::composed, {"\"{key} 键监听\"", "\"已允许\""}},
      {"docs/user/dictation.md", "application.name", Kind::elsewhere},
      {"docs/user/gateway.md", "你好，这是测试网关", Kind::example},
      {"docs/user/mcp.md", "when does the release train leave", Kind::said},
      {"docs/user/mcp.md", "roridud-test-server:1.0.0", Kind::composed,
       {"name: \"roridud-test-server\", version: \"1.0.0\""}},
      {"docs/user/mcp.md", "https:memory.example.com:443", Kind::example},
      // The log line quotes "enabled" inside its own quotes: the page's reader sees it whole, this reading in two.
      {"docs/user/mcp.md", "个人 MCP 上下文来源 mcp.notes（Notes） 已停用（mcp-connections.json 中 ", Kind::composed,
       {"\"个人 MCP 上下文来源 \"", "\"） 已停用（mcp-connections.json 中 \\\"enabled\\\": false）"}},
      {"docs/user/mcp.md", "quarantined（schema_digest_drift）", Kind::composed,
       {"\" 的连接未就绪：\"", "{MCPConnectionDisposition::quarantined, \"quarantined\"}", "\"schema_digest_drift\""}},
      {"docs/user/mcp.md", "quarantined（server_identity_drift）", Kind::composed,
       {"\" 的连接未就绪：\"", "{MCPConnectionDisposition::quarantined, \"quarantined\"}", "\"server_identity_drift\""}},
      {"docs/user/mcp.md", "Personal MCP · 已连接 2 个来源", Kind::composed,
       {"\"Personal MCP · \"", "\"已连接 \"", "\" 个来源\""}},
      {"docs/user/mcp.md", "Personal MCP · 可用 1/2", Kind::composed, {"\"Personal MCP · \"", "\"可用 \""}},
      {"docs/user/mcp.md", "Personal MCP · 部分可用 1/2", Kind::composed, {"{\"Personal MCP\",", "\"部分可用 \""}},
      {"docs/user/mcp.md", "Personal MCP · 已配置 2 个 · 不可用", Kind::composed,
       {"\"Personal MCP · \"", "\"已配置 \"", "\" 个 · 不可用\""}},
      {"docs/user/mcp.md", "已连接 1 个来源", Kind::composed, {"\"已连接 \"", "\" 个来源\""}},
      {"docs/user/mcp.md", "已配置 1 个 · 不可用", Kind::composed, {"\"已配置 \"", "\" 个 · 不可用\""}},
      {"docs/user/mcp.md", "上下文来源 mcp.notes 未在检索时限内回答：本次回答没有用到它的内容", Kind::composed,
       {"\"上下文来源 \"", "\" 未在检索时限内回答：本次回答没有用到它的内容\""}},
      {"docs/user/memories.md", "记住我下周三去上海出差", Kind::said},
      {"docs/user/memories.md", "remember that my build server is ci-7", Kind::said},
      {"docs/user/memories.md", "忘掉上海出差那件事", Kind::said},
      {"docs/user/recordings-and-conversations.md", "把接下来的会议录下来", Kind::said},
      {"docs/user/recordings-and-conversations.md", "我们连续聊一会儿", Kind::said},
      {"docs/user/tray.md", "已连接 2 个来源", Kind::composed, {"\"已连接 \"", "\" 个来源\""}},
      {"docs/user/tray.md", "可用 1/2", Kind::composed, {"\"可用 \""}},
      {"docs/user/tray.md", "已配置 2 个 · 不可用", Kind::composed, {"\"已配置 \"", "\" 个 · 不可用\""}},
      {"docs/user/tray.md", "部分可用 1/2", Kind::composed, {"\"部分可用 \""}},
      {"docs/user/tray.md", "缺少辅助功能", Kind::composed, {"\"缺少\" + missing", "missing = \"辅助功能\""}},
      {"docs/user/tray.md", "缺少输入监控", Kind::composed, {"\"缺少\" + missing", "\"输入监控\""}},
      {"docs/user/tray.md", "缺少辅助功能、输入监控", Kind::composed,
       {"\"缺少\" + missing", "missing = \"辅助功能\"", "\"、\") + \"输入监控\""}},
  };
  return quotes;
}

// What a page quotes is what the user meets: a menu entry, a status line, a log line, a key or a file is quoted as
// the program writes it, so that a reader looking for it finds it. A text that is not the program's as it stands is
// one of the listed kinds, and a composed one is built from pieces the program holds.
TEST(QuotedTexts, EveryTextAUserPageQuotesIsTheProgramsOwn) {
  std::set<std::pair<std::string, std::string>> quotedOnTheirPage;
  std::size_t checked = 0;
  for (const fs::path& page : everyUserPage()) {
    const std::string relative = fs::relative(page, checkoutPath("")).string();
    for (const std::string& text : quotedTexts(readMarkdownPage(page))) {
      ++checked;
      const Quote* listed = nullptr;
      for (const Quote& quote : notAsTheyStand()) {
        if (relative == quote.page && text == quote.text) listed = &quote;
      }
      if (listed == nullptr) {
        EXPECT_TRUE(theProgramSays(text)) << relative << " quotes \"" << text << "\", which the program never says";
        continue;
      }
      quotedOnTheirPage.emplace(relative, text);
      for (const char* piece : listed->pieces) {
        EXPECT_NE(programSources().find(piece), std::string::npos)
            << relative << " quotes \"" << text << "\", and the program no longer holds " << piece;
      }
    }
  }
  EXPECT_GT(checked, 200u) << "the pages' quoted texts were not found";
  for (const Quote& quote : notAsTheyStand()) {
    EXPECT_TRUE(quotedOnTheirPage.contains({quote.page, quote.text}))
        << quote.page << " no longer quotes \"" << quote.text << "\"";
    EXPECT_EQ(quote.kind == Kind::composed, !quote.pieces.empty()) << quote.text;
  }
}

// A page names a menu entry by the start of its title: the tray adds what the entry shows now after " · " (and a
// count in brackets).
bool names(const std::string& title, const std::string& name) {
  return title == name || title.starts_with(name + " · ") || title.starts_with(name + " (");
}

const StatusMenuItem* entryNamed(const StatusMenu& menu, const std::string& name) {
  for (const auto& item : menu.items) {
    if (!item->separator && names(item->title, name)) return item.get();
  }
  return nullptr;
}

// Every way through the tray a page gives ("设置与健康" › "重新加载 Gateway 配置") leads through entries of the
// tray's menu as the program builds it, each under the one before.
TEST(QuotedTexts, EveryWayThroughTheTrayAPageGivesIsInTheMenu) {
  const StatusMenuController tray([] {});
  std::size_t ways = 0;
  for (const fs::path& page : everyUserPage()) {
    const std::string relative = fs::relative(page, checkoutPath("")).string();
    for (const std::string& paragraph : readParagraphs(readMarkdownPage(page))) {
      // Quotes joined by " › " are one way, from the first.
      std::vector<std::vector<std::string>> found;
      std::size_t lastClose = std::string::npos;
      for (std::size_t open = paragraph.find('"'); open != std::string::npos;) {
        const std::size_t close = paragraph.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::string text = paragraph.substr(open + 1, close - open - 1);
        const bool joined =
            lastClose != std::string::npos && paragraph.substr(lastClose + 1, open - lastClose - 1) == " › ";
        if (joined) {
          found.back().push_back(text);
        } else {
          found.push_back({text});
        }
        lastClose = close;
        open = paragraph.find('"', close + 1);
      }
      for (const std::vector<std::string>& steps : found) {
        if (steps.size() < 2) continue;
        ++ways;
        const StatusMenu* menu = &tray.menu();
        for (const std::string& step : steps) {
          const StatusMenuItem* entry = menu == nullptr ? nullptr : entryNamed(*menu, step);
          EXPECT_NE(entry, nullptr) << relative << " leads through \"" << step << "\", which is not where it says:\n"
                                    << tray.dump();
          menu = entry == nullptr ? nullptr : entry->submenu.get();
        }
      }
    }
  }
  EXPECT_GT(ways, 0u) << "no page gives a way through the tray";
}

// The tray's page lists the menu's entries as the menu holds them, top to bottom: each item of its list of entries
// starts with an entry's name.
TEST(QuotedTexts, TheTrayPageListsTheMenusEntriesInTheirOrder) {
  const StatusMenuController tray([] {});
  std::vector<std::string> menu;
  for (const auto& item : tray.menu().items) {
    // The activity line and the key's line say something; they are not entries to choose.
    if (!item->separator && item->enabled) menu.push_back(item->title);
  }
  const std::string page = readMarkdownPage(checkoutPath("docs/user/tray.md"));
  const std::size_t section = page.find("## The entries");
  ASSERT_NE(section, std::string::npos);
  const std::string entries = page.substr(section, page.find("\n## ", section + 1) - section);
  std::vector<std::string> listed;
  for (std::size_t at = entries.find("\n- \""); at != std::string::npos; at = entries.find("\n- \"", at + 1)) {
    listed.push_back(entries.substr(at + 4, entries.find('"', at + 4) - at - 4));
  }
  ASSERT_EQ(listed.size(), menu.size()) << ::testing::PrintToString(listed) << "\n" << tray.dump();
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_TRUE(names(menu[i], listed[i])) << "the page's entry " << i + 1 << " is \"" << listed[i]
                                           << "\", the menu's \"" << menu[i] << "\"";
  }
}

}  // namespace
}  // namespace roridud
