#include "ui_win32/desktop_program_win32.hpp"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/wide_win32.hpp"
#include "desktop/desktop_server.hpp"
#include "journal/job_journal.hpp"
#include "desktop/main_window_model.hpp"
#include "ui_win32/controls_win32.hpp"
#include "ui_win32/form_principal_win32.hpp"
#include "help/desktop.hpp"

namespace quenmar::win32ui {
namespace {

// The mutex whose existence marks the first copy in this logon session.
constexpr const wchar_t* kInstanceMutexName = L"ZR7.4APPSERVPRINT";
constexpr const char* kSecondCopyCaption = "ATENÇÃO";
constexpr const char* kSecondCopyText = "UM EXECUTÁVEL DO SISTEMA JÁ ESTA EM EXECUÇÃO.";

std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

// Text for the console the program was started from, if any.
void to_console(const std::string& text, bool error) {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::FILE* ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", error ? stderr : stdout);
  }
  std::fputs(text.c_str(), error ? stderr : stdout);
  std::fflush(error ? stderr : stdout);
}

// The database connections' notices (a missing client library) in a box on
// the window's thread, whichever session thread opens a connection. The
// server is made before the window; a notice before the window exists (none
// comes before the server starts) goes to the console.
class WindowThreadReporter final : public Reporter {
 public:
  void report(const std::string& message) override {
    if (FormPrincipal* w = window.load()) {
      w->post_notice(application_title(), message);
    } else {
      to_console(message + "\n", true);
    }
  }
  std::atomic<FormPrincipal*> window{nullptr};
};

// A later copy: the notice, then the request to the first copy to come
// forward. The first may take the foreground, as this copy has it now.
void restore_first_copy() {
  message_box(nullptr, kSecondCopyCaption, kSecondCopyText, MB_OK);
  AllowSetForegroundWindow(ASFW_ANY);
  const UINT message = RegisterWindowMessageW(kRestoreMessageName);
  // A window that does not answer holds this copy up a second at most.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, message, 0, 0, SMTO_ABORTIFHUNG | SMTO_NORMAL, 1000,
                      &ignored);
}

}  // namespace

int run_desktop_program() {
  StartOptions options;
  try {
    options = parse_start_options(arguments());
  } catch (const std::exception& e) {
    // Before anything exists: no mutex, no window, no server.
    const std::string text = error_report_text(failure_text(e));
    to_console("QuenmarDatasnapPrinter: " + text + "\n", true);
    message_box(nullptr, "Application Error", text, MB_OK | MB_ICONERROR);
    return 1;
  }
  if (options.help) {
    to_console(help::desktop, false);
    return 0;
  }
  if (options.delay_seconds > 0) Sleep(static_cast<DWORD>(options.delay_seconds) * 1000);

  // Kept open until the process ends: its existence is the mark.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    restore_first_copy();
    return 0;
  }
  (void)mutex;

  try {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS |
                                                       ICC_BAR_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);

    WindowThreadReporter database_reporter;
    // The job journal in the program's own data folder.
    DesktopServer server({}, &database_reporter, desktop_journal_path());
    FormPrincipal FormPrincipal(server);
    database_reporter.window = &FormPrincipal;
    FormPrincipal.set_start_options(options);
    FormPrincipal.show();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    server.stop();
    database_reporter.window = nullptr;
  } catch (const std::exception& e) {
    // No window could be made (under Wine: no display driver): said on the
    // console and, where boxes still show, in a box; the program ends.
    const std::string text = error_report_text(failure_text(e));
    to_console("QuenmarDatasnapPrinter: " + text + "\n", true);
    message_box(nullptr, application_title(), text, MB_OK | MB_ICONERROR);
    return 1;
  }
  return 0;
}

}  // namespace quenmar::win32ui
