#include "app/MainExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <deque>
#include <mutex>
#include <thread>

#include "base/async/AsyncError.hpp"

namespace roridud {

namespace {

const QEvent::Type kMainExecutorWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

std::chrono::nanoseconds mainLoopNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

int timerMilliseconds(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return 0;
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return milliseconds > INT32_MAX ? INT32_MAX : static_cast<int>(milliseconds);
}

// Receives the wake-up events on the loop's thread and runs the batch of jobs they announce.
class MainExecutorReceiver final : public QObject {
 public:
  explicit MainExecutorReceiver(std::function<void()> drain) : drain_(std::move(drain)) {}

  bool event(QEvent* event) override {
    if (event->type() != kMainExecutorWakeEvent) return QObject::event(event);
    drain_();
    return true;
  }

 private:
  std::function<void()> drain_;
};

}  // namespace

struct MainExecutor::Impl {
  MainExecutor& owner;
  const std::thread::id loopThread = std::this_thread::get_id();
  std::mutex mutex;
  std::deque<Job> jobs;         // guarded by mutex
  bool wakePosted = false;      // guarded by mutex: one wake-up event stands for every job queued behind it
  MainExecutorReceiver receiver{[this] { drain(); }};
  StepObserver stepObserver;  // loop thread only

  void runStep(Job& job) {
    if (!stepObserver) {
      job();
      return;
    }
    const auto started = mainLoopNow();
    job();
    stepObserver(mainLoopNow() - started);
  }

  explicit Impl(MainExecutor& executor) : owner(executor) {}

  void drain() {
    std::deque<Job> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(jobs);
      wakePosted = false;
    }
    // Jobs posted by this batch wait for the next wake-up, so a job that keeps re-posting itself cannot starve
    // the loop's input and paint events.
    RunScope scope(owner);
    for (Job& job : batch) runStep(job);
  }

  // On the loop's thread. Each expiry re-arms the Qt timer for what is left until the state's deadline, so a
  // coarse timer that wakes a little early, or a delay beyond the Qt timer's range, never fires the job early.
  void startTimer(const std::shared_ptr<detail::TimerState>& state) {
    if (!state->isActive()) return;
    auto* timer = new QTimer(&receiver);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer, state] {
      const auto now = mainLoopNow();
      if (now < state->deadline() && state->isActive()) {
        timer->start(timerMilliseconds(state->deadline() - now));
        return;
      }
      bool again = false;
      Job fire = [&again, &state, now] { again = state->fire(now); };
      runStep(fire);
      if (again) {
        timer->start(timerMilliseconds(state->deadline() - now));
      } else {
        timer->deleteLater();
      }
    });
    timer->start(timerMilliseconds(state->deadline() - mainLoopNow()));
  }

  TimerHandle schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval, Job job) {
    auto state = std::make_shared<detail::TimerState>(owner, std::move(job), mainLoopNow() + delay, interval);
    if (owner.isCurrent()) {
      startTimer(state);
    } else {
      owner.post([this, state] { startTimer(state); });
    }
    return TimerHandle(state);
  }
};

MainExecutor::MainExecutor() : impl_(std::make_unique<Impl>(*this)) {}

void MainExecutor::setStepObserver(StepObserver observer) { impl_->stepObserver = std::move(observer); }

MainExecutor::~MainExecutor() = default;

void MainExecutor::post(Job job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
    if (impl_->wakePosted) return;
    impl_->wakePosted = true;
  }
  QCoreApplication::postEvent(&impl_->receiver, new QEvent(kMainExecutorWakeEvent));
}

bool MainExecutor::isCurrent() const { return std::this_thread::get_id() == impl_->loopThread; }

TimerHandle MainExecutor::scheduleAfter(std::chrono::nanoseconds delay, Job job) {
  return impl_->schedule(delay, std::chrono::nanoseconds::zero(), std::move(job));
}

TimerHandle MainExecutor::scheduleRepeating(std::chrono::nanoseconds interval, Job job) {
  if (interval <= std::chrono::nanoseconds::zero()) throw Error<AsyncError>(AsyncError::invalidInterval);
  return impl_->schedule(interval, interval, std::move(job));
}

}  // namespace roridud
