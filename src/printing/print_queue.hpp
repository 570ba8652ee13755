#pragma once
// The one print queue of the process: jobs run one after another, in arrival
// order. A job runs on the queue's worker thread, never on a caller's
// (network) thread, unless it says it never waits there (a job whose writes
// cannot block): such a job runs at once on the thread that submits it when
// nothing else is queued or running, so it crosses no thread at all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenmar {

class PrintQueue {
 public:
  // A job prints and returns its status text; it must not throw.
  using Job = std::function<std::string()>;
  // A job that may run off the worker. Called with `here` true on the thread
  // that holds the queue at the time, it returns the status text, or nothing
  // when it must go on on the worker: it is then called again there, with
  // `here` false, ahead of every job queued behind it, and returns the status
  // text. It must not throw.
  using HereJob = std::function<std::optional<std::string>(bool here)>;
  // Receives the job's status text, on the thread that ran the job, as soon
  // as the job ends (before the next job starts).
  using Done = std::function<void(std::string)>;

  // The worker thread starts with the first job submitted: a process that
  // prints nothing holds no thread for it.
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

  // Runs `job` on this thread at once when no job is queued or running, then
  // the jobs that callers queued meanwhile, as long as they too may run here
  // (a few dozen at most); the rest goes to the worker. Otherwise queues
  // `job` as submit() does (`wake_now`) or as enqueue() does. True when the
  // job ran here (`done` has had its status text). `may_wait`: this thread
  // may wait for `job`'s device, so `job` runs here with `here` false, as on
  // the worker (the jobs of others still run here only if they never wait).
  bool submit_here(HereJob job, Done done, bool wake_now, bool may_wait = false);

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

  // What the queue is doing, read without waiting for it: the jobs
  // submitted that have not ended (the running one included), and since
  // when the job now running has run (none between jobs).
  struct Activity {
    std::size_t pending = 0;
    std::optional<std::chrono::steady_clock::time_point> job_since;
  };
  Activity activity() const;

  // Runs `fn` on the worker once, at its exit (e.g. to release a toolkit
  // that must be destroyed on the thread that created it); on the thread
  // that destroys the queue when no job was ever submitted.
  void at_worker_exit(std::function<void()> fn);

 private:
  // One of `job` (worker only) and `here_job` is set.
  struct Entry {
    Job job;
    HereJob here_job;
    Done done;
  };
  // Starts the worker once; throws std::system_error when it cannot.
  void start_worker();
  void work();
  // Runs `first` and what queues behind it on this thread, holding the
  // queue; true when `first` ended here.
  bool run_here(Entry first, bool first_may_wait);
  // Gives the queue up; the worker takes what is left. Called locked.
  void release_locked(std::unique_lock<std::mutex>& lock);
  // Around every job, on the thread that runs it.
  void job_started();
  void job_ended();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> jobs_;  // queued, oldest first
  std::vector<std::function<void()>> at_exit_;
  bool stopping_ = false;
  bool sleeping_ = false;  // the worker waits for jobs
  // A thread (the worker, or a caller running jobs here) holds the queue:
  // its jobs have not all ended and reported.
  bool running_ = false;
  bool idle_waiters_ = false;
  std::condition_variable idle_;
  std::shared_ptr<Waker::Anchor> anchor_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::chrono::steady_clock::rep> job_since_{0};  // 0: no job running
  std::once_flag worker_started_;
  std::thread worker_;
};

}  // namespace quenmar
