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
