#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CheckoutPaths.hpp"
#include "support/MarkdownShellBlocks.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// The README starts a user in a minute and the architecture map stays a map: what grows past these belongs on a
// page of its own (docs/user, a folder's README).
TEST(PageShape, TheReadmeAndTheArchitectureMapStayWithinTheirSize) {
  const struct {
    const char* page;
    std::uintmax_t limit;
  } pages[] = {{"README.md", 8 * 1024}, {"docs/architecture.md", 25 * 1024}};
  for (const auto& [page, limit] : pages) {
    EXPECT_LT(fs::file_size(checkoutPath(page)), limit) << page << " has outgrown " << limit << " bytes";
  }
}

// A folder's README is a guide a newcomer reads in a few minutes: what the folder holds, what it may use, what a
// change must keep and where its tests are. The why of each decision lives in the commit that made it and the
// departures in docs/departures.md, so a note that outgrows this has turned into a history again.
TEST(PageShape, EveryFolderReadmeStaysAGuide) {
  constexpr std::uintmax_t limit = 8 * 1024;
  std::vector<std::string> outgrown;
  std::size_t notes = 0;
  for (const char* top : {"src", "tests", "tools", "bench", "cmake", "fuzz", "docs"}) {
    const fs::path root = checkoutPath(top);
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() != "README.md") continue;
      const fs::path relative = fs::relative(entry.path(), checkoutPath(""));
      if (relative.string().starts_with("docs/user/")) continue;
      ++notes;
      const std::uintmax_t size = fs::file_size(entry.path());
      if (size > limit) outgrown.push_back(relative.string() + " (" + std::to_string(size) + " bytes)");
    }
  }
  EXPECT_GT(notes, 0u) << "no folder README was found under the checkout";
  EXPECT_TRUE(outgrown.empty()) << "folder READMEs past " << limit << " bytes: " << ::testing::PrintToString(outgrown);
}

// The files a page links to or shows, in the checkout, as the link names them relative to the page (an anchor
// left off); links that leave the checkout are not followed.
std::vector<std::string> localLinks(const fs::path& page) {
  static const std::regex link(R"(\]\(([^)\s#]+)(?:#[^)\s]*)?\))");
  const std::string text = readMarkdownPage(page);
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    if (target.find("://") == std::string::npos && !target.starts_with("mailto:")) found.push_back(target);
  }
  return found;
}

// Every link of the README and the user's pages leads to a file that is there (a picture the README shows
// included), and every user page is one link from the README.
TEST(PageShape, EveryLinkLeadsToAFileAndEveryUserPageIsOneLinkFromTheReadme) {
  const fs::path readme = checkoutPath("README.md");
  std::vector<fs::path> pages{readme};
  std::set<fs::path> userPages;
  for (const auto& entry : fs::directory_iterator(checkoutPath("docs/user"))) {
    if (entry.path().extension() == ".md") {
      pages.push_back(entry.path());
      userPages.insert(fs::weakly_canonical(entry.path()));
    }
  }
  std::set<fs::path> linkedFromTheReadme;
  for (const fs::path& page : pages) {
    for (const std::string& target : localLinks(page)) {
      const fs::path file = fs::weakly_canonical(page.parent_path() / target);
      EXPECT_TRUE(fs::exists(file)) << fs::relative(page, checkoutPath("")) << " links to " << target
                                    << ", which is not there";
      if (page == readme) linkedFromTheReadme.insert(file);
    }
  }
  for (const fs::path& userPage : userPages) {
    EXPECT_TRUE(linkedFromTheReadme.contains(userPage))
        << "README.md does not link to " << fs::relative(userPage, checkoutPath(""));
  }
}

}  // namespace
}  // namespace roridud
