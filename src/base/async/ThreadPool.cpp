/*
 * Worker threads share one FIFO list of ready sequences: a worker takes the front one, runs a
 * batch of it with the mutex released, and puts it back at the end if runBatch() reports jobs
 * left. schedule() feeds that list and wakes one worker, while sequenceAdded() and
 * sequenceRemoved() keep the count that must be zero before the destructor stops and joins the
 * workers.
 */
#include "base/async/ThreadPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/async/SequencedExecutor.hpp"

namespace roridud {

// Threading: `mutex` guards the ready list, the stopping flag and the count of sequences.
struct ThreadPool::Impl {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<detail::SequenceState>> ready;
  bool stopping = false;
  std::size_t sequences = 0;
  std::vector<std::thread> workers;
};

ThreadPool::ThreadPool(std::string name, std::size_t threadCount) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  const std::size_t count = std::max<std::size_t>(threadCount, 1);
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get(), i] {
      // Read without the mutex: the name is set before the first worker starts and is not written
      // again.
      const std::string label = impl->name + "-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
      std::unique_lock lock(impl->mutex);
      for (;;) {
        impl->wake.wait(lock, [&] { return impl->stopping || !impl->ready.empty(); });
        if (impl->ready.empty()) return;  // stopping, and every sequence is gone (so none is ready)
        std::shared_ptr<detail::SequenceState> sequence = std::move(impl->ready.front());
        impl->ready.pop_front();
        lock.unlock();
        // A sequence with jobs left goes to the back of the ready list: the others get their turn first.
        if (SequencedExecutor::runBatch(*sequence)) {
          lock.lock();
          // No notify here: this worker goes straight back to the wait, finds the list non-empty
          // and does not sleep.
          impl->ready.push_back(std::move(sequence));
          continue;
        }
        // Released before relocking, so that if this is the last reference the state is destroyed
        // outside the pool's mutex.
        sequence.reset();
        lock.lock();
      }
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->sequences != 0) {
      std::fprintf(stderr, "ThreadPool \"%s\" destroyed with %zu sequences alive\n", impl_->name.c_str(),
                   impl_->sequences);
      std::abort();
    }
    // Set under the mutex, so a worker cannot miss it between testing the predicate and going to
    // sleep.
    impl_->stopping = true;
    impl_->wake.notify_all();
  }
  for (auto& worker : impl_->workers) worker.join();
}

std::size_t ThreadPool::threadCount() const { return impl_->workers.size(); }

void ThreadPool::schedule(std::shared_ptr<detail::SequenceState> sequence) {
  std::lock_guard lock(impl_->mutex);
  impl_->ready.push_back(std::move(sequence));
  impl_->wake.notify_one();
}

void ThreadPool::sequenceAdded() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->sequences;
}

void ThreadPool::sequenceRemoved() {
  std::lock_guard lock(impl_->mutex);
  --impl_->sequences;
}

}  // namespace roridud
