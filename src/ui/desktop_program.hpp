#pragma once
// The desktop program's start: the delay, the single instance, the main
// window and the server container, and the message loop.

namespace quenmar::ui {

// Runs the program with its command line; returns its exit code.
int run_desktop_program(int argc, char** argv);

}  // namespace quenmar::ui
