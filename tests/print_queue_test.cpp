// The print queue: one job at a time in arrival order, whether a job runs on
// the worker or on the thread that submits it; jobs that may run there and
// their hand-over to the worker. Real threads.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "printing/print_queue.hpp"

using namespace quenmar;

namespace {

// What ran, in order: the job's name, and where ("here" on the thread named
// by `on`, or "worker").
struct Log {
  void add(const std::string& name, bool here) {
    std::lock_guard lock(mutex);
    const auto self = std::this_thread::get_id();
    std::string where = "worker";
    for (const auto& [thread, thread_name] : threads)
      if (thread == self) where = thread_name;
    entries.push_back(name + (here ? " here on " : " not here on ") + where);
  }
  void name_thread(const std::string& name) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::this_thread::get_id(), name);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::move(entries);
  }

  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::string>> threads;
  std::vector<std::string> entries;
};

// A job that may run anywhere and reports its name.
PrintQueue::HereJob anywhere(Log& log, std::string name) {
  return [&log, name](bool here) -> std::optional<std::string> {
    log.add(name, here);
    return name;
  };
}

}  // namespace

TEST(PrintQueue, AJobRunsHereOnlyWhenNothingIsQueuedOrRunning) {
  Log log;
  log.name_thread("test");
  PrintQueue queue;
  std::vector<std::string> done;
  const auto record = [&done](std::string s) { done.push_back(std::move(s)); };

  EXPECT_TRUE(queue.submit_here(anywhere(log, "A"), record, true));
  EXPECT_EQ(done, std::vector<std::string>{"A"}) << "reported before submit_here returned";

  // The worker holds the queue: the next job waits behind it, then one that
  // was merely queued (not woken) still goes first.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  queue.submit(
      [&] {
        open.wait();
        log.add("B", false);
        return std::string("B");
      },
      nullptr);
  EXPECT_FALSE(queue.submit_here(anywhere(log, "C"), record, true));
  gate.set_value();
  queue.wait_idle();
  queue.enqueue(
      [&] {
        log.add("D", false);
        return std::string("D");
      },
      nullptr);
  EXPECT_FALSE(queue.submit_here(anywhere(log, "E"), record, false));
  queue.wait_idle();
  // A caller that may wait runs its job as the worker would (`here` false),
  // on its own thread when the queue is free, and on the worker behind a job
  // that holds it.
  EXPECT_TRUE(queue.submit_here(anywhere(log, "F"), record, true, /*may_wait=*/true));
  std::promise<void> gate2;
  std::shared_future<void> open2 = gate2.get_future().share();
  queue.submit(
      [&] {
        open2.wait();
        log.add("G", false);
        return std::string("G");
      },
      nullptr);
  EXPECT_FALSE(queue.submit_here(anywhere(log, "H"), record, true, /*may_wait=*/true));
  gate2.set_value();
  queue.wait_idle();

  EXPECT_EQ(log.take(), (std::vector<std::string>{"A here on test", "B not here on worker",
                                                  "C not here on worker", "D not here on worker",
                                                  "E not here on worker", "F not here on test",
                                                  "G not here on worker", "H not here on worker"}));
  EXPECT_EQ(done, (std::vector<std::string>{"A", "C", "E", "F", "H"}));
}

// What health checks and metrics read: the jobs not yet ended, and since when
// the running one has run.
TEST(PrintQueue, ActivityCountsTheRunningAndQueuedJobsAndTimesTheRunningOne) {
  PrintQueue queue;
  EXPECT_EQ(queue.activity().pending, 0u);
  EXPECT_FALSE(queue.activity().job_since);

  std::promise<void> started, gate;
  std::shared_future<void> open = gate.get_future().share();
  const auto before = std::chrono::steady_clock::now();
  queue.submit(
      [&] {
        started.set_value();
        open.wait();
        return std::string("A");
      },
      nullptr);
  queue.submit([] { return std::string("B"); }, nullptr);
  started.get_future().wait();
  const auto busy = queue.activity();
  EXPECT_EQ(busy.pending, 2u);
  ASSERT_TRUE(busy.job_since);
  EXPECT_GE(*busy.job_since, before);

  gate.set_value();
  queue.wait_idle();
  EXPECT_EQ(queue.activity().pending, 0u);
  EXPECT_FALSE(queue.activity().job_since);
}

// While a job runs here, callers queue theirs; the holder runs those that may
// run here, in order, and hands the rest to the worker from the first that
// may not.
TEST(PrintQueue, TheHolderRunsWhatQueuedBehindItUntilAJobNeedsTheWorker) {
  Log log;
  PrintQueue queue;
  std::promise<void> started, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::thread holder([&] {
    log.name_thread("holder");
    const bool ran = queue.submit_here(
        [&](bool here) -> std::optional<std::string> {
          started.set_value();
          open.wait();
          log.add("X", here);
          return "X";
        },
        nullptr, true);
    EXPECT_TRUE(ran);
  });
  started.get_future().wait();
  EXPECT_FALSE(queue.submit_here(anywhere(log, "D"), nullptr, true));
  EXPECT_FALSE(queue.submit_here(anywhere(log, "E"), nullptr, true));
  queue.submit(
      [&] {
        log.add("F", false);
        return std::string("F");
      },
      nullptr);
  EXPECT_FALSE(queue.submit_here(anywhere(log, "G"), nullptr, true));
  gate.set_value();
  holder.join();
  queue.wait_idle();
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"X here on holder", "D here on holder", "E here on holder",
                                      "F not here on worker", "G not here on worker"}));
}

// A job that finds here it must wait (a device where a plain file was) goes
// on on the worker before every job queued meanwhile, and reports once.
TEST(PrintQueue, AJobThatCannotFinishHereGoesOnFirstOnTheWorker) {
  Log log;
  PrintQueue queue;
  std::promise<void> started, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::string> done;
  std::mutex done_mutex;
  const auto record = [&](std::string s) {
    std::lock_guard lock(done_mutex);
    done.push_back(std::move(s));
  };
  std::thread holder([&] {
    log.name_thread("holder");
    // It did not end here.
    EXPECT_FALSE(queue.submit_here(
        [&](bool here) -> std::optional<std::string> {
          log.add("Y", here);
          if (!here) return "Y on the worker";
          started.set_value();
          open.wait();
          return std::nullopt;
        },
        record, true));
  });
  started.get_future().wait();
  EXPECT_FALSE(queue.submit_here(anywhere(log, "Z"), record, true));
  gate.set_value();
  holder.join();
  queue.wait_idle();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"Y here on holder", "Y not here on worker",
                                                  "Z not here on worker"}));
  EXPECT_EQ(done, (std::vector<std::string>{"Y on the worker", "Z"}));
}

// What is to run at the worker's exit runs once at the queue's end, on the
// worker when a job started it, and on the thread that ends the queue when
// none ever did (the worker starts with the first job).
TEST(PrintQueue, WhatRunsAtTheWorkersExitRunsOnceWithOrWithoutJobs) {
  for (const bool with_job : {false, true}) {
    SCOPED_TRACE(with_job);
    std::vector<std::thread::id> ran_on;
    {
      PrintQueue queue;
      queue.at_worker_exit([&] { ran_on.push_back(std::this_thread::get_id()); });
      if (with_job) {
        EXPECT_EQ(queue.run([] { return std::string("feito"); }), "feito");
      }
    }
    ASSERT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(ran_on[0] == std::this_thread::get_id(), !with_job);
  }
}
