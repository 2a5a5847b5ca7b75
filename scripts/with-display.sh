#!/usr/bin/env bash
# Runs a command on an X display of its own. Xvfb chooses a free display number itself
# (-displayfd), so tests running side by side never race for one, and the server is ended
# with the command. The command's exit status is returned.
set -uo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
if ! read -r -t 60 number <"$dir/display"; then
  echo "Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY
# No accessibility bridge: GTK would have the session bus start the accessibility daemons,
# which can outlive the command with its output still open, so that a test runner waiting for
# that output to end waits until its time-out.
export NO_AT_BRIDGE=1
# The command runs in the background so that a signal to this script (a test's time-out) is
# passed on to it at once rather than after it ends.
"$@" &
child=$!
trap 'kill "$child" 2>/dev/null; exit 143' TERM INT
wait "$child"
