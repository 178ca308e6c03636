#!/bin/sh
# Runs a test program of the cross build for ctest and the test discovery:
#   wine-test.sh DEFAULT-PREFIX PROGRAM [ARGUMENT...]
# as wine-run.sh does, except that a start that Wine gives up is tried once
# more. Wine has been seen to end with a failure and without a word after
# 0.03 s, where it needs 0.15 s or more to start any program: a failure that
# quick cannot be the program's, so the program is started again, once, and
# standard error says so. A program that ran is never started twice.
set -u
here=$(dirname "$0")
started=$(date +%s%N)
"$here/wine-run.sh" "$@"
status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
if [ "$status" -ne 0 ] && [ "$elapsed_ms" -lt 100 ]; then
  echo "wine-test.sh: Wine ended with $status after $elapsed_ms ms, before the program could run; starting it again" >&2
  exec "$here/wine-run.sh" "$@"
fi
exit "$status"
