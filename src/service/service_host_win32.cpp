// The service host on Windows: the Service Control Manager runs the program
// as the service QuenmarDSPrinterService; /INSTALL and /UNINSTALL register
// and remove it there. Framework failures go to the event log.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/process_limits.hpp"
#include "platform/wide_win32.hpp"
#include "server/server_assembly.hpp"
#include "service/quenmar_service.hpp"
#include "service/service_host.hpp"
#include "help/service.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {
namespace {

constexpr const char* kUsage = help::service;

const std::wstring kName = L"QuenmarDSPrinterService";

void log_event(WORD type, const std::string& message) {
  const HANDLE source = ::RegisterEventSourceW(nullptr, kName.c_str());
  if (!source) return;
  const std::wstring text = widen(message);
  const wchar_t* strings[] = {text.c_str()};
  ::ReportEventW(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

// The settings' notices (database location) and the database sessions' (a
// missing client library) go to the event log; nothing waits for an answer.
class EventLogReporter final : public Reporter {
 public:
  void report(const std::string& message) override {
    log_event(EVENTLOG_INFORMATION_TYPE, message);
  }
};

// True when the standard stream goes to a file, a pipe or a device (a
// script, a test, the installer) rather than to a console or nowhere.
bool redirected(DWORD stream) {
  const HANDLE h = ::GetStdHandle(stream);
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN &&
         !::GetConsoleMode(h, &mode);
}

// Tells an install outcome: in a message box, as the system's service
// programs do, or as a line on standard output or error when redirected.
void tell(bool error, const std::string& text) {
  if (redirected(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) {
    (error ? std::cerr : std::cout) << text << "\n";
    return;
  }
  ::MessageBoxW(nullptr, widen(text).c_str(), kName.c_str(),
                MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

// The program's path as the manager runs it: in double quotes when it holds
// a blank.
std::wstring service_command() {
  const std::string exe = executable_path();
  return widen(exe.find(' ') != std::string::npos ? "\"" + exe + "\"" : exe);
}

// The manager's recovery for the service: restarted 5 s after its first
// and second failures and 60 s after any later one, the count starting
// again after a day without failure. A service that stops with an error
// code of its own counts as failed too, not only one whose process ended
// (a manager that does not know that setting, as Wine's, still restarts
// after a crash). When the manager refuses the actions, the service is
// removed again, so that an install either does all or nothing.
void set_recovery(SC_HANDLE service) {
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  SERVICE_FAILURE_ACTIONS_FLAG on_error_exit{TRUE};
  const bool set =
      ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) &&
      (::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error_exit) ||
       ::GetLastError() == ERROR_INVALID_LEVEL);
  if (!set) {
    const auto refused = last_error_failure(narrow(kName));
    ::DeleteService(service);
    throw refused;
  }
}

void install() {
  ServiceHandle manager;
  manager.h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager.h) throw last_error_failure("Service Control Manager");
  ServiceHandle service;
  service.h =
      ::CreateServiceW(manager.h, kName.c_str(), kName.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       service_command().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service.h) throw last_error_failure(narrow(kName));
  set_recovery(service.h);
}

void uninstall() {
  ServiceHandle manager;
  manager.h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager.h) throw last_error_failure("Service Control Manager");
  ServiceHandle service;
  service.h =
      ::OpenServiceW(manager.h, kName.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service.h) throw last_error_failure(narrow(kName));
  // A running service is stopped first, so that its files can go with it.
  SERVICE_STATUS status{};
  if (::QueryServiceStatus(service.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
    ::ControlService(service.h, SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 300 && ::QueryServiceStatus(service.h, &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i)
      ::Sleep(100);
  }
  if (!::DeleteService(service.h)) throw last_error_failure(narrow(kName));
}

int install_or_uninstall(bool installing, bool silent) {
  try {
    if (installing)
      install();
    else
      uninstall();
  } catch (const std::exception& e) {
    // Shown also when silent: the switch would otherwise fail unseen.
    tell(true, "Service \"" + narrow(kName) + "\" failed to " +
                   (installing ? "install" : "uninstall") + ": " + failure_text(e));
    return 1;
  }
  if (!silent)
    tell(false, installing ? "Service installed successfully" : "Service uninstalled successfully");
  return 0;
}

// What the service's threads share: the objects the program entry made, and
// the state reported to the manager.
struct Host {
  SettingsHolder* form = nullptr;
  TQuenmarDSPrinterService* service = nullptr;
  TServerContainer1* container = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  HANDLE stop = nullptr;
  std::mutex mutex;
  SERVICE_STATUS status{};
};
Host* g_host = nullptr;

void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  std::lock_guard lock(g_host->mutex);
  SERVICE_STATUS& s = g_host->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Nothing is accepted while the start is pending.
  s.dwControlsAccepted =
      state == SERVICE_START_PENDING
          ? 0
          : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  s.dwWin32ExitCode = exit_code;
  s.dwServiceSpecificExitCode = exit_code == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  s.dwWaitHint = wait_hint;
  s.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED || state == SERVICE_PAUSED)
                       ? 0
                       : s.dwCheckPoint + 1;
  ::SetServiceStatus(g_host->status_handle, &s);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
      ::SetEvent(g_host->stop);
      return NO_ERROR;
    // The server keeps serving while the service is paused.
    case SERVICE_CONTROL_PAUSE:
      report(SERVICE_PAUSED);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      report(SERVICE_RUNNING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, wchar_t**) {
  g_host->status_handle = ::RegisterServiceCtrlHandlerExW(kName.c_str(), control_handler, nullptr);
  if (!g_host->status_handle) {
    log_event(EVENTLOG_ERROR_TYPE,
              "Service failed on start: " + native_message(static_cast<int>(::GetLastError())));
    return;
  }
  report(SERVICE_START_PENDING, NO_ERROR, 5000);
  // Only once the manager runs the program as the service: a start from a
  // console changes nothing.
  prepare_service_start(*g_host->form, *g_host->container);
  bool Started = true;
  try {
    g_host->service->ServiceStart(g_host->service, Started);
  } catch (const std::exception& e) {
    // Nothing the steps do is meant to get here (each is guarded).
    log_event(EVENTLOG_ERROR_TYPE, "Service failed on start: " + failure_text(e));
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(g_host->stop, INFINITE);
  bool Stopped = true;
  g_host->service->ServiceStop(g_host->service, Stopped);
  // The transports would close with the process; closed now, so a start
  // that follows at once finds its ports free.
  g_host->container->DSServer1.Stop();
  report(SERVICE_STOPPED);
}

}  // namespace

const char* service_usage() {
  return kUsage;
}

std::string default_error_dir() {
  return "c:\\windows\\temp\\";
}

int install_service(bool silent) {
  return install_or_uninstall(true, silent);
}

int uninstall_service(bool silent) {
  return install_or_uninstall(false, silent);
}

int run_service() {
  // The lines of the lower layers (the listener, the guessing throttle, the
  // start steps' unwritten error files) go to the event log too.
  set_log_sink([](LogLevel level, const std::string& message) {
    log_event(level == LogLevel::error     ? EVENTLOG_ERROR_TYPE
              : level == LogLevel::warning ? EVENTLOG_WARNING_TYPE
                                           : EVENTLOG_INFORMATION_TYPE,
              message);
  });
  ignore_file_size_signal();
  try {
    // The settings' and the database sessions' notices.
    EventLogReporter reporter;
    // The job journal in the service's state folder (without one the service
    // prints all the same).
    ServerAssembly parts({}, &reporter, &reporter, service_journal_path());
    SettingsHolder& FormPrincipal = parts.holder();
    TServerContainer1& ServerContainer1 = parts.container();
    TQuenmarDSPrinterService QuenmarDSPrinterService(FormPrincipal, ServerContainer1,
                                                     default_error_dir());

    // What creating the hidden main window does: the database location.
    try {
      FormPrincipal.peganome();
    } catch (const std::exception& e) {
      log_event(EVENTLOG_WARNING_TYPE, failure_text(e));
    }

    Host host;
    host.form = &FormPrincipal;
    host.service = &QuenmarDSPrinterService;
    host.container = &ServerContainer1;
    host.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!host.stop) throw last_error_failure("CreateEvent");
    g_host = &host;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName.c_str()), service_main},
                                    {nullptr, nullptr}};
    const bool dispatched = ::StartServiceCtrlDispatcherW(table) != 0;
    const DWORD e = dispatched ? 0 : ::GetLastError();
    g_host = nullptr;
    ::CloseHandle(host.stop);
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "QuenmarDatasnapPrinterService runs as a Windows service: register it with "
                   "/INSTALL and start it with \"net start QuenmarDSPrinterService\".\n\n"
                << kUsage;
      return 1;
    }
    if (e) throw win32_failure(e, "StartServiceCtrlDispatcher");
    return 0;
  } catch (const std::exception& e) {
    log_event(EVENTLOG_ERROR_TYPE, "Service failed: " + failure_text(e));
    std::cerr << "QuenmarDatasnapPrinterService: " << failure_text(e) << "\n";
    return 1;
  }
}

}  // namespace quenmar
