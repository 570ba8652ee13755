#include "server/server_methods.hpp"

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

#include "server/print_hand_off.hpp"
#include "server/print_value.hpp"

namespace quenmar {
namespace {

constexpr const char* kBadCredentials = "Erro: Usuário ou senha inválidos.";

std::string wait_for(const std::function<void(TServerMethods1::Done)>& call) {
  // A print that ends on this thread has reported before `call` returns, and
  // then nothing waits (a promise would cost a system call every time).
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<std::string> status;
  call([&](std::string s) {
    // Told under the lock: the waiter cannot return, and free all three,
    // before the notification is out.
    std::lock_guard lock(mutex);
    status = std::move(s);
    ended.notify_one();
  });
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return status.has_value(); });
  return std::move(*status);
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

PrintEngine::Tap TServerMethods1::journal(const Settings& s, const JobOrigin& origin,
                                          const char* method, const std::string& user, Done& done) {
  if (!journal_) return {};
  JournaledJob job = journal_job(*journal_, s, origin, method, user, std::move(done));
  done = std::move(job.done);
  return std::move(job.tap);
}

void TServerMethods1::print_texto(const std::string& Usuario, const std::string& senha,
                                  const std::string& Value, Done done, const Executor& caller,
                                  const JobOrigin& origin) {
  auto settings = settings_.snapshot();
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = constant_time_equal(Usuario, settings->Usuario);
  const bool password_ok = constant_time_equal(senha, settings->Senha);
  if (!(user_ok & password_ok)) return done(kBadCredentials);
  auto tap = journal(*settings, origin, "print_texto", Usuario, done);
  // The engine decodes before submit() returns: no copy of the value.
  submit(
      std::move(settings), [&Value] { return decode_print_value(Value); }, std::move(done), caller,
      tap);
}

void TServerMethods1::updateprint_json(const std::string& Usuario, const std::string& senha,
                                       const boost::json::value& Value, Done done,
                                       const Executor& caller, const JobOrigin& origin) {
  auto settings = settings_.snapshot();
  const bool user_ok = constant_time_equal(Usuario, settings->Usuario);
  const bool password_ok = constant_time_equal(senha, settings->Senha);
  if (!(user_ok & password_ok)) return done(kBadCredentials);
  auto tap = journal(*settings, origin, "updateprint_json", Usuario, done);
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
      std::move(done), caller, tap);
}

void TServerMethods1::submit(std::shared_ptr<const Settings> settings, PrintEngine::Decoder decode,
                             Done done, const Executor& caller, const PrintEngine::Tap& tap) {
  // On a network thread, the worker wakes once for every print that the
  // handlers ready now make; from elsewhere, at once.
  // A print that ended on this thread (a plain file's) needs no worker.
  PrintHandOff* hand_off = caller ? PrintHandOff::of(caller) : nullptr;
  if (!hand_off || !hand_off->on_network_thread()) {
    engine_.submit(std::move(settings), std::move(decode), std::move(done),
                   PrintEngine::Wake::now, tap);
    return;
  }
  if (!engine_.submit(std::move(settings), std::move(decode), std::move(done),
                      PrintEngine::Wake::later, tap))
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
