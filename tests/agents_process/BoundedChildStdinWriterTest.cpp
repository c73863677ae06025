/*
 * Writes frames through a bounded stdin writer to real shell children and checks how each frame
 * ends: written, timed out, disconnected or refused. An admitted frame reports later through its
 * completion, called on the writer's own thread, while a refused one throws at once and has no
 * completion. Either way the writer takes over the descriptor it is handed, so tests pass a fresh
 * duplicate and keep the pipe's own write end. Children that stall, exit or close their input set
 * up the failures.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildScripts.hpp"
#include "agents/process/BoundedChildStdinWriter.hpp"
#include "agents/process/ChildOutputPlumbing.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using testing::processBudget;
using testing::startScript;
using testing::TestPipe;
using Outcome = std::optional<ChildStdinWriteError>;

// Long enough that a frame given this deadline is expected to end for some other reason than time.
constexpr double kLongDeadline = testing::processBudgetSeconds;

// Every completion the writer calls, in order, waited for with the process budget.
class Completions {
 public:
  // The callback keeps a pointer to this object, so it has to run before the object is destroyed.
  // The tests see to that by waiting for all the frames they enqueued.
  BoundedChildStdinWriter::Completion next() {
    return [this](Outcome outcome) {
      const std::lock_guard guard(lock_);
      outcomes_.push_back(outcome);
      changed_.notify_all();
    };
  }
  // The count is the total since this object was made, not since the last call, so waiting for 3
  // after 2 waits for one more. On a timeout it records a failure and returns what has come so
  // far.
  std::vector<Outcome> waitFor(std::size_t count) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, processBudget, [&] { return outcomes_.size() >= count; })) {
      ADD_FAILURE() << "only " << outcomes_.size() << " of " << count << " completions came";
    }
    return outcomes_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

// A child whose standard input is a pipe the test writes to; the parent keeps only the write end.
struct ChildWithInput {
  TestPipe input = TestPipe::make();
  TestPipe output = TestPipe::make();
  std::shared_ptr<ChildProcess> child;

  explicit ChildWithInput(const std::string& script) {
    child = startScript(script, input.read.get(), output.write.get());
    // The parent must let go of the child's ends. With a read end still open here, writes would
    // not fail once the child is gone; with the output's write end open, readAll would never reach
    // end-of-file.
    input.read.reset();
    output.write.reset();
  }
  // Close-on-exec keeps the copy out of children started later, where it would hold the pipe open
  // and hide end-of-file from the reader.
  int duplicate() const { return ::fcntl(input.write.get(), F_DUPFD_CLOEXEC, 0); }
  // Reads one byte at a time so that nothing after the newline is taken from the pipe. End-of-file
  // or an error also ends the line.
  std::string readLine() const {
    std::string line;
    char byte = 0;
    while (::read(output.read.get(), &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    return line;
  }
  std::string readAll() const {
    std::string all;
    char chunk[4096];
    ssize_t count = 0;
    while ((count = ::read(output.read.get(), chunk, sizeof chunk)) > 0) all.append(chunk, count);
    return all;
  }
};

std::optional<ChildStdinWriteError> refusalOf(BoundedChildStdinWriter& writer, std::string frame, int descriptor) {
  try {
    writer.enqueue(std::move(frame), descriptor, BoundedChildStdinWriter::deadline(kLongDeadline), [](Outcome) {
      ADD_FAILURE() << "a refused frame has no completion";
    });
  } catch (const Error<ChildStdinWriteError>& error) {
    // Holds as well for a descriptor that was closed before the call, as one test passes on
    // purpose.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the refused frame's descriptor is closed";
    return error.code();
  }
  // No refusal: the frame was admitted, and the comparison in the caller fails.
  return std::nullopt;
}

TEST(BoundedChildStdinWriterTest, FramesAreAdmittedAgainstTheFrameCountAndByteBounds) {
  // The child never reads: the first frame fills the pipe and holds the rest in the queue until it is gone.
  auto stalled = std::make_unique<ChildWithInput>("exec sleep 1000");
  BoundedChildStdinWriter writer("test-stdin");
  Completions completions;
  const std::string fullFrame(BoundedChildStdinWriter::maximumFrameBytes, 'x');
  // Two full frames use up the byte bound exactly, so a third of a single byte is refused although
  // few frames are outstanding.
  for (int i = 0; i < 2; ++i) {
    writer.enqueue(fullFrame, stalled->duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline),
                   completions.next());
  }
  EXPECT_EQ(refusalOf(writer, "y", stalled->duplicate()), ChildStdinWriteError::queueFull);
  // The queue is full as well, but the frame's own size is reported, one byte over the maximum.
  EXPECT_EQ(refusalOf(writer, fullFrame + "z", stalled->duplicate()), ChildStdinWriteError::frameTooLarge);
  // An empty frame adds no bytes, so it fits even with the byte bound used up and counts against
  // the number of frames alone.
  writer.enqueue("", stalled->duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
  // Starts at 3 because two full frames and one empty frame are already in. The loop brings the
  // total to 64.
  for (int i = 3; i < BoundedChildStdinWriter::maximumOutstanding; ++i) {
    writer.enqueue("", stalled->duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
  }
  EXPECT_EQ(refusalOf(writer, "", stalled->duplicate()), ChildStdinWriteError::queueFull) << "the 65th frame";

  stalled.reset();  // kills the child: its end of the pipe goes
  const auto outcomes = completions.waitFor(BoundedChildStdinWriter::maximumOutstanding);
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(BoundedChildStdinWriter::maximumOutstanding));
  EXPECT_EQ(outcomes[0], ChildStdinWriteError::disconnected);
  EXPECT_EQ(outcomes[1], ChildStdinWriteError::disconnected);
  // With nothing to write, the broken pipe is never touched, so these frames succeed where the two
  // before them fail.
  for (std::size_t i = 2; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], std::nullopt) << "empty frame " << i;

  // Every frame completed, so the counters are back: a full frame is admitted again.
  ChildWithInput reader("exec cat >/dev/null");
  writer.enqueue(fullFrame, reader.duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
  EXPECT_EQ(completions.waitFor(65).back(), std::nullopt);
}

TEST(BoundedChildStdinWriterTest, ADescriptorThatCannotBePreparedIsRefusedAndGivesItsReservationBack) {
  BoundedChildStdinWriter writer("test-stdin");
  ChildPipe unused = ChildPipe::make();
  // Leaves a number that refers to no open descriptor. The child below is started only after the
  // loop, since its pipes could take that number and make it valid again.
  const int closed = unused.write.release();
  ::close(closed);
  // Runs 65 times, one more than the 64 places. If a refusal kept its reservation, the last round
  // would report a full queue instead.
  for (int i = 0; i <= BoundedChildStdinWriter::maximumOutstanding; ++i) {
    ASSERT_EQ(refusalOf(writer, "frame\n", closed), ChildStdinWriteError::unavailable) << i;
  }
  ChildWithInput reader("exec cat >/dev/null");
  Completions completions;
  writer.enqueue("frame\n", reader.duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
  EXPECT_EQ(completions.waitFor(1), std::vector<Outcome>{std::nullopt});
}

TEST(BoundedChildStdinWriterTest, AStalledChildTimesOutItsFrameAndTheQueueMovesOn) {
  // Reads nothing until SIGUSR1, then passes on everything but the letter a.
  ChildWithInput child("trap 'exec tr -d a' USR1; echo ready; while :; do sleep 0.02; done");
  // The line is printed after the trap is set. Without waiting for it, SIGUSR1 could arrive first
  // and kill the child.
  ASSERT_EQ(child.readLine(), "ready");
  BoundedChildStdinWriter writer("test-stdin");
  Completions completions;
  // One mebibyte is more than a Linux pipe holds by default, so the write stalls partway and the
  // deadline of 0.3 seconds ends it.
  writer.enqueue(std::string(1 << 20, 'a'), child.duplicate(), BoundedChildStdinWriter::deadline(0.3),
                 completions.next());
  // Its deadline passes while it waits behind the first.
  writer.enqueue("bbbb", child.duplicate(), BoundedChildStdinWriter::deadline(0.001), completions.next());
  EXPECT_EQ(completions.waitFor(2),
            (std::vector<Outcome>{ChildStdinWriteError::timedOut, ChildStdinWriteError::timedOut}));

  ::kill(child.child->pid(), SIGUSR1);
  writer.enqueue("c\n", child.duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
  EXPECT_EQ(completions.waitFor(3).back(), std::nullopt);
  // The last write end has to go before readAll, or tr would wait for more input and its output
  // would never end.
  child.input.write.reset();
  EXPECT_EQ(child.readAll(), "c\n") << "the frame that waited past its deadline wrote nothing";
}

TEST(BoundedChildStdinWriterTest, AChildThatClosedItsInputFailsTheFrameWithoutSigpipe) {
  BoundedChildStdinWriter writer("test-stdin");
  Completions completions;
  ChildWithInput closedEarly("exec 0<&-; echo closed; exec sleep 1000");
  // Waits until the child has really closed its input, so that the write cannot slip in before.
  ASSERT_EQ(closedEarly.readLine(), "closed");
  writer.enqueue("frame\n", closedEarly.duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline),
                 completions.next());
  ChildWithInput exited("exit 0");
  (void)exited.child->waitForExitStatus();
  writer.enqueue("frame\n", exited.duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
  EXPECT_EQ(completions.waitFor(2),
            (std::vector<Outcome>{ChildStdinWriteError::disconnected, ChildStdinWriteError::disconnected}));
  struct sigaction current{};
  ::sigaction(SIGPIPE, nullptr, &current);
  // With SIGPIPE ignored, a write to a pipe without a reader returns an error instead of ending
  // the process.
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(BoundedChildStdinWriterTest, InterruptedWaitsAndWritesAreRetriedWithTheTimeLeft) {
  struct sigaction quiet{};
  quiet.sa_handler = [](int) {};  // no SA_RESTART: poll and write return EINTR
  struct sigaction previous{};
  ::sigaction(SIGUSR2, &quiet, &previous);
  std::vector<Outcome> outcomes;
  {
    BoundedChildStdinWriter writer("test-stdin");
    std::promise<pid_t> writerThread;
    ChildWithInput reader("exec cat >/dev/null");
    // An empty frame completes at once on the writer's thread, which makes it a way to learn the
    // thread id the signals below must target.
    writer.enqueue("", reader.duplicate(), BoundedChildStdinWriter::deadline(kLongDeadline),
                   [&](Outcome) { writerThread.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    const pid_t thread = writerThread.get_future().get();

    Completions completions;
    ChildWithInput stalled("exec sleep 1000");
    // Signals arrive about every 5 milliseconds. If an interrupted wait started over with the full
    // half second, this frame would never time out.
    writer.enqueue(std::string(1 << 20, 'x'), stalled.duplicate(), BoundedChildStdinWriter::deadline(0.5),
                   completions.next());
    // Interrupted just as often, but its child reads, so the frame must arrive in full despite the
    // broken-off writes.
    writer.enqueue(std::string(BoundedChildStdinWriter::maximumFrameBytes, 'x'), reader.duplicate(),
                   BoundedChildStdinWriter::deadline(kLongDeadline), completions.next());
    std::atomic<bool> done = false;
    std::thread interrupter([&] {
      while (!done) {
        ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    outcomes = completions.waitFor(2);
    done = true;
    interrupter.join();
  }
  // Only once the writer's thread has ended: a signal sent to it just before the interrupter stopped may not have
  // reached it yet (ThreadSanitizer holds signals back until a thread is at a safe point), and the default action
  // would end the test program.
  ::sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(outcomes, (std::vector<Outcome>{ChildStdinWriteError::timedOut, std::nullopt}));
}

TEST(BoundedChildStdinWriterTest, DeadlinesAreClampedToAMillisecondAndADay) {
  constexpr std::uint64_t millisecond = 1'000'000;
  constexpr std::uint64_t day = 86'400ull * 1'000'000'000ull;
  const struct {
    double seconds;
    std::uint64_t added;
  } cases[] = {
      {0.0, millisecond},
      {-5.0, millisecond},
      {std::nan(""), millisecond},
      {-std::numeric_limits<double>::infinity(), millisecond},
      {1'000'000.0, day},
      {std::numeric_limits<double>::infinity(), day},
      {2.5, 2'500'000'000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The clock is read on both sides because the deadline takes its own reading in between. For
    // 2.5 seconds the result must lie from before + 2,500,000,000 to after + 2,500,000,000
    // nanoseconds.
    const std::uint64_t before = BoundedChildStdinWriter::uptimeNanoseconds();
    const std::uint64_t deadline = BoundedChildStdinWriter::deadline(c.seconds);
    const std::uint64_t after = BoundedChildStdinWriter::uptimeNanoseconds();
    EXPECT_GE(deadline, before + c.added);
    EXPECT_LE(deadline, after + c.added);
  }
}

}  // namespace
}  // namespace roridud
