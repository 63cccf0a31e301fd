#!/bin/sh
# Installs the system packages, builds the app alone (the executable `3vek`,
# its web-process extension and the texts compiled into them; no test or
# benchmark) and starts it, under a virtual display when there is no X11
# display. Arguments are handed to the app (for example a quolvat: link).
set -eu
cd "$(dirname "$0")/.."
./tools/install-deps.sh
./tools/build.sh 3vek qv_webext
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/3vek "$@"
fi
echo "app: no X11 display; the window opens on a virtual display (Xvfb) that nothing shows" >&2
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" ./build/3vek "$@"
