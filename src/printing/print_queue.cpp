#include "printing/print_queue.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <vector>

#include "protocol/call_outcome.hpp"

namespace quenmar {
namespace {

// How many queued jobs a caller that holds the queue runs for others before
// it hands the rest to the worker, so its own caller is not kept long.
constexpr int kHereRun = 32;

}  // namespace

struct PrintQueue::Waker::Anchor {
  explicit Anchor(PrintQueue* q) : queue(q) {}
  std::mutex mutex;  // held while waking, so the queue cannot go meanwhile
  PrintQueue* queue;
};

void PrintQueue::Waker::operator()() const {
  std::lock_guard lock(anchor_->mutex);
  if (anchor_->queue) anchor_->queue->wake();
}

PrintQueue::PrintQueue() : anchor_(std::make_shared<Waker::Anchor>(this)) {}

PrintQueue::~PrintQueue() {
  {
    std::lock_guard lock(anchor_->mutex);
    anchor_->queue = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  } else {
    for (auto& fn : at_exit_) fn();
  }
}

void PrintQueue::start_worker() {
  std::call_once(worker_started_, [this] { worker_ = std::thread([this] { work(); }); });
}

void PrintQueue::job_started() {
  // Never 0, which means no job.
  job_since_.store(std::max<std::chrono::steady_clock::rep>(
                       std::chrono::steady_clock::now().time_since_epoch().count(), 1),
                   std::memory_order_relaxed);
}

void PrintQueue::job_ended() {
  job_since_.store(0, std::memory_order_relaxed);
  pending_.fetch_sub(1, std::memory_order_relaxed);
}

PrintQueue::Activity PrintQueue::activity() const {
  Activity a;
  a.pending = pending_.load(std::memory_order_relaxed);
  if (const auto since = job_since_.load(std::memory_order_relaxed))
    a.job_since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  return a;
}

void PrintQueue::submit(Job job, Done done) {
  start_worker();
  pending_.fetch_add(1, std::memory_order_relaxed);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(job), nullptr, std::move(done)});
    // A thread that holds the queue comes back for it by itself.
    wake = sleeping_ && !running_;
    if (wake) sleeping_ = false;
  }
  if (wake) wake_.notify_one();
}

void PrintQueue::enqueue(Job job, Done done) {
  start_worker();
  pending_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  jobs_.push_back({std::move(job), nullptr, std::move(done)});
}

void PrintQueue::wake() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = sleeping_ && !running_ && !jobs_.empty();
    if (wake) sleeping_ = false;
  }
  if (wake) wake_.notify_one();
}

bool PrintQueue::submit_here(HereJob job, Done done, bool wake_now, bool may_wait) {
  // Started before the job may run here: one that must go on on the worker
  // finds it there.
  start_worker();
  pending_.fetch_add(1, std::memory_order_relaxed);
  bool queued = false, wake = false;
  {
    std::lock_guard lock(mutex_);
    // Jobs queued earlier go first, and only one job runs at a time.
    if (running_ || !jobs_.empty() || stopping_) {
      queued = true;
      jobs_.push_back({nullptr, std::move(job), std::move(done)});
      wake = wake_now && sleeping_ && !running_;
      if (wake) sleeping_ = false;
    } else {
      running_ = true;
    }
  }
  if (wake) wake_.notify_one();
  if (queued) return false;
  return run_here({nullptr, std::move(job), std::move(done)}, may_wait);
}

bool PrintQueue::run_here(Entry first, bool first_may_wait) {
  // The jobs queued behind, taken in one go when this thread comes back for
  // them (one lock for the lot, not one per job), run from `next` on.
  std::vector<Entry> batch;
  std::size_t next = 0;
  Entry current = std::move(first);
  std::unique_lock lock(mutex_, std::defer_lock);
  int ran = 0;
  const auto put_back = [&] {
    jobs_.insert(jobs_.begin(), std::make_move_iterator(batch.begin() + next),
                 std::make_move_iterator(batch.end()));
  };
  try {
    for (;;) {
      std::optional<std::string> status;
      job_started();
      if (current.here_job) status = current.here_job(!(first_may_wait && ran == 0));
      if (!status) {
        job_since_.store(0, std::memory_order_relaxed);
        // It goes on on the worker, still first in line, and the jobs taken
        // behind it stay behind it.
        lock.lock();
        put_back();
        jobs_.push_front(std::move(current));
        release_locked(lock);
        return ran > 0;
      }
      ++ran;
      if (current.done) current.done(std::move(*status));
      job_ended();
      // Released here, before the next job runs.
      current = Entry{};
      if (next == batch.size()) {
        batch.clear();
        next = 0;
        lock.lock();
        if (jobs_.empty() || ran >= kHereRun || stopping_) {
          release_locked(lock);
          return true;
        }
        const auto take = jobs_.begin() + std::min<std::ptrdiff_t>(
                                              static_cast<std::ptrdiff_t>(jobs_.size()),
                                              kHereRun - ran);
        batch.assign(std::make_move_iterator(jobs_.begin()), std::make_move_iterator(take));
        jobs_.erase(jobs_.begin(), take);
        lock.unlock();
      }
      current = std::move(batch[next++]);
    }
  } catch (...) {
    // A `done` that throws (it must not) still gives the queue up; the jobs
    // taken behind it go back to the front of the queue.
    if (!lock.owns_lock()) lock.lock();
    put_back();
    release_locked(lock);
    throw;
  }
}

void PrintQueue::release_locked(std::unique_lock<std::mutex>& lock) {
  running_ = false;
  const bool wake = sleeping_ && (!jobs_.empty() || stopping_);
  if (wake) sleeping_ = false;
  const bool idle = idle_waiters_ && jobs_.empty();
  if (idle) idle_waiters_ = false;
  lock.unlock();
  if (wake) wake_.notify_one();
  if (idle) idle_.notify_all();
}

std::string PrintQueue::run(Job job) {
  std::promise<std::string> status;
  auto result = status.get_future();
  submit(std::move(job), [&status](std::string s) { status.set_value(std::move(s)); });
  return result.get();
}

void PrintQueue::wait_idle() {
  wake();
  std::unique_lock lock(mutex_);
  idle_waiters_ = true;
  idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void PrintQueue::at_worker_exit(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  at_exit_.push_back(std::move(fn));
}

void PrintQueue::work() {
  // Every job queued at a wake-up is taken at once, so a burst of callers
  // costs the worker one wake-up, not one per job.
  std::deque<Entry> taken;
  bool holding = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (holding) running_ = false;
      holding = false;
      if (idle_waiters_ && jobs_.empty() && !running_) {
        idle_waiters_ = false;
        idle_.notify_all();
      }
      // A caller running jobs here gives the queue back when it is done.
      while (running_ || (jobs_.empty() && !stopping_)) {
        sleeping_ = true;
        wake_.wait(lock);
      }
      sleeping_ = false;
      if (jobs_.empty()) break;  // stopping, nothing left
      taken.swap(jobs_);
      running_ = holding = true;
    }
    for (auto& entry : taken) {
      std::string status;
      job_started();
      if (entry.job) {
        status = entry.job();
      } else {
        status = entry.here_job(false).value_or(std::string(call_status::unknown_failure));
      }
      if (entry.done) entry.done(std::move(status));
      job_ended();
      // Released here, on the worker, before the next job runs.
      entry = Entry{};
    }
    taken.clear();
  }
  std::vector<std::function<void()>> at_exit;
  {
    std::lock_guard lock(mutex_);
    at_exit.swap(at_exit_);
  }
  for (auto& fn : at_exit) fn();
}

}  // namespace quenmar
