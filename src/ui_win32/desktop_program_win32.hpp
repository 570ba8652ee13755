#pragma once
// The Windows desktop program's start: the delay, the single instance, the
// main window and the server container, and the message loop.

namespace quenmar::win32ui {

// Runs the program with the process's command line; returns its exit code.
int run_desktop_program();

}  // namespace quenmar::win32ui
