// wine_desktop.exe: brings Wine's desktop up and holds it for a scripted run
// on an X server. Wine starts its desktop process (explorer /desktop) when a
// program first asks for a window, and waits 10 s for it to be ready; a
// program that gives up waiting gets no display driver, so its first window
// fails. This helper asks for a window first: it prints "pronto" once it has
// one (the desktop is ready for the programs under test), or ends with 1 when
// it got no driver (run it again: the desktop process is still starting).
// Its window stays hidden, and its message loop keeps the desktop open until
// the script ends it, so the desktop never closes and restarts between the
// programs a script starts.
#include <windows.h>

#include <cstdio>

int main() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuenmarWineDesktop";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (!window) {
    std::fprintf(stderr, "wine_desktop: no window (error %lu)\n", GetLastError());
    return 1;
  }
  std::puts("pronto");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
