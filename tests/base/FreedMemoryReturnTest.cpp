#include "base/FreedMemoryReturn.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace roridud {
namespace {

// Only where glibc's allocator owns the heap (the default build): a sanitizer's allocator replaces it, and its
// arenas would hold nothing to return.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The process's resident anonymous memory in bytes, as /proc counts it.
std::size_t residentAnonymous() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
  }
  return 0;
}

constexpr std::size_t kBlock = 16 * 1024;
constexpr std::size_t kBlocks = 2048;

// 32 MB in blocks small enough for the heap, every one touched; then seven of every eight freed, so the free space
// lies between blocks still in use and no heap can shrink from its end. Returns the blocks kept.
std::vector<void*> splinter() {
  std::vector<void*> kept;
  std::vector<void*> blocks(kBlocks);
  for (void*& block : blocks) {
    block = std::malloc(kBlock);
    std::memset(block, 0x5A, kBlock);
  }
  for (std::size_t index = 0; index < kBlocks; ++index) {
    if (index % 8 == 0) {
      kept.push_back(blocks[index]);
    } else {
      std::free(blocks[index]);
    }
  }
  return kept;
}

// The program hands the free pages back from its main thread once it settles, whichever thread's arena holds them.
TEST(FreedMemoryReturnTest, FreePagesAnArenaKeptBetweenLiveBlocksGoBackToTheSystem) {
  struct Case {
    const char* name;
    bool onAWorkerThread;
  };
  for (const Case& c : {Case{"freed on the main thread", false}, Case{"freed on a worker thread", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<void*> kept;
    if (c.onAWorkerThread) {
      std::thread([&] { kept = splinter(); }).join();
    } else {
      kept = splinter();
    }
    const std::size_t before = residentAnonymous();
    returnFreedMemoryToSystem();
    const std::size_t after = residentAnonymous();
    ASSERT_GT(before, after);
    // 28 MB were freed; all but the block headers' pages go back.
    EXPECT_GT(before - after, 20u * 1024 * 1024) << "resident before " << before << ", after " << after;
    for (void* block : kept) std::free(block);
  }
}
#endif

}  // namespace
}  // namespace roridud
