#pragma once
// The server's one verdict on its own health, read by GET /quenmar/saude,
// systemd's watchdog and whoever else asks: the print worker is not stuck in
// one job, and every port the server opened still listens.
#include <chrono>
#include <string>

namespace quenmar {

class Listener;
class PrintEngine;

struct Health {
  bool healthy = true;
  // Why not, in a few Portuguese words that tell nothing else about the
  // server (no printer, path or version); empty when healthy.
  std::string reason;
};

// How long one job may run before the worker counts as stuck: three stall
// time-outs and 10 s more (100 s with the default 30 s). A job that waits on
// a stalled device ends with an error after one stall time-out (after
// another for the last bytes of a network printer), and a network printer's
// connection and status query take a few seconds before it, so a job within
// its time-outs is never taken for a stuck one.
std::chrono::milliseconds stuck_after(std::chrono::milliseconds stall_timeout);

// The verdict now: the running job's age against stuck_after, and the ports
// of `listener` (none given: the ports are not looked at). A server that is
// not started is not healthy.
Health server_health(const PrintEngine& engine, const Listener* listener,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quenmar
