# Cross-building the Windows edition on Debian with mingw-w64 (x86_64). The
# -posix compilers: the win32-threaded ones lack std::mutex and std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUENMAR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENMAR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENMAR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENMAR_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUENMAR_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests and test discovery run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Static programs: they need no DLL beside them (only the system's own).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
