#!/bin/sh
# Runs a Windows program of the cross build under Wine:
#   wine-run.sh DEFAULT-PREFIX PROGRAM [ARGUMENT...]
# The Wine prefix is $WINEPREFIX, or DEFAULT-PREFIX (inside the build folder)
# when that is unset, so that no run depends on a home folder. Wine's own
# diagnostics are off unless WINEDEBUG asks for them.
#
# The Wine server and Wine's own background processes (services, explorer,
# device drivers) are started here first, detached from our output. Started
# by the program itself they would inherit its output pipes and outlive it,
# and ctest would wait for them to exit, seconds later, before it saw the
# test end. The server stays up for 10 s after its last program, so a test
# run starts them once; if a server is already running, both steps are
# skipped.
set -eu
default_prefix=$1
shift
: "${WINEPREFIX:=$default_prefix}"
: "${WINEDEBUG:=-all}"
case $WINEPREFIX in /*) ;; *) WINEPREFIX=$PWD/$WINEPREFIX ;; esac
export WINEPREFIX WINEDEBUG
mkdir -p "$WINEPREFIX"
if wineserver -p10 </dev/null >/dev/null 2>&1; then
  wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
fi
exec wine "$@"
