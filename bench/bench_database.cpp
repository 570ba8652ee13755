// What a new session pays for its database components: making them and
// DSServerModuleCreate (the MySQL client search and the login), alone and as
// part of a whole TServerMethods1. Goal: at most 50 µs per session.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "database/server_module_database.hpp"
#include "platform/text.hpp"
#include "printing/print_engine.hpp"
#include "server/server_methods.hpp"
#include "settings/scrambler.hpp"

using namespace quenmar;
using Clock = std::chrono::steady_clock;

namespace {

// Mean microseconds of `fn` over `n` calls (after a short warm-up).
template <class Fn>
double micros(int n, Fn fn) {
  // A tenth of the count runs untimed first: with the default 20000, 2000 calls. A count below 10
  // gets no warm-up.
  for (int i = 0; i < n / 10; ++i) fn();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// The result is built once and shared by every timed session, so filling in and scrambling the
// definitions stays out of the figures.
std::shared_ptr<DatabaseSetup> setup(const std::string& system_root) {
  auto s = std::make_shared<DatabaseSetup>();
  // The last two values are converted to Windows-1252 before embaralha scrambles them; the other
  // fields go in as plain text.
  s->definitions = {"servidor:/dados/sistema.fdb", "SYSDBA", "123456", "db.example.local:3306",
                    "sistema", embaralha(to_cp1252("leitor")), embaralha(to_cp1252("s3nh4"))};
  s->places.system_root = system_root;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  SettingsStore settings;
  const auto found = setup("");
  // Only the path is formed here; nothing in this program creates the directory.
  const std::string empty_root = std::filesystem::temp_directory_path() / "quenmar-bench-no-libs";
  const auto none = setup(empty_root);

  // One untimed session records which client library was chosen, for the report; an empty name
  // prints as "not found".
  const std::string client = [&] {
    ServerModuleDatabase db(settings, found);
    db.DSServerModuleCreate();
    return db.FDPhysMySQLDriverLink1.VendorLib;
  }();
  // The object lives inside the lambda, so each timed call also pays for its destruction.
  const double with_client = micros(n, [&] {
    ServerModuleDatabase db(settings, found);
    db.DSServerModuleCreate();
  });
  const double without_client = micros(n, [&] {
    ServerModuleDatabase db(settings, none);
    db.DSServerModuleCreate();
  });
  PrintEngine engine;
  // Engine, settings and setup outlive the calls; only the session itself is made and destroyed
  // each time.
  const double whole_session = micros(n, [&] { TServerMethods1 session(settings, engine, found); });

  std::printf("database components of a new session (MySQL client %s): %.2f µs (goal <= 50 µs)\n",
              client.empty() ? "not found" : client.c_str(), with_client);
  std::printf("the same with no MySQL client anywhere (every candidate tested): %.2f µs\n",
              without_client);
  std::printf("a whole TServerMethods1 (remote methods and database components): %.2f µs\n",
              whole_session);
  // The single & evaluates both operands, so the second goal is still checked when the first is
  // missed; && would skip it. The whole-session figure has no part in the exit status.
  const bool met =
      bench::goal_line("a new session's database components, µs", with_client, "<=", 50) &
      bench::goal_line("the same with no MySQL client anywhere, µs", without_client, "<=", 50);
  return met ? 0 : 1;
}
