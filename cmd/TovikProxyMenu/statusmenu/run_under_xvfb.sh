#!/bin/sh
# Runs a test program on a virtual X display of its own with a tray host, so that the menu-bar
# item has somewhere to live; exits 77 (skipped) when the machine has no virtual X server.
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v trayer >/dev/null 2>&1; then
  echo "SKIP: xvfb-run or trayer is not installed (Debian packages xvfb, xauth, trayer)"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  trayer --edge top --align right --widthtype request --height 24 --transparent false &
  tray=$!
  sleep 1
  "$@"
  status=$?
  kill "$tray" 2>/dev/null
  exit "$status"
' sh "$@"
