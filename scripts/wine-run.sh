#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest. The prefix and the wineserver
# are prepared by scripts/test.sh inside the test bed's host namespace.
exec wine "$@" </dev/null
