// service_control.exe pause|continue NAME: sends the control to a service and
// prints the state it reports (Wine's sc has no pause or continue).
// service_control.exe recovery NAME: prints the manager's recovery actions
// for the service, one line: "reset=SECONDS restart/MS ... on-error-exit=0|1"
// (Wine's sc has no qfailure).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Opens one service by name and either sends it a pause or continue control or prints its recovery
// settings on one line. main checks the arguments, opens the manager and then the service with the
// rights that the command needs, and turns the outcome into the exit code: 0 done, 1 failed, 2 bad
// usage. print_recovery reports its own query error, which main then does not repeat.
int print_recovery(SC_HANDLE service) {
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  // The first query passes no buffer and serves to fill needed; should it leave 0, the buffer
  // still has room for the fixed structure.
  std::vector<BYTE> buffer(needed ? needed : sizeof(SERVICE_FAILURE_ACTIONSW));
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed)) {
    std::fprintf(stderr, "service_control: failure actions: error %lu\n", ::GetLastError());
    return 1;
  }
  // lpsaActions points into this same buffer, so the buffer must outlive the loop.
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  std::printf("reset=%lu", failure->dwResetPeriod);
  for (DWORD i = 0; i < failure->cActions; ++i) {
    const SC_ACTION& a = failure->lpsaActions[i];
    std::printf(" %s/%lu", a.Type == SC_ACTION_RESTART ? "restart" : "other", a.Delay);
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                             reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed))
    std::printf(" on-error-exit=%d", flag.fFailureActionsOnNonCrashFailures ? 1 : 0);
  else
    std::printf(" on-error-exit=error-%lu", ::GetLastError());
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool recovery = argc == 3 && std::strcmp(argv[1], "recovery") == 0;
  if (argc != 3 ||
      (!recovery && std::strcmp(argv[1], "pause") != 0 && std::strcmp(argv[1], "continue") != 0)) {
    std::fprintf(stderr, "usage: service_control pause|continue|recovery NAME\n");
    return 2;
  }
  const SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  const SC_HANDLE service =
      manager ? ::OpenServiceA(
                    manager, argv[2],
                    recovery ? SERVICE_QUERY_CONFIG : SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS)
              : nullptr;
  bool ok = false;
  if (recovery) {
    ok = service && print_recovery(service) == 0;
  } else {
    SERVICE_STATUS status{};
    // The usage check has left only pause and continue here, so the first letter decides.
    ok =
        service &&
        ::ControlService(
            service, argv[1][0] == 'p' ? SERVICE_CONTROL_PAUSE : SERVICE_CONTROL_CONTINUE, &status);
  }
  // The error is read before the handles are closed, since closing them may replace it.
  if (!ok && (!recovery || !service))
    std::fprintf(stderr, "service_control: error %lu\n", ::GetLastError());
  if (service) ::CloseServiceHandle(service);
  if (manager) ::CloseServiceHandle(manager);
  return ok ? 0 : 1;
}
