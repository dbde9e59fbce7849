#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest: wine-run.sh x64|x86 PROGRAM
# [ARGS...]. The prefix and the wineserver are prepared by scripts/test.sh
# inside the test bed's host namespace. Each build starts its programs with
# the Wine loader of its own width: Debian's "wine" launcher takes the 32-bit
# loader whenever it is installed, which then has to hand 64-bit programs on.
arch=$1
shift
case $arch in
  x86) loader=/usr/lib/wine/wine ;;
  *) loader=/usr/lib/wine/wine64 ;;
esac
[ -x "$loader" ] || loader=wine
exec "$loader" "$@" </dev/null
