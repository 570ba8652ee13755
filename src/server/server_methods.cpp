#include "server/server_methods.hpp"

#include <boost/json.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

#include "server/print_hand_off.hpp"
#include "server/print_value.hpp"

namespace quenmar {
namespace {

constexpr const char* kBadCredentials = "Erro: Usuário ou senha inválidos.";

// Where a thread waits for the status of its print. One per thread, made
// once, and held by every `done` that may still tell it: the teller
// notifies after letting the lock go (a waiter woken under the lock would
// only block on it again), and the waiter may have returned by then.
struct Waiter {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> status;
};

std::string wait_for(const std::function<void(TServerMethods1::Done)>& call) {
  // A print that ends on this thread has reported before `call` returns, and
  // then nothing waits (a promise would cost a system call every time).
  thread_local const std::shared_ptr<Waiter> mine = std::make_shared<Waiter>();
  Waiter& w = *mine;
  call([waiter = mine](std::string s) {
    {
      std::lock_guard lock(waiter->mutex);
      waiter->status = std::move(s);
    }
    waiter->ended.notify_one();
  });
  std::unique_lock lock(w.mutex);
  // A late notification of an earlier print only wakes this wait for nothing.
  w.ended.wait(lock, [&] { return w.status.has_value(); });
  std::string status = std::move(*w.status);
  w.status.reset();
  return status;
}

}  // namespace

bool refused_credentials(std::string_view status) {
  return status == kBadCredentials;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

void TServerMethods1::print_texto(const std::string& Usuario, const std::string& senha,
                                  const std::string& Value, Done done, const Executor& caller) {
  auto settings = settings_.snapshot();
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = constant_time_equal(Usuario, settings->Usuario);
  const bool password_ok = constant_time_equal(senha, settings->Senha);
  if (!(user_ok & password_ok)) return done(kBadCredentials);
  // The engine decodes before submit() returns: no copy of the value.
  submit(
      std::move(settings), [&Value] { return decode_print_value(Value); }, std::move(done), caller);
}

void TServerMethods1::updateprint_json(const std::string& Usuario, const std::string& senha,
                                       const boost::json::value& Value, Done done,
                                       const Executor& caller) {
  auto settings = settings_.snapshot();
  const bool user_ok = constant_time_equal(Usuario, settings->Usuario);
  const bool password_ok = constant_time_equal(senha, settings->Senha);
  if (!(user_ok & password_ok)) return done(kBadCredentials);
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
      std::move(done), caller);
}

void TServerMethods1::submit(std::shared_ptr<const Settings> settings, PrintEngine::Decoder decode,
                             Done done, const Executor& caller) {
  // On a network thread, the worker wakes once for every print that the
  // handlers ready now make; from elsewhere, at once.
  // A print that ended on this thread (a plain file's) needs no worker.
  PrintHandOff* hand_off = caller ? PrintHandOff::of(caller) : nullptr;
  if (!hand_off || !hand_off->on_network_thread()) {
    engine_.submit(std::move(settings), std::move(decode), std::move(done));
    return;
  }
  if (!engine_.submit(std::move(settings), std::move(decode), std::move(done),
                      PrintEngine::Wake::later))
    hand_off->wake_later(engine_);
}

std::string TServerMethods1::print_texto(const std::string& Usuario, const std::string& senha,
                                         const std::string& Value) {
  return wait_for([&](Done d) { print_texto(Usuario, senha, Value, std::move(d)); });
}

std::string TServerMethods1::updateprint_json(const std::string& Usuario,
                                              const std::string& senha,
                                              const boost::json::value& Value) {
  return wait_for([&](Done d) { updateprint_json(Usuario, senha, Value, std::move(d)); });
}

}  // namespace quenmar
