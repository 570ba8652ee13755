#pragma once
// The one print queue of the process: jobs run one after another, in arrival
// order, on a worker thread of their own, never on a caller's (network) thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenmar {

class PrintQueue {
 public:
  // A job prints and returns its status text; it must not throw.
  using Job = std::function<std::string()>;
  // Receives the job's status text, on the worker thread, as soon as the job
  // ends (before the next job starts).
  using Done = std::function<void(std::string)>;

  PrintQueue();
  ~PrintQueue();  // runs the jobs already queued, then stops the worker
  PrintQueue(const PrintQueue&) = delete;
  PrintQueue& operator=(const PrintQueue&) = delete;

  void submit(Job job, Done done);
  // Queues without waking the worker: the caller wakes it with wake() once
  // its burst of jobs is queued, so the burst costs one wake-up. A worker
  // that is running jobs takes these too; wait_idle() and the destructor
  // also wake it, so a job is never left behind.
  void enqueue(Job job, Done done);
  void wake();

  // A handle on wake() that may outlive the queue (it then does nothing).
  class Waker {
   public:
    void operator()() const;
    bool operator==(const Waker& other) const { return anchor_ == other.anchor_; }

   private:
    friend class PrintQueue;
    struct Anchor;
    explicit Waker(std::shared_ptr<Anchor> anchor) : anchor_(std::move(anchor)) {}
    std::shared_ptr<Anchor> anchor_;
  };
  Waker waker() const { return Waker(anchor_); }
  // Submits and waits for the status text.
  std::string run(Job job);

  // Waits until every job queued so far has finished and reported.
  void wait_idle();

  // Runs `fn` on the worker once, at its exit (e.g. to release a toolkit
  // that must be destroyed on the thread that created it).
  void at_worker_exit(std::function<void()> fn);

 private:
  using Entry = std::pair<Job, Done>;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> jobs_;  // queued, oldest first
  std::vector<std::function<void()>> at_exit_;
  bool stopping_ = false;
  bool sleeping_ = false;  // the worker waits for jobs
  bool busy_ = false;      // the worker holds taken jobs that have not all reported
  bool idle_waiters_ = false;
  std::condition_variable idle_;
  std::shared_ptr<Waker::Anchor> anchor_;
  std::thread worker_;
};

}  // namespace quenmar
