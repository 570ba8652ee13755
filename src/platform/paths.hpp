#pragma once
#include <string>

namespace quenmar {

// Full path of the running executable. Throws std::system_error when the
// system does not tell it.
std::string executable_path();

// Folder of the running executable, with a trailing separator ("./" when
// the system does not tell it).
std::string executable_dir();

// `dir` ending with a path separator: the system's own one is added when it
// ends with none ('/' on POSIX; '\\' on Windows, where '/' also counts).
std::string with_trailing_separator(std::string dir);

// The folder that holds `path`, without a trailing separator but for a root
// ("/", "C:\\"); "." for a bare name.
std::string parent_folder(const std::string& path);

// Makes `dir` the current folder; false when it cannot be entered.
bool set_current_dir(const std::string& dir);

// Windows only (paths_win32.cpp): the current folder, without a trailing
// separator, and the Windows folder as the system gives it, read into 144
// characters (empty when it does not fit or cannot be read).
std::string current_dir();
std::string windows_dir();
// Windows only: the all-users data folder (ProgramData) and the user's local
// data folder (AppData\Local) as the shell knows them, whatever a process's
// environment says; empty when the shell does not tell them.
std::string program_data_dir();
std::string local_app_data_dir();

}  // namespace quenmar
