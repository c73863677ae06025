#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/UniqueDescriptor.hpp"
#include "mcp/client/MCPStdioBoundedWriter.hpp"
#include "mcp/policy/MCPTransportError.hpp"

namespace roridud {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

struct Pipe {
  UniqueDescriptor read, write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = UniqueDescriptor(ends[0]);
    write = UniqueDescriptor(ends[1]);
  }
  // A fresh duplicate of the write end, as the transport hands one to the writer per frame.
  int frameDescriptor() const { return ::fcntl(write.get(), F_DUPFD_CLOEXEC, 0); }
  std::string available() const {
    std::string bytes;
    char chunk[65536];
    pollfd ready{read.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t count = ::read(read.get(), chunk, sizeof chunk);
      if (count <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return bytes;
  }
};

// Whether `descriptor` still names `pipe`'s write end: once closed, its number may already name another file that
// a thread of this process opened meanwhile.
bool namesPipe(int descriptor, const Pipe& pipe) {
  struct stat named{}, end{};
  return ::fstat(descriptor, &named) == 0 && ::fstat(pipe.write.get(), &end) == 0 && named.st_dev == end.st_dev &&
         named.st_ino == end.st_ino;
}

// The frame's outcome: "" for success, else the failure's text.
struct Outcomes {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  MCPStdioBoundedWriter::Completion completion() {
    return [this](std::exception_ptr failure) {
      std::string text;
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          text = error.what();
        }
      }
      promise.set_value(text);
    };
  }
  std::string get() { return future.get(); }
};

std::shared_ptr<MCPStdioGenerationWriteLease> freshLease() { return std::make_shared<MCPStdioGenerationWriteLease>(); }
std::uint64_t inSeconds(std::uint64_t seconds) { return MCPStdioBoundedWriter::uptimeNanoseconds() + seconds * kSecond; }

TEST(MCPStdioBoundedWriter, WritesWholeFramesInOrderAndClosesEachDescriptorOnce) {
  Pipe pipe;
  MCPStdioBoundedWriter writer(40);
  Outcomes empty, line, large;
  const int emptyDescriptor = pipe.frameDescriptor();
  writer.enqueue("", emptyDescriptor, freshLease(), inSeconds(30), empty.completion());
  EXPECT_EQ(empty.get(), "");
  EXPECT_FALSE(namesPipe(emptyDescriptor, pipe));

  // A frame four times the pipe's buffer goes out in partial writes while a reader drains it.
  const std::string big = std::string(256 * 1024, 'x') + "\n";
  writer.enqueue("{\"id\":1}\n", pipe.frameDescriptor(), freshLease(), inSeconds(30), line.completion());
  writer.enqueue(big, pipe.frameDescriptor(), freshLease(), inSeconds(30), large.completion());
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    while (received.size() < big.size() + 9) {
      const ssize_t count = ::read(pipe.read.get(), chunk, sizeof chunk);
      if (count <= 0) break;
      received.append(chunk, static_cast<std::size_t>(count));
    }
  });
  EXPECT_EQ(line.get(), "");
  EXPECT_EQ(large.get(), "");
  reader.join();
  EXPECT_EQ(received, "{\"id\":1}\n" + big);
}

TEST(MCPStdioBoundedWriter, RefusesBeyondItsBoundAndAcceptsTheNextFrameFromACompletion) {
  Pipe pipe;
  MCPStdioBoundedWriter writer(0);  // at least 1
  auto lease = freshLease();
  Outcomes first, second;
  // The first frame outgrows the pipe's buffer, so it holds the writer's one slot until the test reads it (a frame
  // that went out at once would give its slot back before the refusal below was tried); its completion enqueues
  // the second.
  const std::string held(256 * 1024, 'h');
  writer.enqueue(held, pipe.frameDescriptor(), lease, inSeconds(60), [&](std::exception_ptr failure) {
    try {
      writer.enqueue("next\n", pipe.frameDescriptor(), lease, inSeconds(30), second.completion());
      first.completion()(failure);
    } catch (const std::exception& error) {
      first.promise.set_value(error.what());
    }
  });
  const int refused = pipe.frameDescriptor();
  try {
    writer.enqueue("refused\n", refused, lease, inSeconds(30), [](std::exception_ptr) { ADD_FAILURE(); });
    ADD_FAILURE() << "accepted beyond the bound";
  } catch (const MCPTransportFailure& failure) {
    EXPECT_EQ(failure.code(), MCPTransportError::tooManyPendingRequests);
  }
  EXPECT_FALSE(namesPipe(refused, pipe));
  // Exactly the held frame: the next one is written only after it.
  std::string received;
  char chunk[4096];
  while (received.size() < held.size()) {
    const ssize_t count = ::read(pipe.read.get(), chunk, std::min(sizeof chunk, held.size() - received.size()));
    ASSERT_GT(count, 0);
    received.append(chunk, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(received, held);
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(pipe.available(), "next\n");
}

TEST(MCPStdioBoundedWriter, FailsWithoutWritingWhenLateRevokedOrDisconnected) {
  Pipe pipe;
  MCPStdioBoundedWriter writer(40);

  Outcomes late;
  writer.enqueue("late\n", pipe.frameDescriptor(), freshLease(), MCPStdioBoundedWriter::uptimeNanoseconds() - 1,
                 late.completion());
  EXPECT_EQ(late.get(), "MCP request exceeded its configured deadline.");

  Outcomes revoked;
  auto lease = freshLease();
  lease->revoke();
  writer.enqueue("revoked\n", pipe.frameDescriptor(), lease, inSeconds(30), revoked.completion());
  EXPECT_EQ(revoked.get(), "MCP stdio generation was revoked.");
  EXPECT_EQ(pipe.available(), "");

  // A stalled reader: the frame waits in its slices until the lease is revoked.
  Outcomes stalled;
  auto stalledLease = freshLease();
  writer.enqueue(std::string(1 << 20, 'y'), pipe.frameDescriptor(), stalledLease, inSeconds(60), stalled.completion());
  ASSERT_EQ(stalled.future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stalledLease->revoke();
  EXPECT_EQ(stalled.get(), "MCP stdio generation was revoked.");

  // The child closed its input: a hang-up, never SIGPIPE.
  pipe.read.reset();
  Outcomes disconnected;
  writer.enqueue("gone\n", pipe.frameDescriptor(), freshLease(), inSeconds(30), disconnected.completion());
  EXPECT_EQ(disconnected.get(), "MCP stdio input disconnected.");
}

}  // namespace
}  // namespace roridud
