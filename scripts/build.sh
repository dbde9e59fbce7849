#!/usr/bin/env bash
# Builds the 32-bit and the x86-64 DLL, each with its tools and tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
cmake -S "$root" -B "$root/build/x86" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVORA_TESTS=ON >/dev/null
cmake --build "$root/build/x86" -j "$jobs"
cmake -S "$root" -B "$root/build/x64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIVORA_TESTS=ON >/dev/null
cmake --build "$root/build/x64" -j "$jobs"
