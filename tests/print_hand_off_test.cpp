// The hand-off between network threads and the print worker: prints made in
// one round of handlers reach the worker together after that round, results
// come back in batches to their own strands, a stalled device holds back no
// earlier result, and results whose io_context is gone are dropped. Real
// io_contexts, strands, FIFOs and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "printing/print_engine.hpp"
#include "protocol/print_value.hpp"
#include "server/print_hand_off.hpp"
#include "server/server_methods.hpp"
#include "support/fifo_printer.hpp"
#include "support/settings_support.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr const char* kOk = "Realizada com sucesso.";

// The status a call gets when its value cannot be decoded.
std::string decoding_failure(const std::string& value) {
  try {
    decode_print_value(value);
  } catch (const std::exception& e) {
    return std::string("Erro: ") + e.what();
  }
  return "decoded";
}

// `fn` run on `strand` through its io_context's hand-off, the way a
// connection's completion comes back from the print worker.
TServerMethods1::Done back_on(const Strand& strand, std::function<void(std::string)> fn) {
  PrintHandOff& hand_off = PrintHandOff::of(strand.get_inner_executor().context());
  return [&hand_off, strand, fn = std::move(fn)](CallResult result) {
    hand_off.deliver(strand, [fn, status = std::move(result.status)] { fn(status); });
  };
}

// Raw printing to `device`, user USER, password PASS, no printer sequences.
struct Rig {
  explicit Rig(const std::string& device) {
    store.publish(test::raw_settings(device));
  }
  // As the server does: the worker lets go of the last job's callback, and
  // the strand in it, before the io_context goes.
  ~Rig() {
    if (engine) engine->wait_idle();
  }
  void set_device(const std::string& device) {
    test::update_settings(store, [&](Settings& s) { s.vimpressora = device; });
  }

  SettingsStore store;
  std::unique_ptr<PrintEngine> engine = std::make_unique<PrintEngine>(nullptr);
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  TServerMethods1 methods{store, *engine};
};

// Runs an io_context on a thread of its own until destroyed.
struct LoopThread {
  explicit LoopThread(asio::io_context& io) : io(io), thread([&io] { io.run(); }) {}
  ~LoopThread() {
    work.reset();
    thread.join();
  }
  asio::io_context& io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

}  // namespace

TEST(PrintHandOff, BatchedResultsReachTheirOwnStrandsInOrder) {
  TempDir dir;
  test::FifoPrinter printer(dir.file("lp0"));
  Rig rig(printer.path());
  constexpr int kCalls = 60;
  std::vector<Strand> strands;
  for (int i = 0; i < kCalls; ++i) strands.push_back(asio::make_strand(*rig.io));
  std::vector<std::string> expected(kCalls), got(kCalls);
  std::vector<int> order;
  std::vector<bool> on_own_strand(kCalls);
  std::string expected_bytes;
  for (int i = 0; i < kCalls; ++i) {
    // Every third value breaks at its own place, so each failure text is unique.
    std::string value;
    if (i % 3 == 0) {
      value = std::string(static_cast<std::size_t>(i) + 1, 'A') + "%G0";
      expected[i] = decoding_failure(value);
    } else {
      const std::string text = "job " + std::to_string(i) + "\n";
      value = encode_print_value(text);
      expected[i] = kOk;
      expected_bytes += "job " + std::to_string(i) + "\r\n";
    }
    rig.methods.print_texto("USER", "PASS", value,
                            back_on(strands[i],
                                    [&, i](std::string status) {
                                      got[i] = std::move(status);
                                      order.push_back(i);
                                      on_own_strand[i] = strands[i].running_in_this_thread();
                                    }),
                            strands[i]);
  }
  // Nothing runs the io_context yet: the worker runs every job, and the
  // results wait in the inbox.
  rig.engine->wait_idle();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(rig.io->poll(), 1u) << "one handler for the whole batch";
  std::vector<int> in_call_order(kCalls);
  for (int i = 0; i < kCalls; ++i) in_call_order[i] = i;
  EXPECT_EQ(order, in_call_order);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(got[i], expected[i]) << "call " << i;
    EXPECT_TRUE(on_own_strand[i]) << "call " << i;
  }
  EXPECT_EQ(printer.wait_for_bytes(expected_bytes.size()), expected_bytes);
}

// A print made off the network threads starts at once, with nothing running
// the io_context; one for the worker made by a handler waits for the handlers
// ready with it.
TEST(PrintHandOff, PrintsOfAHandlerStartAfterItsRound) {
  TempDir dir;
  test::FifoPrinter printer(dir.file("lp0"));
  Rig rig(dir.file("out.txt"));
  Strand strand = asio::make_strand(*rig.io);
  std::promise<std::string> outside, in_handler;
  rig.methods.print_texto(
      "USER", "PASS", encode_print_value("A"),
      [&](CallResult r) { outside.set_value(std::move(r.status)); }, strand);
  EXPECT_EQ(outside.get_future().get(), kOk);
  EXPECT_EQ(read_file(dir.file("out.txt")), "A\r\n");
  // The worker is asleep now.
  rig.engine->wait_idle();

  rig.set_device(printer.path());
  asio::post(strand, [&] {
    rig.methods.print_texto(
        "USER", "PASS", encode_print_value("B"),
        [&](CallResult r) { in_handler.set_value(std::move(r.status)); }, strand);
  });
  ASSERT_EQ(rig.io->poll_one(), 1u);
  auto b = in_handler.get_future();
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "started before the round ended";
  EXPECT_EQ(printer.data(), "");
  rig.io->poll();  // the round ends: the worker wakes
  EXPECT_EQ(b.get(), kOk);
  EXPECT_EQ(printer.wait_for_bytes(3), "B\r\n");
}

