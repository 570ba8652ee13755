#include "printing/print_queue.hpp"

#include <future>

namespace quenmar {

struct PrintQueue::Waker::Anchor {
  explicit Anchor(PrintQueue* q) : queue(q) {}
  std::mutex mutex;  // held while waking, so the queue cannot go meanwhile
  PrintQueue* queue;
};

void PrintQueue::Waker::operator()() const {
  std::lock_guard lock(anchor_->mutex);
  if (anchor_->queue) anchor_->queue->wake();
}

PrintQueue::PrintQueue()
    : anchor_(std::make_shared<Waker::Anchor>(this)), worker_([this] { work(); }) {}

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
  worker_.join();
}

void PrintQueue::submit(Job job, Done done) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(std::move(job), std::move(done));
    // A worker that is running jobs comes back for the queue by itself.
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) wake_.notify_one();
}

void PrintQueue::enqueue(Job job, Done done) {
  std::lock_guard lock(mutex_);
  jobs_.emplace_back(std::move(job), std::move(done));
}

void PrintQueue::wake() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = sleeping_ && !jobs_.empty();
    if (wake) sleeping_ = false;
  }
  if (wake) wake_.notify_one();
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
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void PrintQueue::at_worker_exit(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  at_exit_.push_back(std::move(fn));
}

void PrintQueue::work() {
  // Every job queued at a wake-up is taken at once, so a burst of callers
  // costs the worker one wake-up, not one per job.
  std::vector<Entry> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      if (idle_waiters_ && jobs_.empty()) {
        idle_waiters_ = false;
        idle_.notify_all();
      }
      while (jobs_.empty() && !stopping_) {
        sleeping_ = true;
        wake_.wait(lock);
      }
      sleeping_ = false;
      if (jobs_.empty()) break;  // stopping, nothing left
      taken.swap(jobs_);
      busy_ = true;
    }
    for (auto& [job, done] : taken) {
      std::string status = job();
      if (done) done(std::move(status));
      // Released here, on the worker, before the next job runs.
      job = nullptr;
      done = nullptr;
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
