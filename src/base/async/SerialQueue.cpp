#include "base/async/SerialQueue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {

namespace {

// A sync caller's place in the queue.
// Threading: lives on the caller's stack; touched only with the queue's mutex held.
struct SyncTurn {
  explicit SyncTurn(std::thread::id c) : caller(c) {}

  std::thread::id caller;
  bool granted = false;
  std::condition_variable signal;
};

// A pending job, or a sync caller waiting for its turn (then `turn` is set and `job` empty).
struct Entry {
  Job job;
  SyncTurn* turn = nullptr;
};

}  // namespace

// Threading: `mutex` guards the entries, the holder and the stopping flag; `timersMutex` the delayed jobs'
// handles. They are never held together, and neither is held while a job or a sync body runs.
struct SerialQueue::Impl {
  explicit Impl(Clock& c) : clock(c) {}

  // Gives the queue to the sync caller at the front. `mutex` held; the front entry is a turn.
  void grantFront() {
    SyncTurn* turn = jobs.front().turn;
    jobs.pop_front();
    holder = turn->caller;
    turn->granted = true;
    turn->signal.notify_one();  // under the lock: the caller may destroy `turn` as soon as it sees `granted`
  }

  Clock& clock;
  std::mutex mutex;
  std::condition_variable wake;  // the queue's thread waits on it
  std::deque<Entry> jobs;
  std::thread::id holder;  // the thread running a job or a sync body of this queue; none when idle
  bool stopping = false;
  std::thread thread;

  std::mutex timersMutex;
  std::vector<TimerHandle> timers;
};

SerialQueue::SerialQueue(std::string name, Clock& clock) : name_(std::move(name)), impl_(std::make_unique<Impl>(clock)) {
  impl_->thread = std::thread([this] {
    // Linux keeps 15 bytes of a thread name.
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    RunScope scope(*this);
    const std::thread::id self = std::this_thread::get_id();
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    for (;;) {
      impl.wake.wait(lock, [&] { return impl.holder == std::thread::id() && (impl.stopping || !impl.jobs.empty()); });
      if (impl.jobs.empty()) break;  // stopping, drained, and no sync body running
      if (impl.jobs.front().turn != nullptr) {
        impl.grantFront();  // the caller runs it; it wakes this thread again when it hands the queue back
        continue;
      }
      Job job = std::move(impl.jobs.front().job);
      impl.jobs.pop_front();
      impl.holder = self;
      lock.unlock();
      job();
      job = nullptr;  // what the job captured is released before the next job starts
      lock.lock();
      impl.holder = std::thread::id();
    }
  });
}

SerialQueue::~SerialQueue() {
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    std::fprintf(stderr, "SerialQueue \"%s\" destroyed from its own thread\n", name_.c_str());
    std::abort();
  }
  std::vector<TimerHandle> timers;
  {
    std::lock_guard lock(impl_->timersMutex);
    timers.swap(impl_->timers);
  }
  for (const auto& timer : timers) timer.cancel();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

void SerialQueue::post(Job job) {
  std::lock_guard lock(impl_->mutex);
  // The thread waits only when it found nothing to do or the queue held by a sync body (checked under the
  // lock). A sync body hands the queue back with a wake-up when jobs wait, and a running job loops to the next
  // one, so only the first job of an idle queue needs one.
  const bool wakeThread = impl_->jobs.empty() && impl_->holder == std::thread::id();
  impl_->jobs.push_back(Entry{std::move(job)});
  // Signalled with the lock held: once this job has run, whoever receives its result may destroy the queue,
  // and the destructor cannot take the lock (so cannot free the condition variable) before we are out.
  if (wakeThread) impl_->wake.notify_one();
}

TimerHandle SerialQueue::postAfter(std::chrono::nanoseconds delay, Job job) {
  TimerHandle timer = impl_->clock.scheduleAfter(delay, *this, std::move(job));
  std::lock_guard lock(impl_->timersMutex);
  // Forget the timers that are done, so that a long-lived queue does not accumulate their handles.
  std::erase_if(impl_->timers, [](const TimerHandle& t) { return !t.isActive(); });
  impl_->timers.push_back(timer);
  return timer;
}

void SerialQueue::syncRun(void (*body)(void*), void* context) {
  if (isCurrent()) throw Error<AsyncError>(AsyncError::syncReentry);
  Impl& impl = *impl_;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::unique_lock lock(impl.mutex);
    // Also covers a body of this queue that went on to sync to another queue, whose body comes back here.
    if (impl.holder == self) throw Error<AsyncError>(AsyncError::syncReentry);
    if (impl.holder == std::thread::id() && impl.jobs.empty()) {
      impl.holder = self;  // idle: take it at once, no hand-off
    } else {
      SyncTurn turn{self};
      impl.jobs.push_back(Entry{nullptr, &turn});
      // No wake-up needed: the holder (a job, or a sync body) finds this entry when it is done.
      turn.signal.wait(lock, [&] { return turn.granted; });
    }
  }
  struct HandBack {
    Impl& impl;
    ~HandBack() {
      std::unique_lock lock(impl.mutex);
      if (!impl.jobs.empty() && impl.jobs.front().turn != nullptr) {
        impl.grantFront();  // straight to the next sync caller, without waking the queue's thread
        return;
      }
      impl.holder = std::thread::id();
      // Under the lock, as in post(): the queue may be destroyed as soon as its thread sees it released.
      if (!impl.jobs.empty() || impl.stopping) impl.wake.notify_one();
    }
  } handBack{impl};
  RunScope scope(*this);
  body(context);
}

}  // namespace roridud