// Once the path is known as a plain file, a handler's print to it ends in the
// handler (nothing can wait there), with no worker; its answer still comes
// back through the inbox, after the handler.
TEST(PrintHandOff, APrintToAPlainFileEndsInItsHandler) {
  TempDir dir;
  Rig rig(dir.file("out.txt"));
  Strand strand = asio::make_strand(*rig.io);
  ASSERT_EQ(rig.methods.print_texto("USER", "PASS", encode_print_value("A")), kOk);
  rig.engine->wait_idle();
  std::string status, in_handler;
  asio::post(strand, [&] {
    rig.methods.print_texto("USER", "PASS", encode_print_value("B"),
                            back_on(strand, [&](std::string s) { status = std::move(s); }), strand);
    in_handler = read_file(dir.file("out.txt"));
  });
  ASSERT_EQ(rig.io->poll_one(), 1u);
  EXPECT_EQ(in_handler, "B\r\n");
  EXPECT_EQ(status, "") << "answered inside the handler";
  rig.io->poll();
  EXPECT_EQ(status, kOk);
}

// A, B and C are made in one handler, so the worker takes them together; B's
// device takes nothing until A has its answer.
TEST(PrintHandOff, EarlierResultsDoNotWaitForAStalledJob) {
  TempDir dir;
  test::FifoPrinter stuck(dir.file("stuck"), /*reading=*/false);
  Rig rig(dir.file("a.txt"));
  LoopThread loop(*rig.io);
  Strand sa = asio::make_strand(*rig.io), sb = asio::make_strand(*rig.io),
         sc = asio::make_strand(*rig.io);
  std::promise<std::string> a, b, c;
  const std::string big(256 * 1024, 'x');  // more than the pipe holds
  asio::post(*rig.io, [&] {
    rig.methods.print_texto("USER", "PASS", encode_print_value("A"),
                            back_on(sa, [&](std::string s) { a.set_value(s); }), sa);
    rig.set_device(stuck.path());
    rig.methods.print_texto("USER", "PASS", encode_print_value(big),
                            back_on(sb, [&](std::string s) { b.set_value(s); }), sb);
    rig.set_device(dir.file("c.txt"));
    rig.methods.print_texto("USER", "PASS", encode_print_value("C"),
                            back_on(sc, [&](std::string s) { c.set_value(s); }), sc);
  });
  auto fa = a.get_future(), fb = b.get_future(), fc = c.get_future();
  EXPECT_EQ(fa.get(), kOk);
  EXPECT_NE(fb.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "A's answer waited for B";
  stuck.start_reading();
  EXPECT_EQ(fb.get(), kOk);
  EXPECT_EQ(fc.get(), kOk);
  EXPECT_EQ(stuck.wait_for_bytes(big.size() + 2).size(), big.size() + 2);
  EXPECT_EQ(read_file(dir.file("a.txt")), "A\r\n");
  EXPECT_EQ(read_file(dir.file("c.txt")), "C\r\n");
}

TEST(PrintHandOff, StalledDeviceTimesOutAndTheRestOfTheBatchRuns) {
  TempDir dir;
  test::FifoPrinter stuck(dir.file("stuck"), /*reading=*/false);
  Rig rig(dir.file("a.txt"));
  rig.engine->set_stall_timeout(std::chrono::milliseconds(300));
  LoopThread loop(*rig.io);
  Strand strand = asio::make_strand(*rig.io);
  std::mutex mutex;
  std::vector<std::string> answers;  // in the order they came
  std::promise<void> all;
  const auto done = back_on(strand, [&](std::string s) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(s));
    if (answers.size() == 3) all.set_value();
  });
  asio::post(*rig.io, [&] {
    rig.methods.print_texto("USER", "PASS", encode_print_value("A"), done, strand);
    rig.set_device(stuck.path());
    rig.methods.print_texto("USER", "PASS", encode_print_value(std::string(256 * 1024, 'x')), done,
                            strand);
    rig.set_device(dir.file("c.txt"));
    rig.methods.print_texto("USER", "PASS", encode_print_value("C"), done, strand);
  });
  all.get_future().wait();
  EXPECT_EQ(answers,
            (std::vector<std::string>{kOk, "Erro: Tempo esgotado (" + stuck.path() + ")", kOk}));
  EXPECT_EQ(read_file(dir.file("c.txt")), "C\r\n");
}

TEST(PrintHandOff, ResultsWaitingWhenTheIoContextEndsAreDropped) {
  TempDir dir;
  Rig rig(dir.file("out.txt"));
  auto owner = std::make_shared<int>(0);  // held by every waiting result
  bool ran = false;
  {
    Strand strand = asio::make_strand(*rig.io);
    for (const char* text : {"A", "B"})
      rig.methods.print_texto("USER", "PASS", encode_print_value(text),
                              back_on(strand, [&ran, owner](std::string) { ran = true; }), strand);
  }
  rig.engine->wait_idle();
  EXPECT_EQ(owner.use_count(), 3);
  rig.io.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(owner.use_count(), 1) << "released with the io_context";
  EXPECT_EQ(read_file(dir.file("out.txt")), "B\r\n");

  // A waker that outlives its engine does nothing.
  const auto wake = rig.engine->waker();
  rig.engine.reset();
  wake();
}
