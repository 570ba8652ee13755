#pragma once
// The one print queue of the process: jobs run one after another, in arrival
// order, on a worker thread of their own, never on a caller's (network) thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quenmar {

class PrintQueue {
 public:
  // A job prints and returns its status text; it must not throw.
  using Job = std::function<std::string()>;
  // Receives the job's status text, on the worker thread.
  using Done = std::function<void(std::string)>;

  PrintQueue();
  ~PrintQueue();  // runs the jobs already queued, then stops the worker
  PrintQueue(const PrintQueue&) = delete;
  PrintQueue& operator=(const PrintQueue&) = delete;

  void submit(Job job, Done done);
  // Submits and waits for the status text.
  std::string run(Job job);

  // Waits until every job queued so far has finished and reported.
  void wait_idle();

  // Runs `fn` on the worker once, at its exit (e.g. to release a toolkit
  // that must be destroyed on the thread that created it).
  void at_worker_exit(std::function<void()> fn);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job, Done>> jobs_;
  std::vector<std::function<void()>> at_exit_;
  bool stopping_ = false;
  bool busy_ = false;  // a job is running
  std::condition_variable idle_;
  std::thread worker_;
};

}  // namespace quenmar
