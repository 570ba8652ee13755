#include "printing/print_queue.hpp"

#include <future>

namespace quenmar {

PrintQueue::PrintQueue() : worker_([this] { work(); }) {}

PrintQueue::~PrintQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void PrintQueue::submit(Job job, Done done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(std::move(job), std::move(done));
  }
  wake_.notify_one();
}

std::string PrintQueue::run(Job job) {
  std::promise<std::string> status;
  auto result = status.get_future();
  submit(std::move(job), [&status](std::string s) { status.set_value(std::move(s)); });
  return result.get();
}

void PrintQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void PrintQueue::at_worker_exit(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  at_exit_.push_back(std::move(fn));
}

void PrintQueue::work() {
  for (;;) {
    std::pair<Job, Done> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // stopping, nothing left
      next = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    std::string status = next.first();
    if (next.second) next.second(std::move(status));
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    idle_.notify_all();
  }
  std::vector<std::function<void()>> at_exit;
  {
    std::lock_guard lock(mutex_);
    at_exit.swap(at_exit_);
  }
  for (auto& fn : at_exit) fn();
}

}  // namespace quenmar
