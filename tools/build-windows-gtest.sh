#!/usr/bin/env bash
# Builds GoogleTest and GoogleMock for the Windows edition from Debian's
# sources (package googletest) with the mingw-w64 toolchain, and installs them
# under build/windows-gtest, where the windows preset looks for them. Does
# nothing when they are there already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$root/build/windows-gtest
[ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && exit 0
work=$root/build/windows-gtest-build
cmake -S /usr/src/googletest -B "$work" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work" -j "${JOBS:-2}"
cmake --install "$work" >/dev/null
rm -rf "$work"
