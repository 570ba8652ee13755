#include "server/server_methods.hpp"

#include <boost/json.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

#include "protocol/print_value.hpp"
#include "server/credentials.hpp"
#include "server/print_hand_off.hpp"

namespace quenmar {
namespace {

CallResult refused() {
  return {CallOutcome::refused_credentials, std::string(call_status::refused_credentials)};
}

// Where a thread waits for the status of its print. One per thread, made
// once, and held by every `done` that may still tell it: the teller wakes it
// after setting `ended`, and the waiter may have returned by then (a late
// wake-up only makes a later wait look at `ended` again). One system call to
// wake, one to sleep, and no lock for the two to meet on.
struct Waiter {
  // An int: the system waits on its address itself (a bool would share a
  // proxy with unrelated waiters).
  std::atomic<int> ended{0};
  std::string status;  // written before `ended` is set, read after it is seen
};

std::string wait_for(const std::function<void(TServerMethods1::Done)>& call) {
  // A print that ends on this thread has reported before `call` returns, and
  // then nothing waits (a promise would cost a system call every time).
  thread_local const std::shared_ptr<Waiter> mine = std::make_shared<Waiter>();
  Waiter& w = *mine;
  call([waiter = mine](CallResult r) {
    waiter->status = std::move(r.status);
    waiter->ended.store(1, std::memory_order_release);
    waiter->ended.notify_one();
  });
  while (w.ended.load(std::memory_order_acquire) == 0) w.ended.wait(0, std::memory_order_acquire);
  w.ended.store(0, std::memory_order_relaxed);
  return std::move(w.status);
}

// The status text as the result the remote method's caller receives; with
// `metrics`, the job is counted as it ends (in the same function object, so
// counting costs no allocation of its own).
PrintQueue::Done with_outcome(RemoteMethods::Done done, ServerMetrics* metrics, JobKind kind) {
  if (!metrics)
    return [done = std::move(done)](std::string status) { done(call_result(std::move(status))); };
  return [done = std::move(done), metrics, kind,
          asked = ServerMetrics::Clock::now()](std::string status) {
    CallResult result = call_result(std::move(status));
    metrics->job_ended(kind, result.outcome == CallOutcome::ok,
                       ServerMetrics::Clock::now() - asked);
    done(std::move(result));
  };
}

}  // namespace

PrintEngine::Tap TServerMethods1::journal(const Settings& s, const CallOrigin& origin,
                                          const char* method, const std::string& user,
                                          PrintQueue::Done& printed) {
  if (!journal_) return {};
  JournaledJob job = journal_job(*journal_, s, origin, method, user, std::move(printed));
  printed = std::move(job.done);
  return std::move(job.tap);
}

void TServerMethods1::print_texto(const std::string& Usuario, const std::string& senha,
                                  const std::string& Value, Done done, const Executor& caller,
                                  const CallOrigin& origin) {
  print_texto(Usuario, senha, Value, std::move(done), caller, origin, false);
}

void TServerMethods1::print_texto(const std::string& Usuario, const std::string& senha,
                                  const std::string& Value, Done done, const Executor& caller,
                                  const CallOrigin& origin, bool caller_waits) {
  auto settings = settings_.snapshot();
  if (!credentials_match(*settings, Usuario, senha)) return done(refused());
  PrintQueue::Done printed =
      with_outcome(std::move(done), metrics_,
                   {job_transport(origin.transport), JobMethod::print_texto, settings->graphic()});
  auto tap = journal(*settings, origin, "print_texto", Usuario, printed);
  // The engine decodes before submit() returns: no copy of the value.
  submit(
      std::move(settings), [&Value] { return decode_print_value(Value); }, std::move(printed), caller,
      tap, caller_waits);
}

void TServerMethods1::updateprint_json(const std::string& Usuario, const std::string& senha,
                                       const boost::json::value& Value, Done done,
                                       const Executor& caller, const CallOrigin& origin) {
  updateprint_json(Usuario, senha, Value, std::move(done), caller, origin, false);
}

void TServerMethods1::updateprint_json(const std::string& Usuario, const std::string& senha,
                                       const boost::json::value& Value, Done done,
                                       const Executor& caller, const CallOrigin& origin,
                                       bool caller_waits) {
  auto settings = settings_.snapshot();
  if (!credentials_match(*settings, Usuario, senha)) return done(refused());
  PrintQueue::Done printed = with_outcome(
      std::move(done), metrics_,
      {job_transport(origin.transport), JobMethod::updateprint_json, settings->graphic()});
  auto tap = journal(*settings, origin, "updateprint_json", Usuario, printed);
  // The carrier is read now (the object belongs to the caller); a wrong shape
  // is a decoding failure, reported when the job decodes, after the open.
  std::variant<std::string, std::invalid_argument> carried{std::string()};
  try {
    carried = json_carrier_value(Value);
  } catch (const std::invalid_argument& e) {
    carried = e;
  }
  submit(
      std::move(settings),
      [&carried] {
        if (auto* e = std::get_if<std::invalid_argument>(&carried)) throw *e;
        return decode_print_value(std::get<std::string>(carried));
      },
      std::move(printed), caller, tap, caller_waits);
}

void TServerMethods1::submit(std::shared_ptr<const Settings> settings, PrintEngine::Decoder decode,
                             PrintQueue::Done printed, const Executor& caller,
                             const PrintEngine::Tap& tap, bool caller_waits) {
  // On a network thread, the worker wakes once for every print that the
  // handlers ready now make; from elsewhere, at once, or, for a caller that
  // blocks anyway, the print runs on its thread when the queue is free.
  // A print that ended on this thread (a plain file's) needs no worker.
  PrintHandOff* hand_off = caller ? PrintHandOff::of(caller) : nullptr;
  if (!hand_off || !hand_off->on_network_thread()) {
    engine_.submit(std::move(settings), std::move(decode), std::move(printed),
                   caller_waits ? PrintEngine::Wake::caller_waits : PrintEngine::Wake::now, tap);
    return;
  }
  if (!engine_.submit(std::move(settings), std::move(decode), std::move(printed),
                      PrintEngine::Wake::later, tap))
    hand_off->wake_later(engine_);
}

std::string TServerMethods1::print_texto(const std::string& Usuario, const std::string& senha,
                                         const std::string& Value) {
  return wait_for([&](Done d) { print_texto(Usuario, senha, Value, std::move(d), {}, {}, true); });
}

std::string TServerMethods1::updateprint_json(const std::string& Usuario,
                                              const std::string& senha,
                                              const boost::json::value& Value) {
  return wait_for(
      [&](Done d) { updateprint_json(Usuario, senha, Value, std::move(d), {}, {}, true); });
}

}  // namespace quenmar
