#!/bin/sh
# The tests' wine session: wine_session.sh start|stop PREFIX. `start` makes the prefix when it is
# missing and starts a persistent wineserver and wine's services before any program under test,
# which would otherwise hand its standard error to those services (a parent then sees its end
# late or never). Every stream of the session is on /dev/null, so that nothing waits for them.
# No display: the simulated program opens no window.
set -eu
command=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver=/usr/lib/wine/wineserver
case "$command" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server that the last session left running (for this prefix) serves this one too.
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
    /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
